#pragma once

// One accepted poll as the command-line tool shows it: a readable table, a JSON line or a
// CSV row.

#include "station/sample.h"

#include <QString>

namespace k3vm5td::cli {

using station::ChannelSample;
using station::Sample;

QString sampleTable(const Sample& s);
QString sampleJson(const Sample& s); // one line, no newline
QString sampleCsvHeader();
QString sampleCsv(const Sample& s);

} // namespace k3vm5td::cli
