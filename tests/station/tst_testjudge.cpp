// The module test's judgement on made-up runs: the ramp model's times, and each check
// failing on the one fault it is there for while the others hold.

#include "cli/moduletest.h"
#include "station/testjudge.h"

#include <QtTest>

#include <cmath>

using namespace k3vm5td::cli;
using namespace k3vm5td::station;

namespace {

constexpr ChannelParameters kDefaults{2000, 1000, 100, 200};

// A channel ch that runs as the model says, sampled every period seconds, with a fault
// applied to each sample by alter (which may also end the run early).
std::vector<TestSample> modelRun(int ch, const ChannelParameters& p, double period,
                                 const std::function<void(TestSample&, double)>& alter = {}) {
    std::vector<TestSample> samples;
    TestSample before;
    before.remaining[static_cast<size_t>(ch)] = 0; // the last run's end
    samples.push_back(before);
    const double end = expectedRunSeconds(p).value_or(0);
    for (double t = period; t < end + 3 * period; t += period) {
        TestSample s;
        s.t = t;
        const auto left = static_cast<std::int32_t>(p.pulses - std::floor(modelPulses(p, t)));
        s.remaining[static_cast<size_t>(ch)] = left;
        if (left > 0)
            s.runBits = static_cast<std::uint16_t>(1u << ch);
        if (alter)
            alter(s, t);
        samples.push_back(s);
    }
    return samples;
}

JudgeLimits limits(double period) {
    JudgeLimits l;
    l.samplePeriod = period;
    return l;
}

QString failedCheck(const ChannelJudgement& j) {
    const CheckResult* f = j.failed();
    return f ? checkName(f->check) : QStringLiteral("none");
}

} // namespace

class TstTestJudge : public QObject {
    Q_OBJECT

private slots:
    // The linear ramp model: the time of a run that reaches its target, one that ends
    // inside the ramp, one without a ramp and one that slows down to its target.
    void modelTimes_data() {
        QTest::addColumn<int>("pulses");
        QTest::addColumn<int>("frequency");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("accel");
        QTest::addColumn<double>("seconds");
        // 110 pulses in the 200 ms ramp, 1890 at 1000 Hz.
        QTest::newRow("defaults") << 2000 << 1000 << 100 << 200 << 2.09;
        // 100 t + 2250 t^2 = 50 ends at t = (sqrt(460000) - 100) / 4500 s.
        QTest::newRow("ends in the ramp") << 50 << 1000 << 100 << 200 << 0.128496;
        QTest::newRow("no ramp") << 500 << 250 << 0 << 0 << 2.0;
        // Down from 2000 Hz: 300 pulses in the ramp, 700 at 500 Hz.
        QTest::newRow("slowing down") << 1000 << 500 << 1000 << 400 << 1.8;
    }
    void modelTimes() {
        QFETCH(int, pulses);
        QFETCH(int, frequency);
        QFETCH(int, start);
        QFETCH(int, accel);
        QFETCH(double, seconds);
        const ChannelParameters p{pulses, frequency, static_cast<std::uint16_t>(start),
                                  static_cast<std::uint16_t>(accel)};
        const std::optional<double> t = expectedRunSeconds(p);
        QVERIFY(t);
        QVERIFY2(std::abs(*t - seconds) < 1e-4, qPrintable(QString::number(*t)));
        QVERIFY2(std::abs(modelPulses(p, *t) - pulses) < 1e-6 * pulses + 1e-9,
                 "the model's pulses at its end time are all the pulses");
        QCOMPARE(expectedRunSeconds({pulses, 0, 0, 0}), std::nullopt); // no rate: no end
    }

    // Each fault fails the one check it is for first; a healthy run passes all.
    void faults_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("check");
        QTest::newRow("healthy") << 0 << "none";
        QTest::newRow("5 % slow") << 1 << "rate";
        QTest::newRow("stalls at 800") << 2 << "all pulses";
        QTest::newRow("never starts") << 3 << "start";
        QTest::newRow("loses count at 1500") << 4 << "all pulses";
        QTest::newRow("count rises once") << 5 << "count-down";
        // A mover is blamed by the test (movedChannels), not the channel that runs.
        QTest::newRow("another channel moves") << 6 << "none";
        QTest::newRow("starts late") << 7 << "start";
        QTest::newRow("ends late, rate right") << 8 << "time";
        // The count says done with 150 pulses never put out: the time alone would let it by.
        QTest::newRow("count jumps to 0 with 150 left") << 9 << "count jump";
        QTest::newRow("no ramp: the target rate at once") << 10 << "ramp";
        QTest::newRow("starts again after its end") << 11 << "stays stopped";
    }
    void faults() {
        QFETCH(int, fault);
        QFETCH(QString, check);
        constexpr int ch = 2;
        constexpr double period = 0.045;
        const ChannelParameters p = kDefaults;
        ChannelParameters slow = p;
        slow.frequency = 950;
        slow.startFrequency = 95;
        const auto bit = static_cast<std::uint16_t>(1u << ch);
        std::vector<TestSample> run;
        switch (fault) {
        case 1:
            run = modelRun(ch, slow, period);
            break;
        case 2:
            run = modelRun(ch, p, period, [&](TestSample& s, double) {
                s.remaining[ch] = std::max(s.remaining[ch], 1200);
                s.runBits = bit;
            });
            break;
        case 3:
            run = modelRun(ch, p, period, [&](TestSample& s, double) {
                s.remaining[ch] = 0;
                s.runBits = 0;
            });
            break;
        case 4:
            run = modelRun(ch, p, period, [&](TestSample& s, double) {
                if (s.remaining[ch] <= 500) {
                    s.remaining[ch] = 500;
                    s.runBits = 0;
                }
            });
            break;
        case 5:
            run = modelRun(ch, p, period, [&](TestSample& s, double t) {
                if (std::abs(t - 1.0) < period / 2)
                    s.remaining[ch] += 100;
            });
            break;
        case 6:
            run = modelRun(ch, p, period, [&](TestSample& s, double t) {
                if (t > 1.0)
                    s.remaining[5] = 7;
            });
            break;
        case 7:
            run = modelRun(ch, p, period, [&](TestSample& s, double t) {
                if (t < 0.8) {
                    s.remaining[ch] = 0;
                    s.runBits = 0;
                }
            });
            break;
        case 8: {
            // The right rate, but it starts 0.3 s late (soon enough to count as a start) and
            // so ends that much after the model.
            constexpr double late = 0.3;
            for (double t = 0; t < 3.0; t += period) {
                TestSample s;
                s.t = t;
                if (t >= late) {
                    s.remaining[ch] =
                        static_cast<std::int32_t>(p.pulses - std::floor(modelPulses(p, t - late)));
                    s.runBits = s.remaining[ch] > 0 ? bit : 0;
                }
                run.push_back(s);
            }
            break;
        }
        case 9:
            run = modelRun(ch, p, period, [&](TestSample& s, double) {
                if (s.remaining[ch] <= 150) {
                    s.remaining[ch] = 0;
                    s.runBits = 0;
                }
            });
            break;
        case 10: {
            ChannelParameters flat = p;
            flat.startFrequency = static_cast<std::uint16_t>(p.frequency);
            flat.acceleration = 0;
            run = modelRun(ch, flat, period);
            break;
        }
        case 11:
            run = modelRun(ch, p, period, [&](TestSample& s, double t) {
                if (t > 2.09 + 1.5 * period) {
                    s.remaining[ch] = 1990;
                    s.runBits = bit;
                }
            });
            break;
        default:
            run = modelRun(ch, p, period);
            break;
        }
        const ChannelJudgement j = judgeChannel(ch, p, run, limits(period));
        QCOMPARE(failedCheck(j), check);
        if (fault == 0) {
            QVERIFY(j.rateHz && std::abs(*j.rateHz - 1000) < 5);
            QVERIFY(j.runSeconds && std::abs(*j.runSeconds - 2.09) <= period + 1e-9);
            QCOMPARE(j.pulsesOut, 2000);
        }
        if (fault == 1)
            QVERIFY(j.rateHz && std::abs(*j.rateHz - 950) < 5);
    }

    // The channels that moved while others ran: the movers, never the running ones.
    void moversNamed() {
        constexpr double period = 0.045;
        auto run = modelRun(0, kDefaults, period, [](TestSample& s, double t) {
            s.remaining[1] = s.remaining[0]; // runs with channel 1 (run together)
            if (t > 1.0)
                s.remaining[5] = 7;
        });
        QCOMPARE(movedChannels({0}, run), (std::vector<int>{1, 5}));
        QCOMPARE(movedChannels({0, 1}, run), (std::vector<int>{5}));
        QCOMPARE(movedChannels({0}, modelRun(0, kDefaults, period)), std::vector<int>{});
    }

    // A ramp that the looks cannot show is said to be too short to judge, never passed as
    // judged; one with enough looks inside it is judged.
    void rampTooShortToJudge() {
        const auto rampCheck = [](const ChannelJudgement& j) -> const CheckResult* {
            for (const CheckResult& c : j.checks)
                if (c.check == TestCheck::Ramp)
                    return &c;
            return nullptr;
        };
        ChannelParameters shortRamp = kDefaults;
        shortRamp.acceleration = 20; // 20 ms: less than one look
        const ChannelJudgement quick =
            judgeChannel(0, shortRamp, modelRun(0, shortRamp, 0.045), limits(0.045));
        QVERIFY(rampCheck(quick) && !rampCheck(quick)->judged && quick.pass());
        const ChannelJudgement seen =
            judgeChannel(0, kDefaults, modelRun(0, kDefaults, 0.045), limits(0.045));
        QVERIFY(rampCheck(seen) && rampCheck(seen)->judged && seen.pass());
    }

    // The rate comes from a fit over many samples: jitter in the sample times that would
    // throw a two-point rate off by far more than the tolerance leaves the fit within it.
    void rateFitsThroughJitter() {
        constexpr double period = 0.045;
        int i = 0;
        auto run = modelRun(0, kDefaults, period);
        for (TestSample& s : run)
            s.t += (i++ % 2 == 0 ? 0.006 : -0.006); // the count as at t, stamped 6 ms off
        int used = 0;
        const std::optional<double> rate = fittedRate(0, run, 0.3, 2.0, 5, &used);
        QVERIFY(rate);
        QVERIFY2(std::abs(*rate - 1000) < 20, qPrintable(QString::number(*rate)));
        QVERIFY(used > 20);
    }
};

QTEST_APPLESS_MAIN(TstTestJudge)
#include "tst_testjudge.moc"
