/*
 * Builds the station window from a shared StationContext and runs the operator's loop. The
 * constructor lays out a profile summary, a hidden banner, a grid with one SlotWidget per
 * configured port, a line for today and a table of recent records. It wires each slot's signals to
 * onSerial and onRunFinished by index, then starts a background read of today's records. onSerial
 * cleans the serial, asks about repeat passes and about the session's first start, starts the slot
 * and moves the focus on. onRunFinished updates the passed set, the banner and the focus, and asks
 * for another refresh. refreshToday runs readToday on a QThread and hands the result back through
 * a queued call. closeEvent stops the running slots and puts off closing until the last one has
 * finished.
 */
#include "stationui/stationwindow.h"

#include "records/serialnumber.h"
#include "stationui/slotwidget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

namespace k3vm5td::stationui {

using namespace k3vm5td::station;

namespace {

const QString kCaption = QStringLiteral("K3VM-5TD 测试站");

// Columns of the slot grid for a count of slots: one row up to three, then two rows.
int gridColumns(int count) {
    // Worked values: 2 gives 2 columns in one row, 3 gives 3, 4 gives 2 (two rows of two), 5 gives
    // 3, 6 gives 3. A count of 0 gives 0, which the constructor raises to 1.
    return count <= 3 ? count : (count + 1) / 2;
}

// Joins the ports with an ideographic comma for the start confirmation.
QString portList(const StationContext& ctx) {
    return ctx.profile.ports.join(QStringLiteral("、"));
}

// The profile as the operator sees it: every value that decides a verdict.
QString profileText(const StationContext& ctx) {
    // An empty path shows a note that default parameters apply. Tolerance is shown as a percent
    // with up to three significant digits (0.025 gives 2.5). Expected inputs are shown as
    // two-digit hex (5 gives "05"). The flash line appears only when the profile flashes first.
    const StationProfile& p = ctx.profile;
    const TestPlan& plan = p.plan;
    QStringList channels;
    for (int c : plan.channels)
        channels << channelName(c);
    QStringList lines;
    lines << QStringLiteral("配置：%1　工位名称：%2")
                 .arg(p.path.isEmpty() ? QStringLiteral("（无配置文件，使用默认测试参数）")
                                       : p.path,
                      ctx.stationName);
    QString test =
        QStringLiteral("测试：脉冲 %1，频率 %2 Hz，起始频率 %3 Hz，加速 %4 ms，容差 ±%5%，"
                       "通道 %6（%7）")
            .arg(plan.parameters.pulses)
            .arg(plan.parameters.frequency)
            .arg(plan.parameters.startFrequency)
            .arg(plan.parameters.acceleration)
            .arg(plan.tolerance * 100, 0, 'g', 3)
            .arg(channels.join(QLatin1Char(',')),
                 plan.together ? QStringLiteral("同时") : QStringLiteral("逐个"));
    if (plan.expectFirmware)
        test += QStringLiteral("，%1").arg(firmwareWords(*plan.expectFirmware));
    if (plan.expectInputs)
        test += QStringLiteral("，输入 %1").arg(*plan.expectInputs, 2, 16, QLatin1Char('0'));
    lines << test;
    if (p.flash)
        lines << QStringLiteral("先烧录：%1%2")
                     .arg(p.flash->imageName,
                          p.flash->request.verify ? QStringLiteral("（校验）") : QString());
    lines << QStringLiteral("报告目录：%1　记录存储：%2")
                 .arg(p.reportDir.isEmpty() ? QStringLiteral("（不写报告）") : p.reportDir,
                      ctx.store.display());
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// Opens the store read-only. A missing local store is not counted as a failure, but a missing
// server store still is.
TodayRecords readToday(const records::StoreUrl& store, const QString& station) {
    TodayRecords today;
    const auto db =
        records::RecordStore::open(store, today.failure, records::RecordStore::Mode::Read);
    if (!db) {
        // Nothing recorded yet is no failure: the first record creates the file.
        if (today.failure.error == records::StoreError::Missing && !store.isServer())
            today.failure = {};
        return today;
    }
    records::Filter filter;
    // Only test records started since midnight today, local time, are read.
    filter.since = QDateTime(QDate::currentDate(), QTime(0, 0));
    filter.kind = records::Kind::Test;
    const std::vector<records::Record> all = db->list(filter, today.failure);
    if (today.failure.failed())
        return today;
    // The passed set draws on every station's records, but only PASS records that carry a serial.
    for (const records::Record& r : all) {
        if (r.outcome == records::kPass && r.hasSerial())
            today.passed.insert(r.serial);
    }
    // Takes records from the end of the list, keeping only this station's, and stops at
    // kRecentRecords (12).
    for (auto it = all.rbegin(); it != all.rend() && today.recent.size() < kRecentRecords; ++it)
        if (it->station == station)
            today.recent.push_back(*it);
    // The summary is narrowed to this station after the passed set has been built across all
    // stations. The last day returned is kept; with none, the default summary stays. A summary
    // failure lands in today.failure.
    filter.station = station;
    const std::vector<records::DaySummary> days = db->summary(filter, today.failure);
    if (!days.empty())
        today.summary = days.back();
    return today;
}

StationWindow::StationWindow(std::shared_ptr<const StationContext> context, MessageSink& messages,
                             bool askFirst, QWidget* parent)
    : QWidget(parent), m_context(std::move(context)), m_messages(messages), m_askFirst(askFirst) {
    setWindowTitle(QStringLiteral("%1 — %2").arg(kCaption, m_context->stationName));
    auto* layout = new QVBoxLayout(this);

    auto* profile = new QLabel(profileText(*m_context), this);
    profile->setObjectName(QStringLiteral("profile"));
    profile->setWordWrap(true);
    profile->setTextInteractionFlags(Qt::TextSelectableByMouse);
    profile->setFrameShape(QFrame::StyledPanel);
    layout->addWidget(profile);

    m_banner = new QLabel(this);
    m_banner->setObjectName(QStringLiteral("banner"));
    m_banner->setWordWrap(true);
    m_banner->setAutoFillBackground(true);
    QPalette red = m_banner->palette();
    red.setColor(QPalette::Window, QColor(0xD0, 0x20, 0x20));
    red.setColor(QPalette::WindowText, Qt::white);
    m_banner->setPalette(red);
    QFont bannerFont = m_banner->font();
    bannerFont.setPixelSize(20);
    bannerFont.setBold(true);
    m_banner->setFont(bannerFont);
    m_banner->setMargin(8);
    m_banner->hide();
    layout->addWidget(m_banner);

    auto* grid = new QGridLayout;
    // columns is kept at least 1. Example: with 5 ports and 3 columns, slot index 3 goes to row 1,
    // column 0.
    const int count = static_cast<int>(m_context->profile.ports.size());
    const int columns = std::max(gridColumns(count), 1);
    for (int i = 0; i < count; ++i) {
        const QString port = m_context->profile.ports[i];
        QString unused;
        // When slotTarget refuses the port, the slot uses the port name with 0, and the error text
        // is dropped.
        const PortTarget target = slotTarget(port, unused).value_or(PortTarget{port, 0});
        auto* slot = new SlotWidget(i + 1, port, target, m_context, this);
        m_slots.push_back(slot);
        grid->addWidget(slot, i / columns, i % columns);
        // The lambdas capture the index, so the handlers know which slot spoke.
        connect(slot, &SlotWidget::serialEntered, this,
                [this, i](const QString& raw) { onSerial(i, raw); });
        connect(slot, &SlotWidget::runFinished, this,
                [this, i](const SlotRun& run) { onRunFinished(i, run); });
    }
    layout->addLayout(grid, 1);

    m_today = new QLabel(this);
    m_today->setObjectName(QStringLiteral("today"));
    QFont todayFont = m_today->font();
    todayFont.setPixelSize(20);
    m_today->setFont(todayFont);
    layout->addWidget(m_today);

    // Five columns, matching the five cells that showToday fills per record.
    m_recent = new QTableWidget(0, 5, this);
    m_recent->setObjectName(QStringLiteral("recent"));
    m_recent->setHorizontalHeaderLabels({QStringLiteral("时间"), QStringLiteral("序列号"),
                                         QStringLiteral("端口"), QStringLiteral("结果"),
                                         QStringLiteral("固件")});
    m_recent->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_recent->setFocusPolicy(Qt::NoFocus); // the keyboard stays with the serial fields
    m_recent->setSelectionMode(QAbstractItemView::NoSelection);
    m_recent->verticalHeader()->hide();
    m_recent->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_recent->horizontalHeader()->setStretchLastSection(true);
    m_recent->setWordWrap(false);
    m_recent->setMaximumHeight(200);
    layout->addWidget(m_recent);

    // The first slot's serial field takes the focus, so the first scan lands there.
    if (!m_slots.empty())
        m_slots.front()->serialEdit()->setFocus();
    // The read runs in the background; the today line stays empty until it returns.
    refreshToday();
}

StationWindow::~StationWindow() {
    // Waits for a refresh still under way before deleting its thread, since the thread's function
    // holds this window.
    if (m_refresh) {
        m_refresh->wait();
        delete m_refresh;
    }
}

bool StationWindow::bannerShown() const {
    return !m_banner->isHidden();
}

QString StationWindow::bannerText() const {
    return m_banner->text();
}

QString StationWindow::todayText() const {
    return m_today->text();
}

int StationWindow::recentRows() const {
    return m_recent->rowCount();
}

QString StationWindow::recentCell(int row, int column) const {
    const QTableWidgetItem* item = m_recent->item(row, column);
    return item ? item->text() : QString();
}

int StationWindow::runningCount() const {
    int n = 0;
    for (const SlotWidget* s : m_slots)
        n += s->running() ? 1 : 0;
    return n;
}

void StationWindow::onSerial(int index, const QString& raw) {
    SlotWidget& slot = *m_slots.at(static_cast<std::size_t>(index));
    // A scan is ignored while the window is closing or while that slot is busy.
    if (m_closing || slot.running())
        return;
    records::SerialProblem why = records::SerialProblem::None;
    const std::optional<QString> serial = records::cleanSerial(raw, why);
    if (!serial) {
        switch (why) {
        case records::SerialProblem::Empty:
            slot.note(QStringLiteral("请先扫描序列号"));
            break;
        case records::SerialProblem::TooLong:
            slot.note(
                QStringLiteral("序列号太长（最多 %1 个字符）").arg(records::kSerialMaxLength));
            break;
        case records::SerialProblem::NotPrintable:
        case records::SerialProblem::None:
            slot.note(QStringLiteral("序列号含有不可打印的字符"));
            break;
        }
        // Selecting the bad text lets the next scan replace it.
        slot.serialEdit()->selectAll();
        return;
    }
    // For a serial already passed today (read from the store, or passed in this window), declining
    // clears the field and starts nothing.
    if (m_passedToday.contains(*serial) &&
        !m_messages.ask(this, kCaption,
                        QStringLiteral("序列号 %1 今天已经测试合格。\n再测一次吗？").arg(*serial),
                        MessageIcon::Warning)) {
        slot.serialEdit()->clear();
        return;
    }
    // The outputs really pulse: once a session the operator says so.
    if (m_askFirst) {
        // Declining leaves m_askFirst set, so the next start asks again; accepting clears it for
        // the rest of the session.
        if (!m_messages.ask(this, kCaption,
                            QStringLiteral("测试将启动以下端口上模块的脉冲输出：%1。\n"
                                           "接在输出上的设备会动作。开始测试吗？")
                                .arg(portList(*m_context)),
                            MessageIcon::Warning))
            return;
        m_askFirst = false;
    }
    slot.start(*serial);
    focusNextFree(index);
}

void StationWindow::focusNextFree(int after) {
    const int n = slotCount();
    // Tries the slots after `after` in wrap-around order, ending with `after` itself. With 4 slots
    // and after 2, it tries 3, 0, 1, then 2. If all are running, the focus is left where it is.
    for (int k = 1; k <= n; ++k) {
        SlotWidget& s = *m_slots.at(static_cast<std::size_t>((after + k) % n));
        if (!s.running()) {
            s.serialEdit()->setFocus();
            return;
        }
    }
}

void StationWindow::onRunFinished(int index, const SlotRun& run) {
    SlotWidget& slot = *m_slots.at(static_cast<std::size_t>(index));
    using records::SavedTo;
    const auto saved = [](const records::SaveResult& r) { return r.where != SavedTo::Nowhere; };
    // A pass counts toward the repeat warning only if its record was saved somewhere; the local
    // spool counts as saved.
    if (run.record.outcome == records::kPass && run.record.hasSerial() && saved(run.saved))
        m_passedToday.insert(run.record.serial);
    QStringList problems;
    // Checks the test record's save and, when there was one, the flash record's save. A null
    // pointer stands for no flash.
    for (const records::SaveResult* r : {&run.saved, run.flashSaved ? &*run.flashSaved : nullptr}) {
        if (!r)
            continue;
        if (r->where == SavedTo::Spool)
            problems << QStringLiteral("记录存储 %1 无法写入：记录已暂存在本机，恢复后用 "
                                       "“k3vm5td-cli results sync”发送。")
                            .arg(m_context->store.display());
        else if (r->where == SavedTo::Nowhere)
            problems << QStringLiteral("记录未能保存！记录存储 %1 和本机暂存都无法写入（%2）。")
                            .arg(m_context->store.display(), r->store.detail);
    }
    // The same problem from both saves shows as one line. The banner hides whenever this run saved
    // cleanly, even if an earlier run failed to save.
    problems.removeDuplicates();
    if (!problems.isEmpty())
        showBanner(problems.join(QLatin1Char('\n')));
    else
        m_banner->hide();
    // A report that was not written is added below the slot's current detail text.
    if (!run.reportError.isEmpty())
        slot.note(slot.detailText() + QStringLiteral("\n报告未写入：%1").arg(run.reportError));
    // A free slot takes the next scan when the keyboard has nowhere to go.
    const QWidget* focus = QApplication::focusWidget();
    // The focus is taken only when no widget has it or the focused widget is disabled, so a scan
    // going into another slot is not cut off.
    if (!focus || !focus->isEnabled())
        slot.serialEdit()->setFocus();
    refreshToday();
    // Completes a close put off by closeEvent; close() calls closeEvent again, which now accepts
    // because nothing is running.
    if (m_closing && runningCount() == 0)
        close();
}

void StationWindow::showBanner(const QString& text) {
    m_banner->setText(text);
    m_banner->show();
}

void StationWindow::refreshToday() {
    // Only one refresh thread runs at a time. Calls made during a refresh only set a flag and are
    // merged into a single refresh after the current one.
    if (m_refresh) {
        m_refreshAgain = true;
        return;
    }
    // The store and station name are copied by value into the thread's function.
    const records::StoreUrl store = m_context->store;
    const QString station = m_context->stationName;
    m_refresh = QThread::create([this, store, station] {
        const TodayRecords today = readToday(store, station);
        // The result is posted to the window's thread. There it waits for the thread, which has
        // finished its work, deletes it, shows the result, and starts the refresh that was put
        // off, if one was asked for.
        QMetaObject::invokeMethod(
            this,
            [this, today] {
                m_refresh->wait();
                delete m_refresh;
                m_refresh = nullptr;
                showToday(today);
                if (m_refreshAgain) {
                    m_refreshAgain = false;
                    refreshToday();
                }
            },
            Qt::QueuedConnection);
    });
    m_refresh->start();
}

void StationWindow::showToday(const TodayRecords& today) {
    // Merged even when the read failed; a union never removes, so passes noted in this window
    // stay.
    m_passedToday.unite(today.passed);
    // On failure, the recent table keeps what it last showed.
    if (today.failure.failed()) {
        m_today->setText(
            QStringLiteral("今日统计无法读取：记录存储 %1 不可用").arg(m_context->store.display()));
        return;
    }
    const records::DaySummary& s = today.summary;
    // First-pass yield is shown as a percent with one decimal: 0.875 gives 87.5.
    m_today->setText(QStringLiteral("今日：测试 %1 次，模块 %2 个，合格 %3 个，一次合格率 %4%")
                         .arg(s.runs)
                         .arg(s.tested)
                         .arg(s.passed)
                         .arg(s.firstPassYield() * 100, 0, 'f', 1));
    // Row count follows the record count, and every cell gets a new item.
    m_recent->setRowCount(static_cast<int>(today.recent.size()));
    int row = 0;
    for (const records::Record& r : today.recent) {
        const QStringList cells{r.started.toString(QStringLiteral("HH:mm:ss")), r.serial, r.port,
                                recordOutcomeWords(r.outcome), r.firmware};
        for (int c = 0; c < cells.size(); ++c)
            m_recent->setItem(row, c, new QTableWidgetItem(cells[c]));
        ++row;
    }
}

// With nothing running, the window closes at once. Otherwise the close is refused; a close
// repeated during shutdown does not ask again, and declining leaves the slots running.
void StationWindow::closeEvent(QCloseEvent* event) {
    const int running = runningCount();
    if (running == 0) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_closing)
        return;
    if (!m_messages.ask(
            this, kCaption,
            QStringLiteral("还有 %1 个工位正在测试。\n停止测试、复原模块并退出吗？").arg(running),
            MessageIcon::Warning))
        return;
    // Each slot stops its channels and restores them; the window closes when the last
    // slot has finished.
    m_closing = true;
    // Only running slots are told to stop; onRunFinished closes the window after the last one
    // finishes.
    for (SlotWidget* s : m_slots)
        if (s->running()) {
            s->runner().stop();
            s->note(QStringLiteral("正在停止并复原模块…"));
        }
}

} // namespace k3vm5td::stationui
