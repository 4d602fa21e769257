/*
 * Serves the kit's server objects on the session bus: calls come in, run against an
 * opcda::Connection, and replies and callback signals go out on the same connection. The bus
 * threads take turns leading; the leader polls and dispatches, route() checks each call, and the
 * call runs on its client's own queue, in the leading thread or in the pool. That queue,
 * CDBusOwner, runs one client's calls in order and one at a time. The transport's lock guards the
 * shared maps and is taken before an owner's lock where both are held. stop() ends the bus threads
 * before the pool.
 */
#include "kit/dbus/dbus_transport.h"

#include "kit/dbus/dbus_errors.h"
#include "kit/dbus/dbus_names.h"
#include "kit/dbus/dbus_packed.h"
#include "kit/dbus/dbus_service_file.h"
#include "kit/dbus/dbus_transport_p.h"
#include "kit/dbus/dbus_types.h"
#include "kit/dbus/dbus_wire.h"
#include "kit/entry.h"
#include "kit/trace.h"
#include "win/registry.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr char DBUS_INTROSPECTABLE[] = "org.freedesktop.DBus.Introspectable";
// Without this match the bus would not report a client that exits, and its server objects would
// stay.
constexpr char NAME_OWNER_CHANGED_RULE[] =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'";

// The COM calling threads: enough that a few stuck clients leave room for the others.
constexpr int CallThreads = 8;
// Signals held back for one owner while its call runs, at most.
constexpr size_t MaxHeldSignals = 1024;
// How often a lost connection looks whether the clients' releases have ended.
constexpr int BusStopPollMs = 20;
// How long a lost connection waits for the clients' calls under way before it reports.
constexpr int LostReleaseWaitMs = 30000;

// Used for a path that never existed, for one already released and for calls during a stop, so the
// client sees the same error in each case.
CDBusMsg unknownObject(DBusMessage* msg)
{
    const char* path = dbus_message_get_path(msg);
    return DBusNamedErrorTo(msg, DBUS_ERROR_UNKNOWN_OBJECT,
                            QStringLiteral("No such object path '%1'").arg(QString::fromUtf8(path ? path : "")));
}

// A decimal number without sign or leading zeros ("0" itself allowed), as the paths carry it.
bool parseNumber(std::string_view text, quint32* out)
{
    // Leading zeros are refused so that an object has one path: "7" parses, "07" does not.
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    // from_chars reports overflow through ec and stray text through end: 4294967296 fails by the
    // first, "12x" by the second.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size();
}

// "/server/<n>" or "/server/<n>/group/<m>"; false for anything else.
bool parseObjectPath(std::string_view path, quint32* server, DWORD* group, bool* isGroup)
{
    constexpr std::string_view serverPrefix = "/server/";
    constexpr std::string_view groupInfix = "/group/";
    if (path.substr(0, serverPrefix.size()) != serverPrefix)
        return false;
    path.remove_prefix(serverPrefix.size());
    // Without a slash this is npos, and substr(0, npos) below takes the whole rest: "/server/5"
    // gives server 5 and no group.
    const size_t slash = path.find('/');
    *isGroup = slash != std::string_view::npos;
    *group = 0;
    if (!parseNumber(path.substr(0, slash), server))
        return false;
    if (!*isGroup)
        return true;
    // The slash stays in the rest because groupInfix begins with it: "/server/5/group/12" leaves
    // "/group/12" here. A further element fails too, as "12/x" is no number.
    path.remove_prefix(slash);
    if (path.substr(0, groupInfix.size()) != groupInfix)
        return false;
    quint32 g = 0;
    if (!parseNumber(path.substr(groupInfix.size()), &g))
        return false;
    *group = g;
    return true;
}

std::string utf8(const QString& s) { return s.toStdString(); }

// A registry text value; empty when missing.
std::string readRegistryText(const std::string& key, const char* value)
{
    HKEY h = nullptr;
    if (RegOpenKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return {};
    char buf[512] = {};
    // One byte less than the buffer is offered, so the zero in its last place stays.
    DWORD size = sizeof(buf) - 1;
    DWORD type = 0;
    const LONG rc = RegQueryValueEx(h, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return {};
    // Works whether or not size counts a terminating zero: the text ends at the first zero, or at
    // size.
    return std::string(buf, strnlen(buf, size));
}

} // namespace

// ---- The kit's callbacks of one server object, as unicast signals.

class CDBusSink : public opcda::CallbackSink
{
public:
    // The transport is held weakly, so a sink the kit keeps for longer does not keep the
    // connection alive. The owner is shared, so its name and gone flag stay readable after the
    // transport has forgotten it. form is the server object's own callbackForm and is read anew
    // for each item callback.
    CDBusSink(std::weak_ptr<CDBusTransportImpl> transport, std::shared_ptr<CDBusOwner> owner, quint32 serverId,
              std::shared_ptr<std::atomic<quint32>> form)
        : m_transport(std::move(transport)), m_owner(std::move(owner)), m_form(std::move(form)),
          m_serverPath(DBusServerPath(serverId).toStdString())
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
        // Spares building a message for a client that has left; post() asks again, since the
        // client can leave in the meantime.
        if (m_owner->gone.load())
            return;
        CDBusMsg s = signal(groupPath(serverGroup), DBUS_IFACE_GROUP, "WriteComplete");
        DBusMessageIter it, a, st;
        dbus_message_iter_init_append(s.get(), &it);
        append<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, transactionId);
        append<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, clientGroup);
        append<dbus_int32_t>(&it, DBUS_TYPE_INT32, masterError);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ui)", &a);
        for (const auto& i : items) {
            // libdbus takes a structure's member types from what is appended, hence the null
            // signature. The child iterator has to be closed before its parent is used again.
            dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &st);
            append<dbus_uint32_t>(&st, DBUS_TYPE_UINT32, i.clientHandle);
            append<dbus_int32_t>(&st, DBUS_TYPE_INT32, i.error);
            dbus_message_iter_close_container(&a, &st);
        }
        dbus_message_iter_close_container(&it, &a);
        post(std::move(s));
    }
    void OnCancelComplete(DWORD serverGroup, DWORD transactionId, DWORD clientGroup) override
    {
        if (m_owner->gone.load())
            return;
        CDBusMsg s = signal(groupPath(serverGroup), DBUS_IFACE_GROUP, "CancelComplete");
        DBusMessageIter it;
        dbus_message_iter_init_append(s.get(), &it);
        append<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, transactionId);
        append<dbus_uint32_t>(&it, DBUS_TYPE_UINT32, clientGroup);
        post(std::move(s));
    }
    void ShutdownRequest(const std::string& reason) override
    {
        // Once per server object, however often the kit is asked.
        if (m_shutdownSent.exchange(true))
            return;
        // Comes from the server object's path, not a group's, as it concerns the whole object.
        // Whether the client has left is checked in post().
        CDBusMsg s = signal(m_serverPath, DBUS_IFACE_SERVER, "ShutdownRequest");
        DBusMessageIter it;
        dbus_message_iter_init_append(s.get(), &it);
        AppendDBusText(&it, reason);
        post(std::move(s));
    }
    // Turns false as soon as clientLeft() marks the owner, which is before the client's server
    // objects are released.
    bool IsClientAlive() override { return !m_owner->gone.load(); }

private:
    // libdbus reads the value through a pointer at the width that type names, so T has to be the
    // matching D-Bus type.
    template <typename T>
    static void append(DBusMessageIter* it, int type, T v)
    {
        dbus_message_iter_append_basic(it, type, &v);
    }
    std::string groupPath(DWORD serverGroup) const { return m_serverPath + "/group/" + std::to_string(serverGroup); }
    CDBusMsg signal(const std::string& path, const char* iface, const char* name) const
    {
        CDBusMsg s = CDBusMsg::adopt(dbus_message_new_signal(path.c_str(), iface, name));
        // The destination makes the signal a unicast: the bus routes it to this client instead of
        // to whoever has a matching rule.
        dbus_message_set_destination(s.get(), m_owner->name.c_str());
        return s;
    }
    // The four fields that DataChange and ReadComplete begin with in both forms. Their order has
    // to match the "uuii" at the start of the signatures given to the wire writers.
    void header(DBusMessageIter* it, DWORD transactionId, DWORD clientGroup, HRESULT masterQuality,
                HRESULT masterError) const
    {
        append<dbus_uint32_t>(it, DBUS_TYPE_UINT32, transactionId);
        append<dbus_uint32_t>(it, DBUS_TYPE_UINT32, clientGroup);
        append<dbus_int32_t>(it, DBUS_TYPE_INT32, masterQuality);
        append<dbus_int32_t>(it, DBUS_TYPE_INT32, masterError);
    }
    // Chooses the form, then the writer: lists of at least DBUS_WIRE_WRITER_MIN_ITEMS go through
    // the direct wire writer, shorter ones through libdbus's iterators, which also step in when
    // the direct writer gives no message. Both ways have to produce the same body, so a change to
    // one belongs in the other.
    void sendItems(const char* name, DWORD serverGroup, DWORD transactionId, DWORD clientGroup,
                   HRESULT masterQuality, HRESULT masterError, const std::vector<opcda::CallbackItem>& items)
    {
        if (m_owner->gone.load())
            return;
        // No other data is read on the strength of this value, so it needs no memory ordering.
        if (m_form->load(std::memory_order_relaxed) == DBUS_CALLBACK_FORM_PACKED) {
            sendPacked(name, serverGroup, transactionId, clientGroup, masterQuality, masterError, items);
            return;
        }
        const std::string path = groupPath(serverGroup);
        // Has to stand before either writer: it sets the thread's byte count to zero, and
        // count.bytes() reads what the texts and values have added since.
        CCount count;
        if (items.size() >= DBUS_WIRE_WRITER_MIN_ITEMS) {
            CDBusWireWriter w(path.c_str(), DBUS_IFACE_GROUP, name, m_owner->name.c_str(), "uuiia(u(qv)tqi)");
            w.u32(transactionId);
            w.u32(clientGroup);
            w.i32(masterQuality);
            w.i32(masterError);
            const std::size_t array = w.beginArray(8);
            for (const auto& i : items) {
                // These calls have to follow the signature above field by field: u, then (qv)
                // through value(), then t, q and i.
                w.structure();
                w.u32(i.clientHandle);
                w.value(i.value);
                w.u64(i.timeStamp);
                w.u16(i.quality);
                w.i32(i.error);
            }
            w.endArray(array);
            CDBusMsg fast = w.finish();
            // A list known to be too large ends here as well: post() drops it with a trace, and
            // building it again with libdbus would meet the same limit.
            if (fast || count.bytes() > DBUS_MAX_APPENDED_BYTES) {
                post(std::move(fast), count.bytes(), name);
                return;
            }
        }
        // The attempt above has already counted these items; without the reset they would count
        // twice.
        DBusAppendedBytes() = 0;
        CDBusMsg s = signal(path, DBUS_IFACE_GROUP, name);
        DBusMessageIter it, a, st;
        dbus_message_iter_init_append(s.get(), &it);
        header(&it, transactionId, clientGroup, masterQuality, masterError);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(u(qv)tqi)", &a);
        for (const auto& i : items) {
            dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &st);
            append<dbus_uint32_t>(&st, DBUS_TYPE_UINT32, i.clientHandle);
            AppendDBusValue(&st, i.value);
            append<dbus_uint64_t>(&st, DBUS_TYPE_UINT64, i.timeStamp);
            append<dbus_uint16_t>(&st, DBUS_TYPE_UINT16, i.quality);
            append<dbus_int32_t>(&st, DBUS_TYPE_INT32, i.error);
            dbus_message_iter_close_container(&a, &st);
        }
        dbus_message_iter_close_container(&it, &a);
        post(std::move(s), count.bytes(), name);
    }
    static void appendBytes(DBusMessageIter* it, const QByteArray& bytes)
    {
        DBusMessageIter a;
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
        dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &a);
        // libdbus wants the address of the pointer to the data, hence &data, and copies the bytes
        // into the message as one block.
        dbus_message_iter_append_fixed_array(&a, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()));
        dbus_message_iter_close_container(it, &a);
    }
    // The same callback with its items as columns ("DataChangePacked", "ReadCompletePacked").
    void sendPacked(const char* name, DWORD serverGroup, DWORD transactionId, DWORD clientGroup,
                    HRESULT masterQuality, HRESULT masterError, const std::vector<opcda::CallbackItem>& items)
    {
        const std::string path = groupPath(serverGroup);
        const std::string member = std::string(name) + "Packed";
        CCount count;
        {
            // Written at once: libdbus's writer rewrites the header's signature (and moves
            // the body) at every column appended.
            CDBusWireWriter w(path.c_str(), DBUS_IFACE_GROUP, member.c_str(), m_owner->name.c_str(),
                              "uuiiayayayayayayas");
            w.u32(transactionId);
            w.u32(clientGroup);
            w.i32(masterQuality);
            w.i32(masterError);
            // Has to write six byte columns and then the texts, as the signature says and as the
            // libdbus way below does.
            WritePackedItems(w, items);
            CDBusMsg fast = w.finish();
            if (fast || count.bytes() > DBUS_MAX_APPENDED_BYTES) {
                post(std::move(fast), count.bytes(), name);
                return;
            }
        }
        DBusAppendedBytes() = 0;
        const DBusPackedItems p = PackDBusItems(items);
        CDBusMsg s = signal(path, DBUS_IFACE_GROUP, member.c_str());
        // appendBytes() leaves the count alone, so the columns of 8 bytes are added here: 16 bytes
        // per item, 16000 for 1000 items.
        DBusAppendedBytes() += static_cast<std::size_t>(p.values.size() + p.timeStamps.size());
        DBusMessageIter it, a;
        dbus_message_iter_init_append(s.get(), &it);
        header(&it, transactionId, clientGroup, masterQuality, masterError);
        // The byte columns share one type, so the receiver can tell them apart by position alone;
        // this order is part of the contract.
        for (const QByteArray* column : {&p.clientHandles, &p.dataTypes, &p.values, &p.timeStamps, &p.qualities, &p.errors})
            appendBytes(&it, *column);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &a);
        for (const QString& t : p.texts)
            AppendDBusText(&a, t);
        dbus_message_iter_close_container(&it, &a);
        post(std::move(s), count.bytes(), name);
    }
    void post(CDBusMsg s, std::size_t bytes = 0, const char* what = "a callback")
    {
        if (m_owner->gone.load())
            return;
        // Tested before the null check: a wire writer that gave up on an oversized list hands over
        // a null message, which would otherwise vanish without a trace.
        if (bytes > DBUS_MAX_APPENDED_BYTES) {
            SOCMN_TRACE(SOCMNTRACE_L_ERR, SOCMNTRACE_G_TRANSPORT, "D-Bus",
                        "%s to %s left out: larger than the bus carries in one message", what,
                        m_owner->name.c_str());
            return;
        }
        if (!s)
            return;
        // Fails once the transport is gone, and the callback is dropped.
        if (auto t = m_transport.lock())
            t->emitSignal(m_owner, std::move(s));
    }

    // Counts what one signal's texts and values take on the wire, leaving the count of a
    // reply being built on the same thread as it was.
    struct CCount
    {
        CCount() : m_saved(DBusAppendedBytes()) { DBusAppendedBytes() = 0; }
        ~CCount() { DBusAppendedBytes() = m_saved; }
        // A copy would write the saved count back a second time.
        CCount(const CCount&) = delete;
        CCount& operator=(const CCount&) = delete;
        [[nodiscard]] static std::size_t bytes() { return DBusAppendedBytes(); }
        std::size_t m_saved;
    };

    std::weak_ptr<CDBusTransportImpl> m_transport;
    std::shared_ptr<CDBusOwner> m_owner;
    std::shared_ptr<std::atomic<quint32>> m_form;
    const std::string m_serverPath;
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
        // Each ProgID makes its own bus name, so each gets its own service file and the bus can
        // start the program by either name.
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
    // Not owned. The transport holds this listener and takes it off the entry in detach(), which
    // its destructor reaches through stop().
    CDBusTransport* m_transport;
};

// ---- Call pool

void CDBusCallPool::start()
{
    std::lock_guard<std::mutex> g(m_lock);
    // Does nothing when the threads already run or while a stop is joining them.
    if (m_threads.empty() && !m_stopping) {
        for (int i = 0; i < m_size; ++i)
            m_threads.emplace_back([this] { run(); });
    }
}

void CDBusCallPool::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> g(m_lock);
    // A job that comes while a stop is under way is dropped, and the poster is not told.
    if (m_stopping)
        return;
    m_jobs.push_back(std::move(job));
    // Also starts the threads, so a job posted before any start() does not lie waiting.
    if (m_threads.empty()) {
        for (int i = 0; i < m_size; ++i)
            m_threads.emplace_back([this] { run(); });
    }
    m_wake.notify_one();
}

void CDBusCallPool::stop()
{
    // The threads are swapped out under the lock but joined without it, because each of them needs
    // the lock to see m_stopping and to take the jobs that remain.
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
            // Stopping alone does not end a thread: it leaves only when the queue is empty too, so
            // jobs accepted before the stop still run.
            m_wake.wait(g, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return; // stopping, nothing left
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Runs without the lock, so other threads can take jobs meanwhile and the job itself may
        // post.
        job();
    }
}

// ---- Transport

CDBusTransportImpl::CDBusTransportImpl() : pool(CallThreads)
{
    // Non-blocking, so neither a wake() from inside a libdbus callback nor the leader's read can
    // hang. The leader polls it next to the bus socket.
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CDBusTransportImpl::~CDBusTransportImpl()
{
    // A private connection has to be closed by its user before the last reference goes, unlike a
    // shared one.
    if (conn) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
    }
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void CDBusTransportImpl::wake()
{
    // Adds 1 to the eventfd's counter. Several wakes before the leader reads merge into one, since
    // a read takes the whole counter back to zero.
    const std::uint64_t one = 1;
    // A full counter already wakes; nothing else can fail here.
    (void)!::write(wakeFd, &one, sizeof(one));
}

bool CDBusTransportImpl::connect()
{
    DBusError err;
    dbus_error_init(&err);
    if (conn && !dbus_connection_get_is_connected(conn)) {
        // Closed by an earlier stop: a fresh connection (every server object went with the stop).
        dbus_connection_unref(conn);
        conn = nullptr;
    }
    if (!conn) {
        // A private connection, because this code dispatches and closes it by itself; on the
        // shared one that would disturb other users of libdbus in the process.
        conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        if (!conn) {
            SOCMN_TRACE(SOCMNTRACE_L_ERR, SOCMNTRACE_G_TRANSPORT, "D-Bus", "no session bus: %s",
                        err.message ? err.message : "?");
            dbus_error_free(&err);
            return false;
        }
        // Connections from dbus_bus_get_private() end the process on a disconnect by default.
        // Switched off, so that busConnectionLost() can release the clients' objects and call the
        // handler.
        dbus_connection_set_exit_on_disconnect(conn, FALSE);
        // Called with the connection's lock held, from any thread: they only wake the loop.
        auto wakeUp = [](void* data) { static_cast<CDBusTransportImpl*>(data)->wake(); };
        dbus_connection_set_wakeup_main_function(conn, wakeUp, this, nullptr);
        dbus_connection_set_dispatch_status_function(
            conn, [](DBusConnection*, DBusDispatchStatus, void* data) { static_cast<CDBusTransportImpl*>(data)->wake(); },
            this, nullptr);
        // A filter sees messages before libdbus looks for object path handlers, so server and
        // group paths need no registration as they come and go.
        dbus_connection_add_filter(
            conn,
            [](DBusConnection*, DBusMessage* m, void* data) { return static_cast<CDBusTransportImpl*>(data)->filter(m); },
            this, nullptr);
        // Given an error to fill in, this waits for the bus's answer. A failure is only traced,
        // since calls work without the signal.
        dbus_bus_add_match(conn, NAME_OWNER_CHANGED_RULE, &err);
        if (dbus_error_is_set(&err)) {
            SOCMN_TRACE(SOCMNTRACE_L_WRN, SOCMNTRACE_G_TRANSPORT, "D-Bus", "clients leaving the bus go unnoticed: %s",
                        err.message);
            dbus_error_free(&err);
        }
    }
    // Both are reset before the threads start: a busStop left true by an earlier stop would end
    // them at once.
    busStop = false;
    disconnectSeen = false;
    pool.start();
    // Each thread holds a shared_ptr to the impl, so the impl cannot go while one of them runs.
    for (std::thread& t : busThreads)
        t = std::thread([self = shared_from_this()] { self->runBusThread(); });
    return true;
}

// The thread that gets leadLock dispatches until a call is chosen for it, then gives up the lead
// and runs that call itself. This saves the switch to a pool thread, while a thread waiting at
// leadLock takes over the reading.
void CDBusTransportImpl::runBusThread()
{
    for (;;) {
        std::shared_ptr<CDBusOwner> owner;
        {
            // Counts the threads waiting for the lead. route() leaves a call to the leading thread
            // only when this is above zero, so that somebody reads the bus while the call runs.
            ++standby;
            std::lock_guard<std::mutex> lead(leadLock);
            --standby;
            if (busStop.load())
                return;
            owner = leadUntilCall();
        }
        // Null stands for a stop or a failed poll; either way this thread ends.
        if (!owner)
            return;
        // The other D-Bus thread leads now; this one runs the call (and whatever its owner
        // queued meanwhile) and sends the reply itself.
        drain(std::move(owner));
    }
}

std::shared_ptr<CDBusOwner> CDBusTransportImpl::leadUntilCall()
{
    for (;;) {
        // Empties what libdbus has already read before polling: those messages no longer make the
        // socket readable, so the poll could sleep while they wait. The dispatch runs filter(),
        // which may set inlineOwner and disconnectSeen.
        while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        // At most one call per round is kept for this thread; route() sends later ones to the pool
        // once inlineOwner is set.
        if (inlineOwner)
            return std::exchange(inlineOwner, nullptr);
        // Happens once, as busConnectionLost() sets lost first. The connection is closed by then,
        // so its long wait holds up no incoming calls.
        if (disconnectSeen && !lost.load())
            busConnectionLost();
        if (busStop.load())
            return nullptr;
        // The socket while the connection lasts (libdbus closes it on a disconnect).
        int fd = -1;
        if (!dbus_connection_get_is_connected(conn) || !dbus_connection_get_socket(conn, &fd))
            fd = -1;
        // wakeFd stands first so that a closed socket can be left out by polling one entry instead
        // of two.
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
        // Writability is asked for only while something waits to be sent; otherwise an idle
        // socket, nearly always writable, would keep ending the poll.
        if (fd >= 0 && dbus_connection_has_messages_to_send(conn))
            fds[1].events |= POLLOUT;
        // No timeout is needed: incoming data shows at the socket, and a stop or a message queued
        // by another thread arrives through wake().
        if (::poll(fds, fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
            return nullptr;
        if (fds[0].revents) {
            // Takes the counter back to zero; without this the next poll would return at once.
            std::uint64_t n = 0;
            (void)!::read(wakeFd, &n, sizeof(n));
        }
        // Reads what came and writes what waits, without blocking; a sender writing on
        // another thread just now leaves it for the next round.
        if (fd >= 0 && fds[1].revents)
            dbus_connection_read_write(conn, 0);
    }
}

DBusHandlerResult CDBusTransportImpl::filter(DBusMessage* msg)
{
    switch (dbus_message_get_type(msg)) {
    case DBUS_MESSAGE_TYPE_SIGNAL:
        if (dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected")) {
            // Only noted here. The handling waits for the clients' releases, so leadUntilCall()
            // does it after the dispatch has returned.
            disconnectSeen = true;
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        // The bus stamps the sender, so this test keeps one client from announcing that another
        // has left.
        if (dbus_message_is_signal(msg, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
            dbus_message_has_sender(msg, DBUS_SERVICE_DBUS)) {
            const char* name = nullptr;
            const char* oldOwner = nullptr;
            const char* newOwner = nullptr;
            if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                                      DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID))
                nameOwnerChanged(name, newOwner);
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    case DBUS_MESSAGE_TYPE_METHOD_CALL: {
        const char* iface = dbus_message_get_interface(msg);
        // Answered at once on the leading thread, ahead of anything the client has queued, since
        // it needs no more than a look at the maps.
        if (iface && std::strcmp(iface, DBUS_INTROSPECTABLE) == 0) {
            if (!dbus_message_has_member(msg, "Introspect"))
                return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            const char* path = dbus_message_get_path(msg);
            CDBusMsg r = CDBusMsg::adopt(dbus_message_new_method_return(msg));
            DBusMessageIter it;
            dbus_message_iter_init_append(r.get(), &it);
            AppendDBusText(&it, introspectXml(path ? path : "/"));
            send(r);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        // Peer (answered by libdbus itself) and Properties: the library's own answers.
        if (iface && std::strncmp(iface, "org.freedesktop.DBus.", 21) == 0)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        // A call that names no interface also comes here; route() then looks the member up in the
        // interface that lives at the path.
        dispatch(msg);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    default: return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
}

// The caller holds lock. A name seen for the first time gets its queue here, and drain() erases it
// again once it has neither jobs nor server objects.
std::shared_ptr<CDBusOwner> CDBusTransportImpl::ownerNoLock(std::string_view name)
{
    auto it = owners.find(name);
    if (it != owners.end())
        return it->second;
    auto owner = std::make_shared<CDBusOwner>(std::string(name));
    owners.emplace(owner->name, owner);
    return owner;
}

void CDBusTransportImpl::send(const CDBusMsg& msg)
{
    // The null test covers calls that have no reply, such as the release of a client that left.
    // libdbus locks the connection itself, so different threads may send.
    if (msg && conn)
        dbus_connection_send(conn, msg.get(), nullptr);
}

void CDBusTransportImpl::dispatch(DBusMessage* msg)
{
    std::unique_lock<std::mutex> guard(lock);
    // While names are being claimed, calls are only collected. The flag is tested under the same
    // lock as the push, so no call can be added after endClaiming() has found the queue empty.
    if (claiming) {
        deferred.push_back({CDBusMsg::ref(msg), {}});
        return;
    }
    route(msg, guard, true);
}

void CDBusTransportImpl::endClaiming()
{
    for (;;) {
        std::vector<Deferred> batch;
        {
            std::lock_guard<std::mutex> g(lock);
            // claiming ends only when the queue is found empty under the lock; whatever arrived
            // while a batch was being routed makes another round.
            if (deferred.empty()) {
                claiming = false;
                return;
            }
            batch.swap(deferred);
        }
        // Calls that come meanwhile queue behind these, so each client's calls keep their order.
        for (const Deferred& d : batch) {
            // A new guard for each entry, because route() and clientLeft() may come back with the
            // lock released.
            std::unique_lock<std::mutex> guard(lock);
            // An entry is either a call or the name of a client that left. Calls are routed with
            // leading false, as this is the thread of offerClassObjects(), which has no loop to
            // pick up inlineOwner.
            if (d.gone.empty())
                route(d.call.get(), guard, false);
            else
                clientLeft(d.gone, guard);
        }
    }
}

// Enters with lock held and gives it up on each way out, so replies are sent and jobs queued
// without it. The checks run from path to owner, interface, member and signature, and the first
// that fails answers the call. leading tells whether the calling thread can run the job itself.
void CDBusTransportImpl::route(DBusMessage* msg, std::unique_lock<std::mutex>& guard, bool leading)
{
    const char* rawPath = dbus_message_get_path(msg);
    const char* rawCaller = dbus_message_get_sender(msg);
    const std::string_view path = rawPath ? rawPath : "";
    const std::string_view caller = rawCaller ? rawCaller : "";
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
    // Class objects are open to any caller; the owner check below applies to server and group
    // paths.
    if (auto cls = classPaths.find(path); cls != classPaths.end()) {
        iface = &DBusClassObjectInterface();
        isClass = true;
        instance = cls->second;
    } else {
        // end() also stands for a path that does not parse, so the next test covers a malformed
        // path, an unknown server and a removed group together.
        auto srv = parseObjectPath(path, &serverId, &group, &isGroup) ? servers.find(serverId) : servers.end();
        if (srv == servers.end() || (isGroup && !srv->second->groups.count(group))) {
            guard.unlock();
            send(unknownObject(msg));
            return;
        }
        // Compares the sender stamped on the message with the name that made the object: a server
        // object and its groups answer only the client whose CreateInstance created them.
        if (srv->second->owner->name != caller) {
            guard.unlock();
            SOCMN_TRACE(SOCMNTRACE_L_WRN, SOCMNTRACE_G_SECURITY, "D-Bus", "%s refused to %s: it belongs to another client",
                        rawPath, rawCaller ? rawCaller : "?");
            send(DBusErrorReplyTo(msg, E_ACCESSDENIED,
                                  QStringLiteral("%1 belongs to another client").arg(QString::fromUtf8(rawPath))));
            return;
        }
        iface = isGroup ? &DBusGroupInterface() : &DBusServerInterface();
    }

    // Is it a call of that interface, with its arguments?
    const char* callIface = dbus_message_get_interface(msg);
    const char* member = dbus_message_get_member(msg);
    // D-Bus lets a call leave out the interface; then the member name alone decides.
    if (callIface && std::strcmp(callIface, iface->name) != 0) {
        guard.unlock();
        send(DBusNamedErrorTo(msg, DBUS_ERROR_UNKNOWN_INTERFACE,
                              QStringLiteral("No interface '%1' at '%2'")
                                  .arg(QString::fromUtf8(callIface), QString::fromUtf8(rawPath))));
        return;
    }
    const CDBusMethod* method = FindDBusMethod(*iface, member);
    if (!method) {
        guard.unlock();
        send(DBusNamedErrorTo(msg, DBUS_ERROR_UNKNOWN_METHOD,
                              QStringLiteral("No method '%1' in %2")
                                  .arg(QString::fromUtf8(member ? member : ""), QLatin1String(iface->name))));
        return;
    }
    const char* signature = dbus_message_get_signature(msg);
    // The whole signature has to match, so a handler is reached only with arguments of the types
    // its table entry names.
    if (method->signature != signature) {
        guard.unlock();
        send(DBusErrorReplyTo(msg, E_INVALIDARG,
                              QStringLiteral("%1 takes (%2), not (%3)")
                                  .arg(QLatin1String(method->name), QString::fromStdString(method->signature),
                                       QString::fromUtf8(signature))));
        return;
    }

    // Then it runs on the caller's call queue.
    auto self = shared_from_this();
    // The job needs a reference of its own: it runs after the filter has returned, when libdbus
    // may already have dropped the message.
    CDBusMsg call = CDBusMsg::ref(msg);
    // CreateInstance is the one class object method that leaves a server object behind; the others
    // run on a connection made for the single call.
    std::function<CDBusMsg()> job;
    if (!isClass)
        job = [self, call, serverId, group, isGroup, method] { return self->objectCall(call, serverId, group, isGroup, *method); };
    else if (std::strcmp(method->name, "CreateInstance") == 0)
        job = [self, call, instance] { return self->createInstance(call, instance); };
    else
        job = [self, call, instance, method] { return self->oneShot(call, instance, *method); };
    auto owner = ownerNoLock(caller);
    guard.unlock();
    // The short way, in which the leading thread runs the call after the dispatch. It needs a
    // round with no call chosen yet, another thread ready to lead, and an owner with nothing
    // running; otherwise the call could overlap an earlier one of the same client.
    if (leading && !inlineOwner && standby.load() > 0) {
        std::lock_guard<std::mutex> og(owner->lock);
        if (!owner->running) {
            owner->jobs.push_back(std::move(job));
            owner->running = true;
            inlineOwner = owner;
            return;
        }
    }
    post(owner, std::move(job));
}

void CDBusTransportImpl::post(const std::shared_ptr<CDBusOwner>& owner, std::function<CDBusMsg()> job)
{
    {
        std::lock_guard<std::mutex> g(owner->lock);
        owner->jobs.push_back(std::move(job));
        // The thread draining this owner will take the new job as well. Starting a second drain
        // would run two calls of one client at the same time.
        if (owner->running)
            return;
        owner->running = true;
    }
    auto self = shared_from_this();
    pool.post([self, owner] { self->drain(owner); });
}

// The caller has to set running beforehand; that makes this thread the only one working on the
// owner's queue.
void CDBusTransportImpl::drain(std::shared_ptr<CDBusOwner> owner)
{
    for (;;) {
        std::function<CDBusMsg()> job;
        {
            std::lock_guard<std::mutex> g(owner->lock);
            // running falls under the same lock that post() pushes under, so a new job is either
            // seen by this loop or starts another drain.
            if (owner->jobs.empty()) {
                owner->running = false;
                break;
            }
            job = std::move(owner->jobs.front());
            owner->jobs.pop_front();
            // Makes emitSignal() hold signals back, so the client gets the reply before the
            // callbacks its call set off, for example the answer to an asynchronous read before
            // its ReadComplete.
            owner->inCall = true;
        }
        // Runs without the owner's lock, because a callback raised during the call enters
        // emitSignal(), which takes that lock.
        CDBusMsg reply = job();
        {
            // The reply leaves from this thread, then the signals the call held back.
            std::lock_guard<std::mutex> g(owner->lock);
            send(reply);
            for (const CDBusMsg& s : owner->held)
                send(s);
            owner->held.clear();
            owner->inCall = false;
        }
        job = nullptr; // the call's message goes after the reply left, not under the owner's lock
    }
    // An owner with nothing queued and no server object is forgotten.
    std::lock_guard<std::mutex> g(lock);
    // The state is tested again under both locks, since a new call may have been queued after the
    // loop ended.
    std::lock_guard<std::mutex> og(owner->lock);
    auto it = owners.find(owner->name);
    if (it != owners.end() && it->second == owner && !owner->running && owner->jobs.empty()) {
        auto count = serverCounts.find(owner->name);
        // retire() can leave a count of zero behind. An owner with server objects has to stay in
        // the map, because clientLeft() finds it there when the client goes.
        if (count == serverCounts.end() || count->second == 0) {
            owners.erase(it);
            if (count != serverCounts.end())
                serverCounts.erase(count);
        }
    }
}

void CDBusTransportImpl::emitSignal(const std::shared_ptr<CDBusOwner>& owner, CDBusMsg signal)
{
    std::lock_guard<std::mutex> g(owner->lock);
    // Held only while the owner's call runs, and only so many: a call that hangs in a
    // device must not make its owner's signals pile up here.
    if (owner->inCall && owner->held.size() < MaxHeldSignals) {
        owner->held.push_back(std::move(signal));
        return;
    }
    // Signals are still held here only when MaxHeldSignals is reached during a call. They go out
    // first, which keeps the signals in order, though they now precede the reply.
    for (const CDBusMsg& s : owner->held) // in order
        send(s);
    owner->held.clear();
    send(signal);
}

void CDBusTransportImpl::nameOwnerChanged(const char* name, const char* newOwner)
{
    // An empty new owner means the name is gone, and a leading ':' marks a unique name, which
    // stands for one connection. Well-known names that change hands are passed over.
    if (!name || !newOwner || *newOwner || name[0] != ':')
        return;
    std::unique_lock<std::mutex> guard(lock);
    // After the calls held back before it, so a client that came and went meanwhile still
    // has its server objects released.
    if (claiming) {
        deferred.push_back({CDBusMsg(), name});
        return;
    }
    clientLeft(name, guard);
}

void CDBusTransportImpl::busConnectionLost()
{
    // Set first, so leadUntilCall() does not come here again and busLost() is already true when
    // the handler runs.
    lost = true;
    SOCMN_TRACE(SOCMNTRACE_L_ERR, SOCMNTRACE_G_ENTRY | SOCMNTRACE_G_TRANSPORT, "D-Bus",
                "the connection to the session bus is lost (%s): no client can reach the server any more",
                "disconnected");
    // The names are copied first, because clientLeft() gives up the lock and the map may change
    // before the next one.
    std::vector<std::string> clients;
    {
        std::lock_guard<std::mutex> g(lock);
        names.clear(); // the bus took them with the connection
        for (const auto& [name, owner] : owners)
            clients.push_back(name);
    }
    for (const std::string& name : clients) {
        std::unique_lock<std::mutex> guard(lock);
        clientLeft(name, guard);
    }
    // Each client's release runs after its call under way, and is over only once the kit
    // has let the objects go; a stop ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LostReleaseWaitMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock);
            // An empty servers map is not enough: retire() takes an object off the map before the
            // kit has let it go, and releasing counts it during that gap.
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
    // The handler runs on a bus thread, which stop() joins, so it has to leave stopping the
    // transport to another thread.
    if (busLostHandler)
        busLostHandler();
}

void CDBusTransportImpl::clientLeft(const std::string& name, std::unique_lock<std::mutex>& guard)
{
    std::shared_ptr<CDBusOwner> owner;
    {
        auto it = owners.find(name);
        // A name that made no call, or that drain() has already forgotten, has nothing to release.
        // The guard then stays locked for the caller.
        if (it == owners.end())
            return;
        owner = it->second;
        // Set at once, so callbacks to the client end now, while the release below waits for its
        // turn in the client's queue.
        owner->gone = true;
        guard.unlock();
    }
    SOCMN_TRACE(SOCMNTRACE_L_INF, SOCMNTRACE_G_TRANSPORT, "D-Bus", "%s left the bus: its server objects go",
                name.c_str());
    // After whatever the client still had queued: its server objects go.
    auto self = shared_from_this();
    // Queued like a call, so it cannot pull a connection away from a handler still using it. The
    // empty message means that there is no reply.
    post(owner, [self, owner] {
        self->releaseOwner(owner);
        return CDBusMsg();
    });
}

// Runs on the caller's queue. The object enters servers only once its connection exists, so no
// other call can reach a half-made one.
CDBusMsg CDBusTransportImpl::createInstance(const CDBusMsg& msg, BYTE instance)
{
    const char* caller = dbus_message_get_sender(msg.get());
    const std::string callerName = caller ? caller : "";
    std::shared_ptr<CDBusOwner> owner;
    auto server = std::make_shared<CDBusServerObject>();
    {
        std::lock_guard<std::mutex> g(lock);
        owner = ownerNoLock(callerName);
        // Counted up at each attempt, so the path of a released object does not lead to the next
        // one; a failed creation just leaves a gap.
        server->id = nextServerId++;
    }
    if (owner->gone)
        return CDBusMsg(); // nobody to answer
    server->instance = instance;
    server->owner = owner;
    const quint32 id = server->id;
    auto sink = std::make_shared<CDBusSink>(weak_from_this(), owner, id, server->callbackForm);
    const HRESULT hr = opcda::Connection::create(instance, callerName, sink, &server->connection);
    // Success without a connection is answered with E_FAIL, so the client gets no path to an
    // object that cannot work.
    if (FAILED(hr) || !server->connection)
        return DBusErrorReplyTo(msg.get(), FAILED(hr) ? hr : E_FAIL);
    bool published = false;
    {
        std::lock_guard<std::mutex> g(lock);
        // stopping is tested under the lock that guards servers, so the object is either in the
        // map that stop() empties or released just below. If the client leaves meanwhile, its
        // release is queued behind this call and finds the object in the map.
        if (!stopping) {
            servers.emplace(id, server);
            ++serverCounts[owner->name];
            published = true;
        }
    }
    if (!published) {
        releaseServer(server);
        return DBusErrorReplyTo(msg.get(), E_FAIL, QStringLiteral("the server is stopping"));
    }
    CDBusMsg r = CDBusMsg::adopt(dbus_message_new_method_return(msg.get()));
    const std::string path = utf8(DBusServerPath(id));
    const char* p = path.c_str();
    dbus_message_append_args(r.get(), DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
    return r;
}

CDBusMsg CDBusTransportImpl::oneShot(const CDBusMsg& msg, BYTE instance, const CDBusMethod& method)
{
    // A connection of its own for the one call, counted like any other.
    const char* caller = dbus_message_get_sender(msg.get());
    std::unique_ptr<opcda::Connection> connection;
    const HRESULT hr = opcda::Connection::createOneShot(instance, caller ? caller : "", &connection);
    if (FAILED(hr) || !connection)
        return DBusErrorReplyTo(msg.get(), FAILED(hr) ? hr : E_FAIL);
    // No server object and group 0: the handler of a one-shot method has just the connection to
    // work with.
    CDBusCall call(msg.get(), connection.get(), nullptr, 0, this);
    DBusAppendedBytes() = 0;
    CDBusMsg reply = method.handler(call);
    if (DBusAppendedBytes() > DBUS_MAX_APPENDED_BYTES)
        reply = DBusTooLargeReplyTo(msg.get());
    (void)connection->Release();
    // The connection is gone before the client hears the answer, as drain() sends the reply only
    // after this returns.
    connection.reset();
    return reply;
}

CDBusMsg CDBusTransportImpl::objectCall(const CDBusMsg& msg, quint32 serverId, DWORD group, bool isGroup,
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
        return unknownObject(msg.get());
    CDBusCall call(msg.get(), server->connection.get(), server, group, this);
    // The count belongs to the thread, which serves many calls, so it starts from zero for each
    // reply.
    DBusAppendedBytes() = 0;
    CDBusMsg reply = method.handler(call);
    // The size is known only after the handler has run, so what the call did stands even when the
    // client gets the too-large error.
    if (DBusAppendedBytes() > DBUS_MAX_APPENDED_BYTES)
        reply = DBusTooLargeReplyTo(msg.get());
    return reply;
}

// Takes a server object off the map and lets the kit release it. The caller must not hold lock.
void CDBusTransportImpl::retire(quint32 serverId)
{
    std::shared_ptr<CDBusServerObject> server;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = servers.find(serverId);
        if (it == servers.end())
            return;
        // Whoever erases the entry does the release, so a second retire() for the same id finds
        // nothing and returns.
        server = it->second;
        servers.erase(it);
        --serverCounts[server->owner->name];
        // Raised in the same locked section as the erase, so busConnectionLost() cannot find the
        // object missing from both the map and the count.
        ++releasing;
    }
    // Without the lock, which the routing of each call needs: a slow Release() would otherwise
    // hold up the other clients.
    releaseServer(server);
    std::lock_guard<std::mutex> g(lock);
    --releasing;
}

void CDBusTransportImpl::releaseServer(const std::shared_ptr<CDBusServerObject>& server)
{
    if (server && server->connection) {
        (void)server->connection->Release();
        // Clearing the pointer makes a later release of the same object do nothing.
        server->connection.reset();
    }
}

void CDBusTransportImpl::releaseOwner(const std::shared_ptr<CDBusOwner>& owner)
{
    // The ids are collected first, because retire() takes the lock itself and erases from the map
    // that is walked here.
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
    // A new group starts with OPC_GROUPSTATE_ALL. emplace leaves the mask of a group already
    // listed as it is, and an unknown server is ignored.
    if (auto it = servers.find(serverId); it != servers.end())
        it->second->groups.emplace(group, OPC_GROUPSTATE_ALL);
}

void CDBusTransportImpl::removeGroup(quint32 serverId, DWORD group)
{
    // From here on the group's path is answered as unknown, while its server object goes on
    // working.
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
    // An unknown server or group reads as the same mask that addGroup() starts with.
    return OPC_GROUPSTATE_ALL;
}

void CDBusTransportImpl::setGroupMask(quint32 serverId, DWORD group, DWORD mask)
{
    std::lock_guard<std::mutex> g(lock);
    if (auto it = servers.find(serverId); it != servers.end()) {
        // Looks the group up without creating it, so a mask that arrives after removeGroup() does
        // not bring the path back.
        if (auto gi = it->second->groups.find(group); gi != it->second->groups.end())
            gi->second = mask;
    }
}

QString CDBusTransportImpl::introspectXml(const std::string& rawPath) const
{
    const QString path = QString::fromStdString(rawPath);
    // Every object path the caller may see; the children of `path` are the next elements.
    std::set<QString> paths;
    // Stays null for a path that is just a stem, such as /server: the answer then lists child
    // nodes without any interface.
    const CDBusInterface* iface = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& [p, instance] : classPaths) {
            paths.insert(QString::fromStdString(p));
            if (p == rawPath)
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
    // The slash at the end keeps /server/1 from taking /server/10 for its child; the root has one
    // already.
    const QString prefix = path == QLatin1String("/") ? path : path + u'/';
    std::set<QString> children;
    // Keeps the next path element and lets the set merge repeats: below /server, both /server/1
    // and /server/1/group/2 give the one child "1".
    for (const QString& p : paths) {
        if (p.startsWith(prefix) && p.size() > prefix.size())
            children.insert(p.mid(prefix.size()).section(u'/', 0, 0));
    }
    QString xml = QStringLiteral(
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n");
    if (iface) {
        xml += DBusInterfaceXml(*iface);
        // Written out by hand because filter() and libdbus answer these two interfaces, not the
        // method tables behind DBusInterfaceXml().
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

CDBusTransport::CDBusTransport(const QString&) : m_impl(std::make_shared<CDBusTransportImpl>())
{
    // Several threads send on one connection.
    dbus_threads_init_default();
    RegisterDBusTypes();
}

CDBusTransport::~CDBusTransport() { stop(); }

void CDBusTransport::attach(SOSrvEntry* entry)
{
    // The transport listens to one entry at a time, so an earlier one is left first. A null entry
    // therefore just detaches.
    detach();
    if (!entry)
        return;
    m_impl->listener = std::make_unique<CDBusEntryListener>(this);
    m_impl->entry = entry;
    entry->addListener(m_impl->listener.get());
}

void CDBusTransport::detach()
{
    // Taken off the entry before the listener is destroyed, since the entry was given a plain
    // pointer to it.
    if (m_impl->entry && m_impl->listener)
        m_impl->entry->removeListener(m_impl->listener.get());
    m_impl->entry = nullptr;
    m_impl->listener.reset();
}

bool CDBusTransport::offerClassObjects(const std::vector<DBusClassObject>& classes)
{
    CDBusTransportImpl& d = *m_impl;
    if (!d.connected) {
        // Connects at the first offer and again after a stop(). Once the bus has been lost, no new
        // connection is made.
        if (d.lost.load() || !d.connect())
            return false;
        d.connected = true;
        std::lock_guard<std::mutex> g(d.lock);
        d.stopping = false;
    }
    std::vector<std::string> wanted;
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.claiming = true;
        for (const DBusClassObject& c : classes) {
            const QString path = DBusObjectPathFromProgId(c.progId);
            const QString name = DBusBusNameFromProgId(c.progId);
            if (path.isEmpty() || name.isEmpty())
                continue; // a ProgID that cannot be a bus name is not offered
            // Written even when the path is known, so a repeated offer can lead a ProgID to
            // another instance. Names already claimed are not asked for again.
            d.classPaths[utf8(path)] = c.serverInstance;
            const std::string n = utf8(name);
            if (std::find(d.names.begin(), d.names.end(), n) == d.names.end() &&
                std::find(wanted.begin(), wanted.end(), n) == wanted.end())
                wanted.push_back(n);
        }
    }
    // The class object paths answer before the names are claimed, so the first call that an
    // activation brings finds them; it is answered once every name is claimed, so its client
    // finds the other names owned as well.
    for (const std::string& name : wanted) {
        DBusError err;
        dbus_error_init(&err);
        // Waits for the bus's answer and so runs without the lock. DBUS_NAME_FLAG_DO_NOT_QUEUE
        // makes a name owned elsewhere fail now, instead of falling to this process at some later
        // time.
        const int rc = dbus_bus_request_name(d.conn, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
        if (rc == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || rc == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
            std::lock_guard<std::mutex> g(d.lock);
            d.names.push_back(name);
        } else {
            // A name that cannot be had costs only itself: the loop goes on, and the offer still
            // returns true.
            SOCMN_TRACE(SOCMNTRACE_L_WRN, SOCMNTRACE_G_TRANSPORT, "D-Bus", "bus name %s not claimed: %s", name.c_str(),
                        dbus_error_is_set(&err) ? err.message : "another process owns it");
        }
        dbus_error_free(&err);
    }
    // Has to be reached whatever the claims gave, or the collected calls would stay unanswered.
    d.endClaiming();
    return true;
}

void CDBusTransport::revokeClassObjects()
{
    CDBusTransportImpl& d = *m_impl;
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> g(d.lock);
        // Paths go before the names, so a new CreateInstance is refused from here on. Server
        // objects already handed out keep answering.
        d.classPaths.clear();
        names.swap(d.names);
    }
    if (!d.conn || !dbus_connection_get_is_connected(d.conn))
        return;
    // Works on the swapped-out list without the lock, because each release waits for the bus, and
    // routing needs the lock meanwhile.
    for (const std::string& name : names) {
        DBusError err;
        dbus_error_init(&err);
        (void)dbus_bus_release_name(d.conn, name.c_str(), &err);
        dbus_error_free(&err);
    }
}

void CDBusTransport::stop()
{
    CDBusTransportImpl& d = *m_impl;
    // Before the test of connected, since a transport that was attached but never made an offer
    // still has to leave its entry.
    detach();
    if (!d.connected)
        return;
    revokeClassObjects();
    {
        std::lock_guard<std::mutex> g(d.lock);
        // Set under the lock, so calls routed afterwards are answered as unknown objects and
        // createInstance() publishes nothing more.
        d.stopping = true;
    }
    // Has to be set before the wake, or the leader could go back to polling without having seen
    // it. It also ends the wait in busConnectionLost().
    d.busStop = true;
    d.wake();
    // The bus threads go first because they feed the pool. A call that one of them runs itself is
    // finished by this join.
    for (std::thread& t : d.busThreads)
        t.join();
    // Running calls end; nothing new arrives now.
    d.pool.stop();
    std::map<quint32, std::shared_ptr<CDBusServerObject>> left;
    {
        std::lock_guard<std::mutex> g(d.lock);
        // What the clients have not released themselves is taken out under the lock and released
        // after it, as Release() may take its time.
        left.swap(d.servers);
        d.serverCounts.clear();
        d.owners.clear();
    }
    for (auto& [id, server] : left)
        CDBusTransportImpl::releaseServer(server);
    // What the last calls answered leaves before the connection closes. The connection
    // itself stays (closed) until the transport goes: a late callback of the kit may still
    // send through it, and nothing leaves.
    if (dbus_connection_get_is_connected(d.conn))
        dbus_connection_flush(d.conn);
    dbus_connection_close(d.conn);
    // Lets a later offer connect again; connect() then replaces the closed connection.
    d.connected = false;
}

// To be set before the first offer, since a bus thread reads the handler without a lock.
void CDBusTransport::setBusLostHandler(std::function<void()> handler) { m_impl->busLostHandler = std::move(handler); }

bool CDBusTransport::busLost() const { return m_impl->lost.load(); }

QStringList CDBusTransport::claimedNames() const
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    QStringList out;
    for (const std::string& n : m_impl->names)
        out.append(QString::fromStdString(n));
    return out;
}

QString CDBusTransport::uniqueName() const
{
    // conn stays after a stop, though closed, so connected has to be asked as well or the old name
    // would still be given.
    if (!m_impl->connected || !m_impl->conn)
        return {};
    const char* name = dbus_bus_get_unique_name(m_impl->conn);
    return name ? QString::fromUtf8(name) : QString();
}

int CDBusTransport::serverObjectCount() const
{
    // Objects whose release is under way have left the map and are not counted.
    std::lock_guard<std::mutex> g(m_impl->lock);
    return static_cast<int>(m_impl->servers.size());
}

// Lists each class under its own ProgID, then each distinct version-independent ProgID once. Names
// come from the entry first and from the registry where the entry has none.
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
        // A version-independent ProgID shared by several instances is handled at the first one and
        // skipped at the others.
        if (k.viProgId.empty() || done.count(k.viProgId))
            continue;
        done.insert(k.viProgId);
        const std::string curVer = readRegistryText(k.viProgId + "\\CurVer", nullptr);
        // If instances 0 (A.Srv.1) and 1 (A.Srv.2) share A.Srv, a CurVer of A.Srv.2 leads to
        // instance 1. A missing CurVer, or one that names none of these classes, leaves instance
        // 0.
        BYTE target = k.instance;
        for (const Known& other : known) {
            if (!curVer.empty() && other.progId == curVer)
                target = other.instance;
        }
        out.push_back({QString::fromStdString(k.viProgId), target});
    }
    return out;
}
