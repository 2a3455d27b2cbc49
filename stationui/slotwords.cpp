/*
 * Turns the engine's values into what the window shows: state words and colours and the detail
 * line under the state. stateOf and stateOfFlash map a test's outcome or a flash's end to a
 * SlotState, folding a port's open error through portState; stateLook gives each state its text
 * and colours. outcomeDetail assembles the detail from each failing channel, the module's problem,
 * a firmware or inputs mismatch, a lost line, an interruption and an incomplete restore, with
 * channelFailure and writeFaultWords wording the parts. No function keeps state between calls.
 */
#include "stationui/slotwords.h"

#include "records/record.h"

namespace k3vm5td::stationui {

using namespace k3vm5td::station;

namespace {

// The colours that carry a verdict across the room: green and red for the two verdicts,
// yellow for a module or line that needs a look, grey for nothing done.
const QColor kReady(0xE8, 0xE8, 0xE8);
const QColor kBusy(0x2F, 0x6F, 0xC0);
const QColor kGreen(0x1E, 0xA0, 0x3C);
const QColor kRed(0xD0, 0x20, 0x20);
const QColor kYellow(0xF0, 0xC0, 0x20);
const QColor kGrey(0x9A, 0x9A, 0x9A);
const QColor kBlack(0x10, 0x10, 0x10);
const QColor kWhite(0xFF, 0xFF, 0xFF);

// Two decimals: 1.5 gives "1.50 s".
QString seconds(double s) {
    return QStringLiteral("%1 s").arg(s, 0, 'f', 2);
}

// Kind None yields an empty string. For StillRunning the register divided by ten names the
// channel: register 35 gives Y03.
QString writeFaultWords(const WriteFault& f) {
    switch (f.kind) {
    case WriteFault::Kind::None:
        break;
    case WriteFault::Kind::LineLost:
        return QStringLiteral("通讯中断");
    case WriteFault::Kind::Refused:
        return QStringLiteral("寄存器 %1 被拒绝（异常码 %2）").arg(f.reg).arg(f.exceptionCode);
    case WriteFault::Kind::NotConfirmed:
        return QStringLiteral("寄存器 %1 写入未确认").arg(f.reg);
    case WriteFault::Kind::NoReadBack:
        return QStringLiteral("回读无应答");
    case WriteFault::Kind::ReadsOther:
        return QStringLiteral("寄存器 %1 写入 %2，回读 %3").arg(f.reg).arg(f.wrote).arg(f.read);
    case WriteFault::Kind::StillRunning:
        return QStringLiteral("%1 停止后仍在运行").arg(channelName(f.reg / 10));
    }
    return {};
}

// The failed check of a channel with its measured value beside the expected one.
QString channelFailure(const ChannelRun& r, const TestPlan& plan) {
    const QString name = channelName(r.channel);
    if (!r.parametersStuck)
        return QStringLiteral("%1 %2：%3")
            .arg(name, checkWords(TestCheck::Parameters), writeFaultWords(r.parameterFault));
    const CheckResult* f = r.judgement.failed();
    if (!f)
        return name;
    const QString head = QStringLiteral("%1 %2").arg(name, checkWords(f->check));
    switch (f->check) {
    case TestCheck::Rate:
        return QStringLiteral("%1：%2 Hz，应为 %3 ± %4 Hz")
            .arg(head)
            .arg(f->measured, 0, 'f', 0)
            .arg(f->expected, 0, 'f', 0)
            .arg(f->limit, 0, 'f', 0);
    case TestCheck::Time:
        return QStringLiteral("%1：%2，应为 %3 ± %4")
            .arg(head, seconds(f->measured), seconds(f->expected), seconds(f->limit));
    case TestCheck::AllPulses:
        return QStringLiteral("%1：剩余 %2 / %3 个脉冲")
            .arg(head)
            .arg(r.judgement.finalRemaining)
            .arg(plan.parameters.pulses);
    case TestCheck::CountsDown:
        return QStringLiteral("%1：剩余脉冲回升 %2").arg(head).arg(f->measured);
    case TestCheck::NoJump:
        return QStringLiteral("%1：计数跳变，少发 %2 个脉冲")
            .arg(head)
            .arg(std::round(f->measured));
    case TestCheck::Ramp:
        return QStringLiteral("%1：加速段发出 %2 个脉冲，应为 %3 ± %4")
            .arg(head)
            .arg(std::round(f->measured))
            .arg(std::round(f->expected))
            .arg(std::round(f->limit));
    case TestCheck::StaysStopped:
        return QStringLiteral("%1：结束后自行重新启动").arg(head);
    case TestCheck::KeepsStill:
        return QStringLiteral("%1：在 %2 运行时自行变动")
            .arg(head, channelName(static_cast<int>(f->measured) - 1));
    case TestCheck::Starts:
    case TestCheck::Parameters:
        break;
    }
    return head;
}

} // namespace

// A value outside the enum shows "?" in grey.
StateLook stateLook(SlotState state) {
    switch (state) {
    case SlotState::Ready:
        return {QStringLiteral("待测"), kReady, kBlack};
    case SlotState::Flashing:
        return {QStringLiteral("烧录中"), kBusy, kWhite};
    case SlotState::Testing:
        return {QStringLiteral("测试中"), kBusy, kWhite};
    case SlotState::Pass:
        return {QStringLiteral("合格"), kGreen, kWhite};
    case SlotState::Fail:
        return {QStringLiteral("不合格"), kRed, kWhite};
    case SlotState::NotTested:
        return {QStringLiteral("未测试"), kGrey, kBlack};
    case SlotState::NoAnswer:
        return {QStringLiteral("无应答"), kYellow, kBlack};
    case SlotState::LineLost:
        return {QStringLiteral("通讯中断"), kYellow, kBlack};
    case SlotState::PortMissing:
        return {QStringLiteral("端口不存在"), kYellow, kBlack};
    case SlotState::PortBusy:
        return {QStringLiteral("端口被占用"), kYellow, kBlack};
    case SlotState::PortDenied:
        return {QStringLiteral("端口无权限"), kYellow, kBlack};
    case SlotState::PortError:
        return {QStringLiteral("端口错误"), kYellow, kBlack};
    case SlotState::Aborted:
        return {QStringLiteral("已中止"), kGrey, kBlack};
    case SlotState::FlashFailed:
        return {QStringLiteral("烧录失败"), kRed, kWhite};
    }
    return {QStringLiteral("?"), kGrey, kBlack};
}

namespace {

// A port that is missing, gone or replaced all show as missing; NotSerial, Other and None fall to
// the general port error.
SlotState portState(LineError e) {
    switch (e) {
    case LineError::Missing:
    case LineError::Gone:
    case LineError::Replaced:
        return SlotState::PortMissing;
    case LineError::Busy:
        return SlotState::PortBusy;
    case LineError::Denied:
        return SlotState::PortDenied;
    case LineError::None:
    case LineError::NotSerial:
    case LineError::Other:
        break;
    }
    return SlotState::PortError;
}

} // namespace

// Only a port error looks further, at the open error, for which port state to show; any other
// outcome maps one to one, and an unknown one shows NotTested.
SlotState stateOf(const ModuleTest& test) {
    switch (test.outcome()) {
    case TestOutcome::Pass:
        return SlotState::Pass;
    case TestOutcome::Fail:
        return SlotState::Fail;
    case TestOutcome::NotTested:
        return SlotState::NotTested;
    case TestOutcome::NoAnswer:
        return SlotState::NoAnswer;
    case TestOutcome::PortError:
        return portState(test.openError);
    case TestOutcome::LineLost:
        return SlotState::LineLost;
    case TestOutcome::Aborted:
        return SlotState::Aborted;
    }
    return SlotState::NotTested;
}

// Only a port error and a vanished line get their own states; every other end, Flashed included,
// shows FlashFailed, as callers pass only a flash that did not succeed.
SlotState stateOfFlash(FlashEnd end, LineError openError) {
    switch (end) {
    case FlashEnd::PortError:
        return portState(openError);
    case FlashEnd::Vanished:
        return SlotState::LineLost;
    case FlashEnd::Flashed:
    case FlashEnd::VerifyFailed:
    case FlashEnd::Failed:
        break;
    }
    return SlotState::FlashFailed;
}

// Zero-padded to two digits: 3 gives "Y03", 12 gives "Y12".
QString channelName(int channel) {
    return QStringLiteral("Y%1").arg(channel, 2, 10, QLatin1Char('0'));
}

QString checkWords(TestCheck check) {
    switch (check) {
    case TestCheck::Parameters:
        return QStringLiteral("参数写入失败");
    case TestCheck::Starts:
        return QStringLiteral("未启动");
    case TestCheck::CountsDown:
        return QStringLiteral("计数异常");
    case TestCheck::AllPulses:
        return QStringLiteral("脉冲未发完");
    case TestCheck::Rate:
        return QStringLiteral("频率超差");
    case TestCheck::Time:
        return QStringLiteral("时间超差");
    case TestCheck::NoJump:
        return QStringLiteral("计数跳变");
    case TestCheck::Ramp:
        return QStringLiteral("加速异常");
    case TestCheck::StaysStopped:
        return QStringLiteral("自行重启");
    case TestCheck::KeepsStill:
        return QStringLiteral("自行变动");
    }
    return {};
}

// A word not in the table is returned unchanged, so an unknown stored outcome still shows.
QString recordOutcomeWords(const QString& outcome) {
    static const std::pair<QString, QString> words[] = {
        {records::kPass, QStringLiteral("合格")},
        {records::kFail, QStringLiteral("不合格")},
        {records::kNotTested, QStringLiteral("未测试")},
        {records::kNoAnswer, QStringLiteral("无应答")},
        {records::kLineLost, QStringLiteral("通讯中断")},
        {records::kAborted, QStringLiteral("已中止")},
        {records::kFlashed, QStringLiteral("已烧录")},
        {records::kFlashFailed, QStringLiteral("烧录失败")},
    };
    for (const auto& [word, shown] : words)
        if (word == outcome)
            return shown;
    return outcome;
}

// Hundreds become the major part and the rest two padded digits: 150 gives 1.50, 105 gives 1.05.
QString firmwareWords(std::uint16_t version) {
    return QStringLiteral("固件 %1.%2")
        .arg(version / 100)
        .arg(version % 100, 2, 10, QLatin1Char('0'));
}

// One line per part, joined by newlines; a pass with nothing else to say gives an empty string.
// Only judged channels that failed are listed. The firmware and inputs lines need both the read
// value and the expected one; mid(3) cuts the prefix from the expected firmware so it appears
// once, as in "固件 1.48，应为 1.50". Inputs are shown as two hex digits.
QString outcomeDetail(const ModuleTest& test, const TestPlan& plan) {
    QStringList lines;
    for (const ChannelRun& r : test.runs)
        if (r.judged && !r.pass())
            lines << channelFailure(r, plan);
    switch (test.problem) {
    case ModuleProblem::None:
        break;
    case ModuleProblem::NoAnswer:
        lines << QStringLiteral("模块无应答：检查接线、电源和地址");
        break;
    case ModuleProblem::StoppedAnswering:
        lines << QStringLiteral("模块停止应答");
        break;
    case ModuleProblem::Restarted:
        lines << QStringLiteral("测试中模块重新启动（寄存器回到上电值）：检查电源和接线");
        break;
    case ModuleProblem::ChannelsRunning: {
        QStringList busy;
        for (int c : test.busyChannels)
            busy << channelName(c);
        lines << QStringLiteral("%1 正在运行：请先停止").arg(busy.join(QLatin1Char(',')));
        break;
    }
    }
    if (!test.firmwarePass && test.version && plan.expectFirmware)
        lines << QStringLiteral("%1，应为 %2")
                     .arg(firmwareWords(*test.version), firmwareWords(*plan.expectFirmware).mid(3));
    if (!test.inputsPass && test.inputs && plan.expectInputs)
        lines << QStringLiteral("输入 X00..X07 为 %1，应为 %2")
                     .arg(*test.inputs, 2, 16, QLatin1Char('0'))
                     .arg(*plan.expectInputs, 2, 16, QLatin1Char('0'));
    if (test.lineLost)
        lines << QStringLiteral("测试中通讯中断：检查电缆和串口");
    if (test.interrupted)
        lines << QStringLiteral("测试被中止");
    if (!test.restored)
        lines << QStringLiteral("未能全部复原（%1）：请检查通道参数")
                     .arg(writeFaultWords(test.restoreFault));
    return lines.join(QLatin1Char('\n'));
}

} // namespace k3vm5td::stationui
