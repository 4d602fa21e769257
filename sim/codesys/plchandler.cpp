// PLCHandlerDll: handler, records and the two threads of every handler.
#include "PLCHandler.h"

#include "codesys_wire.h"
#include "net_util.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Records

PlcConfig::PlcConfig()
    : ulId(0), pszName(nullptr), ulRtsGeneration(2), ulConfigVersion(0x10001), bLogEnable(0), byReserved{0, 0, 0},
      ulTimeout(1000), ulLoginTries(3), ulCycleTime(10), ulReconnectTime(30), ulReserved{}, pGateway(nullptr),
      ulMaxLists(255)
{
}
PlcConfig::~PlcConfig() = default;

PlcParameter::PlcParameter() : ulType(0), pszValue(nullptr), ulReserved(0) {}
PlcParameter::~PlcParameter() = default;

PlcParameterDesc::PlcParameterDesc() : ulReserved(0), pszName(nullptr), pParameter(nullptr) {}
PlcParameterDesc::~PlcParameterDesc() = default;

PlcDeviceDesc::PlcDeviceDesc() : pszDeviceName(nullptr), ulReserved1(0), ulReserved2(0), ulNumParams(0), ppd(nullptr) {}
PlcDeviceDesc::~PlcDeviceDesc() = default;

CPLCHandlerCallback::CPLCHandlerCallback(void*, int) {}
CPLCHandlerCallback::~CPLCHandlerCallback() = default;
long CPLCHandlerCallback::OnHandlerEvent(CPLCHandler*, long, void*) { return 0; }
long CPLCHandlerCallback::VerifyPlcCertificate(CPLCHandler*, void*) { return 0; }

// ---------------------------------------------------------------------------------------------
// Handler internals

namespace {

void Trace(const std::string& line) { std::fprintf(stderr, "PLCHandler: %s\n", line.c_str()); }

// A list handle is the list's id dressed as a pointer and is not to be dereferenced. Id 0 would
// give nullptr.
void* HandleOf(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
uint32_t IdOf(void* handle)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    // A value beyond 32 bits becomes 0, an id no list has. Plain truncation would turn 0x100000001
    // into 1 and reach a list the caller never named.
    return v > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(v);
}

// One cyclic list, held by shared_ptr so that it outlives its removal from the map while a
// callback runs. namePointers points into the strings of names, so names must not change once the
// pointers are taken.
struct CycList
{
    uint32_t id = 0;
    std::vector<std::string> names;
    std::vector<char*> namePointers;
    CPLCHandlerCallback* dataCallback = nullptr;
    uint32_t cycleMs = 10;
    // True while a data event for this list waits in the queue; it keeps a burst of Values
    // messages from queueing one event each.
    bool eventQueued = false;
    std::map<uint32_t, std::vector<uint8_t>> changed; // index -> newest bytes not yet read
    // What the last CycReadChangedVars handed out.
    std::vector<PlcVarValue> outValues;
    // Points into outValues, so it is rebuilt whenever outValues is.
    std::vector<PlcVarValue*> outPointers;
    std::vector<unsigned long> outIndices;
};

struct Event
{
    long kind = 0;
    long state = 0;      // kind 0
    uint32_t listId = 0; // kind 2
};

} // namespace

// State shared by the callers of CPLCHandler and two threads. The worker alone opens, reads and
// closes the connection; the dispatcher alone runs callbacks, fed through events. Callers state
// what they want in wantConnected and connectGeneration, and wait in replied for answers that the
// worker files.
struct PlcHandlerImpl
{
    // The threads start in the body because both loops use the mutex and the flags at once, and by
    // then all members are initialised.
    explicit PlcHandlerImpl(CPLCHandler* owner) : owner(owner), start(MonotonicMs())
    {
        worker = std::thread([this] { WorkerLoop(); });
        dispatcher = std::thread([this] { DispatchLoop(); });
    }
    // Waits for both threads, and so for a callback still running. It must not run inside a
    // callback, where the dispatcher would have to join itself.
    ~PlcHandlerImpl()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The shutdown that follows wakes a worker blocked on the socket but leaves closing
            // the descriptor to that thread.
            quit = true;
            if (fd >= 0)
                (void)::shutdown(fd, SHUT_RDWR);
        }
        wakeWorker.notify_all();
        wakeDispatcher.notify_all();
        worker.join();
        dispatcher.join();
    }

    CPLCHandler* const owner;
    const uint64_t start;

    // Guards every field below that is not marked otherwise. Never held while a callback runs
    // or while the socket is written.
    std::mutex mutex;
    std::condition_variable wakeWorker;
    std::condition_variable wakeDispatcher;
    std::condition_variable idle;    // a callback has ended
    std::condition_variable replied; // a reply arrived or the connection ended

    // Configuration.
    bool configured = false;
    std::string host;
    uint16_t port = 0;
    uint8_t generation = 2; // 2: V2.3, 3: V3
    std::string clientName;
    uint32_t timeoutMs = 1000;
    uint32_t cycleMs = 10;
    uint32_t reconnectMs = 300;

    std::atomic<long> state{STATE_TERMINATED};
    CPLCHandlerCallback* stateCallback = nullptr;
    bool wantConnected = false;
    bool autoReconnect = true;
    bool quit = false;
    // Lets the worker notice a Disconnect followed by a Connect while it was busy; wantConnected
    // alone would read true again.
    uint64_t connectGeneration = 0; // changes with every Connect and Disconnect
    int fd = -1;                    // the open connection, -1 without
    uint64_t connectionEpoch = 0;   // changes whenever a connection ends

    // Requests waiting for their reply.
    uint32_t nextRequest = 0;
    // An entry without a value is a request still waiting. Handle fills existing entries only, so
    // a reply that comes after the timeout is dropped.
    std::map<uint32_t, std::optional<WireMessage>> replies;

    // Cyclic lists.
    uint32_t nextListId = 0;
    std::map<uint32_t, std::shared_ptr<CycList>> lists;

    // Dispatcher.
    std::deque<Event> events;
    std::thread::id dispatcherId;
    bool inStateCallback = false;
    // Serves only for comparing addresses; CycDeleteVarList waits until it no longer names the
    // deleted list.
    const CycList* inListCallback = nullptr;

    // The symbol table, swapped under itemMutex (EnterItemAccess holds it).
    std::recursive_mutex itemMutex;
    // Lets a thread find out whether it holds itemMutex without locking it. Only the owner can
    // find its own id here, so the answer cannot change under it.
    std::atomic<std::thread::id> itemOwner{};
    int itemDepth = 0; // guarded by itemMutex
    bool symbolsLoaded = false;
    std::vector<std::string> symbolNames;
    std::vector<PlcSymbolDesc> symbols;
    std::string projectName;
    bool hasProject = false;
    ProjectInfoTag project{};

    // Serialises writes to the socket; taken before mutex.
    std::mutex sendMutex;

    std::thread worker;
    std::thread dispatcher;

    // The caller holds mutex. Setting the current state again queues nothing. The event carries
    // its own copy of the state, so a callback that runs late still sees the changes in order.
    void SetStateNoLock(long next)
    {
        if (state.load() == next)
            return;
        state.store(next);
        events.push_back(Event{HANDLER_EVENT_STATE_CHANGED, next, 0});
        wakeDispatcher.notify_all();
    }

    // sendMutex is held during the whole write, so frames from different threads do not mix. mutex
    // is held just to copy fd, as a blocking write must not stall the other threads. The
    // descriptor stays open meanwhile, because the worker takes sendMutex before it closes it.
    bool Send(const WireMessage& m)
    {
        std::vector<uint8_t> bytes;
        if (!EncodeWireMessage(m, bytes))
            return false;
        std::lock_guard<std::mutex> send(sendMutex);
        int socket = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            socket = fd;
        }
        return socket >= 0 && SendAll(socket, bytes.data(), bytes.size());
    }

    // Sends a request and waits for its reply of the given type.
    long Request(WireMessage request, WireType replyType, WireMessage& reply)
    {
        // Remembers which connection the request belongs to; should that one end, the wait ends
        // too, even if a new connection stands by then.
        uint64_t epoch = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (state.load() != STATE_RUNNING || fd < 0)
                return RESULT_NOT_CONNECTED;
            request.requestId = ++nextRequest;
            // Id 0 marks pushed values, so the counter steps over it when it wraps: 4294967295 is
            // followed by 1.
            if (request.requestId == 0)
                request.requestId = ++nextRequest;
            // Creates the empty entry before the request is sent. The reply may arrive before the
            // wait below begins, and Handle would drop it without an entry.
            replies[request.requestId];
            epoch = connectionEpoch;
        }
        const uint32_t id = request.requestId;
        if (!Send(request)) {
            std::lock_guard<std::mutex> lock(mutex);
            replies.erase(id);
            return RESULT_NOT_CONNECTED;
        }
        std::unique_lock<std::mutex> lock(mutex);
        // All waiting requests share replied, so each wakes for any reply and checks its own id.
        // The result is false only when the time ran out with none of the conditions met.
        const bool arrived = replied.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return replies[id].has_value() || connectionEpoch != epoch || quit;
        });
        std::optional<WireMessage> answer = std::move(replies[id]);
        replies.erase(id);
        // Without an answer, arrived tells a connection that ended from plain silence. An answer
        // that came just before the connection ended still counts, as it is looked at first.
        if (!answer)
            return arrived ? RESULT_NOT_CONNECTED : RESULT_TIMEOUT;
        if (answer->type != replyType)
            return RESULT_FAILED;
        reply = std::move(*answer);
        return RESULT_OK;
    }

    // Call with mutex held. The message copies the names, so it can be sent after the lock is
    // released.
    WireMessage DefineMessage(const CycList& list) const
    {
        WireMessage m;
        m.type = WireType::DefineList;
        m.listId = list.id;
        m.cycleMs = list.cycleMs;
        m.names = list.names;
        return m;
    }

    // ---- dispatcher thread

    void DispatchLoop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        dispatcherId = std::this_thread::get_id();
        for (;;) {
            wakeDispatcher.wait(lock, [&] { return quit || !events.empty(); });
            // Quitting comes before queued events; those still waiting are not delivered.
            if (quit)
                return;
            const Event event = events.front();
            events.pop_front();
            if (event.kind == HANDLER_EVENT_STATE_CHANGED) {
                // Copied under the lock, because SetStateChangedCallback may replace the pointer
                // meanwhile. The lock is released for the call so that the callback can use the
                // handler itself.
                CPLCHandlerCallback* callback = stateCallback;
                if (callback == nullptr)
                    continue;
                inStateCallback = true;
                lock.unlock();
                (void)callback->OnHandlerEvent(owner, HANDLER_EVENT_STATE_CHANGED,
                                               reinterpret_cast<void*>(static_cast<intptr_t>(event.state)));
                lock.lock();
                inStateCallback = false;
                idle.notify_all();
            } else {
                auto it = lists.find(event.listId);
                // The list may have been deleted while its event waited in the queue.
                if (it == lists.end())
                    continue;
                // This reference keeps the list alive during the unlocked callback, even if
                // CycDeleteVarList takes it out of the map.
                std::shared_ptr<CycList> list = it->second;
                // Cleared before the callback, so values that arrive while it runs queue another
                // event instead of going unannounced.
                list->eventQueued = false;
                CPLCHandlerCallback* callback = list->dataCallback;
                // An earlier CycReadChangedVars may already have taken the values; then there is
                // nothing to announce.
                if (callback == nullptr || list->changed.empty())
                    continue;
                inListCallback = list.get();
                lock.unlock();
                (void)callback->OnHandlerEvent(owner, HANDLER_EVENT_DATA_CHANGED, HandleOf(list->id));
                lock.lock();
                inListCallback = nullptr;
                idle.notify_all();
            }
        }
    }

    // ---- connection thread

    bool Stopped(uint64_t generation) const { return quit || !wantConnected || generation != connectGeneration; }

    // Each pass is one connection from attempt to close. The mutex is held throughout except
    // around network calls, and after each of those Stopped tells whether the caller has changed
    // its mind.
    void WorkerLoop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!quit) {
            if (!wantConnected) {
                // Disconnect only announces STATE_TERMINATING; the end is confirmed here, after
                // the connection has been closed.
                if (state.load() == STATE_TERMINATING)
                    SetStateNoLock(STATE_TERMINATED);
                // Needs no predicate: both flags change under mutex, and the loop tests them again
                // after each wake.
                wakeWorker.wait(lock);
                continue;
            }
            const uint64_t generation = connectGeneration;
            SetStateNoLock(STATE_CONNECTING);
            // Copies, because SetConfig may change the configuration while the connection is being
            // made without the lock.
            const std::string targetHost = host;
            const uint16_t targetPort = port;
            const WireMessage hello = HelloMessage();
            const uint32_t timeout = timeoutMs;
            lock.unlock();
            std::string why;
            int socket = ConnectTcp(targetHost, targetPort, why);
            std::string error;
            CWireReader reader; // what follows the login's answer stays for the read loop
            if (socket >= 0 && !Login(socket, hello, timeout, reader, error)) {
                if (!error.empty())
                    Trace("login to " + targetHost + ":" + std::to_string(targetPort) + " failed: " + error);
                ::close(socket);
                socket = -1;
            }
            lock.lock();
            // A Disconnect or a newer Connect came during the login. The socket was never
            // published in fd, so it can be closed without sendMutex.
            if (socket >= 0 && Stopped(generation)) {
                ::close(socket);
                continue;
            }
            if (socket < 0) {
                if (Stopped(generation))
                    continue;
                if (!autoReconnect) {
                    // Without reconnecting, a single failure ends the wish to be connected, and
                    // the worker sleeps until the next Connect.
                    wantConnected = false;
                    SetStateNoLock(STATE_CONNECTION_LOST);
                    continue;
                }
                // Not there yet: try again after the reconnect time.
                wakeWorker.wait_for(lock, std::chrono::milliseconds(reconnectMs), [&] { return Stopped(generation); });
                continue;
            }

            // Published under the same lock that covers the copying of the lists. A list defined
            // earlier is in the copy; one defined later finds fd set and is sent by
            // CycDefineVarList, so none falls between.
            fd = socket;
            // The lists defined before live on in the new connection.
            std::vector<WireMessage> defines;
            for (const auto& [id, list] : lists)
                defines.push_back(DefineMessage(*list));
            lock.unlock();
            bool sent = true;
            for (const WireMessage& m : defines)
                sent = sent && Send(m);
            lock.lock();
            if (sent && !Stopped(generation)) {
                // Request refuses work before this state, so the first request follows the list
                // definitions on the wire.
                SetStateNoLock(STATE_RUNNING);
                lock.unlock();
                ReadLoop(socket, generation, timeout, reader);
                lock.lock();
            }

            {
                // The lock order is sendMutex before mutex, so mutex is given up and both are
                // taken in that order. Once sendMutex is held no Send is using the descriptor, and
                // its number cannot be reused under a running write.
                lock.unlock();
                std::lock_guard<std::mutex> send(sendMutex);
                lock.lock();
                fd = -1;
                ::close(socket);
            }
            // Releases the requests still waiting; they return RESULT_NOT_CONNECTED instead of
            // sitting out their timeout.
            ++connectionEpoch;
            replied.notify_all();
            if (quit)
                break;
            // An end that was asked for is not reported as a lost connection; the top of the loop
            // handles it.
            if (Stopped(generation))
                continue;
            SetStateNoLock(STATE_CONNECTION_LOST);
            if (!autoReconnect) {
                wantConnected = false;
                continue;
            }
            wakeWorker.wait_for(lock, std::chrono::milliseconds(reconnectMs), [&] { return Stopped(generation); });
        }
    }

    // Hello and its reply, before the connection is used. Reads with poll so that a silent
    // peer cannot hold the thread longer than the timeout.
    WireMessage HelloMessage() const
    {
        // Call with mutex held, since SetConfig writes both fields.
        WireMessage hello;
        hello.type = WireType::Hello;
        hello.generation = generation;
        hello.text = clientName;
        return hello;
    }

    // Runs without the mutex, on a socket no other thread knows yet. The caller closes it on
    // failure. An empty error means the connection broke, and WorkerLoop then writes no trace
    // line.
    bool Login(int socket, const WireMessage& hello, uint32_t timeout, CWireReader& reader, std::string& error)
    {
        std::vector<uint8_t> bytes;
        if (!EncodeWireMessage(hello, bytes) || !SendAll(socket, bytes.data(), bytes.size()))
            return false;
        // One deadline for the whole login, so a peer sending single bytes cannot stretch it. With
        // a timeout of 1000 ms, a byte after 400 ms leaves 600 ms for the next poll.
        const uint64_t deadline = MonotonicMs() + timeout;
        for (;;) {
            WireMessage reply;
            const WireDecode r = reader.Next(reply, error);
            if (r == WireDecode::Bad)
                return false;
            if (r == WireDecode::Complete) {
                if (reply.type != WireType::HelloReply) {
                    error = "unexpected answer to the login";
                    return false;
                }
                if (reply.status != 0 || reply.generation != hello.generation) {
                    error = "the runtime refused the login (another runtime generation)";
                    return false;
                }
                return true;
            }
            const uint64_t now = MonotonicMs();
            if (now >= deadline) {
                error = "no answer to the login";
                return false;
            }
            pollfd p{socket, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the deadline decides.
            if (::poll(&p, 1, static_cast<int>(deadline - now)) <= 0)
                continue;
            uint8_t chunk[4096];
            const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            reader.Feed(chunk, static_cast<size_t>(n));
        }
    }

    // Returns when the connection is to end, for whatever reason, and leaves closing the socket
    // and changing the state to WorkerLoop.
    void ReadLoop(int socket, uint64_t generation, uint32_t timeout, CWireReader& reader)
    {
        uint64_t lastHeard = MonotonicMs();
        uint64_t lastPing = lastHeard;
        // About four pings fit into one timeout, so one late answer does not end the connection:
        // 1000 ms gives a ping every 250 ms. The floor is 10 ms, which applies to timeouts below
        // 44 ms.
        const uint64_t pingEvery = std::max<uint32_t>(timeout / 4, 10);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (Stopped(generation))
                    return;
            }
            const uint64_t now = MonotonicMs();
            // Any received bytes count as a sign of life, not just a Pong.
            if (now - lastHeard > timeout) {
                Trace("the runtime has not answered for " + std::to_string(timeout) + " ms");
                return;
            }
            if (now - lastPing >= pingEvery) {
                WireMessage ping;
                ping.type = WireType::Ping;
                if (!Send(ping))
                    return;
                lastPing = now;
            }
            // Takes the buffered frames before polling. The login may have read some along with
            // its answer, and poll would not report bytes that have already left the socket.
            for (;;) {
                WireMessage m;
                std::string error;
                const WireDecode r = reader.Next(m, error);
                if (r == WireDecode::NeedMore)
                    break;
                if (r == WireDecode::Bad) {
                    Trace("bad message from the runtime, connection closed: " + error);
                    return;
                }
                Handle(std::move(m));
            }
            pollfd p{socket, POLLIN, 0};
            // The short wait lets the loop return to its stop, silence and ping checks while
            // nothing arrives.
            const int ready = ::poll(&p, 1, 50);
            if (ready <= 0)
                continue;
            uint8_t chunk[16384];
            const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
            if (n <= 0) {
                // Complete frames were taken out above, so whatever is left in the reader is the
                // beginning of an unfinished one.
                if (reader.Pending())
                    Trace("the connection ended inside a message");
                return;
            }
            lastHeard = MonotonicMs();
            reader.Feed(chunk, static_cast<size_t>(n));
        }
    }

    // Runs on the worker thread, which only files data and wakes others here. No callback is
    // called, so a slow one cannot hold up reading and the pings.
    void Handle(WireMessage m)
    {
        std::lock_guard<std::mutex> lock(mutex);
        switch (m.type) {
        case WireType::Values: {
            auto it = lists.find(m.listId);
            // Values already under way when their list was deleted still arrive and are ignored.
            if (it == lists.end())
                return;
            CycList& list = *it->second;
            // An index outside the list is skipped, so the caller gets only indices that fit its
            // own symbol list. A second value for an index replaces the first: a slow reader sees
            // the newest, not each step.
            for (WireValue& v : m.values)
                if (v.index < list.names.size())
                    list.changed[v.index] = std::move(v.bytes);
            if (!list.changed.empty() && !list.eventQueued) {
                list.eventQueued = true;
                events.push_back(Event{HANDLER_EVENT_DATA_CHANGED, 0, list.id});
                wakeDispatcher.notify_all();
            }
            return;
        }
        case WireType::Symbols:
        case WireType::WriteReply: {
            auto it = replies.find(m.requestId);
            if (it != replies.end()) {
                it->second = std::move(m);
                replied.notify_all();
            }
            return;
        }
        case WireType::ListReply:
            // CycDefineVarList does not wait for this answer, so a refusal shows up in the trace
            // only.
            if (m.status != 0)
                Trace("the runtime refused cyclic list " + std::to_string(m.listId));
            return;
        default: return; // Pong and anything a runtime has no reason to send
        }
    }

    // Call with mutex held, which also guards dispatcherId. Functions that wait for a callback to
    // end ask this first, because on the dispatcher they would wait for themselves.
    bool OnDispatcher() const { return std::this_thread::get_id() == dispatcherId; }
};

// ---------------------------------------------------------------------------------------------
// CPLCHandler

CPLCHandler::CPLCHandler(void*) : m_pImpl(new PlcHandlerImpl(this)) {}

CPLCHandler::~CPLCHandler() { delete m_pImpl; }

CEasyPLCHandler::CEasyPLCHandler(void* pReserved) : CPLCHandler(pReserved) {}
CEasyPLCHandler::~CEasyPLCHandler() = default;

// Checks everything before taking the lock, so a refused configuration leaves the old one in
// force. Parameters with unknown names are skipped, and the last of several with the same name
// wins. A new address is used from the next connection attempt on.
long CPLCHandler::SetConfig(PlcConfig* pConfig, PlcDeviceDesc* pDevice)
{
    if (pConfig == nullptr || pDevice == nullptr || pDevice->pszDeviceName == nullptr)
        return RESULT_INVALID_PARAMETER;
    const std::string device = pDevice->pszDeviceName;
    if (device != "Tcp/Ip (Level 2 Route)" && device != "Tcp/Ip")
        return RESULT_INVALID_PARAMETER;
    std::string host;
    long port = -1;
    for (uint32_t i = 0; i < pDevice->ulNumParams && pDevice->ppd != nullptr; ++i) {
        const PlcParameterDesc& d = pDevice->ppd[i];
        if (d.pszName == nullptr || d.pParameter == nullptr)
            continue;
        const std::string name = d.pszName;
        if ((name == "Address" || name == "IpAddress") && d.pParameter->ulType == PARAM_TYPE_TEXT &&
            d.pParameter->pszValue != nullptr)
            host = d.pParameter->pszValue;
        else if (name == "Port" && d.pParameter->ulType == PARAM_TYPE_NUMBER)
            port = static_cast<long>(d.pParameter->ulValue);
    }
    if (host.empty() || port < 0 || port > 65535)
        return RESULT_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    m_pImpl->host = host;
    m_pImpl->port = static_cast<uint16_t>(port);
    // A configured generation of 7 becomes 3 on the wire, any other value 2. Login demands the
    // same number back from the runtime.
    m_pImpl->generation = pConfig->ulRtsGeneration == 7 ? 3 : 2;
    // Cut to the wire limit, because the encoder would refuse a longer name and with it every
    // login.
    m_pImpl->clientName = pConfig->pszName != nullptr ? std::string(pConfig->pszName).substr(0, WIRE_MAX_NAME) : "";
    m_pImpl->timeoutMs = pConfig->ulTimeout != 0 ? pConfig->ulTimeout : 1000;
    m_pImpl->cycleMs = pConfig->ulCycleTime != 0 ? pConfig->ulCycleTime : 10;
    // The configured value counts in units of 10 ms: the default 30 of PlcConfig gives 300 ms, the
    // same as the fallback for 0.
    m_pImpl->reconnectMs = pConfig->ulReconnectTime != 0 ? pConfig->ulReconnectTime * 10 : 300;
    m_pImpl->configured = true;
    // A new configuration during a connection leaves the reported state alone.
    if (m_pImpl->state.load() == STATE_TERMINATED)
        m_pImpl->SetStateNoLock(STATE_CONFIGURED);
    return RESULT_OK;
}

long CPLCHandler::Connect(unsigned long ulTimeout, CPLCHandlerCallback* pStateCallback, int bAutoReconnect)
{
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutex);
        if (!m_pImpl->configured)
            return RESULT_NO_CONFIGURATION;
        // Passing null keeps the callback set earlier; SetStateChangedCallback is the way to
        // remove it.
        if (pStateCallback != nullptr)
            m_pImpl->stateCallback = pStateCallback;
        m_pImpl->autoReconnect = bAutoReconnect != 0;
        m_pImpl->wantConnected = true;
        // Makes Stopped true for a connection that already stands, so the worker closes it and
        // builds a new one from the current configuration.
        ++m_pImpl->connectGeneration;
    }
    m_pImpl->wakeWorker.notify_all();
    // A timeout of 0 does not wait; the outcome then shows in GetState and the state callback.
    if (ulTimeout == 0)
        return RESULT_OK;
    const uint64_t deadline = MonotonicMs() + ulTimeout;
    while (MonotonicMs() < deadline) {
        if (m_pImpl->state.load() == STATE_RUNNING)
            return RESULT_OK;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look catches a connection that came up during the final sleep. Running out of time
    // withdraws nothing: the worker carries on with its attempt.
    return m_pImpl->state.load() == STATE_RUNNING ? RESULT_OK : RESULT_TIMEOUT;
}

// Only starts the end and returns before the socket is closed; STATE_TERMINATED follows from the
// worker. The shutdown wakes its poll at once. A second call finds wantConnected false and does
// nothing.
long CPLCHandler::Disconnect()
{
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutex);
        if (!m_pImpl->wantConnected)
            return RESULT_OK;
        m_pImpl->wantConnected = false;
        ++m_pImpl->connectGeneration;
        m_pImpl->SetStateNoLock(STATE_TERMINATING);
        if (m_pImpl->fd >= 0)
            (void)::shutdown(m_pImpl->fd, SHUT_RDWR);
    }
    m_pImpl->wakeWorker.notify_all();
    return RESULT_OK;
}

long CPLCHandler::GetState() { return m_pImpl->state.load(); }

long CPLCHandler::SetStateChangedCallback(CPLCHandlerCallback* pCallback)
{
    std::unique_lock<std::mutex> lock(m_pImpl->mutex);
    m_pImpl->stateCallback = pCallback;
    // After the return from another thread the old callback object is no longer in use and may be
    // destroyed. Inside a callback this cannot be waited for.
    if (!m_pImpl->OnDispatcher())
        m_pImpl->idle.wait(lock, [&] { return !m_pImpl->inStateCallback; });
    return RESULT_OK;
}

// Blocks for the reply without holding itemMutex, so readers of the table wait only for the
// exchange. On failure the old table stays. On success the pointers given out by GetAllItems
// become invalid, also for a caller that is itself inside item access.
long CPLCHandler::LoadSymbolsFromPlc()
{
    WireMessage request;
    request.type = WireType::GetSymbols;
    WireMessage reply;
    const long rc = m_pImpl->Request(request, WireType::Symbols, reply);
    if (rc != RESULT_OK)
        return rc;
    std::lock_guard<std::recursive_mutex> items(m_pImpl->itemMutex);
    PlcHandlerImpl& d = *m_pImpl;
    d.symbolNames.clear();
    d.symbols.clear();
    // All names are in place before the loop below takes pointers to them. A vector that grew
    // later would move its strings, and short ones keep their characters inside the object.
    d.symbolNames.reserve(reply.symbols.size());
    for (const WireSymbol& s : reply.symbols)
        d.symbolNames.push_back(s.name);
    d.symbols.resize(reply.symbols.size());
    for (size_t i = 0; i < reply.symbols.size(); ++i) {
        d.symbols[i] = PlcSymbolDesc{};
        d.symbols[i].pszName = d.symbolNames[i].data();
        d.symbols[i].ulTypeId = reply.symbols[i].typeCode;
        d.symbols[i].ulSize = reply.symbols[i].size;
    }
    d.projectName = reply.text;
    d.hasProject = reply.hasProject;
    d.project = ProjectInfoTag{};
    d.project.pszProject = d.hasProject ? d.projectName.data() : nullptr;
    d.symbolsLoaded = true;
    return RESULT_OK;
}

// Blocks until other threads have left. The same thread may enter again, but each call needs its
// own LeaveItemAccess on that thread.
long CPLCHandler::EnterItemAccess()
{
    m_pImpl->itemMutex.lock();
    m_pImpl->itemOwner.store(std::this_thread::get_id());
    ++m_pImpl->itemDepth;
    return RESULT_OK;
}

long CPLCHandler::LeaveItemAccess()
{
    // Tested first, since unlocking a mutex held by another thread is undefined behaviour.
    if (m_pImpl->itemOwner.load() != std::this_thread::get_id())
        return RESULT_NOT_IN_ACCESS;
    // The owner is cleared on the outermost leave only, and before the unlock; afterwards it could
    // wipe out the id of the next owner.
    if (--m_pImpl->itemDepth == 0)
        m_pImpl->itemOwner.store(std::thread::id());
    m_pImpl->itemMutex.unlock();
    return RESULT_OK;
}

long CPLCHandler::GetAllItems(PlcSymbolDesc** ppSymbols, unsigned long* pulCount)
{
    if (ppSymbols == nullptr || pulCount == nullptr)
        return RESULT_INVALID_PARAMETER;
    *ppSymbols = nullptr;
    *pulCount = 0;
    // The table may be read only between EnterItemAccess and LeaveItemAccess, which keeps another
    // thread's LoadSymbolsFromPlc from replacing it meanwhile.
    if (m_pImpl->itemOwner.load() != std::this_thread::get_id())
        return RESULT_NOT_IN_ACCESS;
    if (!m_pImpl->symbolsLoaded)
        return RESULT_NO_SYMBOLS;
    *ppSymbols = m_pImpl->symbols.empty() ? nullptr : m_pImpl->symbols.data();
    *pulCount = m_pImpl->symbols.size();
    return RESULT_OK;
}

long CPLCHandler::GetProjectInfo(ProjectInfoTag** ppInfo)
{
    if (ppInfo == nullptr)
        return RESULT_INVALID_PARAMETER;
    // Locks by itself, so item access is not required. The returned record is the handler's own
    // and is rewritten by the next load; a caller that needs it steady stays in item access while
    // reading.
    std::lock_guard<std::recursive_mutex> items(m_pImpl->itemMutex);
    *ppInfo = nullptr;
    if (!m_pImpl->symbolsLoaded)
        return RESULT_NO_SYMBOLS;
    *ppInfo = &m_pImpl->project;
    return RESULT_OK;
}

void* CPLCHandler::CycDefineVarList(char** ppszSymbols, unsigned long ulNumOfSymbols, unsigned long,
                                    CPLCHandlerCallback*, CPLCHandlerCallback* pDataCallback, void*, unsigned long,
                                    long* plResult)
{
    auto fail = [plResult](long rc) -> void* {
        if (plResult != nullptr)
            *plResult = rc;
        return nullptr;
    };
    // An empty list is allowed, and only then may the array be null.
    if (ulNumOfSymbols > WIRE_MAX_COUNT || (ulNumOfSymbols > 0 && ppszSymbols == nullptr))
        return fail(RESULT_INVALID_PARAMETER);
    auto list = std::make_shared<CycList>();
    for (unsigned long i = 0; i < ulNumOfSymbols; ++i) {
        if (ppszSymbols[i] == nullptr || std::strlen(ppszSymbols[i]) > WIRE_MAX_NAME)
            return fail(RESULT_INVALID_PARAMETER);
        list->names.emplace_back(ppszSymbols[i]);
    }
    // A loop of its own, as adding names could still move the earlier strings and leave their
    // pointers dangling.
    for (std::string& n : list->names)
        list->namePointers.push_back(n.data());
    list->dataCallback = pDataCallback;
    WireMessage define;
    bool connected = false;
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutex);
        if (m_pImpl->lists.size() >= 255)
            return fail(RESULT_FAILED);
        list->id = ++m_pImpl->nextListId;
        // Id 0 is skipped because its handle would be nullptr, which is the sign of failure here.
        if (list->id == 0)
            list->id = ++m_pImpl->nextListId;
        list->cycleMs = m_pImpl->cycleMs;
        m_pImpl->lists[list->id] = list;
        define = m_pImpl->DefineMessage(*list);
        connected = m_pImpl->fd >= 0;
    }
    // Without a connection the list is sent when the next connection stands.
    if (connected)
        (void)m_pImpl->Send(define);
    // Success means that the list is registered, not that the runtime has accepted it. If the
    // connection broke before the definition went out, the worker sends it with the next one.
    if (plResult != nullptr)
        *plResult = RESULT_OK;
    return HandleOf(list->id);
}

long CPLCHandler::CycDeleteVarList(void* hList, int bWait)
{
    const uint32_t id = IdOf(hList);
    std::shared_ptr<CycList> list;
    bool connected = false;
    {
        std::unique_lock<std::mutex> lock(m_pImpl->mutex);
        auto it = m_pImpl->lists.find(id);
        if (it == m_pImpl->lists.end())
            return RESULT_INVALID_HANDLE;
        list = it->second;
        // Once the list is out of the map the dispatcher starts no new callback for it, so with
        // bWait only one already running has to be waited for.
        m_pImpl->lists.erase(it);
        connected = m_pImpl->fd >= 0;
        if (bWait != 0 && !m_pImpl->OnDispatcher())
            m_pImpl->idle.wait(lock, [&] { return m_pImpl->inListCallback != list.get(); });
    }
    if (connected) {
        WireMessage m;
        m.type = WireType::DeleteList;
        m.listId = id;
        (void)m_pImpl->Send(m);
    }
    return RESULT_OK;
}

// Hands over the changes collected since the last call, each once. The arrays belong to the list
// and hold until its next read or its deletion.
long CPLCHandler::CycReadChangedVars(void* hList, PlcVarValue*** pppValues, unsigned long** ppulIndices,
                                     unsigned long* pulCount)
{
    if (pppValues == nullptr || ppulIndices == nullptr || pulCount == nullptr)
        return RESULT_INVALID_PARAMETER;
    *pppValues = nullptr;
    *ppulIndices = nullptr;
    *pulCount = 0;
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    auto it = m_pImpl->lists.find(IdOf(hList));
    if (it == m_pImpl->lists.end())
        return RESULT_INVALID_HANDLE;
    CycList& list = *it->second;
    // Milliseconds since the handler was created, cut to 32 bits, so it wraps after about 49.7
    // days. All values of a call share it: it tells when they were read, not when they arrived.
    const uint32_t stamp = static_cast<uint32_t>(MonotonicMs() - m_pImpl->start);
    list.outValues.assign(list.changed.size(), PlcVarValue{});
    list.outPointers.clear();
    list.outIndices.clear();
    size_t i = 0;
    for (const auto& [index, bytes] : list.changed) {
        PlcVarValue& v = list.outValues[i++];
        v.ulTimeStamp = stamp;
        v.bQuality = 1;
        v.bySize = static_cast<uint8_t>(std::min(bytes.size(), sizeof v.byData));
        std::memcpy(v.byData, bytes.data(), v.bySize);
        list.outIndices.push_back(index);
    }
    // Pointers are taken once outValues has its final size and no longer moves.
    for (PlcVarValue& v : list.outValues)
        list.outPointers.push_back(&v);
    // Emptied under the same lock as the copying, so a value that arrives afterwards is kept for
    // the next call and queues a new event.
    list.changed.clear();
    if (list.outValues.empty())
        return RESULT_OK;
    *pppValues = list.outPointers.data();
    *ppulIndices = list.outIndices.data();
    *pulCount = list.outValues.size();
    return RESULT_OK;
}

// The names come in the order of definition, so an index from CycReadChangedVars selects its name
// directly. The array belongs to the list and goes with it.
long CPLCHandler::CycGetSymbolList(void* hList, char*** pppszSymbols)
{
    if (pppszSymbols == nullptr)
        return RESULT_INVALID_PARAMETER;
    *pppszSymbols = nullptr;
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    auto it = m_pImpl->lists.find(IdOf(hList));
    if (it == m_pImpl->lists.end())
        return RESULT_INVALID_HANDLE;
    *pppszSymbols = it->second->namePointers.empty() ? nullptr : it->second->namePointers.data();
    return RESULT_OK;
}

// Sends all values in one request and blocks until its reply or the configured timeout. One
// invalid entry refuses the whole call before anything is sent. After RESULT_TIMEOUT the runtime
// may still have carried out the write.
long CPLCHandler::SyncWriteVarsToPlc(char** ppszSymbols, unsigned long ulNumOfSymbols, unsigned char** ppValues,
                                     unsigned long* pulSizes)
{
    if (ppszSymbols == nullptr || ppValues == nullptr || pulSizes == nullptr || ulNumOfSymbols == 0 ||
        ulNumOfSymbols > WIRE_MAX_COUNT)
        return RESULT_INVALID_PARAMETER;
    WireMessage request;
    request.type = WireType::Write;
    for (unsigned long i = 0; i < ulNumOfSymbols; ++i) {
        // Repeats the encoder's limits for a single value, so that breaking them is reported as an
        // invalid parameter; Request would answer a failed encoding with RESULT_NOT_CONNECTED.
        if (ppszSymbols[i] == nullptr || ppValues[i] == nullptr || pulSizes[i] == 0 ||
            pulSizes[i] > WIRE_MAX_VALUE || std::strlen(ppszSymbols[i]) > WIRE_MAX_NAME)
            return RESULT_INVALID_PARAMETER;
        WireValue v;
        v.name = ppszSymbols[i];
        v.bytes.assign(ppValues[i], ppValues[i] + pulSizes[i]);
        request.values.push_back(std::move(v));
    }
    WireMessage reply;
    const long rc = m_pImpl->Request(std::move(request), WireType::WriteReply, reply);
    if (rc != RESULT_OK)
        return rc;
    return reply.status == 0 ? RESULT_OK : RESULT_REFUSED;
}
