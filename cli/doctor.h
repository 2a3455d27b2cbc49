#pragma once

// k3vm5td-cli doctor: why a module does not answer, and what to do about it.

#include "cli/clikit.h"
#include "serial/portmap.h"
#include "station/portprobe.h"

#include <QString>
#include <QStringList>

#include <array>
#include <vector>

namespace k3vm5td::cli {

int cmdDoctor(Context& ctx);

// A port that doctor looks at when none is named.
struct DoctorPort {
    QString device;
    int com = 0; // 1..8 when a COMn maps to it, else 0
    QString label;
    QString description;
};
// Every port present: COM1..COM8 as mapped, then the serial ports that no COMn names, each
// device once.
std::vector<DoctorPort> portsToProbe(const std::array<PortMapping, kPortCount>& mapped,
                                     const std::vector<FoundPort>& found);

// The words for one port's findings: the verdict line, the findings, the next step.
// description is what the system says of the device, if anything.
struct DoctorReport {
    QString verdict;
    QStringList findings;
    QString next;
};
DoctorReport doctorReport(const ProbeFindings& f, const QString& label, const QString& description);

// The verdict as a word for --json: "healthy", "silent", ...
QString verdictWord(ProbeVerdict v);

// The exit code one port's verdict stands for.
int verdictExitCode(ProbeVerdict v);

} // namespace k3vm5td::cli
