#include "app/Program.h"

#include "app/Main.h"
#include "dialogs/MonON_OFF.h"
#include "dialogs/MonitorD.h"
#include "dialogs/MonitorDW.h"
#include "firmware/Firmware.h"

#include <QGuiApplication>
#include <QScreen>

namespace k3vm5td {

Program::Program(MessageSink& messages, SettingsStore& store, std::unique_ptr<SerialLine> line,
                 const std::shared_ptr<TraceSink>& trace) {
    MainForm =
        std::make_unique<TMainForm>(state, messages, store, traced(std::move(line), trace, "main"));
    // The other windows are the main window's children, so that they are shown modally
    // over it and centred on it.
    MonitorDf = std::make_unique<TMonitorDf>(*MainForm, messages, MainForm.get());
    FirmwareFrm = std::make_unique<TFirmwareFrm>(messages, MainForm.get(),
                                                 traced(createPlatformLine(), trace, "firmware"));
    MonitorDWf = std::make_unique<TMonitorDWf>(*MainForm, messages, MainForm.get());
    MonON_OFFf = std::make_unique<TMonON_OFFf>(*MainForm, messages, MainForm.get());
    MainForm->setWindows(MonitorDf.get(), FirmwareFrm.get(), MonitorDWf.get(), MonON_OFFf.get());
}

Program::~Program() {
    // The dialogs know the main window; they go first.
    MainForm->setWindows(nullptr, nullptr, nullptr, nullptr);
    MonON_OFFf.reset();
    MonitorDWf.reset();
    FirmwareFrm.reset();
    MonitorDf.reset();
    MainForm.reset();
}

void Program::showMainForm() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desk = screen->availableGeometry();
        MainForm->move(desk.center() - MainForm->rect().center());
    }
    MainForm->show();
}

} // namespace k3vm5td
