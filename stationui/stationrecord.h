#pragma once

// The production record of a slot's run, made from the engine's values: the one place in
// the station where a Record is built. The who and where (station, serial, port, version)
// are stamped on by the caller.

#include "records/record.h"
#include "station/flashjob.h"
#include "station/moduletest.h"

namespace k3vm5td::stationui {

// A module test's record: its outcome word, its parameters and one row per check of every
// channel, and the module-level checks (firmware, inputs, restored).
records::Record testRecord(const station::ModuleTest& test, const station::TestPlan& plan);

// A flash's record: the image (name, size, SHA-256), whether it was read back, its end.
records::Record flashRecord(const station::FlashJob& job, const station::FlashRequest& request,
                            const QString& imageName, const QByteArray& sha256);

} // namespace k3vm5td::stationui
