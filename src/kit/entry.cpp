/*
 * Keeps the one server entry of the process and carries it from setup to shutdown. prepareServer
 * makes the object root, launch then starts two workers and offers the class objects, and from
 * then on connect accepts clients. A connected server object is referenced by its link and by the
 * root's list, and disconnect takes both references back, whether the client let go, the periodic
 * check found it gone or the entry is being retired. The entry's settings share one lock and the
 * root's list has its own; listeners, handlers and sinks are copied or referenced under a lock and
 * called after it is released.
 */
#include "kit/entry.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "kit/entry_impl.h"
#include "kit/trace.h"
#include "kit/link.h"
#include "kit/worker.h"


// Event handler.

SOSrvEventHandler::SOSrvEventHandler() = default;
SOSrvEventHandler::~SOSrvEventHandler() = default;
void SOSrvEventHandler::lastComObjectGone() {}

// Object root.

SOSrvObjectRoot::SOSrvObjectRoot() = default;

SOSrvObjectRoot::~SOSrvObjectRoot()
{
    // The list is swapped out first so that the releases run without m_lock: a release may be the
    // last one and run a server object's destructor, which should not happen under the lock.
    std::vector<SODaSServer*> servers;
    {
        std::lock_guard l(m_lock);
        servers.swap(m_servers);
    }
    for (SODaSServer* s : servers)
        s->release();
}

std::vector<SOCmnPointer<SODaSServer>> SOSrvObjectRoot::servers() const
{
    std::vector<SOCmnPointer<SODaSServer>> out;
    // The references are taken while m_lock is held, so no entry can be erased and lose its list
    // reference between being read here and being shared.
    std::lock_guard l(m_lock);
    for (SODaSServer* s : m_servers)
        out.push_back(SOCmnPointer<SODaSServer>::share(s));
    return out;
}

// Entry.

SOSrvEntry::SOSrvEntry() : m_impl(std::make_unique<Impl>())
{
    // The address-space roots of all ten instances, 0 to 9, exist from here until the destructor
    // and their pointers do not change in between. addressSpaceRoot relies on this to read them
    // without the lock.
    for (BYTE i = 0; i < SOSRV_MAX_SERVER_INSTANCES; ++i) {
        m_impl->roots[i] = SOCmnNew<SODaSNameSpaceRoot>(i);
        m_impl->classes[i].identity.serverInstance = i;
    }
    // The main worker is given runMainDue, which does what is due at tick now and returns the tick
    // at which it wants to run next. The pool has no such function and gets its work through post.
    m_impl->main = std::make_unique<SOCmnWorker>("main", [this](ULONGLONG now) { return runMainDue(now); });
    m_impl->pool = std::make_unique<SOCmnWorker>("pool", nullptr);
}

SOSrvEntry::~SOSrvEntry()
{
    // Both workers are stopped before anything is released, and without a time limit, because the
    // main worker's function uses this object and its state.
    m_impl->main->stop(SOCMN_INFINITE);
    m_impl->pool->stop(SOCMN_INFINITE);
    if (m_impl->publicGroups)
        m_impl->publicGroups->release();
    if (m_impl->objectRoot)
        m_impl->objectRoot->release();
    for (auto* r : m_impl->roots)
        r->release();
    if (m_impl->handler)
        m_impl->handler->release();
    if (m_impl->factory)
        m_impl->factory->release();
}

BOOL SOSrvEntry::prepareServer(DWORD appType, const GUID& clsid, HINSTANCE module, DWORD coInit)
{
    bool makePublic = false;
    {
        std::lock_guard l(m_impl->lock);
        // Stays 0 when no defined class has this CLSID. If instance 3 was defined with it,
        // instance 3 becomes the prepared one; an unknown CLSID is written into class 0, replacing
        // what class 0 had.
        BYTE instance = 0;
        for (BYTE i = 0; i < SOSRV_MAX_SERVER_INSTANCES; ++i) {
            if (m_impl->classes[i].defined && m_impl->classes[i].clsid == clsid) {
                instance = i;
                break;
            }
        }
        m_impl->classes[instance].defined = true;
        m_impl->classes[instance].clsid = clsid;
        m_impl->classes[instance].identity.clsid = FormatGuid(clsid);
        m_impl->prepared = instance;
        m_impl->appType = appType;
        m_impl->module = module;
        m_impl->coInit = coInit;
        // Testing and setting the root under the lock lets a single caller see makePublic as true,
        // so concurrent first calls do not make two public-groups servers.
        if (!m_impl->objectRoot) {
            m_impl->objectRoot = SOCmnNew<SOSrvObjectRoot>();
            makePublic = true;
        }
        m_impl->preparedOnce = true;
    }
    if (makePublic) {
        // Made through the factory, outside the lock: the program's constructor runs here.
        SOCmnPointer<SODaSCreator> creator(static_cast<SODaSEntry*>(this)->factory());
        // The reference that comes with the new object becomes the one held in publicGroups. The
        // root's list takes a second one below, and retireServer gives back both.
        SODaSServer* pub = creator ? creator->makeServer(TRUE, 0) : SOCmnNew<SODaSServer>(TRUE, 0);
        std::lock_guard l(m_impl->lock);
        m_impl->publicGroups = pub;
        if (pub) {
            // The entry lock is taken before the root's lock here. Code that already holds m_lock
            // must not ask for the entry lock, or the two orders could deadlock.
            std::lock_guard rl(m_impl->objectRoot->m_lock);
            pub->addRef();
            m_impl->objectRoot->m_servers.push_back(pub);
        }
    }
    return TRUE;
}

HRESULT SOSrvEntry::applyComSecurity(DWORD authnLevel, DWORD impLevel, DWORD, DWORD)
{
    std::lock_guard l(m_impl->lock);
    // The first call fixes the levels. Later calls get S_FALSE and change nothing, even when they
    // pass other values; the last two parameters are not used.
    if (m_impl->securitySet)
        return S_FALSE; // once per process
    m_impl->securitySet = true;
    m_impl->authnLevel = authnLevel;
    m_impl->impLevel = impLevel;
    return S_OK;
}

DWORD SOSrvEntry::authenticationLevel() const
{
    std::lock_guard l(m_impl->lock);
    return m_impl->authnLevel;
}

DWORD SOSrvEntry::impersonationLevel() const
{
    std::lock_guard l(m_impl->lock);
    return m_impl->impLevel;
}

// Makes a setter and a getter for one identity field. Both act on the class that prepareServer
// selected last, so with several classes the texts of one must be set before the next is prepared.
// A null text is stored as an empty one.
#define SOSRV_IDENTITY_TEXT(name, field)                                                      \
    BOOL SOSrvEntry::name(const char* text)                                                   \
    {                                                                                         \
        std::lock_guard l(m_impl->lock);                                                      \
        m_impl->classes[m_impl->prepared].identity.field = text ? text : "";                  \
        return TRUE;                                                                          \
    }                                                                                         \
    SOCmnText SOSrvEntry::name() const                                                        \
    {                                                                                         \
        std::lock_guard l(m_impl->lock);                                                      \
        return m_impl->classes[m_impl->prepared].identity.field;                              \
    }

SOSRV_IDENTITY_TEXT(progIdText, progId)
SOSRV_IDENTITY_TEXT(versionIndependentProgIdText, versionIndependentProgId)
SOSRV_IDENTITY_TEXT(descriptionText, description)
SOSRV_IDENTITY_TEXT(serviceNameText, serviceName)
#undef SOSRV_IDENTITY_TEXT

SOCmnText SOSrvEntry::classIdText(BYTE serverInstance) const
{
    if (serverInstance >= SOSRV_MAX_SERVER_INSTANCES)
        return {};
    std::lock_guard l(m_impl->lock);
    // A class that was not defined gives an empty text, the same answer as an instance above 9.
    return m_impl->classes[serverInstance].defined ? m_impl->classes[serverInstance].identity.clsid : SOCmnText();
}

SOSrvClassIdentity SOSrvEntry::classIdentity(BYTE serverInstance) const
{
    if (serverInstance >= SOSRV_MAX_SERVER_INSTANCES)
        return {};
    std::lock_guard l(m_impl->lock);
    // Works on a copy, because the vendor is kept once for all instances and is filled in here.
    // Unlike classIdText this does not test whether the class is defined; an undefined one still
    // carries its instance number.
    SOSrvClassIdentity id = m_impl->classes[serverInstance].identity;
    id.vendor = m_impl->vendor;
    return id;
}

BOOL SOSrvEntry::vendorText(const char* text)
{
    std::lock_guard l(m_impl->lock);
    m_impl->vendor = text ? text : "";
    return TRUE;
}

SOCmnText SOSrvEntry::vendorText() const
{
    std::lock_guard l(m_impl->lock);
    return m_impl->vendor;
}

BOOL SOSrvEntry::versionNumbers(WORD major, WORD minor, WORD build)
{
    std::lock_guard l(m_impl->lock);
    m_impl->major = major;
    m_impl->minor = minor;
    m_impl->build = build;
    return TRUE;
}

// All three pointers are written without a test, so none may be null. The single lock keeps the
// three numbers from one and the same call of the setter.
void SOSrvEntry::versionNumbers(WORD* major, WORD* minor, WORD* build) const
{
    std::lock_guard l(m_impl->lock);
    *major = m_impl->major;
    *minor = m_impl->minor;
    *build = m_impl->build;
}

BOOL SOSrvEntry::configureClientCheck(DWORD periodMs, DWORD flag, DWORD timeoutMs)
{
    {
        std::lock_guard l(m_impl->lock);
        m_impl->checkPeriod = periodMs;
        m_impl->checkFlag = flag;
        m_impl->checkTimeout = timeoutMs;
        // The first check is due one period after configuration, not after whenever the
        // main thread next looks.
        m_impl->nextCheck = periodMs ? SOCmnGetClock()->tickMs() + periodMs : 0;
    }
    // The main worker may be waiting for a time that runMainDue returned under the old settings,
    // which is the largest possible value when the check was off. Waking it makes the new period
    // count.
    m_impl->main->wake();
    return TRUE;
}

DWORD SOSrvEntry::clientCheckPeriod() const
{
    std::lock_guard l(m_impl->lock);
    return m_impl->checkPeriod;
}

BOOL SOSrvEntry::installEventHandler(SOSrvEventHandler* handler)
{
    // The new handler is referenced before the old one is released, so installing the same handler
    // again cannot destroy it. The old one is released outside the lock, since its destructor is
    // program code.
    if (handler)
        handler->addRef();
    SOSrvEventHandler* old;
    {
        std::lock_guard l(m_impl->lock);
        old = std::exchange(m_impl->handler, handler);
    }
    if (old)
        old->release();
    return TRUE;
}

BOOL SOSrvEntry::launch()
{
    std::vector<SOSrvEntryListener*> listeners;
    {
        std::lock_guard l(m_impl->lock);
        // A second launch while running returns early, so the listeners are not told twice.
        if (m_impl->running)
            return TRUE;
        if (!m_impl->objectRoot)
            return FALSE; // never prepared
        m_impl->running = true;
        m_impl->everLaunched = true;
        m_impl->startTime = SOCmnGetClock()->fileTimeNow();
        // The period is counted again from launch. With a period of 2000 ms configured long
        // before, the first check comes 2000 ms after launch instead of at once.
        m_impl->nextCheck = m_impl->checkPeriod ? SOCmnGetClock()->tickMs() + m_impl->checkPeriod : 0;
        m_impl->classObjectsOffered = true;
        // The listeners are called from a copy after the lock is released, because they receive
        // the entry and may call methods that take the same lock.
        listeners = m_impl->listeners;
    }
    // The workers run before the listeners offer the class objects, so a client that connects at
    // once finds them started.
    m_impl->main->start();
    m_impl->pool->start();
    SOCMN_TRACE(SOCMNTRACE_L_INF, SOCMNTRACE_G_ENTRY, "[entry]", "launched");
    for (auto* listener : listeners)
        listener->registerClassObjects(this);
    return TRUE;
}

BOOL SOSrvEntry::acceptsClients() const
{
    std::lock_guard l(m_impl->lock);
    return m_impl->running && m_impl->classObjectsOffered;
}

BOOL SOSrvEntry::isRunning() const
{
    std::lock_guard l(m_impl->lock);
    return m_impl->running;
}

ULONGLONG SOSrvEntry::startTime() const
{
    std::lock_guard l(m_impl->lock);
    return m_impl->startTime;
}

BOOL SOSrvEntry::withdrawClassFactories()
{
    std::vector<SOSrvEntryListener*> listeners;
    {
        std::lock_guard l(m_impl->lock);
        // The flag makes the revocation happen once per launch: when the program withdraws the
        // class objects itself, the later call from halt finds the flag cleared and tells no
        // listener again.
        if (!m_impl->classObjectsOffered)
            return TRUE;
        m_impl->classObjectsOffered = false;
        listeners = m_impl->listeners;
    }
    for (auto* listener : listeners)
        listener->revokeClassObjects(this);
    return TRUE;
}

BOOL SOSrvEntry::halt(DWORD timeoutMs)
{
    {
        std::lock_guard l(m_impl->lock);
        // Cleared before the workers are stopped, so that acceptsClients refuses new clients and a
        // broadcast that starts now calls its sinks directly instead of posting to a pool that is
        // ending.
        m_impl->running = false;
    }
    withdrawClassFactories();
    // Each worker gets the full timeout in turn, so halt(10000) can wait up to about 20000 ms. The
    // pool is stopped even if the main thread did not end in time.
    bool mainEnded = m_impl->main->stop(timeoutMs);
    bool poolEnded = m_impl->pool->stop(timeoutMs);
    if (!mainEnded || !poolEnded)
        SOCMN_TRACE(SOCMNTRACE_L_WRN, SOCMNTRACE_G_ENTRY, "[entry]", "halt: a thread did not end within %u ms",
                    static_cast<unsigned>(timeoutMs));
    else
        SOCMN_TRACE(SOCMNTRACE_L_INF, SOCMNTRACE_G_ENTRY, "[entry]", "halted");
    return mainEnded && poolEnded;
}

BOOL SOSrvEntry::retireServer()
{
    // The workers go first, so the periodic check and queued shutdown requests are normally over
    // before the connections are given up.
    halt(10000);
    SOSrvObjectRoot* root;
    SODaSServer* pub;
    {
        std::lock_guard l(m_impl->lock);
        root = m_impl->objectRoot;
        if (root)
            root->addRef();
        // Takes over the reference held in publicGroups. From here findPublicGroupsServer gives
        // null, and a second retireServer has no public-groups server left to release.
        pub = std::exchange(m_impl->publicGroups, nullptr);
    }
    // servers() returns a referenced copy of the list. Releasing a link leads to disconnect, which
    // erases from m_servers, so looping over the list itself under its lock would deadlock or
    // break the iteration.
    if (root) {
        // Connections still held by clients are given up.
        for (auto& s : root->servers())
            if (auto link = s->link())
                link->release();
        if (pub) {
            {
                std::lock_guard rl(root->m_lock);
                auto it = std::find(root->m_servers.begin(), root->m_servers.end(), pub);
                if (it != root->m_servers.end()) {
                    root->m_servers.erase(it);
                    // This is the list's reference. The one taken from publicGroups is still held
                    // in pub, so the object is not destroyed under the lock and can be detached
                    // below.
                    pub->release();
                }
            }
            pub->detachChildren(TRUE);
            pub->detachBranches(TRUE);
        }
        root->release();
    }
    if (pub)
        pub->release();
    return TRUE;
}

BOOL SOSrvEntry::comObjectsAlive() const
{
    return m_impl->comObjects.load() > 0;
}

LONG SOSrvEntry::comObjectCount() const
{
    return m_impl->comObjects.load();
}

SOSrvObjectRoot* SOSrvEntry::serverObjectRoot() const
{
    std::lock_guard l(m_impl->lock);
    // The reference is added under the lock and belongs to the caller, who must release it.
    // Callers here put the result in a SOCmnPointer for that.
    if (m_impl->objectRoot)
        m_impl->objectRoot->addRef();
    return m_impl->objectRoot;
}

BOOL SOSrvEntry::broadcastShutdown(const char* reason)
{
    // The reason is copied because the posted jobs can run after this call has returned and the
    // caller's text is gone.
    std::string text = reason ? reason : "";
    SOCmnPointer<SOSrvObjectRoot> root(serverObjectRoot());
    if (!root)
        return FALSE;
    // Read once, so that all sinks of one broadcast are handled the same way: all through the pool
    // or all on the calling thread.
    bool running = isRunning();
    // Only the sinks are taken, no server object: a client that lets go meanwhile has its
    // server object destroyed on its own thread, not here or on the pool.
    std::vector<std::shared_ptr<opcda::CallbackSink>> sinks;
    {
        std::lock_guard rl(root->m_lock);
        // A server object that yields no sink from claimShutdown is skipped. The public-groups
        // server is in the same list but has no client to tell.
        for (SODaSServer* s : root->m_servers)
            if (!s->isPublicGroups())
                if (auto sink = s->claimShutdown())
                    sinks.push_back(std::move(sink));
    }
    for (auto& sink : sinks) {
        if (running) {
            // One job per client, so a slow client does not hold up the others.
            m_impl->pool->post([sink, text] { sink->ShutdownRequest(text); });
        } else {
            sink->ShutdownRequest(text);
        }
    }
    return TRUE;
}

void SOSrvEntry::addListener(SOSrvEntryListener* listener)
{
    std::lock_guard l(m_impl->lock);
    // Null and already known listeners are ignored, so adding one twice does not make it register
    // its class objects twice, and one removal is enough.
    if (listener && std::find(m_impl->listeners.begin(), m_impl->listeners.end(), listener) == m_impl->listeners.end())
        m_impl->listeners.push_back(listener);
}

void SOSrvEntry::removeListener(SOSrvEntryListener* listener)
{
    std::lock_guard l(m_impl->lock);
    std::erase(m_impl->listeners, listener);
}

bool SOSrvEntry::waitIdle(DWORD timeoutMs)
{
    // The two waits follow each other, each with the full timeout, so the call can take up to
    // twice timeoutMs. If the main worker does not become idle, the pool is not waited for.
    return m_impl->main->waitIdle(timeoutMs) && m_impl->pool->waitIdle(timeoutMs);
}

// Returns the tick of the next check, or the largest value when the check is off. With a period of
// 2000 and a check due at 7000, a call at 6500 returns 7000; a call at 7300 runs the check and
// returns 9300, so missed periods are not made up.
ULONGLONG SOSrvEntry::runMainDue(ULONGLONG now)
{
    DWORD period;
    ULONGLONG next;
    {
        std::lock_guard l(m_impl->lock);
        period = m_impl->checkPeriod;
        if (period == 0)
            return ~0ULL;
        // Zero means that no check has been scheduled yet; the first one is then set a full period
        // ahead.
        if (m_impl->nextCheck == 0)
            m_impl->nextCheck = now + period;
        next = m_impl->nextCheck;
    }
    if (now < next)
        return next;
    // Called without the lock, because clientCheck takes it again through serverObjectRoot and may
    // end up in disconnect.
    clientCheck();
    std::lock_guard l(m_impl->lock);
    m_impl->nextCheck = now + period;
    return m_impl->nextCheck;
}

void SOSrvEntry::clientCheck()
{
    SOCmnPointer<SOSrvObjectRoot> root(serverObjectRoot());
    if (!root)
        return;
    // The check holds no server object, only the links: a client that lets go meanwhile
    // has its server object destroyed on its own thread.
    struct Client {
        std::shared_ptr<opcda::CallbackSink> sink;
        std::shared_ptr<opcda::ConnectionLink> link;
        SOCmnText traceId;
        SOCmnText identity;
    };
    std::vector<Client> clients;
    {
        std::lock_guard rl(root->m_lock);
        for (SODaSServer* s : root->m_servers) {
            Client c{s->sink(), s->link(), {}, {}};
            // Without a sink the client cannot be asked, and without a link it could not be
            // released, so such server objects, like one without a client, are passed over.
            if (!c.sink || !c.link)
                continue;
            // The texts for the trace are copied now, because the server object may be gone by the
            // time its client is asked.
            c.traceId = s->objectTraceId();
            c.identity = s->clientIdentity();
            clients.push_back(std::move(c));
        }
    }
    for (Client& c : clients) {
        // The clients are asked with no lock held, so one that is slow to answer does not block
        // others from connecting or leaving.
        if (!c.sink->IsClientAlive()) {
            SOCMN_TRACE(SOCMNTRACE_L_WRN, SOCMNTRACE_G_CHECK, c.traceId.c_str(), "client %s is gone",
                        c.identity.c_str());
            c.link->release(); // the vanished client's server object goes on this thread
        }
    }
}

void SOSrvEntry::comObjectReleased()
{
    // fetch_sub returns the count before the subtraction: from 3 the result is 2 and nothing more
    // happens, from 1 it is 0 and the handler is told. As the subtraction is atomic, two threads
    // releasing at once cannot both see 0.
    if (m_impl->comObjects.fetch_sub(1) - 1 != 0)
        return;
    SOSrvEventHandler* handler;
    {
        std::lock_guard l(m_impl->lock);
        handler = m_impl->handler;
        // This reference keeps the handler alive through the call below, even if
        // installEventHandler replaces it meanwhile.
        if (handler)
            handler->addRef();
    }
    if (handler) {
        handler->lastComObjectGone();
        handler->release();
    }
}

// DA entry.

namespace {
std::mutex g_entryLock; // guards g_entry
SODaSEntry* g_entry = nullptr;
} // namespace

SODaSEntry::SODaSEntry() = default;
SODaSEntry::~SODaSEntry() = default;

SODaSEntry* SODaSEntry::singleton()
{
    std::lock_guard l(g_entryLock);
    if (!g_entry) {
        try {
            g_entry = new SODaSEntry();
        } catch (const std::bad_alloc&) {
            SOCmnThrowOutOfMemory();
        }
    }
    // The reference from new stays with g_entry until SOCmnKitShutdown drops it; this second one
    // is the caller's to release. After a shutdown g_entry is null and the next call makes a new
    // entry.
    g_entry->addRef();
    return g_entry;
}

BOOL SODaSEntry::installFactory(SODaSCreator* creator)
{
    // As with the event handler, referencing first makes it harmless to install the same factory
    // again. Null clears the factory, and factory() then makes the default one at its next call.
    if (creator)
        creator->addRef();
    SODaSCreator* old;
    {
        std::lock_guard l(m_impl->lock);
        old = std::exchange(m_impl->factory, creator);
    }
    if (old)
        old->release();
    return TRUE;
}

SODaSCreator* SODaSEntry::factory() const
{
    std::lock_guard l(m_impl->lock);
    if (!m_impl->factory)
        m_impl->factory = SOCmnNew<SODaSCreator>();
    m_impl->factory->addRef();
    return m_impl->factory;
}

BOOL SODaSEntry::defineServerInstance(const GUID& clsid, BYTE serverInstance)
{
    if (serverInstance >= SOSRV_MAX_SERVER_INSTANCES)
        return FALSE;
    // Defining an instance does not make it the prepared one. The identity texts keep going to the
    // class chosen by prepareServer until that is called with this CLSID.
    std::lock_guard l(m_impl->lock);
    m_impl->classes[serverInstance].defined = true;
    m_impl->classes[serverInstance].clsid = clsid;
    m_impl->classes[serverInstance].identity.clsid = FormatGuid(clsid);
    return TRUE;
}

BOOL SODaSEntry::minimumUpdateRate(DWORD rateMs)
{
    std::lock_guard l(m_impl->lock);
    m_impl->minimumRate = rateMs;
    return TRUE;
}

DWORD SODaSEntry::minimumUpdateRate() const
{
    std::lock_guard l(m_impl->lock);
    return m_impl->minimumRate;
}

SODaSNameSpaceRoot* SODaSEntry::addressSpaceRoot(BYTE serverInstance) const
{
    if (serverInstance >= SOSRV_MAX_SERVER_INSTANCES)
        return nullptr;
    // No lock is needed: the constructor filled the array and the pointer stays the same for the
    // entry's lifetime. The caller must release the reference added here.
    SODaSNameSpaceRoot* root = m_impl->roots[serverInstance];
    root->addRef();
    return root;
}

SODaSServer* SODaSEntry::findPublicGroupsServer() const
{
    std::lock_guard l(m_impl->lock);
    if (m_impl->publicGroups)
        m_impl->publicGroups->addRef();
    return m_impl->publicGroups;
}

HRESULT SODaSEntry::connect(BYTE instance, const std::string& identity, std::shared_ptr<opcda::CallbackSink> sink,
                            opcda::Connection* connection, SODaSServer** server, bool workThread)
{
    *server = nullptr;
    if (instance >= SOSRV_MAX_SERVER_INSTANCES)
        return E_INVALIDARG;
    SOCmnPointer<SOSrvObjectRoot> root(serverObjectRoot());
    // New clients are refused before any object is made or counted, so these early returns have
    // nothing to undo.
    if (!acceptsClients() || !root)
        return E_FAIL;
    SOCmnPointer<SODaSCreator> creator(factory());
    SODaSServer* made = creator->makeServer(FALSE, instance);
    if (!made)
        return E_OUTOFMEMORY;
    // Counted before connectClient, so the failure path can go through comObjectReleased like a
    // normal release. If this was the only connection, a failed attempt therefore also reports
    // lastComObjectGone.
    m_impl->comObjects.fetch_add(1);
    auto link = std::make_shared<opcda::ConnectionLink>();
    link->server = made; // the connection's reference
    try {
        made->connectClient(connection, link, identity, std::move(sink), workThread);
    } catch (const std::exception&) {
        // No work thread to be had (the system's limit of threads or memory): the server
        // object never was, and is not counted; the client hears so instead of the process
        // ending.
        link->server = nullptr;
        made->disconnectClient();
        made->release();
        comObjectReleased();
        return E_OUTOFMEMORY;
    }
    {
        // The object enters the list after connectClient has succeeded, so the client check and
        // broadcasts do not meet a half-connected one there.
        std::lock_guard rl(root->m_lock);
        made->addRef();
        root->m_servers.push_back(made);
    }
    // The third reference, for the caller. After a successful connect the link, the root's list
    // and *server hold one each; disconnect gives back the first two and the caller must release
    // its own.
    made->addRef();
    *server = made;
    SOCMN_TRACE(SOCMNTRACE_L_INF, SOCMNTRACE_G_OBJECT, made->objectTraceId().c_str(), "client %s connected to instance %u",
                identity.c_str(), static_cast<unsigned>(instance));
    return S_OK;
}

void SODaSEntry::disconnect(SODaSServer* server)
{
    // A client that lets go from inside one of its callbacks is on the server's own work
    // thread, which cannot stop itself: the release moves to the pool.
    if (server->m_worker && server->m_worker->isWorkerThread()) {
        // Keeps the entry alive until the job has run. The server object needs no extra reference,
        // since the connection's own is released only when the job calls disconnect again.
        addRef();
        auto job = [this, server] {
            disconnect(server);
            release();
        };
        // After halt the pool no longer takes work, so a thread of its own does the job. Either
        // way disconnect then runs off the server's work thread and goes on to the part below.
        if (m_impl->pool->isRunning())
            m_impl->pool->post(job);
        else
            std::thread(job).detach();
        return;
    }
    SOCmnPointer<SOSrvObjectRoot> root(serverObjectRoot());
    if (root) {
        std::lock_guard rl(root->m_lock);
        // Looked up rather than assumed, so that the list's reference is released only if the
        // object is in fact listed.
        auto it = std::find(root->m_servers.begin(), root->m_servers.end(), server);
        if (it != root->m_servers.end()) {
            root->m_servers.erase(it);
            server->release();
        }
    }
    // Traced before the releases below, because the last of them can destroy the object whose
    // texts are used here.
    SOCMN_TRACE(SOCMNTRACE_L_INF, SOCMNTRACE_G_OBJECT, server->objectTraceId().c_str(), "client %s released",
                server->clientIdentity().c_str());
    server->disconnectClient();
    server->release(); // the connection's reference: normally the last one
    comObjectReleased();
}

bool opcda::ConnectionLink::release()
{
    SODaSServer* s;
    {
        std::unique_lock l(lock);
        // Of several callers, the first takes the server and returns true. The others wait until
        // its releaseNow has returned and then get false, so the server object is not handed to
        // disconnect twice.
        if (!server) {
            releaseEnded.wait(l, [this] { return !releasing; });
            return false;
        }
        s = std::exchange(server, nullptr);
        releasing = true;
    }
    // Runs without the link's lock, since disconnecting may take long and may run code that uses
    // the link again.
    releaseNow(s);
    {
        std::lock_guard l(lock);
        releasing = false;
    }
    releaseEnded.notify_all();
    return true;
}

void opcda::ConnectionLink::releaseNow(SODaSServer* s)
{
    // The entry is referenced under g_entryLock, so a shutdown on another thread cannot destroy it
    // while disconnect is running.
    SODaSEntry* entry;
    {
        std::lock_guard l(g_entryLock);
        entry = g_entry;
        if (entry)
            entry->addRef();
    }
    if (entry) {
        entry->disconnect(s);
        entry->release();
    } else {
        // The kit was shut down: nothing to tell, only the objects go.
        s->disconnectClient();
        s->release();
    }
}

// Common layer.

BOOL SOCmnKitStartup()
{
    // Makes the entry early and gives back the caller's reference at once; g_entry's own reference
    // keeps the entry alive.
    SODaSEntry* e = SODaSEntry::singleton();
    e->release();
    return TRUE;
}

void SOCmnKitShutdown()
{
    SODaSEntry* e;
    {
        std::lock_guard l(g_entryLock);
        e = g_entry;
        if (e)
            e->addRef();
    }
    if (!e)
        return;
    // Called without g_entryLock and with g_entry still set: retiring releases the links, and
    // releaseNow takes that lock and needs the entry to remove the server objects from the list
    // and the count.
    e->retireServer();
    {
        std::lock_guard l(g_entryLock);
        // Checked again under the lock, so that of two shutdowns running together just one drops
        // the process's reference. The local reference keeps that release from being the last.
        if (g_entry == e) {
            g_entry = nullptr;
            e->release(); // the process's reference
        }
    }
    // When no one else holds the entry, its destructor runs here, outside g_entryLock.
    e->release();
}

void runPendingClientCallbacks() {}
