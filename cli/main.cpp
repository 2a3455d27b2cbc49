#include "cli.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("k3vm5td-cli"));
    return k3vm5td::cli::runCli(QCoreApplication::arguments().mid(1));
}
