#pragma once

// The module test's report: one self-contained HTML page, for one module or several, as a
// QA engineer files it: when (with the station's time zone), with which tool, who and
// where, each module's identity, firmware, serial, outcome and restore, and per channel a
// chart of the measured pulse rate and remaining pulses against the model beside a table
// of every check with its measured value, limit and result. With several modules a table
// at the top leads to each. The charting library comes inline, so the page opens offline
// and can be filed or mailed as it is.

#include "cli/moduletest.h"
#include "records/record.h"

#include <QJsonObject>
#include <QString>

#include <vector>

namespace k3vm5td::cli {

// One module of a report: its test, its record (serial, times, tool, station, operator),
// and what became of the record (saveResultText; empty when it was stored).
struct ReportedModule {
    const ModuleTest* job = nullptr;
    records::Record record;
    QString recordText;
};

QString testReportHtml(const std::vector<ReportedModule>& modules, const TestPlan& plan);

// Writes the page of every module to path, replacing it; false with the reason in why.
bool writeTestReport(const QString& path, const std::vector<ReportedModule>& modules,
                     const TestPlan& plan, QString& why);

// Writes the page of one module into a new file in dir, named after its record
// (records/reportname.h: never over another); path is the file written, or why says why
// none was.
bool writeModuleReport(const QString& dir, const ReportedModule& module, const TestPlan& plan,
                       QString& path, QString& why);

// One channel's chart data as the page carries it: the time axis ("x", s since the run
// command) and the measured ("remaining", "rate") and model ("model_remaining",
// "model_rate") series on it, null where a series has no value, and the axes' ends
// ("x_max", "pulses_max", "hz_max"). The measured rate comes only from samples taken
// while the channel ran with pulses still to put out, over a window of samples centred on
// each and clipped to the run: a window that reached before the start or past the end
// would show a rise or a slowdown that did not happen.
QJsonObject channelChartData(const ChannelRun& run, const TestPlan& plan);

} // namespace k3vm5td::cli
