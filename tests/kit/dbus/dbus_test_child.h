// A child process of the D-Bus suites (a test server or client) whose standard output is
// kept line by line, with waits that keep this process's event loop running.
#pragma once

#include "dbus_test_support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <gtest/gtest.h>

// A child process whose standard output is kept line by line.
class CChild
{
public:
    CChild() { m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel); }
    ~CChild() { stop(); }

    void setEnvironment(const QProcessEnvironment& env) { m_process.setProcessEnvironment(env); }
    void start(const QString& program, const QStringList& args)
    {
        m_process.start(program, args);
        ASSERT_TRUE(m_process.waitForStarted(10000)) << qPrintable(program);
    }
    // Waits for a line that holds text; true when it came.
    bool waitLine(const QString& text, int ms = TEST_CALL_TIMEOUT_MS)
    {
        return WaitUntil([&] { return pump(), m_lines.filter(text).size() > 0; }, ms);
    }
    // The last line that holds text.
    QString lastLine(const QString& text)
    {
        pump();
        const QStringList l = m_lines.filter(text);
        return l.isEmpty() ? QString() : l.last();
    }
    int countLines(const QString& text)
    {
        pump();
        return static_cast<int>(m_lines.filter(text).size());
    }
    QString output()
    {
        pump();
        return m_lines.join(u'\n');
    }
    void write(const char* text) { m_process.write(text); }
    bool finish(int ms = 60000) { return WaitUntil([&] { return m_process.state() == QProcess::NotRunning; }, ms); }
    int exitCode() const { return m_process.exitCode(); }
    [[nodiscard]] bool running() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }
    // Asks the process to end; true when it ended by itself with exit code 0.
    bool stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.write("quit\n");
            if (!m_process.waitForFinished(30000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
                return false;
            }
        }
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

private:
    void pump()
    {
        m_buffer += QString::fromUtf8(m_process.readAllStandardOutput());
        qsizetype nl;
        while ((nl = m_buffer.indexOf(u'\n')) >= 0) {
            m_lines.append(m_buffer.left(nl));
            m_buffer.remove(0, nl + 1);
        }
    }

    QProcess m_process;
    QString m_buffer;
    QStringList m_lines;
};
