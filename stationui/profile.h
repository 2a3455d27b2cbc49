#pragma once

// The station's profile: what the line's engineer sets once and the operator sees but does
// not change. The test's parameters and limits, an optional firmware to flash first, the
// slots' ports, the report folder, the record store and the station's name. It is an INI
// file (Qt's INI format, the same on Windows and Linux):
//
//   [station]
//   name=Line 3 A
//   report_dir=D:/reports
//   db=sqlite:D:/records/line3.sqlite
//   [test]
//   channels=1-8            ; or 1,2,5 or Y00,Y01; default all eight
//   pulses=2000
//   frequency=1000          ; Hz
//   start_frequency=100     ; Hz
//   acceleration=200        ; ms
//   tolerance=2             ; per cent
//   together=false          ; true: every channel at once
//   expect_firmware=1.50
//   expect_inputs=0x00
//   [flash]
//   image=500k              ; 500k, 250k or an image file (.bin or .hex)
//   verify=true
//   [slots]
//   1=COM3
//   2=COM4
//
// Every field may be left out; the test's defaults are those of `k3vm5td-cli test`.

#include "station/flashjob.h"
#include "station/moduletest.h"
#include "station/porttarget.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace k3vm5td::stationui {

struct StationOptions;

inline constexpr int kMaxSlots = 8;

// A firmware flashed (with its read-back when verify is set) before each module's test.
struct FlashFirst {
    QString image;     // as the profile names it: "500k", "250k" or a file
    QString imageName; // for the record: the embedded image's selector entry, or the file's name
    QByteArray sha256; // of the image's bytes, lower-case hex
    station::FlashRequest request;
};

struct StationProfile {
    QString path; // the profile file; empty when the station runs without one
    station::TestPlan plan;
    std::optional<FlashFirst> flash;
    QStringList ports; // one slot each, as written
    QString reportDir; // empty: no reports
    std::optional<QString> db;
    QString station;
};

// The plan `k3vm5td-cli test` runs without options: every channel, one after another.
station::TestPlan defaultPlan();

// Reads the profile at path into profile (path set); false with the reason in error.
bool loadProfile(const QString& path, StationProfile& profile, QString& error);

// The command line over the profile: --port replaces its slots, --report-dir, --db and
// --station replace its values. Checks the result (the slots' ports, the report folder);
// false with the reason in error.
bool applyOptions(const StationOptions& options, StationProfile& profile, QString& error);

// Where a slot's port leads: "COMn" (on Linux one of the port map's COM1..COM8), a device
// path, or on Linux a name under /dev/serial/by-path. Nothing, with error set, for a name
// that is none of these.
std::optional<station::PortTarget> slotTarget(const QString& port, QString& error);

// The profile used last, remembered for the user (QSettings: on Windows under
// HKEY_CURRENT_USER, elsewhere in the user's configuration folder).
QString lastProfilePath();
void rememberProfile(const QString& path);

} // namespace k3vm5td::stationui
