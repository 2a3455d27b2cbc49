#pragma once

// The module test's report: one self-contained HTML page per run, with the module's
// firmware, the date, the parameters, the verdicts, and per channel a chart of the measured
// pulse rate and remaining pulses against the model's curves. The charting library comes
// inline, so the page opens offline and can be filed or mailed as it is.

#include "cli/moduletest.h"

#include <QString>

#include <memory>
#include <vector>

namespace k3vm5td::cli {

QString testReportHtml(const std::vector<std::unique_ptr<ModuleTest>>& jobs, const TestPlan& plan,
                       const QString& date);

// Writes the page to path; false with the reason in why.
bool writeTestReport(const QString& path, const std::vector<std::unique_ptr<ModuleTest>>& jobs,
                     const TestPlan& plan, QString& why);

} // namespace k3vm5td::cli
