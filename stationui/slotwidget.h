#pragma once

// One slot of the station window: its number and port, the serial field, one large state
// readable across the room, the line under it, the eight channels as small bars of their
// remaining pulses, and the time taken. It owns the slot's runner and draws what it reports.

#include "stationui/slotrunner.h"
#include "stationui/slotwords.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QList>

#include <array>

class QLabel;
class QLineEdit;
class QTimer;

namespace k3vm5td::stationui {

// The eight channels side by side: each bar's height is its remaining pulses against the
// test's count; blue while it runs, then green or red once judged, grey when not tested.
class ChannelBars : public QWidget {
    Q_OBJECT
public:
    enum class Mark { Idle, Waiting, Running, Pass, Fail };

    explicit ChannelBars(QWidget* parent = nullptr);
    void reset(const std::vector<int>& tested, int pulses);
    void setSample(const QList<int>& remaining, const QList<bool>& running);
    void setJudged(int channel, bool pass);
    Mark mark(int channel) const { return m_marks.at(static_cast<std::size_t>(channel)); }
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::array<Mark, 8> m_marks{};
    std::array<double, 8> m_fill{}; // 0..1
    int m_pulses = 1;
};

class SlotWidget : public QFrame {
    Q_OBJECT
public:
    SlotWidget(int number, const QString& port, station::PortTarget target,
               std::shared_ptr<const StationContext> context, QWidget* parent = nullptr);

    int number() const { return m_number; }
    QLineEdit* serialEdit() const { return m_serial; }
    SlotRunner& runner() { return *m_runner; }
    bool running() const { return m_runner->running(); }
    SlotState state() const { return m_state; }
    QString stateText() const;
    QString detailText() const;
    const ChannelBars& bars() const { return *m_bars; }

    // Starts the slot's run for serial (already cleaned); the state shows 测试中 at once.
    void start(const QString& serial);
    // A line under the state without a run: a serial that cannot be taken, say.
    void note(const QString& text);

signals:
    // Enter in the serial field, with the text as typed or scanned.
    void serialEntered(const QString& raw);
    void runFinished(const k3vm5td::stationui::SlotRun& run);

private:
    void show(SlotState state, const QString& detail);
    void onFinished(const SlotRun& run);
    void tick();

    int m_number;
    std::unique_ptr<SlotRunner> m_runner;
    std::shared_ptr<const StationContext> m_context;
    SlotState m_state = SlotState::Ready;
    QLabel* m_title = nullptr;
    QLineEdit* m_serial = nullptr;
    QLabel* m_stateLabel = nullptr;
    QLabel* m_serialShown = nullptr;
    QLabel* m_detail = nullptr;
    ChannelBars* m_bars = nullptr;
    QLabel* m_time = nullptr;
    QTimer* m_clock = nullptr;
    QElapsedTimer m_elapsed;
};

} // namespace k3vm5td::stationui
