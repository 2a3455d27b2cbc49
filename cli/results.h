#pragma once

// k3vm5td-cli results: the production records of a store, listed, summed up per day, one
// module's history, or sent on to the server they were meant for (sync).

#include "cli/args.h"

#include <QList>
#include <QString>

namespace k3vm5td::cli {

struct Context;

// What the command table shows and takes.
QString resultsSynopsis();
QString resultsDescription();
QList<OptionSpec> resultsOptions();
QString resultsOptionHelp();

int cmdResults(Context& ctx);

} // namespace k3vm5td::cli
