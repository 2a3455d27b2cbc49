#include "cli/cli.h"

#include <QCoreApplication>

#ifdef _WIN32
#include "serial/windowsapi.h"

#include <timeapi.h> // needs the types of windows.h
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // Waits for input look at the port every millisecond; without this, Windows sleeps in
    // steps of 15.6 ms.
    ::timeBeginPeriod(1);
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("k3vm5td-cli"));
    const int rc = k3vm5td::cli::runCli(QCoreApplication::arguments().mid(1));
#ifdef _WIN32
    ::timeEndPeriod(1);
#endif
    return rc;
}
