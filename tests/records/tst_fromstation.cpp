// The records that the station library's values make: every check of every channel as a
// row with its key and unit, the module's own checks, the outcome word of each way a test
// ends, the times in the station's zone, a flash's image; and such a record through a
// real SQLite file and back, whole.

#include "records/fromstation.h"
#include "records/recordstore.h"

#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace k3vm5td;
using namespace k3vm5td::records;
using station::ChannelRun;
using station::CheckResult;
using station::ModuleTest;
using station::TestCheck;
using station::TestOutcome;
using station::TestPlan;

// Tests that testRecord and flashRecord turn the station's job values into records, and that such
// a record survives an SQLite store. Each test slot starts from the shared plan() and, for most
// slots, the answered() job, then changes a few fields before it builds the record. The test then
// compares the check rows with their keys, units, limits and results, the outcome word and exit
// code, the start time in local time, and the flash image hash. The metatype declaration lets a
// Setup function travel as a column in the outcomes data table.
Q_DECLARE_METATYPE(std::function<void(k3vm5td::station::ModuleTest&)>)

namespace {

using Setup = std::function<void(ModuleTest&)>;

// The plan shared by every slot: channels 0 and 1, and four parameters whose first, 2000, comes
// back in the record as "pulses".
TestPlan plan() {
    TestPlan p;
    p.channels = {0, 1};
    p.parameters = {2000, 1000, 100, 200};
    p.tolerance = 0.02;
    return p;
}

// A module that answered and was restored, Y00 judged on every check (but the ramp, which
// the samples could not show) and passed, Y01's parameters refused.
void answered(ModuleTest& job) {
    job.label = QStringLiteral("/dev/ttyUSB3");
    job.startedMs = QDateTime(QDate(2026, 3, 4), QTime(9, 15, 2, 123)).toMSecsSinceEpoch();
    job.seconds = 4.5;
    // Version 150 becomes the firmware text "1.50" and the firmware row's measured value 150.0.
    job.version = 150;
    // Mask 0x05 becomes the inputs row's measured value 5.0, which passes when the plan expects
    // 0x05.
    job.inputs = 0x05;
    job.restoreChecked = true;
    ChannelRun& y00 = job.runs.emplace_back();
    y00.channel = 0;
    // The Rate entry's last value, 20, comes back as its row's limit; the Ramp entry's trailing
    // false makes its row "not judged" although the run is judged.
    y00.judgement.checks = {
        {TestCheck::Starts, true, 0.05, 0, 0.55}, {TestCheck::CountsDown, true, 0, 0, 0},
        {TestCheck::AllPulses, true, 0, 0, 0},    {TestCheck::Rate, true, 1000.6, 1000, 20},
        {TestCheck::Ramp, true, 0, 0, 0, false},  {TestCheck::Time, true, 2.093, 2.09, 0.18},
        {TestCheck::KeepsStill, true, 0, 0, 0}};
    ChannelRun& y01 = job.runs.emplace_back();
    y01.channel = 1;
    // Y01 has no checks, so its only row is its parameters row, and that row fails; this is what
    // makes the answered job fail as a whole.
    y01.parametersStuck = false;
}

// Returns the first row that matches both channel and key, or null if none does; outcomes tests
// for null to learn whether a row exists at all.
const CheckRow* rowOf(const Record& r, int channel, const QString& key) {
    for (const CheckRow& row : r.checks)
        if (row.channel == channel && row.check == key)
            return &row;
    return nullptr;
}

} // namespace

class TestFromStation : public QObject {
    Q_OBJECT

private slots:
    void everyCheckARow() {
        ModuleTest job;
        answered(job);
        // With restored false, the module-level restored row at the end of the record fails.
        job.restored = false;
        TestPlan p = plan();
        // The firmware row keeps 151 as its expected value, and with firmwarePass false it fails
        // against the measured 150.
        p.expectFirmware = 151;
        p.expectInputs = 0x05;
        job.firmwarePass = false;
        // Y02's run cut from outside: what it measured is kept, none of it judged.
        ChannelRun& y02 = job.runs.emplace_back();
        y02.channel = 2;
        y02.judged = false;
        y02.judgement.checks = {{TestCheck::Starts, true, 0.05, 0, 0.55}};
        const Record r = testRecord(job, p);
        QCOMPARE(r.kind, Kind::Test);
        QCOMPARE(r.port, QStringLiteral("/dev/ttyUSB3"));
        QCOMPARE(r.identity, std::optional<quint16>(18080));
        QCOMPARE(r.firmware, QStringLiteral("1.50"));
        QCOMPARE(r.outcome, kNotTested);
        QCOMPARE(r.exitCode, 5);
        // The station's local time with its offset, and the run's length.
        QCOMPARE(r.started.toMSecsSinceEpoch(), job.startedMs);
        QCOMPARE(r.started.offsetFromUtc(),
                 QDateTime::fromMSecsSinceEpoch(job.startedMs).offsetFromUtc());
        // The job's 4.5 seconds set the end time 4500 ms after the start.
        QCOMPARE(r.started.msecsTo(r.ended), 4500);
        QCOMPARE(r.parameters.value(QStringLiteral("pulses")).toInt(), 2000);
        QCOMPARE(r.parameters.value(QStringLiteral("expect_firmware")).toInt(), 151);

        // The rows must come in this order: the module's firmware and inputs first, then for each
        // channel its parameters row followed by its checks, and the restored row last.
        const struct {
            int channel;
            const char* key;
            std::optional<double> measured;
            const char* unit;
            const QString& result;
        } expected[] = {
            {kModuleLevel, "firmware", 150.0, "version", kCheckFail},
            {kModuleLevel, "inputs", 5.0, "mask", kCheckPass},
            {0, "parameters", std::nullopt, "", kCheckPass},
            {0, "start", 0.05, "s", kCheckPass},
            {0, "count_down", 0.0, "pulses", kCheckPass},
            {0, "all_pulses", 0.0, "pulses", kCheckPass},
            {0, "rate", 1000.6, "Hz", kCheckPass},
            {0, "ramp", 0.0, "pulses", kCheckNotJudged},
            {0, "time", 2.093, "s", kCheckPass},
            {0, "keeps_still", 0.0, "channel", kCheckPass},
            {1, "parameters", std::nullopt, "", kCheckFail},
            {2, "parameters", std::nullopt, "", kCheckPass},
            {2, "start", 0.05, "s", kCheckNotJudged},
            {kModuleLevel, "restored", std::nullopt, "", kCheckFail},
        };
        QCOMPARE(r.checks.size(), std::size(expected));
        for (std::size_t i = 0; i < std::size(expected); ++i) {
            const CheckRow& row = r.checks[i];
            QCOMPARE(row.channel, expected[i].channel);
            // A parameters row has an empty unit and no measured value, so the unit and measured
            // comparisons also cover the empty cases.
            QCOMPARE(row.check, QLatin1String(expected[i].key));
            QCOMPARE(row.measured, expected[i].measured);
            QCOMPARE(row.unit, QLatin1String(expected[i].unit));
            QCOMPARE(row.result, expected[i].result);
        }
        QCOMPARE(rowOf(r, 0, QStringLiteral("rate"))->limit, std::optional(20.0));
        QCOMPARE(rowOf(r, kModuleLevel, QStringLiteral("firmware"))->expected,
                 std::optional(151.0));
    }

    // Each way a test ends has its word; a module that never answered has no firmware,
    // inputs or restore to speak of.
    void outcomes_data() {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("word");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("exitCode");
        // Dropping Y01 leaves only Y00's passing checks, so the word is pass and the exit code is
        // 0.
        QTest::newRow("pass") << Setup([](ModuleTest& j) {
            answered(j);
            j.runs.pop_back();
        }) << kPass << true << 0;
        QTest::newRow("fail") << Setup(answered) << kFail << true << 1;
        // No runs, and channel 0 reported as running, gives "not tested" with exit code 5 even
        // though the module answered.
        QTest::newRow("not tested") << Setup([](ModuleTest& j) {
            answered(j);
            j.runs.clear();
            j.problem = station::ModuleProblem::ChannelsRunning;
            j.busyChannels = {0};
        }) << kNotTested << true << 5;
        // These setups never call answered(), so the record has no identity and no restored row.
        QTest::newRow("no answer")
            << Setup([](ModuleTest& j) { j.problem = station::ModuleProblem::NoAnswer; })
            << kNoAnswer << false << 6;
        QTest::newRow("port error")
            << Setup([](ModuleTest& j) { j.portError = true; }) << kPortError << false << 3;
        QTest::newRow("line lost") << Setup([](ModuleTest& j) {
            answered(j);
            j.lineLost = true;
        }) << kLineLost << true << 7;
        QTest::newRow("aborted") << Setup([](ModuleTest& j) {
            answered(j);
            j.interrupted = true;
        }) << kAborted << true << 8;
    }
    void outcomes() {
        QFETCH(Setup, setup);
        QFETCH(QString, word);
        QFETCH(bool, answered);
        QFETCH(int, exitCode);
        ModuleTest job;
        // A real start time is set because setups such as "no answer" leave startedMs untouched.
        job.startedMs = QDateTime::currentMSecsSinceEpoch();
        setup(job);
        const Record r = testRecord(job, plan());
        QCOMPARE(r.outcome, word);
        QCOMPARE(r.exitCode, exitCode);
        // The word that testOutcomeWord gives for the job's own outcome must equal the record's
        // word, so both name each ending the same way.
        QCOMPARE(testOutcomeWord(job.outcome()), word);
        QCOMPARE(r.identity.has_value(), answered);
        QCOMPARE(rowOf(r, kModuleLevel, QStringLiteral("restored")) != nullptr, answered);
    }

    void flash() {
        station::FlashJob job;
        job.label = QStringLiteral("COM12");
        job.ok = true;
        const QDateTime started = QDateTime::currentDateTime();
        const Record r = flashRecord(
            job, QStringLiteral("CAN:500K"), 12564,
            QByteArrayLiteral("9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"),
            true, started, started.addMSecs(3212));
        QCOMPARE(r.kind, Kind::Flash);
        QCOMPARE(r.outcome, kFlashed);
        QCOMPARE(r.port, QStringLiteral("COM12"));
        // The hash was passed in upper case and is stored in lower case.
        QCOMPARE(
            r.imageSha256,
            QByteArrayLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"));
        QCOMPARE(r.verified, std::optional(true));
        QCOMPARE(r.started.msecsTo(r.ended), 3212);
        job.ok = false; // the bootloader never answered
        // A failed flash with an empty image name, zero size, empty hash and no verification still
        // yields a record with the flash-failed word.
        QCOMPARE(flashRecord(job, {}, 0, {}, std::nullopt, started, started).outcome, kFlashFailed);
    }

    // Into an SQLite file and back: the record as it was made.
    void wholeThroughTheStore() {
        QTemporaryDir dir;
        StoreUrl url;
        url.path = dir.filePath(QStringLiteral("records.sqlite"));
        ModuleTest job;
        answered(job);
        Record r = testRecord(job, plan());
        // The quotes and semicolon in this serial check that the store keeps it exactly as given.
        r.serial = QStringLiteral("SN;\"1'");
        StoreFailure why;
        auto store = RecordStore::open(url, why);
        QVERIFY2(store, qPrintable(why.detail));
        QVERIFY(!store->write(r).failed());
        const std::vector<Record> back = store->list({}, why);
        QCOMPARE(back.size(), std::size_t(1));
        // The checks are compared on their own first, so that a mismatch in them is reported apart
        // from the whole-record equality that follows.
        QCOMPARE(back[0].checks, r.checks);
        QVERIFY(back[0] == r);
    }
};

QTEST_GUILESS_MAIN(TestFromStation)
#include "tst_fromstation.moc"
