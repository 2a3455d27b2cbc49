#pragma once

// The program with its main window shown, COM1 pointed at a device the test names, its
// messages recorded and its settings kept in memory; for the tests over a real line.

#include "app/Main.h"
#include "app/Program.h"
#include "dialogs/messagebox.h"
#include "memorystore.h"
#include "serial/tracingline.h"

#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <string>

namespace k3vm5td {

inline constexpr int kWait = 10000; // the bound of every wait; never reached when things work

struct MainFormFixture {
    RecordingMessageSink messages;
    MemoryStore store;
    Program program;
    TMainForm& form = *program.MainForm;
    std::string device; // what COM1 opens

    explicit MainFormFixture(const std::shared_ptr<TraceSink>& trace = nullptr)
        : program(messages, store, createPlatformLine(), trace) {
        form.ComDriver.setPortResolver([this](int index) { return index == 0 ? device : ""; });
        program.showMainForm();
    }
    void pressToggle() {
        QTest::mouseClick(form.SpeedButton1, Qt::LeftButton, {},
                          form.SpeedButton1->rect().center());
    }
    int samples() const { return form.Edit4->text().toInt(); }
    const auto& image() const { return program.state.RegisterImage; }
};

} // namespace k3vm5td
