#pragma once

// The test station's window: the profile (read-only), a red banner when the store cannot
// be written, the slots side by side, today's count and first-pass yield, and the last
// records. The operator's loop is keyboard only: a serial scanned into a slot (ending with
// Enter) starts that slot, and the focus moves on to the next free slot.

#include "dialogs/messagebox.h"
#include "records/recordstore.h"
#include "stationui/slotrunner.h"

#include <QSet>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QTableWidget;
class QThread;

namespace k3vm5td::stationui {

class SlotWidget;

// Today's records as the window shows them, read off the window's thread.
struct TodayRecords {
    std::vector<records::Record> recent; // this station's, newest first
    records::DaySummary summary;         // this station's
    QSet<QString> passed;                // serials recorded as PASS today, at any station
    records::StoreFailure failure;
};
TodayRecords readToday(const records::StoreUrl& store, const QString& station);

inline constexpr int kRecentRecords = 12;

class StationWindow : public QWidget {
    Q_OBJECT
public:
    // askFirst: the first start of the session asks before the outputs pulse (no --yes).
    StationWindow(std::shared_ptr<const StationContext> context, MessageSink& messages,
                  bool askFirst, QWidget* parent = nullptr);
    ~StationWindow() override;

    int slotCount() const { return static_cast<int>(m_slots.size()); }
    SlotWidget& slot(int index) { return *m_slots.at(static_cast<std::size_t>(index)); }
    bool bannerShown() const;
    QString bannerText() const;
    QString todayText() const;
    int recentRows() const;
    QString recentCell(int row, int column) const;
    // Whether a refresh of today's records is under way.
    bool refreshing() const { return m_refresh != nullptr; }
    void refreshToday();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void onSerial(int index, const QString& raw);
    void onRunFinished(int index, const SlotRun& run);
    void focusNextFree(int after);
    void showToday(const TodayRecords& today);
    void showBanner(const QString& text);
    int runningCount() const;

    std::shared_ptr<const StationContext> m_context;
    MessageSink& m_messages;
    bool m_askFirst;
    bool m_closing = false;
    std::vector<SlotWidget*> m_slots;
    QSet<QString> m_passedToday;
    QLabel* m_banner = nullptr;
    QLabel* m_today = nullptr;
    QTableWidget* m_recent = nullptr;
    QThread* m_refresh = nullptr;
    bool m_refreshAgain = false;
};

} // namespace k3vm5td::stationui
