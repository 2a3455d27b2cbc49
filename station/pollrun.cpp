/*
 * Drives an ArrivalPoll inside a local QEventLoop until a sample count, onSample setting finished,
 * too many failures in a row, a lost line or an outside stop ends it. Each poll tick updates the
 * PollRun's counters, and each accepted reply becomes a Sample numbered from 1 and timed on the
 * run's own clock. The line is checked on every driver arrival and on a 20 ms timer, and that
 * timer also watches the stop flag. Once the loop returns, the run records how long it took and
 * the longest reply wait.
 */
#include "station/pollrun.h"

#include "modbus/arrivalpoll.h"
#include "modbus/modulemap.h"
#include "modbus/pollcycle.h"
#include "serial/VKR_ComDrv.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>

namespace k3vm5td::station {

namespace {

using namespace std::chrono_literals;

// How often a poll looks whether it was stopped or the line went, between arrivals.
constexpr auto kInterruptCheck = 20ms;

} // namespace

namespace {

// A request that got no good reply (lost, corrupt or refused) counted in run; true when
// that makes too many in a row and the run gives up.
bool countFailure(PollRun& run, PollTick what, const ModbusRtu& rtu, int& inARow) {
    if (what == PollTick::Refused) {
        ++run.refusals;
        run.refusal = rtu.readRefusal();
    } else {
        ++run.resends;
        ++(what == PollTick::GaveUp ? run.lostReplies : run.corruptReplies);
    }
    // Failures in a row are counted across lost, corrupt and refused replies alike; with
    // maxResends 5, the sixth failure in a row gives up. An accepted reply resets the count to
    // zero.
    if (++inARow <= run.maxResends)
        return false;
    run.gaveUp = true;
    return true;
}

// An accepted reply counted in run, as the sample the run hands on.
Sample acceptedSample(PollRun& run, const PollState& state, const QElapsedTimer& clock,
                      std::chrono::steady_clock::time_point requestedAt) {
    // An accepted reply clears the wrong-identity and refusal notes, so they only describe
    // failures since the last good sample.
    run.wrongIdentity.reset();
    run.refusal.reset();
    ++run.accepted;
    run.lastAcceptedNs = clock.nsecsElapsed();
    // firstAcceptedNs is set only once, so rate() spans from the first accepted sample to the
    // latest.
    if (run.accepted == 1)
        run.firstAcceptedNs = run.lastAcceptedNs;
    Sample s = decodeSample(state.RegisterImage);
    s.number = run.accepted;
    s.waitTicks = state.WaitTicks;
    s.elapsedMs = clock.elapsed();
    s.requestedAt = requestedAt;
    return s;
}

} // namespace

void runPoll(ModbusRtu& rtu, PollRun& run, ReplyWait* wait) {
    TVKRCommDriver& drv = rtu.port();
    PollState state;
    ArrivalPoll poll(rtu, state, run.interval, wait);
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    int inARow = 0;
    std::chrono::steady_clock::time_point requestedAt{};
    const auto end = [&] {
        poll.stop();
        loop.quit();
    };
    QObject::connect(&poll, &ArrivalPoll::polled, &loop, [&](PollTick what) {
        switch (what) {
        case PollTick::Sent:
            ++run.requests;
            requestedAt = std::chrono::steady_clock::now();
            break;
        case PollTick::Waiting:
            break;
        case PollTick::WrongIdentity:
            run.wrongIdentity =
                rtu.ReplyRegisters[module::kIdentity]; // never copied into the image
            run.wrongVersion = rtu.ReplyRegisters[module::kVersion];
            break;
        case PollTick::GaveUp:
        case PollTick::Corrupt:
        case PollTick::Refused:
            if (countFailure(run, what, rtu, inARow))
                end();
            break;
        case PollTick::Late:
            ++run.lateReplies;
            break;
        case PollTick::Accepted: {
            inARow = 0;
            const Sample s = acceptedSample(run, state, clock, requestedAt);
            if (run.onSample)
                run.onSample(s);
            // samples 0 means there is no count limit; with samples 3, the run ends on the third
            // accepted reply.
            if (run.finished || (run.samples > 0 && run.accepted >= run.samples))
                end();
            break;
        }
        }
    });
    const auto checkLine = [&] {
        if (drv.lineLost() || !drv.IsPortOpen()) {
            run.lost = true;
            end();
        }
    };
    QObject::connect(&drv, &TVKRCommDriver::InputArrived, &loop, checkLine);
    QTimer interrupt;
    interrupt.setInterval(kInterruptCheck);
    QObject::connect(&interrupt, &QTimer::timeout, &loop, [&] {
        checkLine();
        if (run.stop && run.stop->load()) {
            run.interrupted = true;
            end();
        }
    });
    // The first line check and the poll start are queued to run inside loop.exec(), so that an
    // end() they trigger quits a loop that is already running.
    QTimer::singleShot(0, &loop, [&] {
        checkLine();
        if (!run.lost)
            poll.start();
    });
    interrupt.start();
    loop.exec();
    run.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    // replyMs stays unset when the wait recorded no reply time.
    if (const auto longest = poll.replyWait().longest())
        run.replyMs = longest->count();
}

} // namespace k3vm5td::station
