#pragma once

// The station window's words for what a slot shows: its states, a test's outcome, the
// failing check, a port that would not open. One table for the whole window; the engine
// and the records hold values only.

#include "serial/serialline.h"
#include "station/flashjob.h"
#include "station/moduletest.h"

#include <QColor>
#include <QString>

namespace k3vm5td::stationui {

// What a slot shows in large letters.
enum class SlotState {
    Ready,       // 待测
    Flashing,    // 烧录中
    Testing,     // 测试中
    Pass,        // 合格
    Fail,        // 不合格
    NotTested,   // 未测试
    NoAnswer,    // 无应答
    LineLost,    // 通讯中断
    PortMissing, // 端口不存在
    PortBusy,    // 端口被占用
    PortDenied,  // 端口无权限
    PortError,   // 端口错误 (any other reason)
    Aborted,     // 已中止
    FlashFailed, // 烧录失败
};

struct StateLook {
    QString text;
    QColor background;
    QColor foreground;
};

// The words and colours of a state.
StateLook stateLook(SlotState state);

// The state that a test's outcome (and for a port error its reason) shows.
SlotState stateOf(const station::ModuleTest& test);
// The state a flash that did not end well shows.
SlotState stateOfFlash(station::FlashEnd end, LineError openError);

// "Y03", the channel's name as the module's labels print it.
QString channelName(int channel);

// The check that failed, in words: "未启动", "频率超差", ...
QString checkWords(station::TestCheck check);

// The line under the state: the failing channel and its check with the measured value
// ("Y01 频率超差：950 Hz，应为 1000 ± 20 Hz"), why a module was not tested, what was not
// restored. Empty for a plain pass.
QString outcomeDetail(const station::ModuleTest& test, const station::TestPlan& plan);

// A stored outcome word ("PASS", "LINE LOST", ...) as the records list shows it.
QString recordOutcomeWords(const QString& outcome);

// "固件 1.50".
QString firmwareWords(std::uint16_t version);

} // namespace k3vm5td::stationui
