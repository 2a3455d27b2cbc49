#pragma once

// k3vm5td-cli test: the module test (station/moduletest.h) on one or several modules side
// by side, its options, and its words.

#include "cli/clikit.h"
#include "records/record.h"
#include "station/moduletest.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace k3vm5td::cli {

using station::ChannelRun;
using station::kTestAcceleration;
using station::kTestFrequency;
using station::kTestPulses;
using station::kTestStartFrequency;
using station::kTestTolerancePercent;
using station::ModuleProblem;
using station::ModuleTest;
using station::TestPlan;
using station::WriteFault;

int cmdTest(Context& ctx);

// What else the technician must know of a module beside its channels' verdicts: why it
// was not tested (wholly), a failed module check, anything not restored.
QStringList moduleNotes(const ModuleTest& job, const TestPlan& plan);

// One module's result as one JSON object, with its record's who, when and id (record as
// records::testRecord made and stampRecord stamped it).
QJsonObject moduleTestJson(const ModuleTest& job, const TestPlan& plan,
                           const records::Record& record);

// The word of an outcome ("PASS", "NOT TESTED", ...) in the result line, JSON and records,
// and its exit code; with several modules the command exits with the worst of them.
QString outcomeWord(station::TestOutcome o);
int outcomeExitCode(station::TestOutcome o);
int testExitCode(const ModuleTest& job);
int worstTestExitCode(const std::vector<int>& codes);

// The words of a check, for the result lines and the report.
QString checkName(station::TestCheck c);
// "Y01  PASS  2000 pulses in 2.09 s (expected 2.09 s), 1001 Hz (target 1000 Hz, +0.1 %)".
QString channelLine(const ChannelRun& run, const TestPlan& plan);

} // namespace k3vm5td::cli
