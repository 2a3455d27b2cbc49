#pragma once

// What every line-fed fuzz target needs: the one application object the driver's timers
// want, and an open driver on a recording fake line that the target feeds.

#include "serial/VKR_ComDrv.h"
#include "serial/fakeline.h"

#include <QCoreApplication>
#include <memory>
#include <string>

struct FuzzPort {
    k3vm5td::FakeLine* fake = nullptr;
    std::unique_ptr<k3vm5td::TVKRCommDriver> driver;

    FuzzPort() {
        static int argc = 1;
        static char name[] = "fuzz";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
        auto line = std::make_unique<k3vm5td::FakeLine>();
        fake = line.get();
        driver = std::make_unique<k3vm5td::TVKRCommDriver>(nullptr, std::move(line));
        driver->setPortResolver([](int) { return std::string("/dev/fuzz"); });
        driver->OpenPort();
    }
};
