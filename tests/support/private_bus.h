// A session bus daemon of a test's own, so the test may kill it: the suite's bus stays for
// the other tests. Its address goes into the environment of the programs under test.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <csignal>
#include <sys/types.h>

class CPrivateBus
{
public:
    CPrivateBus() = default;
    ~CPrivateBus() { Kill(); }
    CPrivateBus(const CPrivateBus&) = delete;
    CPrivateBus& operator=(const CPrivateBus&) = delete;

    // Starts the daemon and waits for its address; false when it does not come.
    bool Start(int ms = 20000)
    {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted(ms))
            return false;
        QDeadlineTimer deadline(ms);
        QByteArray out;
        while (!out.contains('\n')) {
            if (deadline.hasExpired() || !m_daemon.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
                return false;
            out += m_daemon.readAllStandardOutput();
        }
        m_address = QString::fromUtf8(out.left(out.indexOf('\n'))).trimmed();
        return !m_address.isEmpty();
    }
    [[nodiscard]] const QString& Address() const { return m_address; }
    // The environment of a program that is to use this bus as its session bus.
    [[nodiscard]] QProcessEnvironment Environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) const
    {
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        return env;
    }
    // The daemon dies at once, as a crash or an ended session would end it.
    void Kill()
    {
        if (m_daemon.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(m_daemon.processId()), SIGKILL);
        m_daemon.waitForFinished(5000);
    }

private:
    QProcess m_daemon;
    QString m_address;
};
