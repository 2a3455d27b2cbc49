/*
 * Runs one slot's module, firmware first when the profile asks and then the test, on a worker
 * thread of its own, saving each record and writing the report. start makes the thread, work runs
 * on it, and its result comes back through post to end, which joins the thread and emits finished.
 * Progress callbacks from the flash and the test also go through post, so the signals are emitted
 * on this object's thread. m_stop is shared with the running test and m_thread marks a run in
 * progress.
 */
#include "stationui/slotrunner.h"

#include "stationui/stationrecord.h"

#include <QElapsedTimer>
#include <QThread>

namespace k3vm5td::stationui {

using namespace k3vm5td::station;

SlotRunner::SlotRunner(PortTarget target, std::shared_ptr<const StationContext> context,
                       QObject* parent)
    : QObject(parent), m_target(std::move(target)), m_context(std::move(context)) {}

SlotRunner::~SlotRunner() {
    // A test still running sees m_stop through setup.stop and stops, so the wait can end.
    m_stop = true;
    wait();
    delete m_thread;
}

void SlotRunner::wait() {
    if (m_thread)
        m_thread->wait();
}

// Queued on this object's thread, so the call runs later there and never on the worker.
void SlotRunner::post(std::function<void()> call) {
    // Dropped when this object is gone: the window has closed and waited already.
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void SlotRunner::start(const QString& serial) {
    // A second start while a run is going is ignored.
    if (m_thread)
        return;
    m_stop = false;
    m_thread = QThread::create([this, serial] {
        const SlotRun run = work(serial);
        post([this, run] { end(run); });
    });
    m_thread->start();
}

void SlotRunner::end(const SlotRun& run) {
    // end runs after work has returned, but the thread may not have finished yet; waiting before
    // delete lets it finish.
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    emit finished(run);
}

SlotRun SlotRunner::work(const QString& serial) {
    const StationContext& ctx = *m_context;
    SlotRun run;
    run.serial = serial;
    const auto stamp = [&](records::Record& r, const QString& port) {
        r.toolVersion = ctx.toolVersion;
        r.station = ctx.stationName;
        r.serial = serial;
        r.port = port;
    };

    // A flash that ends other than Flashed ends the run: the flash record becomes the slot's
    // record and no test runs.
    if (const std::optional<FlashFirst>& flash = ctx.profile.flash) {
        FlashJob job;
        job.target = m_target;
        job.label = m_target.label({});
        QElapsedTimer clock;
        clock.start();
        FlashObserver observer;
        // Milliseconds since this flash began.
        observer.now = [&clock] { return clock.elapsed(); };
        observer.progressed = [this](FlashJob& j) {
            // Read on the worker thread and passed by value, so the queued call does not touch
            // job.
            const int percent = j.progress.load();
            post([this, percent] { emit flashProgress(percent); });
        };
        flashOne(job, flash->request, nullptr, observer);
        records::Record r = flashRecord(job, flash->request, flash->imageName, flash->sha256);
        stamp(r, m_target.label(job.device));
        // Saved whether or not the flash succeeded.
        run.flashSaved = records::saveRecord(r, ctx.store);
        const FlashEnd end = flashEnd(job);
        if (end != FlashEnd::Flashed) {
            run.flashEnded = stateOfFlash(end, job.openError);
            run.record = r;
            run.saved = *run.flashSaved;
            return run;
        }
    }

    auto test = std::make_shared<ModuleTest>();
    test->target = m_target;
    test->label = m_target.label({});
    TestSetup setup;
    setup.stop = &m_stop;
    setup.events.onRound = [this](const ModuleTest&, const std::vector<int>& channels) {
        const QList<int> list(channels.begin(), channels.end());
        post([this, list] { emit roundStarted(list); });
    };
    setup.events.onSample = [this](const ModuleTest&, const Sample& s) {
        // The sample is copied into lists here, since it is only referenced for the length of the
        // call.
        QList<int> remaining;
        QList<bool> running;
        for (const ChannelSample& c : s.channels) {
            remaining << c.remainingPulses;
            running << c.running;
        }
        post([this, remaining, running] { emit sampled(remaining, running); });
    };
    setup.events.onChannelDone = [this](const ModuleTest&, const ChannelRun& r) {
        const int channel = r.channel;
        const bool pass = r.pass();
        post([this, channel, pass] { emit channelJudged(channel, pass); });
    };
    testModule(*test, ctx.profile.plan, setup);
    // A target given by port number gets its label again from the device the test opened.
    if (test->target.device.isEmpty())
        test->label = m_target.label(test->device);

    run.record = testRecord(*test, ctx.profile.plan);
    stamp(run.record, test->label);
    run.saved = records::saveRecord(run.record, ctx.store);
    // No report without a folder, without the callback, or when the port could not be used.
    if (!ctx.profile.reportDir.isEmpty() && ctx.writeReport && !test->portError) {
        QString text;
        if (ctx.writeReport(ctx.profile.reportDir, run.record, *test, ctx.profile.plan, text))
            run.report = text;
        else
            run.reportError = text;
    }
    run.test = std::move(test);
    return run;
}

} // namespace k3vm5td::stationui
