// Internal to the transport: its shared state, the owners (clients) with their call queues,
// the server objects and the method tables. Not for use outside src/kit/dbus.
#pragma once

#include "kit/client.h"
#include "kit/dbus/dbus_transport.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class CDBusDispatcher;
class CDBusEntryListener;

// A client on the bus (a unique name): its calls run one after another on the pool, and
// the signals meant for it wait while one of its calls runs, so a reply always precedes
// the callbacks it caused.
struct CDBusOwner
{
    explicit CDBusOwner(QString n) : name(std::move(n)) {}

    const QString name;
    // Guards every field below.
    std::mutex lock;
    std::deque<std::function<QDBusMessage()>> jobs;
    bool running = false; // a pool thread drains jobs
    bool inCall = false;  // a job runs now: signals are held
    std::vector<QDBusMessage> held;
    std::atomic<bool> gone{false}; // the bus reported the name gone
};

// One server object a client holds ("/server/<n>").
struct CDBusServerObject
{
    quint32 id = 0;
    BYTE instance = 0;
    std::shared_ptr<CDBusOwner> owner;
    // Used only on the owner's call queue (one call at a time).
    std::unique_ptr<opcda::Connection> connection;
    // Guarded by the transport's lock: the groups this object has and their SetState masks.
    std::map<DWORD, DWORD> groups;
    // How DataChange and ReadComplete travel (DBUS_CALLBACK_FORM_...); shared with the
    // object's sink, which reads it on the work thread.
    std::shared_ptr<std::atomic<quint32>> callbackForm = std::make_shared<std::atomic<quint32>>(0);
};

// What a method handler gets.
struct CDBusCall
{
    const QDBusMessage& msg;
    opcda::Connection* connection = nullptr;
    std::shared_ptr<CDBusServerObject> server; // null for one-shot calls
    DWORD group = 0;
    CDBusTransportImpl* transport = nullptr;
};

using CDBusHandler = QDBusMessage (*)(CDBusCall& call);

struct CDBusMethod
{
    const char* name;
    const char* in;  // "s:name b:active ..." (type:name pairs)
    const char* out; // same form
    CDBusHandler handler;
    QString signature; // of in, filled once
};

struct CDBusSignal
{
    const char* name;
    const char* args;
};

// The method and signal tables of an interface.
struct CDBusInterface
{
    const char* name;
    std::vector<CDBusMethod>* methods;
    const std::vector<CDBusSignal>* signalTable;
};

[[nodiscard]] const CDBusInterface& DBusClassObjectInterface();
[[nodiscard]] const CDBusInterface& DBusServerInterface();
[[nodiscard]] const CDBusInterface& DBusGroupInterface();
[[nodiscard]] const CDBusMethod* FindDBusMethod(const CDBusInterface& iface, const QString& member);
// The introspection XML of one interface.
[[nodiscard]] QString DBusInterfaceXml(const CDBusInterface& iface);

// The COM calling threads: a fixed set of threads taking jobs in order. Our own rather than
// Qt's pool, so that the hand-over of every job is plain standard synchronisation.
class CDBusCallPool
{
public:
    explicit CDBusCallPool(int threads) : m_size(threads) {}
    ~CDBusCallPool() { stop(); }
    // Starts the threads on the first job.
    void post(std::function<void()> job);
    // Runs what is queued, then ends the threads.
    void stop();

private:
    void run();

    const int m_size;
    // Guards every field below.
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
};

struct CDBusTransportImpl : std::enable_shared_from_this<CDBusTransportImpl>
{
    explicit CDBusTransportImpl(QString connectionName);

    const QString connectionName;
    QDBusConnection bus{QString()};
    bool connected = false;
    // The D-Bus thread: an event loop of its own that owns the dispatcher from start to end.
    std::thread busThread;
    std::atomic<bool> busStop{false};
    // Set once the bus thread found the connection gone.
    std::atomic<bool> lost{false};
    // Called after a loss; set before the bus thread starts.
    std::function<void()> busLostHandler;
    CDBusCallPool pool;
    SOSrvEntry* entry = nullptr;
    std::unique_ptr<CDBusEntryListener> listener;

    // Guards every field below. Taken before an owner's lock, never while calling the kit.
    mutable std::mutex lock;
    std::map<QString, BYTE> classPaths;    // class object path -> server instance
    QStringList names;                      // bus names claimed
    std::map<quint32, std::shared_ptr<CDBusServerObject>> servers;
    std::map<QString, std::shared_ptr<CDBusOwner>> owners;
    std::map<QString, int> serverCounts;    // owner name -> server objects it holds
    int releasing = 0;                      // server objects out of the tables, release under way
    quint32 nextServerId = 1;
    bool stopping = false;
    // While bus names are being claimed, method calls wait here: a server the bus started
    // answers its first call only once it owns every one of its names.
    bool claiming = false;
    struct Deferred
    {
        QDBusMessage call; // a method call, or
        QString gone;      // a client that left the bus meanwhile
    };
    std::vector<Deferred> deferred;

    // The D-Bus thread's body; ready is set once the dispatcher is in place.
    void runBusThread(std::promise<void>* ready);
    // D-Bus thread: one method call (held back while names are being claimed).
    void dispatch(const QDBusMessage& msg);
    // Ends a claim: the calls held back meanwhile are dispatched, in the order they came.
    void endClaiming();
    // Routes one method call to its handler's call queue, or answers it at once; called
    // with the transport's lock held, which it gives up.
    void route(const QDBusMessage& msg, std::unique_lock<std::mutex>& guard);
    // D-Bus thread: the connection is gone. Traces it, forgets the names, releases every
    // client's server objects after their queued calls, then calls busLostHandler.
    void busConnectionLost();
    // D-Bus thread: the bus says a name changed hands.
    void nameOwnerChanged(const QString& name, const QString& newOwner);
    // A client left the bus: its server objects go after its queued calls. Called with the
    // transport's lock held, which it gives up.
    void clientLeft(const QString& name, std::unique_lock<std::mutex>& guard);
    // The XML for Introspect of a path.
    [[nodiscard]] QString introspectXml(const QString& path) const;

    // Queues a job on an owner's call queue; the job's reply (if any) is sent when it ends.
    void post(const std::shared_ptr<CDBusOwner>& owner, std::function<QDBusMessage()> job);
    void drain(std::shared_ptr<CDBusOwner> owner);
    // Sends a signal to its owner now, or after the owner's running call.
    void emitSignal(const std::shared_ptr<CDBusOwner>& owner, const QDBusMessage& signal);
    void send(const QDBusMessage& msg);

    // Owner's queue: a new server object of an instance for the caller.
    QDBusMessage createInstance(const QDBusMessage& msg, BYTE instance);
    // Owner's queue: a one-shot call on a class object.
    QDBusMessage oneShot(const QDBusMessage& msg, BYTE instance, const CDBusMethod& method);
    // Owner's queue: a call on a server object or one of its groups.
    QDBusMessage objectCall(const QDBusMessage& msg, quint32 serverId, DWORD group, bool isGroup,
                            const CDBusMethod& method);
    // Takes a server object out of the tables (its path answers UnknownObject from now on)
    // and releases it through the kit; counted in releasing until its release has ended.
    void retire(quint32 serverId);
    // Releases the server object through the kit (destructors run on this thread).
    static void releaseServer(const std::shared_ptr<CDBusServerObject>& server);
    // Every server object of an owner, released (owner's queue).
    void releaseOwner(const std::shared_ptr<CDBusOwner>& owner);

    // Group bookkeeping for the handlers.
    void addGroup(quint32 serverId, DWORD group);
    void removeGroup(quint32 serverId, DWORD group);
    [[nodiscard]] DWORD groupMask(quint32 serverId, DWORD group) const;
    void setGroupMask(quint32 serverId, DWORD group, DWORD mask);

    [[nodiscard]] std::shared_ptr<CDBusOwner> ownerNoLock(const QString& name);
};
