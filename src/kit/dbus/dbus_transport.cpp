#include "kit/dbus/dbus_transport.h"

#include "kit/dbus/dbus_dispatcher.h"
#include "kit/dbus/dbus_errors.h"
#include "kit/dbus/dbus_names.h"
#include "kit/dbus/dbus_packed.h"
#include "kit/dbus/dbus_service_file.h"
#include "kit/dbus/dbus_transport_p.h"
#include "kit/dbus/dbus_types.h"
#include "kit/entry.h"
#include "kit/trace.h"
#include "win/registry.h"

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

namespace {

constexpr char DBUS_SERVICE[] = "org.freedesktop.DBus";
constexpr char DBUS_PATH[] = "/org/freedesktop/DBus";
constexpr char DBUS_INTROSPECTABLE[] = "org.freedesktop.DBus.Introspectable";
constexpr char DBUS_ERROR_UNKNOWN_METHOD[] = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr char DBUS_ERROR_UNKNOWN_INTERFACE[] = "org.freedesktop.DBus.Error.UnknownInterface";

// The COM calling threads: enough that a few stuck clients leave room for the others.
constexpr int CallThreads = 8;
// Signals held back for one owner while its call runs, at most.
constexpr size_t MaxHeldSignals = 1024;
// How soon the D-Bus thread notices a stop.
constexpr int BusStopPollMs = 20;
// How long a lost connection waits for the clients' calls under way before it reports.
constexpr int LostReleaseWaitMs = 30000;

QDBusMessage unknownObject(const QDBusMessage& msg)
{
    return msg.createErrorReply(QLatin1String(DBUS_ERROR_UNKNOWN_OBJECT),
                                QStringLiteral("No such object path '%1'").arg(msg.path()));
}

// "/server/<n>" or "/server/<n>/group/<m>"; false for anything else.
bool parseObjectPath(const QString& path, quint32* server, DWORD* group, bool* isGroup)
{
    const QStringList parts = path.split(u'/');
    // "", "server", n [, "group", m]
    if ((parts.size() != 3 && parts.size() != 5) || !parts[0].isEmpty() || parts[1] != QLatin1String("server"))
        return false;
    bool ok = false;
    *server = parts[2].toUInt(&ok);
    if (!ok || parts[2].startsWith(u'+') || parts[2] != QString::number(*server))
        return false;
    *isGroup = parts.size() == 5;
    *group = 0;
    if (*isGroup) {
        if (parts[3] != QLatin1String("group"))
            return false;
        *group = parts[4].toUInt(&ok);
        if (!ok || parts[4] != QString::number(*group))
            return false;
    }
    return true;
}

// A registry text value; empty when missing.
std::string readRegistryText(const std::string& key, const char* value)
{
    HKEY h = nullptr;
    if (RegOpenKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return {};
    char buf[512] = {};
    DWORD size = sizeof(buf) - 1;
    DWORD type = 0;
    const LONG rc = RegQueryValueEx(h, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return {};
    return std::string(buf, strnlen(buf, size));
}

} // namespace

// ---- The kit's callbacks of one server object, as unicast signals.

class CDBusSink : public opcda::CallbackSink
{
public:
    CDBusSink(std::weak_ptr<CDBusTransportImpl> transport, std::shared_ptr<CDBusOwner> owner, quint32 serverId,
              std::shared_ptr<std::atomic<quint32>> form)
        : m_transport(std::move(transport)), m_owner(std::move(owner)), m_serverId(serverId), m_form(std::move(form))
    {}

    void OnDataChange(DWORD serverGroup, DWORD transactionId, DWORD clientGroup, HRESULT masterQuality,
                      HRESULT masterError, const std::vector<opcda::CallbackItem>& items) override
    {
        sendItems("DataChange", serverGroup, transactionId, clientGroup, masterQuality, masterError, items);
    }
    void OnReadComplete(DWORD serverGroup, DWORD transactionId, DWORD clientGroup, HRESULT masterQuality,
                        HRESULT masterError, const std::vector<opcda::CallbackItem>& items) override
    {
        sendItems("ReadComplete", serverGroup, transactionId, clientGroup, masterQuality, masterError, items);
    }
    void OnWriteComplete(DWORD serverGroup, DWORD transactionId, DWORD clientGroup, HRESULT masterError,
                         const std::vector<opcda::WriteCompleteItem>& items) override
    {
        QList<DBusItemError> out;
        out.reserve(static_cast<qsizetype>(items.size()));
        for (const auto& i : items)
            out.append(DBusItemError{i.clientHandle, i.error});
        QDBusMessage s = signal(DBusGroupPath(m_serverId, serverGroup), DBUS_IFACE_GROUP, "WriteComplete");
        s << quint32(transactionId) << quint32(clientGroup) << qint32(masterError) << QVariant::fromValue(out);
        post(s);
    }
    void OnCancelComplete(DWORD serverGroup, DWORD transactionId, DWORD clientGroup) override
    {
        QDBusMessage s = signal(DBusGroupPath(m_serverId, serverGroup), DBUS_IFACE_GROUP, "CancelComplete");
        s << quint32(transactionId) << quint32(clientGroup);
        post(s);
    }
    void ShutdownRequest(const std::string& reason) override
    {
        // Once per server object, however often the kit is asked.
        if (m_shutdownSent.exchange(true))
            return;
        QDBusMessage s = signal(DBusServerPath(m_serverId), DBUS_IFACE_SERVER, "ShutdownRequest");
        s << QString::fromStdString(reason);
        post(s);
    }
    bool IsClientAlive() override { return !m_owner->gone.load(); }

private:
    QDBusMessage signal(const QString& path, const char* iface, const char* name) const
    {
        return QDBusMessage::createTargetedSignal(m_owner->name, path, QLatin1String(iface), QLatin1String(name));
    }
    void sendItems(const char* name, DWORD serverGroup, DWORD transactionId, DWORD clientGroup,
                   HRESULT masterQuality, HRESULT masterError, const std::vector<opcda::CallbackItem>& items)
    {
        if (m_form->load(std::memory_order_relaxed) == DBUS_CALLBACK_FORM_PACKED) {
            sendPacked(name, serverGroup, transactionId, clientGroup, masterQuality, masterError, items);
            return;
        }
        QList<DBusItemState> out;
        out.reserve(static_cast<qsizetype>(items.size()));
        for (const auto& i : items) {
            DBusItemState st;
            st.clientHandle = i.clientHandle;
            st.value = DBusVariant(i.value);
            st.timeStamp = i.timeStamp;
            st.quality = i.quality;
            st.error = i.error;
            out.append(std::move(st));
        }
        QDBusMessage s = signal(DBusGroupPath(m_serverId, serverGroup), DBUS_IFACE_GROUP, name);
        s << quint32(transactionId) << quint32(clientGroup) << qint32(masterQuality) << qint32(masterError)
          << QVariant::fromValue(out);
        post(s);
    }
    // The same callback with its items as columns ("DataChangePacked", "ReadCompletePacked").
    void sendPacked(const char* name, DWORD serverGroup, DWORD transactionId, DWORD clientGroup,
                    HRESULT masterQuality, HRESULT masterError, const std::vector<opcda::CallbackItem>& items)
    {
        const DBusPackedItems p = PackDBusItems(items);
        QDBusMessage s = signal(DBusGroupPath(m_serverId, serverGroup), DBUS_IFACE_GROUP,
                                (QByteArray(name) + "Packed").constData());
        s << quint32(transactionId) << quint32(clientGroup) << qint32(masterQuality) << qint32(masterError)
          << p.clientHandles << p.dataTypes << p.values << p.timeStamps << p.qualities << p.errors << p.texts;
        post(s);
    }
    void post(const QDBusMessage& s)
    {
        if (m_owner->gone.load())
            return;
        if (auto t = m_transport.lock())
            t->emitSignal(m_owner, s);
    }

    std::weak_ptr<CDBusTransportImpl> m_transport;
    std::shared_ptr<CDBusOwner> m_owner;
    quint32 m_serverId;
    std::shared_ptr<std::atomic<quint32>> m_form;
    std::atomic<bool> m_shutdownSent{false};
};

// ---- The entry's hook.

class CDBusEntryListener : public SOSrvEntryListener
{
public:
    explicit CDBusEntryListener(CDBusTransport* transport) : m_transport(transport) {}

    void registerClassObjects(SOSrvEntry* entry) override
    {
        (void)m_transport->offerClassObjects(CDBusTransport::classObjectsOf(entry));
    }
    void revokeClassObjects(SOSrvEntry*) override { m_transport->revokeClassObjects(); }
    void comRegistrationWritten(const SOSrvClassIdentity& id) override
    {
        const QString path = QString::fromStdString(id.programPath);
        for (const std::string& p : {id.progId, id.versionIndependentProgId}) {
            if (!p.empty())
                (void)WriteDBusServiceFile(QString::fromStdString(p), path);
        }
    }
    void comRegistrationRemoved(const SOSrvClassIdentity& id) override
    {
        for (const std::string& p : {id.progId, id.versionIndependentProgId}) {
            if (!p.empty())
                (void)RemoveDBusServiceFile(QString::fromStdString(p));
        }
    }

private:
    CDBusTransport* m_transport;
};

// ---- Dispatcher (D-Bus thread)

CDBusDispatcher::CDBusDispatcher(std::weak_ptr<CDBusTransportImpl> transport) : m_transport(std::move(transport)) {}

bool CDBusDispatcher::handleMessage(const QDBusMessage& message, const QDBusConnection&)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    auto t = m_transport.lock();
    if (!t)
        return false;
    if (message.interface() == QLatin1String(DBUS_INTROSPECTABLE)) {
        if (message.member() != QLatin1String("Introspect"))
            return false;
        t->send(message.createReply(t->introspectXml(message.path())));
        return true;
    }
    if (message.interface().startsWith(QLatin1String("org.freedesktop.DBus.")))
        return false; // Peer and Properties: the library's own answers
    t->dispatch(message);
    return true;
}

QString CDBusDispatcher::introspect(const QString& path) const
{
    auto t = m_transport.lock();
    return t ? t->introspectXml(path) : QString();
}

void CDBusDispatcher::onNameOwnerChanged(const QString& name, const QString&, const QString& newOwner)
{
    if (auto t = m_transport.lock())
        t->nameOwnerChanged(name, newOwner);
}

// ---- Transport

void CDBusCallPool::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stopping)
        return;
    m_jobs.push_back(std::move(job));
    if (m_threads.empty()) {
        for (int i = 0; i < m_size; ++i)
            m_threads.emplace_back([this] { run(); });
    }
    m_wake.notify_one();
}

void CDBusCallPool::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (std::thread& t : threads)
        t.join();
    std::lock_guard<std::mutex> g(m_lock);
    m_stopping = false; // a later offer may start it again
}

void CDBusCallPool::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_wake.wait(g, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return; // stopping, nothing left
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

CDBusTransportImpl::CDBusTransportImpl(QString name) : connectionName(std::move(name)), pool(CallThreads) {}

void CDBusTransportImpl::runBusThread(std::promise<void>* ready)
{
    QEventLoop loop;
    auto* dispatcher = new CDBusDispatcher(weak_from_this());
    bus.connect(QLatin1String(DBUS_SERVICE), QLatin1String(DBUS_PATH), QLatin1String(DBUS_SERVICE),
                QStringLiteral("NameOwnerChanged"), dispatcher, SLOT(onNameOwnerChanged(QString,QString,QString)));
    bus.registerVirtualObject(QStringLiteral("/"), dispatcher, QDBusConnection::SubPath);
    // The stop request arrives through a flag of our own, not through Qt's event queue.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [this, &loop] {
        if (busStop.load()) {
            loop.quit();
            return;
        }
        // The bus daemon gone: the connection says so, and no message comes to tell.
        if (!lost.load() && !bus.isConnected())
            busConnectionLost();
    });
    poll.start(BusStopPollMs);
    ready->set_value();
    loop.exec();
    bus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
    bus.disconnect(QLatin1String(DBUS_SERVICE), QLatin1String(DBUS_PATH), QLatin1String(DBUS_SERVICE),
                   QStringLiteral("NameOwnerChanged"), dispatcher, SLOT(onNameOwnerChanged(QString,QString,QString)));
    delete dispatcher;
}

std::shared_ptr<CDBusOwner> CDBusTransportImpl::ownerNoLock(const QString& name)
{
    auto it = owners.find(name);
    if (it != owners.end())
        return it->second;
    auto owner = std::make_shared<CDBusOwner>(name);
    owners.emplace(name, owner);
    return owner;
}

void CDBusTransportImpl::send(const QDBusMessage& msg) { bus.send(msg); }

void CDBusTransportImpl::dispatch(const QDBusMessage& msg)
{
    std::unique_lock<std::mutex> guard(lock);
    if (claiming) {
        deferred.push_back({msg, {}});
        return;
    }
    route(msg, guard);
}

void CDBusTransportImpl::endClaiming()
{
    for (;;) {
        std::vector<Deferred> batch;
        {
            std::lock_guard<std::mutex> g(lock);
            if (deferred.empty()) {
                claiming = false;
                return;
            }
            batch.swap(deferred);
        }
        // Calls that come meanwhile queue behind these, so each client's calls keep their order.
        for (const Deferred& d : batch) {
            std::unique_lock<std::mutex> guard(lock);
            if (d.gone.isEmpty())
                route(d.call, guard);
            else
                clientLeft(d.gone, guard);
        }
    }
}

void CDBusTransportImpl::route(const QDBusMessage& msg, std::unique_lock<std::mutex>& guard)
{
    const QString path = msg.path();
    const QString caller = msg.service();
    if (stopping) {
        guard.unlock();
        send(unknownObject(msg));
        return;
    }

    // Which interface lives at the path, and may the caller use it?
    const CDBusInterface* iface = nullptr;
    bool isClass = false, isGroup = false;
    BYTE instance = 0;
    quint32 serverId = 0;
    DWORD group = 0;
    if (auto cls = classPaths.find(path); cls != classPaths.end()) {
        iface = &DBusClassObjectInterface();
        isClass = true;
        instance = cls->second;
    } else {
        auto srv = parseObjectPath(path, &serverId, &group, &isGroup) ? servers.find(serverId) : servers.end();
        if (srv == servers.end() || (isGroup && !srv->second->groups.count(group))) {
            guard.unlock();
            send(unknownObject(msg));
            return;
        }
        if (srv->second->owner->name != caller) {
            guard.unlock();
            SOCMN_TRACE(SOCMNTRACE_L_WRN, SOCMNTRACE_G_SECURITY, "D-Bus", "%s refused to %s: it belongs to another client",
                        qPrintable(path), qPrintable(caller));
            send(DBusErrorReply(msg, E_ACCESSDENIED, QStringLiteral("%1 belongs to another client").arg(path)));
            return;
        }
        iface = isGroup ? &DBusGroupInterface() : &DBusServerInterface();
    }

    // Is it a call of that interface, with its arguments?
    if (!msg.interface().isEmpty() && msg.interface() != QLatin1String(iface->name)) {
        guard.unlock();
        send(msg.createErrorReply(QLatin1String(DBUS_ERROR_UNKNOWN_INTERFACE),
                                  QStringLiteral("No interface '%1' at '%2'").arg(msg.interface(), path)));
        return;
    }
    const CDBusMethod* method = FindDBusMethod(*iface, msg.member());
    if (!method) {
        guard.unlock();
        send(msg.createErrorReply(QLatin1String(DBUS_ERROR_UNKNOWN_METHOD),
                                  QStringLiteral("No method '%1' in %2").arg(msg.member(), QLatin1String(iface->name))));
        return;
    }
    if (msg.signature() != method->signature) {
        guard.unlock();
        send(DBusErrorReply(msg, E_INVALIDARG,
                            QStringLiteral("%1 takes (%2), not (%3)").arg(msg.member(), method->signature, msg.signature())));
        return;
    }

    // Then it runs on the caller's call queue.
    auto self = shared_from_this();
    std::function<QDBusMessage()> job;
    if (!isClass)
        job = [self, msg, serverId, group, isGroup, method] { return self->objectCall(msg, serverId, group, isGroup, *method); };
    else if (QLatin1String(method->name) == QLatin1String("CreateInstance"))
        job = [self, msg, instance] { return self->createInstance(msg, instance); };
    else
        job = [self, msg, instance, method] { return self->oneShot(msg, instance, *method); };
    auto owner = ownerNoLock(caller);
    guard.unlock();
    post(owner, std::move(job));
}

void CDBusTransportImpl::post(const std::shared_ptr<CDBusOwner>& owner, std::function<QDBusMessage()> job)
{
    {
        std::lock_guard<std::mutex> g(owner->lock);
        owner->jobs.push_back(std::move(job));
        if (owner->running)
            return;
        owner->running = true;
    }
    auto self = shared_from_this();
    pool.post([self, owner] { self->drain(owner); });
}

void CDBusTransportImpl::drain(std::shared_ptr<CDBusOwner> owner)
{
    for (;;) {
        std::function<QDBusMessage()> job;
        {
            std::lock_guard<std::mutex> g(owner->lock);
            if (owner->jobs.empty()) {
                owner->running = false;
                break;
            }
            job = std::move(owner->jobs.front());
            owner->jobs.pop_front();
            owner->inCall = true;
        }
        QDBusMessage reply = job();
        std::lock_guard<std::mutex> g(owner->lock);
        if (reply.type() != QDBusMessage::InvalidMessage)
            send(reply);
        for (const QDBusMessage& s : owner->held)
            send(s);
        owner->held.clear();
        owner->inCall = false;
    }
    // An owner with nothing queued and no server object is forgotten.
    std::lock_guard<std::mutex> g(lock);
    std::lock_guard<std::mutex> og(owner->lock);
    auto it = owners.find(owner->name);
    if (it != owners.end() && it->second == owner && !owner->running && owner->jobs.empty() &&
        serverCounts[owner->name] == 0) {
        owners.erase(it);
        serverCounts.erase(owner->name);
    }
}

void CDBusTransportImpl::emitSignal(const std::shared_ptr<CDBusOwner>& owner, const QDBusMessage& signal)
{
    std::lock_guard<std::mutex> g(owner->lock);
    // Held only while the owner's call runs, and only so many: a call that hangs in a
    // device must not make its owner's signals pile up here.
    if (owner->inCall && owner->held.size() < MaxHeldSignals) {
        owner->held.push_back(signal);
        return;
    }
    for (const QDBusMessage& s : owner->held) // in order
        send(s);
    owner->held.clear();
    send(signal);
}

void CDBusTransportImpl::nameOwnerChanged(const QString& name, const QString& newOwner)
{
    if (!newOwner.isEmpty() || !name.startsWith(u':'))
        return;
    std::unique_lock<std::mutex> guard(lock);
    // After the calls held back before it, so a client that came and went meanwhile still
    // has its server objects released.
    if (claiming) {
        deferred.push_back({QDBusMessage(), name});
        return;
    }
    clientLeft(name, guard);
}

void CDBusTransportImpl::busConnectionLost()
{
    lost = true;
    SOCMN_TRACE(SOCMNTRACE_L_ERR, SOCMNTRACE_G_ENTRY | SOCMNTRACE_G_TRANSPORT, "D-Bus",
                "the connection to the session bus is lost (%s): no client can reach the server any more",
                qPrintable(bus.lastError().message()));
    std::vector<QString> clients;
    {
        std::lock_guard<std::mutex> g(lock);
        names.clear(); // the bus took them with the connection
        for (const auto& [name, owner] : owners)
            clients.push_back(name);
    }
    for (const QString& name : clients) {
        std::unique_lock<std::mutex> guard(lock);
        clientLeft(name, guard);
    }
    // Each client's release runs after its call under way, and is over only once the kit
    // has let the objects go; a stop ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LostReleaseWaitMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (servers.empty() && releasing == 0)
                break;
        }
        if (busStop.load() || std::chrono::steady_clock::now() >= deadline) {
            SOCMN_TRACE(SOCMNTRACE_L_WRN, SOCMNTRACE_G_TRANSPORT, "D-Bus",
                        "server objects still held by calls under way after the bus was lost");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(BusStopPollMs));
    }
    if (busLostHandler)
        busLostHandler();
}

void CDBusTransportImpl::clientLeft(const QString& name, std::unique_lock<std::mutex>& guard)
{
    std::shared_ptr<CDBusOwner> owner;
    {
        auto it = owners.find(name);
        if (it == owners.end())
            return;
        owner = it->second;
        owner->gone = true;
        guard.unlock();
    }
    SOCMN_TRACE(SOCMNTRACE_L_INF, SOCMNTRACE_G_TRANSPORT, "D-Bus", "%s left the bus: its server objects go",
                qPrintable(name));
    // After whatever the client still had queued: its server objects go.
    auto self = shared_from_this();
    post(owner, [self, owner] {
        self->releaseOwner(owner);
        return QDBusMessage();
    });
}

QDBusMessage CDBusTransportImpl::createInstance(const QDBusMessage& msg, BYTE instance)
{
    std::shared_ptr<CDBusOwner> owner;
    auto server = std::make_shared<CDBusServerObject>();
    {
        std::lock_guard<std::mutex> g(lock);
        owner = ownerNoLock(msg.service());
        server->id = nextServerId++;
    }
    if (owner->gone)
        return QDBusMessage(); // nobody to answer
    server->instance = instance;
    server->owner = owner;
    const quint32 id = server->id;
    auto sink = std::make_shared<CDBusSink>(weak_from_this(), owner, id, server->callbackForm);
    const HRESULT hr = opcda::Connection::create(instance, msg.service().toStdString(), sink, &server->connection);
    if (FAILED(hr) || !server->connection)
        return DBusErrorReply(msg, FAILED(hr) ? hr : E_FAIL);
    bool published = false;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!stopping) {
            servers.emplace(id, server);
            ++serverCounts[owner->name];
            published = true;
        }
    }
    if (!published) {
        releaseServer(server);
        return DBusErrorReply(msg, E_FAIL, QStringLiteral("the server is stopping"));
    }
    return msg.createReply(QVariant::fromValue(QDBusObjectPath(DBusServerPath(id))));
}

QDBusMessage CDBusTransportImpl::oneShot(const QDBusMessage& msg, BYTE instance, const CDBusMethod& method)
{
    // A connection of its own for the one call, counted like any other.
    std::unique_ptr<opcda::Connection> connection;
    const HRESULT hr = opcda::Connection::createOneShot(instance, msg.service().toStdString(), &connection);
    if (FAILED(hr) || !connection)
        return DBusErrorReply(msg, FAILED(hr) ? hr : E_FAIL);
    CDBusCall call{msg, connection.get(), nullptr, 0, this};
    QDBusMessage reply = method.handler(call);
    (void)connection->Release();
    connection.reset();
    return reply;
}

QDBusMessage CDBusTransportImpl::objectCall(const QDBusMessage& msg, quint32 serverId, DWORD group, bool isGroup,
                                            const CDBusMethod& method)
{
    std::shared_ptr<CDBusServerObject> server;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = servers.find(serverId);
        if (it != servers.end() && (!isGroup || it->second->groups.count(group)))
            server = it->second;
    }
    // Released or removed by an earlier call of this client.
    if (!server)
        return unknownObject(msg);
    CDBusCall call{msg, server->connection.get(), server, group, this};
    return method.handler(call);
}

void CDBusTransportImpl::retire(quint32 serverId)
{
    std::shared_ptr<CDBusServerObject> server;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = servers.find(serverId);
        if (it == servers.end())
            return;
        server = it->second;
        servers.erase(it);
        --serverCounts[server->owner->name];
        ++releasing;
    }
    releaseServer(server);
    std::lock_guard<std::mutex> g(lock);
    --releasing;
}

void CDBusTransportImpl::releaseServer(const std::shared_ptr<CDBusServerObject>& server)
{
    if (server && server->connection) {
        (void)server->connection->Release();
        server->connection.reset();
    }
}

void CDBusTransportImpl::releaseOwner(const std::shared_ptr<CDBusOwner>& owner)
{
    std::vector<quint32> ids;
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& [id, s] : servers) {
            if (s->owner == owner)
                ids.push_back(id);
        }
    }
    for (quint32 id : ids)
        retire(id);
}

void CDBusTransportImpl::addGroup(quint32 serverId, DWORD group)
{
    std::lock_guard<std::mutex> g(lock);
    if (auto it = servers.find(serverId); it != servers.end())
        it->second->groups.emplace(group, OPC_GROUPSTATE_ALL);
}

void CDBusTransportImpl::removeGroup(quint32 serverId, DWORD group)
{
    std::lock_guard<std::mutex> g(lock);
    if (auto it = servers.find(serverId); it != servers.end())
        it->second->groups.erase(group);
}

DWORD CDBusTransportImpl::groupMask(quint32 serverId, DWORD group) const
{
    std::lock_guard<std::mutex> g(lock);
    if (auto it = servers.find(serverId); it != servers.end()) {
        if (auto gi = it->second->groups.find(group); gi != it->second->groups.end())
            return gi->second;
    }
    return OPC_GROUPSTATE_ALL;
}

void CDBusTransportImpl::setGroupMask(quint32 serverId, DWORD group, DWORD mask)
{
    std::lock_guard<std::mutex> g(lock);
    if (auto it = servers.find(serverId); it != servers.end()) {
        if (auto gi = it->second->groups.find(group); gi != it->second->groups.end())
            gi->second = mask;
    }
}

QString CDBusTransportImpl::introspectXml(const QString& path) const
{
    // Every object path the caller may see; the children of `path` are the next elements.
    std::set<QString> paths;
    const CDBusInterface* iface = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& [p, instance] : classPaths) {
            paths.insert(p);
            if (p == path)
                iface = &DBusClassObjectInterface();
        }
        // Paths are no secret: calls, not introspection, are checked against the owner.
        for (const auto& [id, s] : servers) {
            const QString sp = DBusServerPath(id);
            paths.insert(sp);
            if (sp == path)
                iface = &DBusServerInterface();
            for (const auto& [grp, mask] : s->groups) {
                const QString gp = DBusGroupPath(id, grp);
                paths.insert(gp);
                if (gp == path)
                    iface = &DBusGroupInterface();
            }
        }
    }
    const QString prefix = path == QLatin1String("/") ? path : path + u'/';
    std::set<QString> children;
    for (const QString& p : paths) {
        if (p.startsWith(prefix) && p.size() > prefix.size())
            children.insert(p.mid(prefix.size()).section(u'/', 0, 0));
    }
    QString xml = QStringLiteral(
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n");
    if (iface) {
        xml += DBusInterfaceXml(*iface);
        xml += QStringLiteral("  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                              "    <method name=\"Introspect\">\n"
                              "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
                              "    </method>\n  </interface>\n"
                              "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
                              "    <method name=\"Ping\"/>\n"
                              "    <method name=\"GetMachineId\">\n"
                              "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
                              "    </method>\n  </interface>\n");
    }
    for (const QString& c : children)
        xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(c);
    xml += QStringLiteral("</node>\n");
    return xml;
}

// ---- CDBusTransport

CDBusTransport::CDBusTransport(const QString& connectionName)
    : m_impl(std::make_shared<CDBusTransportImpl>(connectionName))
{
    RegisterDBusTypes();
}

CDBusTransport::~CDBusTransport() { stop(); }

void CDBusTransport::attach(SOSrvEntry* entry)
{
    detach();
    if (!entry)
        return;
    m_impl->listener = std::make_unique<CDBusEntryListener>(this);
    m_impl->entry = entry;
    entry->addListener(m_impl->listener.get());
}

void CDBusTransport::detach()
{
    if (m_impl->entry && m_impl->listener)
        m_impl->entry->removeListener(m_impl->listener.get());
    m_impl->entry = nullptr;
    m_impl->listener.reset();
}

bool CDBusTransport::offerClassObjects(const std::vector<DBusClassObject>& classes)
{
    CDBusTransportImpl& d = *m_impl;
    if (!d.connected) {
        d.bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, d.connectionName);
        if (!d.bus.isConnected()) {
            SOCMN_TRACE(SOCMNTRACE_L_ERR, SOCMNTRACE_G_TRANSPORT, "D-Bus", "no session bus: %s",
                        qPrintable(d.bus.lastError().message()));
            QDBusConnection::disconnectFromBus(d.connectionName);
            return false;
        }
        d.busStop = false;
        std::promise<void> ready;
        d.busThread = std::thread([impl = m_impl, &ready] { impl->runBusThread(&ready); });
        ready.get_future().wait();
        d.connected = true;
        std::lock_guard<std::mutex> g(d.lock);
        d.stopping = false;
    }
    QStringList wanted;
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.claiming = true;
        for (const DBusClassObject& c : classes) {
            const QString path = DBusObjectPathFromProgId(c.progId);
            const QString name = DBusBusNameFromProgId(c.progId);
            if (path.isEmpty() || name.isEmpty())
                continue; // a ProgID that cannot be a bus name is not offered
            d.classPaths[path] = c.serverInstance;
            if (!d.names.contains(name) && !wanted.contains(name))
                wanted.append(name);
        }
    }
    // The class object paths answer before the names are claimed, so the first call that an
    // activation brings finds them; it is answered once every name is claimed, so its client
    // finds the other names owned as well.
    for (const QString& name : wanted) {
        if (d.bus.registerService(name)) {
            std::lock_guard<std::mutex> g(d.lock);
            d.names.append(name);
        } else {
            SOCMN_TRACE(SOCMNTRACE_L_WRN, SOCMNTRACE_G_TRANSPORT, "D-Bus", "bus name %s not claimed: %s",
                        qPrintable(name), qPrintable(d.bus.lastError().message()));
        }
    }
    d.endClaiming();
    return true;
}

void CDBusTransport::revokeClassObjects()
{
    CDBusTransportImpl& d = *m_impl;
    QStringList names;
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.classPaths.clear();
        names.swap(d.names);
    }
    for (const QString& name : names)
        d.bus.unregisterService(name);
}

void CDBusTransport::stop()
{
    CDBusTransportImpl& d = *m_impl;
    detach();
    if (!d.connected)
        return;
    revokeClassObjects();
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.stopping = true;
    }
    d.busStop = true;
    d.busThread.join();
    // Running calls end; nothing new arrives now.
    d.pool.stop();
    std::map<quint32, std::shared_ptr<CDBusServerObject>> left;
    {
        std::lock_guard<std::mutex> g(d.lock);
        left.swap(d.servers);
        d.serverCounts.clear();
        d.owners.clear();
    }
    for (auto& [id, server] : left)
        CDBusTransportImpl::releaseServer(server);
    // d.bus itself stays: a late callback of the kit may still send through it (the
    // connection is gone, so nothing leaves); it goes with the transport.
    QDBusConnection::disconnectFromBus(d.connectionName);
    d.connected = false;
}

void CDBusTransport::setBusLostHandler(std::function<void()> handler) { m_impl->busLostHandler = std::move(handler); }

bool CDBusTransport::busLost() const { return m_impl->lost.load(); }

QStringList CDBusTransport::claimedNames() const
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->names;
}

QString CDBusTransport::uniqueName() const { return m_impl->connected ? m_impl->bus.baseService() : QString(); }

int CDBusTransport::serverObjectCount() const
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return static_cast<int>(m_impl->servers.size());
}

std::vector<DBusClassObject> CDBusTransport::classObjectsOf(SOSrvEntry* entry)
{
    std::vector<DBusClassObject> out;
    if (!entry)
        return out;
    struct Known
    {
        BYTE instance;
        std::string progId;
        std::string viProgId;
    };
    std::vector<Known> known;
    for (BYTE i = 0; i < SOSRV_MAX_SERVER_INSTANCES; ++i) {
        const std::string clsid = entry->classIdText(i);
        if (clsid.empty())
            continue;
        const SOSrvClassIdentity id = entry->classIdentity(i);
        // A class this run did not prepare is known by its registration.
        const std::string key = "CLSID\\" + clsid;
        Known k{i, id.progId, id.versionIndependentProgId};
        if (k.progId.empty())
            k.progId = readRegistryText(key + "\\ProgID", nullptr);
        if (k.viProgId.empty())
            k.viProgId = readRegistryText(key + "\\VersionIndependentProgID", nullptr);
        known.push_back(k);
    }
    for (const Known& k : known) {
        if (!k.progId.empty())
            out.push_back({QString::fromStdString(k.progId), k.instance});
    }
    // The version-independent ProgID leads to the class its CurVer names, else to the first
    // class that claims it.
    std::set<std::string> done;
    for (const Known& k : known) {
        if (k.viProgId.empty() || done.count(k.viProgId))
            continue;
        done.insert(k.viProgId);
        const std::string curVer = readRegistryText(k.viProgId + "\\CurVer", nullptr);
        BYTE target = k.instance;
        for (const Known& other : known) {
            if (!curVer.empty() && other.progId == curVer)
                target = other.instance;
        }
        out.push_back({QString::fromStdString(k.viProgId), target});
    }
    return out;
}
