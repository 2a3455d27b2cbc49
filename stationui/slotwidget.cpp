/*
 * Builds one slot's panel and drives it from that slot's runner. The constructor lays out the
 * title, serial field, large state label, detail line, channel bars and time, then connects the
 * runner's signals so flash progress, round starts, samples and verdicts update the panel. start()
 * puts the panel into its running look and only then hands the serial to the runner; onFinished()
 * stops the clock, shows the final state, re-enables the serial field and passes the run on.
 * ChannelBars keeps a mark and a fill fraction per channel and repaints from those alone.
 */
#include "stationui/slotwidget.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace k3vm5td::stationui {

using namespace std::chrono_literals;
using namespace k3vm5td::station;

namespace {

// The time is shown to one decimal, so five ticks a second keep it moving; the timer runs only
// between start() and onFinished().
constexpr auto kClockInterval = 200ms; // the time taken, while a run goes
constexpr int kStatePixels = 56;       // the state's letters: readable from two metres
constexpr int kTitlePixels = 20;
constexpr int kSerialPixels = 22;

// The fallback after the switch covers a value outside the enum.
QColor markColour(ChannelBars::Mark m) {
    switch (m) {
    case ChannelBars::Mark::Idle:
        return {0xC8, 0xC8, 0xC8};
    case ChannelBars::Mark::Waiting:
        return {0x8A, 0xA8, 0xD0};
    case ChannelBars::Mark::Running:
        return {0x2F, 0x6F, 0xC0};
    case ChannelBars::Mark::Pass:
        return {0x1E, 0xA0, 0x3C};
    case ChannelBars::Mark::Fail:
        return {0xD0, 0x20, 0x20};
    }
    return Qt::gray;
}

// Sizes are set in pixels rather than points, so each label keeps the same height on any screen.
QFont pixelFont(const QFont& base, int pixels, bool bold) {
    QFont f = base;
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

} // namespace

ChannelBars::ChannelBars(QWidget* parent) : QWidget(parent) {
    m_marks.fill(Mark::Idle);
    m_fill.fill(0);
}

QSize ChannelBars::minimumSizeHint() const {
    // Eight bars of 22 pixels each side by side, 56 pixels high.
    return {8 * 22, 56};
}

// Tested channels become Waiting with a full bar; all others are Idle and empty, and entries
// outside 0..7 are skipped. pulses is floored at 1 so setSample never divides by zero: a plan with
// 0 pulses gives m_pulses 1.
void ChannelBars::reset(const std::vector<int>& tested, int pulses) {
    m_marks.fill(Mark::Idle);
    m_fill.fill(0);
    m_pulses = std::max(pulses, 1);
    for (int c : tested)
        if (c >= 0 && c < 8) {
            m_marks[static_cast<std::size_t>(c)] = Mark::Waiting;
            m_fill[static_cast<std::size_t>(c)] = 1;
        }
    update();
}

// Only Waiting or Running channels change: Idle ones are not tested, and Pass or Fail is final, so
// a late sample cannot undo a verdict. A running channel fills by remaining over the test's
// pulses, clamped to 0..1: 250 of 1000 left fills a quarter. A channel reported not running keeps
// its last mark and fill. The loop stops at eight or at the shorter list.
void ChannelBars::setSample(const QList<int>& remaining, const QList<bool>& running) {
    for (qsizetype c = 0; c < 8 && c < remaining.size() && c < running.size(); ++c) {
        const auto i = static_cast<std::size_t>(c);
        if (m_marks[i] == Mark::Idle || m_marks[i] == Mark::Pass || m_marks[i] == Mark::Fail)
            continue;
        if (running[c]) {
            m_marks[i] = Mark::Running;
            m_fill[i] = std::clamp(double(remaining[c]) / m_pulses, 0.0, 1.0);
        }
    }
    update();
}

// Channels outside 0..7 are ignored.
void ChannelBars::setJudged(int channel, bool pass) {
    if (channel < 0 || channel >= 8)
        return;
    m_marks[static_cast<std::size_t>(channel)] = pass ? Mark::Pass : Mark::Fail;
    update();
}

// The width is split into eight equal columns, each with a frame inset 3 px per side and the
// channel's name below it; the bar keeps room for one text line and is at least 4 px tall. At
// width 176 each column is 22 px and each frame 16 px. The fill grows from the bottom.
void ChannelBars::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int label = fontMetrics().height();
    const double slot = width() / 8.0;
    const int barHeight = std::max(height() - label - 4, 4);
    for (int c = 0; c < 8; ++c) {
        const auto i = static_cast<std::size_t>(c);
        const QRectF frame(c * slot + 3, 2, slot - 6, barHeight);
        p.setPen(QColor(0x70, 0x70, 0x70));
        p.setBrush(Qt::white);
        p.drawRect(frame);
        // A judged bar is full in its verdict's colour; a running one shows what is left.
        const double fill =
            (m_marks[i] == Mark::Pass || m_marks[i] == Mark::Fail) ? 1.0 : m_fill[i];
        QRectF bar = frame.adjusted(1, 1, -1, -1);
        bar.setTop(bar.bottom() - bar.height() * fill);
        p.fillRect(bar, markColour(m_marks[i]));
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(QRectF(c * slot, barHeight + 3, slot, label), Qt::AlignCenter, channelName(c));
    }
}

// m_runner is declared before m_context, so it is built while the parameter still holds the
// pointer; moving it into m_context first would hand the runner an empty one.
SlotWidget::SlotWidget(int number, const QString& port, PortTarget target,
                       std::shared_ptr<const StationContext> context, QWidget* parent)
    : QFrame(parent), m_number(number),
      m_runner(std::make_unique<SlotRunner>(std::move(target), context)),
      m_context(std::move(context)) {
    setFrameShape(QFrame::StyledPanel);
    setObjectName(QStringLiteral("slot%1").arg(number));
    auto* layout = new QVBoxLayout(this);

    m_title = new QLabel(QStringLiteral("工位 %1　%2").arg(number).arg(port), this);
    m_title->setFont(pixelFont(font(), kTitlePixels, true));
    layout->addWidget(m_title);

    m_serial = new QLineEdit(this);
    m_serial->setObjectName(QStringLiteral("serial"));
    m_serial->setPlaceholderText(QStringLiteral("扫描序列号"));
    m_serial->setFont(pixelFont(font(), kSerialPixels, false));
    m_serial->setMaxLength(200); // longer than any serial: cleanSerial says it is too long
    layout->addWidget(m_serial);
    // The raw text is passed on unchecked; start() expects a serial that has already been cleaned.
    connect(m_serial, &QLineEdit::returnPressed, this,
            [this] { emit serialEntered(m_serial->text()); });

    m_stateLabel = new QLabel(this);
    m_stateLabel->setObjectName(QStringLiteral("state"));
    m_stateLabel->setAlignment(Qt::AlignCenter);
    m_stateLabel->setFont(pixelFont(font(), kStatePixels, true));
    m_stateLabel->setAutoFillBackground(true);
    m_stateLabel->setMinimumHeight(kStatePixels * 3 / 2);
    // Stretch factor 1 gives the state label all spare height.
    layout->addWidget(m_stateLabel, 1);

    m_serialShown = new QLabel(this);
    m_serialShown->setFont(pixelFont(font(), kTitlePixels, false));
    layout->addWidget(m_serialShown);

    m_detail = new QLabel(this);
    m_detail->setObjectName(QStringLiteral("detail"));
    m_detail->setWordWrap(true);
    m_detail->setFont(pixelFont(font(), kTitlePixels, false));
    m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_detail);

    m_bars = new ChannelBars(this);
    layout->addWidget(m_bars);

    m_time = new QLabel(this);
    m_time->setFont(pixelFont(font(), kTitlePixels, false));
    layout->addWidget(m_time);

    m_clock = new QTimer(this);
    m_clock->setInterval(kClockInterval);
    connect(m_clock, &QTimer::timeout, this, &SlotWidget::tick);

    // When a flash came first, the state is still Flashing at the first round, so it switches to
    // Testing here; show() clears the detail, which the channel list then replaces.
    SlotRunner* r = m_runner.get();
    connect(r, &SlotRunner::flashProgress, this,
            [this](int percent) { m_detail->setText(QStringLiteral("烧录 %1%").arg(percent)); });
    connect(r, &SlotRunner::roundStarted, this, [this](const QList<int>& channels) {
        if (m_state != SlotState::Testing)
            show(SlotState::Testing, {});
        QStringList names;
        for (int c : channels)
            names << channelName(c);
        m_detail->setText(QStringLiteral("正在测试 %1").arg(names.join(QLatin1Char(','))));
    });
    // Samples and verdicts go straight to the bars, which ignore channels that are not tested.
    connect(r, &SlotRunner::sampled, m_bars, &ChannelBars::setSample);
    connect(r, &SlotRunner::channelJudged, m_bars, &ChannelBars::setJudged);
    connect(r, &SlotRunner::finished, this, &SlotWidget::onFinished);
    show(SlotState::Ready, {});
}

QString SlotWidget::stateText() const {
    return m_stateLabel->text();
}

QString SlotWidget::detailText() const {
    return m_detail->text();
}

// The colours go through the label's palette; the background only paints because auto-fill was set
// on it. Each call also replaces the detail line, so an empty detail clears the previous one.
void SlotWidget::show(SlotState state, const QString& detail) {
    m_state = state;
    const StateLook look = stateLook(state);
    m_stateLabel->setText(look.text);
    QPalette pal = m_stateLabel->palette();
    pal.setColor(QPalette::Window, look.background);
    pal.setColor(QPalette::WindowText, look.foreground);
    m_stateLabel->setPalette(pal);
    m_detail->setText(detail);
}

void SlotWidget::note(const QString& text) {
    m_detail->setText(text);
}

// The field is disabled, the bars are reset from the profile's plan and the state is shown before
// the runner starts. Calling tick() at once shows 0.0 s instead of the previous run's time.
void SlotWidget::start(const QString& serial) {
    m_serial->clear();
    m_serial->setEnabled(false); // nothing is typed into a slot that runs
    m_serialShown->setText(QStringLiteral("序列号：%1").arg(serial));
    m_bars->reset(m_context->profile.plan.channels, m_context->profile.plan.parameters.pulses);
    show(m_context->profile.flash ? SlotState::Flashing : SlotState::Testing, {});
    m_elapsed.start();
    tick();
    m_clock->start();
    m_runner->start(serial);
}

// Milliseconds to seconds with one decimal: 1234 ms shows 1.2 s.
void SlotWidget::tick() {
    m_time->setText(QStringLiteral("用时 %1 s")
                        .arg(static_cast<double>(m_elapsed.elapsed()) / 1000.0, 0, 'f', 1));
}

// A last tick after stopping the clock shows the run's full time. A flash that ended the run shows
// its own state and a fixed line; otherwise the test's outcome and detail; with neither, the state
// is left as it was. The field is re-enabled before runFinished is emitted.
void SlotWidget::onFinished(const SlotRun& run) {
    m_clock->stop();
    tick();
    if (run.flashEnded) {
        show(*run.flashEnded, QStringLiteral("烧录未完成，模块未测试"));
    } else if (run.test) {
        show(stateOf(*run.test), outcomeDetail(*run.test, m_context->profile.plan));
    }
    m_serial->setEnabled(true);
    emit runFinished(run);
}

} // namespace k3vm5td::stationui
