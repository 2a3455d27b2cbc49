#pragma once

// Starts build/bin/k3vm5td-sim for a test and stops it again; every wait is bounded.

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

class SimProcess {
public:
    static QString binary() {
        const QString dir = qEnvironmentVariable("K3VM5TD_BIN_DIR");
        return dir.isEmpty() ? QString() : QDir(dir).filePath("k3vm5td-sim");
    }

    // Starts the simulator with --link to a fresh path (or the given one) and waits for the
    // device path on its first line of output. False if it did not come up.
    bool start(const QStringList& args, const QString& link = {}) {
        m_link = link.isEmpty() ? m_dir.filePath("com1") : link;
        m_proc.setProgram(binary());
        m_proc.setArguments(QStringList{"--link", m_link} + args);
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.start();
        if (!m_proc.waitForStarted(5000))
            return false;
        QElapsedTimer t;
        t.start();
        while (!m_proc.canReadLine() && t.elapsed() < 5000 && m_proc.state() == QProcess::Running)
            m_proc.waitForReadyRead(100);
        if (!m_proc.canReadLine())
            return false;
        m_device = QString::fromLocal8Bit(m_proc.readLine()).trimmed();
        return m_device.startsWith("/dev/pts/");
    }

    // SIGTERM and wait; the exit code, or -1 when it did not end in time.
    int stop() {
        if (m_proc.state() == QProcess::Running)
            ::kill(static_cast<pid_t>(m_proc.processId()), SIGTERM);
        return waitForExit();
    }

    int waitForExit(int ms = 10000) {
        if (m_proc.state() != QProcess::NotRunning && !m_proc.waitForFinished(ms))
            return -1;
        return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
    }

    ~SimProcess() {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
        }
    }

    QString link() const { return m_link; }
    QString device() const { return m_device; }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QByteArray errors() { return m_proc.readAllStandardError(); }

private:
    QTemporaryDir m_dir;
    QProcess m_proc;
    QString m_link;
    QString m_device;
};
