#pragma once

// The program: the poll state shared by its windows, and the five windows, created once
// in their order and kept until the end.

#include "app/mainstate.h"
#include "serial/serialline.h"
#include "serial/tracingline.h"

#include <memory>

namespace k3vm5td {

class MessageSink;
class SettingsStore;
class TFirmwareFrm;
class TMainForm;
class TMonON_OFFf;
class TMonitorDWf;
class TMonitorDf;

class Program {
public:
    // line is the main window's port. With a trace, the main window's and the firmware
    // window's traffic go into it, named "main" and "firmware".
    Program(MessageSink& messages, SettingsStore& store,
            std::unique_ptr<SerialLine> line = createPlatformLine(),
            const std::shared_ptr<TraceSink>& trace = nullptr);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Shows the main window centred on the desktop.
    void showMainForm();

    MainState state;
    std::unique_ptr<TMainForm> MainForm;
    std::unique_ptr<TMonitorDf> MonitorDf;
    std::unique_ptr<TFirmwareFrm> FirmwareFrm;
    std::unique_ptr<TMonitorDWf> MonitorDWf;
    std::unique_ptr<TMonON_OFFf> MonON_OFFf;
};

} // namespace k3vm5td
