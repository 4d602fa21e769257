// Client-side helpers of the D-Bus suites: calls with a timeout, waits that keep the event
// loop running, and a receiver that records the signals the server sends this client.
#pragma once

#include "kit/dbus/dbus_errors.h"
#include "kit/dbus/dbus_types.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QThread>

#include <functional>
#include <mutex>

inline constexpr int TEST_CALL_TIMEOUT_MS = 20000;

// Runs the event loop until pred holds or ms have passed; the result of pred at the end.
inline bool WaitUntil(const std::function<bool()>& pred, int ms = TEST_CALL_TIMEOUT_MS)
{
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

inline QDBusMessage DBusCall(const QDBusConnection& bus, const QString& service, const QString& path,
                             const char* iface, const char* method, const QVariantList& args = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, QLatin1String(iface), QLatin1String(method));
    m.setArguments(args);
    return bus.call(m, QDBus::Block, TEST_CALL_TIMEOUT_MS);
}

// The HRESULT of a reply: S_OK for a normal reply, the one the error carries otherwise.
inline HRESULT ReplyResult(const QDBusMessage& reply)
{
    if (reply.type() == QDBusMessage::ReplyMessage)
        return S_OK;
    return HResultFromDBusError(reply.errorName(), reply.errorMessage());
}

template <typename T>
QList<T> ReplyList(const QDBusMessage& reply, int index)
{
    QList<T> out;
    if (reply.arguments().size() > index)
        (void)ReadDBusArray(reply.arguments().at(index).value<QDBusArgument>(), out, 10000000);
    return out;
}

inline QList<qint32> ReplyErrors(const QDBusMessage& reply, int index = 0) { return ReplyList<qint32>(reply, index); }

template <typename T>
QVariant WireList(const QList<T>& list)
{
    return QVariant::fromValue(list);
}

// A q argument (QVariant has no constructor of its own for it).
inline QVariant Q16(quint16 v) { return QVariant::fromValue<quint16>(v); }

inline QVariant WireU32(const QList<quint32>& list) { return QVariant::fromValue(list); }

// Records every signal of the opc.da interfaces that reaches this connection.
class CSignalLog : public QObject
{
    Q_OBJECT
public:
    explicit CSignalLog(QDBusConnection bus) : m_bus(std::move(bus))
    {
        for (const char* name :
             {"DataChange", "ReadComplete", "WriteComplete", "CancelComplete", "DataChangePacked", "ReadCompletePacked"})
            m_bus.connect(QString(), QString(), QStringLiteral("opc.da.Group"), QLatin1String(name), this,
                          SLOT(onSignal(QDBusMessage)));
        m_bus.connect(QString(), QString(), QStringLiteral("opc.da.Server"), QStringLiteral("ShutdownRequest"), this,
                      SLOT(onSignal(QDBusMessage)));
    }

    QList<QDBusMessage> take(const QString& member)
    {
        std::lock_guard<std::mutex> g(m_lock);
        QList<QDBusMessage> out, keep;
        for (const QDBusMessage& m : m_messages)
            (m.member() == member ? out : keep).append(m);
        m_messages = keep;
        return out;
    }
    int count(const QString& member) const
    {
        std::lock_guard<std::mutex> g(m_lock);
        int n = 0;
        for (const QDBusMessage& m : m_messages)
            n += m.member() == member;
        return n;
    }

public slots:
    void onSignal(const QDBusMessage& m)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_messages.append(m);
    }

private:
    QDBusConnection m_bus;
    mutable std::mutex m_lock; // guards m_messages
    QList<QDBusMessage> m_messages;
};
