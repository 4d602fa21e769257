// Internal to the transport: the object that receives every method call of the bus
// connection on the D-Bus thread, and the bus's reports of clients leaving.
#pragma once

#include <QDBusVirtualObject>

#include <memory>

struct CDBusTransportImpl;

class CDBusDispatcher : public QDBusVirtualObject
{
    Q_OBJECT
public:
    explicit CDBusDispatcher(std::weak_ptr<CDBusTransportImpl> transport);

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    [[nodiscard]] QString introspect(const QString& path) const override;

public slots:
    void onNameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    std::weak_ptr<CDBusTransportImpl> m_transport;
};
