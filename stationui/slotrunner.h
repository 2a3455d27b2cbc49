#pragma once

// One slot's run on a thread of its own: flash first when the profile says so, the module
// test, its record into the store and its report into the report folder. The window's
// thread never waits for a module: the engine's events come back as queued calls and
// leave this object's signals on the window's thread.

#include "records/recordstore.h"
#include "stationui/profile.h"
#include "stationui/slotwords.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace k3vm5td::stationui {

// Writes one module's HTML report into dir; true with the file's path in pathOrWhy, false
// with the reason there. The report's words live with the command-line tool; the window
// is handed a writer.
using ReportWriter = std::function<bool(const QString& dir, const records::Record& record,
                                        const station::ModuleTest& test,
                                        const station::TestPlan& plan, QString& pathOrWhy)>;

// What every slot shares, fixed while the station runs.
struct StationContext {
    StationProfile profile;
    records::StoreUrl store;
    QString stationName;
    QString toolVersion;
    ReportWriter writeReport; // empty: no reports
};

// What a finished run hands back.
struct SlotRun {
    QString serial;
    std::shared_ptr<const station::ModuleTest> test; // null when the flash ended the run
    std::optional<SlotState> flashEnded;             // set when the flash did not succeed
    records::Record record;                          // the test's, or the flash's that ended it
    records::SaveResult saved;
    std::optional<records::SaveResult> flashSaved; // the flash's record, when there was one
    QString report;                                // the report's path
    QString reportError;                           // why there is none, when one was asked for
};

class SlotRunner : public QObject {
    Q_OBJECT
public:
    SlotRunner(station::PortTarget target, std::shared_ptr<const StationContext> context,
               QObject* parent = nullptr);
    // Stops a run still going and waits for its restore.
    ~SlotRunner() override;

    const station::PortTarget& target() const { return m_target; }
    bool running() const { return m_thread != nullptr; }

    void start(const QString& serial);
    // Asks the run to stop its channels and restore; finished() follows.
    void stop() { m_stop = true; }
    // Blocks until the run has ended (for the end of the program, after stop()).
    void wait();

signals:
    void flashProgress(int percent);
    void roundStarted(const QList<int>& channels);
    // The remaining pulses of the 8 channels and which of them run.
    void sampled(const QList<int>& remaining, const QList<bool>& running);
    void channelJudged(int channel, bool pass);
    void finished(const k3vm5td::stationui::SlotRun& run);

private:
    SlotRun work(const QString& serial);
    void post(std::function<void()> call);
    void end(const SlotRun& run);

    station::PortTarget m_target;
    std::shared_ptr<const StationContext> m_context;
    std::atomic<bool> m_stop{false};
    QThread* m_thread = nullptr;
};

} // namespace k3vm5td::stationui
