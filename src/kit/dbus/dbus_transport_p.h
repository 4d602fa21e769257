// Internal to the transport: its shared state, the owners (clients) with their call queues,
// the server objects and the method tables. Not for use outside src/kit/dbus.
#pragma once

#include "kit/client.h"
#include "kit/dbus/dbus_transport.h"
#include "kit/dbus/dbus_wire.h"

#include <dbus/dbus.h>

#include <array>
#include <string>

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

class CDBusEntryListener;

// A client on the bus (a unique name): its calls run one after another on the pool, and
// the signals meant for it wait while one of its calls runs, so a reply always precedes
// the callbacks it caused.
struct CDBusOwner
{
    explicit CDBusOwner(std::string n) : name(std::move(n)) {}

    const std::string name;
    // Guards every field below.
    std::mutex lock;
    std::deque<std::function<CDBusMsg()>> jobs;
    bool running = false; // a pool thread drains jobs
    bool inCall = false;  // a job runs now: signals are held
    std::vector<CDBusMsg> held;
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
    CDBusCall(DBusMessage* m, opcda::Connection* c, std::shared_ptr<CDBusServerObject> s, DWORD g,
              CDBusTransportImpl* t)
        : msg(m), connection(c), server(std::move(s)), group(g), transport(t)
    {
        // The signature was checked against the method's: every argument is where it says.
        DBusMessageIter it;
        if (!dbus_message_iter_init(msg, &it))
            return;
        do {
            args[count++] = it;
        } while (count < args.size() && dbus_message_iter_next(&it));
    }

    DBusMessage* msg;
    opcda::Connection* connection = nullptr;
    std::shared_ptr<CDBusServerObject> server; // null for one-shot calls
    DWORD group = 0;
    CDBusTransportImpl* transport = nullptr;
    // An iterator at each argument, in order.
    std::array<DBusMessageIter, 12> args{};
    size_t count = 0;
};

using CDBusHandler = CDBusMsg (*)(CDBusCall& call);

struct CDBusMethod
{
    const char* name;
    const char* in;  // "s:name b:active ..." (type:name pairs)
    const char* out; // same form
    CDBusHandler handler;
    std::string signature; // of in, filled once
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
[[nodiscard]] const CDBusMethod* FindDBusMethod(const CDBusInterface& iface, const char* member);
// The introspection XML of one interface.
[[nodiscard]] QString DBusInterfaceXml(const CDBusInterface& iface);

// The COM calling threads: a fixed set of threads taking jobs in order. Our own rather than
// Qt's pool, so that the hand-over of every job is plain standard synchronisation.
class CDBusCallPool
{
public:
    explicit CDBusCallPool(int threads) : m_size(threads) {}
    ~CDBusCallPool() { stop(); }
    // Starts the threads now (else on the first job): while the process can still make them,
    // not when a client's call or departure needs them.
    void start();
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
    CDBusTransportImpl();
    ~CDBusTransportImpl();

    // A private libdbus connection to the session bus; kept (closed) until the transport
    // goes, so that a late callback of the kit still finds it.
    DBusConnection* conn = nullptr;
    bool connected = false;
    // The D-Bus threads: the one that holds leadLock reads, dispatches, and writes what
    // senders left queued (senders on other threads write themselves when the connection's
    // I/O is free). A call whose owner has nothing under way is run by the thread that read
    // it, once it has handed the lead to the other one waiting for it; without such a
    // thread, the call goes to the pool. So no call waits for a hand-over between threads.
    std::thread busThreads[2];
    std::mutex leadLock;
    std::atomic<int> standby{0}; // D-Bus threads waiting for the lead
    // Set by the leading thread's routing: the owner whose call it runs itself next.
    std::shared_ptr<CDBusOwner> inlineOwner;
    std::atomic<bool> busStop{false};
    // Wakes the D-Bus thread (a stop, a message queued for sending, new data to dispatch).
    int wakeFd = -1;
    // The bus said the connection is gone (seen by the D-Bus thread).
    bool disconnectSeen = false;
    // Set once the bus thread found the connection gone.
    std::atomic<bool> lost{false};
    // Called after a loss; set before the bus thread starts.
    std::function<void()> busLostHandler;
    CDBusCallPool pool;
    SOSrvEntry* entry = nullptr;
    std::unique_ptr<CDBusEntryListener> listener;

    // Guards every field below. Taken before an owner's lock, never while calling the kit.
    mutable std::mutex lock;
    std::map<std::string, BYTE, std::less<>> classPaths; // class object path -> server instance
    std::vector<std::string> names;                       // bus names claimed
    std::map<quint32, std::shared_ptr<CDBusServerObject>> servers;
    std::map<std::string, std::shared_ptr<CDBusOwner>, std::less<>> owners;
    std::map<std::string, int, std::less<>> serverCounts; // owner name -> server objects it holds
    int releasing = 0;                      // server objects out of the tables, release under way
    quint32 nextServerId = 1;
    bool stopping = false;
    // While bus names are being claimed, method calls wait here: a server the bus started
    // answers its first call only once it owns every one of its names.
    bool claiming = false;
    struct Deferred
    {
        CDBusMsg call;    // a method call, or
        std::string gone; // a client that left the bus meanwhile
    };
    std::vector<Deferred> deferred;

    // Connects (on the caller's thread) and starts the D-Bus thread; false when the bus
    // cannot be reached.
    bool connect();
    // A D-Bus thread's body.
    void runBusThread();
    // Leads (leadLock held) until a call is to be run on this thread (its owner), or a stop.
    std::shared_ptr<CDBusOwner> leadUntilCall();
    void wake();
    // D-Bus thread: every message the connection delivers.
    DBusHandlerResult filter(DBusMessage* msg);
    // Leading D-Bus thread: one method call (held back while names are being claimed).
    void dispatch(DBusMessage* msg);
    // Ends a claim: the calls held back meanwhile are dispatched, in the order they came.
    void endClaiming();
    // Routes one method call to its handler's call queue, or answers it at once; called
    // with the transport's lock held, which it gives up. leading: called by the leading
    // D-Bus thread, which may keep the call to run itself.
    void route(DBusMessage* msg, std::unique_lock<std::mutex>& guard, bool leading);
    // D-Bus thread: the connection is gone. Traces it, forgets the names, releases every
    // client's server objects after their queued calls, then calls busLostHandler.
    void busConnectionLost();
    // D-Bus thread: the bus says a name changed hands.
    void nameOwnerChanged(const char* name, const char* newOwner);
    // A client left the bus: its server objects go after its queued calls. Called with the
    // transport's lock held, which it gives up.
    void clientLeft(const std::string& name, std::unique_lock<std::mutex>& guard);
    // The XML for Introspect of a path.
    [[nodiscard]] QString introspectXml(const std::string& path) const;

    // Queues a job on an owner's call queue; the job's reply (if any) is sent when it ends.
    void post(const std::shared_ptr<CDBusOwner>& owner, std::function<CDBusMsg()> job);
    void drain(std::shared_ptr<CDBusOwner> owner);
    // Sends a signal to its owner now, or after the owner's running call.
    void emitSignal(const std::shared_ptr<CDBusOwner>& owner, CDBusMsg signal);
    // Sends from the calling thread.
    void send(const CDBusMsg& msg);

    // Owner's queue: a new server object of an instance for the caller.
    CDBusMsg createInstance(const CDBusMsg& msg, BYTE instance);
    // Owner's queue: a one-shot call on a class object.
    CDBusMsg oneShot(const CDBusMsg& msg, BYTE instance, const CDBusMethod& method);
    // Owner's queue: a call on a server object or one of its groups.
    CDBusMsg objectCall(const CDBusMsg& msg, quint32 serverId, DWORD group, bool isGroup, const CDBusMethod& method);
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

    [[nodiscard]] std::shared_ptr<CDBusOwner> ownerNoLock(std::string_view name);
};
