#pragma once

// Running k3vm5td-cli and the simulated module from a test: bounded waits everywhere.

#include "support/simprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

namespace clitest {

inline constexpr int kProcessTimeoutMs = 60000;

// test and flash leave a record in the default store (the user's data folder) unless told
// otherwise: every tool a test starts writes into a folder of the test's own instead, and
// never into a store that K3VM5TD_DB names outside. Set up once, before main, for the
// whole test program and every process it starts.
class RecordSandbox {
public:
    RecordSandbox() {
        qputenv("XDG_DATA_HOME", m_dir.path().toUtf8());
        qunsetenv("K3VM5TD_DB");
    }
    // The default store of the tools this test starts.
    QString defaultStore() const {
        return m_dir.filePath(QStringLiteral("k3vm5td/records.sqlite"));
    }

private:
    QTemporaryDir m_dir;
};
inline const RecordSandbox kRecordSandbox;

inline QString binary(const QString& name) {
    return qEnvironmentVariable("K3VM5TD_BIN_DIR") + QLatin1Char('/') + name;
}

struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

// One simulated module on a pty of its own, for the length of a test.
class Sim {
public:
    explicit Sim(const QStringList& flags = {}) { m_sim.start(flags); }
    // Ends the simulator, which writes its flash dump and state files as it goes.
    void stop() { m_sim.stop(); }
    QString device() const { return m_sim.device(); }

private:
    SimProcess m_sim;
};

inline Result runCli(const QStringList& args, const QProcessEnvironment& env = {}) {
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.start(binary(QStringLiteral("k3vm5td-cli")), args);
    Result r;
    if (!p.waitForFinished(kProcessTimeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        r.err = QStringLiteral("(k3vm5td-cli did not finish)");
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

inline QStringList withPort(QStringList args, const QString& device) {
    for (QString& a : args)
        a.replace(QStringLiteral("{PORT}"), device);
    return args;
}

inline QJsonObject lastJsonLine(const QString& out) {
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QJsonObject()
                           : QJsonDocument::fromJson(lines.last().toUtf8()).object();
}

// In initTestCase: the tool and the simulator it is tested against are there to run.
#define CHECK_PROGRAMS_BUILT()                                                                     \
    do {                                                                                           \
        QVERIFY2(QFile::exists(clitest::binary(QStringLiteral("k3vm5td-cli"))),                    \
                 "k3vm5td-cli not built");                                                         \
        QVERIFY2(QFile::exists(clitest::binary(QStringLiteral("k3vm5td-sim"))),                    \
                 "k3vm5td-sim not built");                                                         \
    } while (false)

#define CHECK_STARTED(sim) QVERIFY2(!(sim).device().isEmpty(), "k3vm5td-sim did not start")

} // namespace clitest
