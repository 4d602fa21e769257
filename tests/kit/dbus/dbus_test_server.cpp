// Test server of the D-Bus suites: a small address space on the kit, offered on the session
// bus through the transport, like the program but without its back-ends.
//
//   dbus_test_server [-regserver | -unregserver | -embedding]
//
// Address space of instance 0 ("BexorTest.Server.2", version-independent "BexorTest.Server"):
//   Test.Value (VT_I4, read/write)   Test.Text (VT_BSTR, read/write)   Test.ReadOnly (VT_I4, 7)
//   Test.Counter (VT_I4; every device read counts up)   Test.Types.Any (any VARTYPE, read/write)
//   Test.Slow (VT_I4; a device read waits until Test.Gate is written, at most 10 s)
//   Test.Gate (VT_I4, write only opens the gate)
// stdout: "READY", "EMBEDDING" when started by the bus, "servers=<n> items=<m>" after every
// change of the counts of client server objects and items, and "BUS LOST" when the bus
// connection is lost (the program then ends).
// stdin: "shutdown" sends every client the shutdown request; "quit" ends the program.
#include "kit/dbus/dbus_transport.h"
#include "kit/kit.h"
#include "win/guid.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

constexpr GUID CLSID_Test0 = GuidLiteral("{6A0C8E21-5B7D-4F7A-9C1E-2B3D4F5A6B70}");
constexpr GUID CLSID_Test1 = GuidLiteral("{6A0C8E21-5B7D-4F7A-9C1E-2B3D4F5A6B71}");

std::mutex g_outLock; // guards stdout and the counts
int g_servers = 0;
int g_items = 0;
bool g_embedding = false;

void say(const char* text)
{
    std::lock_guard<std::mutex> g(g_outLock);
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// Changes the counts and prints them in one step: objects of two clients going on two
// threads at once must not print their counts in another order than they changed.
void changeCounts(int servers, int items)
{
    std::lock_guard<std::mutex> g(g_outLock);
    g_servers += servers;
    g_items += items;
    std::printf("servers=%d items=%d\n", g_servers, g_items);
    std::fflush(stdout);
}

class CTestServer : public SODaSServer
{
public:
    CTestServer(BOOL publicGroups, BYTE instance) : SODaSServer(publicGroups, instance), m_counted(!publicGroups)
    {
        if (m_counted)
            changeCounts(1, 0);
    }

protected:
    ~CTestServer() override
    {
        if (m_counted)
            changeCounts(-1, 0);
    }

private:
    bool m_counted;
};

class CTestItem : public SODaSItemDefault
{
public:
    CTestItem() { changeCounts(0, 1); }

protected:
    ~CTestItem() override { changeCounts(0, -1); }
};

class CTestCreator : public SODaSCreator
{
public:
    SODaSServer* makeServer(BOOL publicGroups, BYTE instance) override { return new CTestServer(publicGroups, instance); }
    SODaSItem* makeItem(SODaSGroup*, SODaSItemTag*) override { return new CTestItem(); }
};

class CTestEvents : public SOSrvEventHandler
{
public:
    void lastComObjectGone() override
    {
        // Started by the bus: the last client gone ends the program, as COM servers do.
        if (g_embedding)
            QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
    }
};

// Every device read counts up.
class CCounterTag : public SODaSTag
{
public:
    BOOL serveRequest(SODaSRequest* request) override
    {
        if (request->accessKind() == SODASREQUEST_READ) {
            SOCmnPointer<SODaSCache> cache(request->targetCache());
            cache->storeValue(Variant(std::int32_t(++m_count)));
        }
        return request->finish(S_OK);
    }

private:
    std::atomic<int> m_count{0};
};

// The gate that Test.Slow waits for.
struct Gate
{
    std::mutex lock; // guards open
    std::condition_variable cv;
    bool open = false;
} g_gate;

class CGateTag : public SODaSTag
{
public:
    BOOL serveRequest(SODaSRequest* request) override
    {
        {
            std::lock_guard<std::mutex> g(g_gate.lock);
            g_gate.open = true;
        }
        g_gate.cv.notify_all();
        return request->finish(S_OK);
    }
};

class CSlowTag : public SODaSTag
{
public:
    BOOL serveRequest(SODaSRequest* request) override
    {
        std::unique_lock<std::mutex> g(g_gate.lock);
        const bool opened = g_gate.cv.wait_for(g, std::chrono::seconds(10), [] { return g_gate.open; });
        g_gate.open = false;
        g.unlock();
        if (opened) {
            SOCmnPointer<SODaSCache> cache(request->targetCache());
            cache->storeValue(Variant(std::int32_t(1)));
            return request->finish(S_OK, TRUE, OPC_QUALITY_GOOD);
        }
        return request->finish(S_OK, TRUE, OPC_QUALITY_COMM_FAILURE);
    }
};

void addTag(SOCmnElement* node, SODaSTag* tag, const char* name, VARTYPE type, DWORD access, const Variant& initial,
            bool handler)
{
    tag->assignName(name);
    tag->setCanonicalType(type);
    tag->defineAccess(access);
    if (handler) {
        tag->setRequestRoute(SODASITEMTAG_ROUTE_HANDLER);
        tag->setServeReadsFromCache(FALSE);
    }
    if (!initial.IsEmpty()) {
        SOCmnPointer<SODaSCache> cache(tag->cache());
        cache->storeValue(initial);
        cache->storeQuality(OPC_QUALITY_GOOD);
    }
    node->attachLeaf(tag);
    tag->release();
}

void buildAddressSpace(SODaSEntry* entry)
{
    SOCmnPointer<SODaSNameSpaceRoot> root(entry->addressSpaceRoot(0));
    auto* node = new SODaSNodeDefault();
    node->assignName("Test");
    root->attachBranch(node);
    addTag(node, new SODaSTag(), "Value", VT_I4, OPC_READABLE | OPC_WRITEABLE, Variant(std::int32_t(0)), false);
    addTag(node, new SODaSTag(), "Text", VT_BSTR, OPC_READABLE | OPC_WRITEABLE, Variant("hello"), false);
    addTag(node, new SODaSTag(), "ReadOnly", VT_I4, OPC_READABLE, Variant(std::int32_t(7)), false);
    addTag(node, new CCounterTag(), "Counter", VT_I4, OPC_READABLE, Variant(), true);
    addTag(node, new CSlowTag(), "Slow", VT_I4, OPC_READABLE, Variant(), true);
    addTag(node, new CGateTag(), "Gate", VT_I4, OPC_READABLE | OPC_WRITEABLE, Variant(), true);
    // A branch below Test (the leaves of Test stay six): a tag of no canonical type keeps
    // whatever VARTYPE is written to it.
    auto* types = new SODaSNodeDefault();
    types->assignName("Types");
    node->attachBranch(types);
    addTag(types, new SODaSTag(), "Any", VT_EMPTY, OPC_READABLE | OPC_WRITEABLE, Variant(std::int32_t(0)), false);
    types->release();
    node->release();
}

void identify(SODaSEntry* entry, BYTE instance)
{
    entry->prepareServer(SOSRV_APPTYPE_OUTPROC, instance == 0 ? CLSID_Test0 : CLSID_Test1, nullptr, 2);
    entry->progIdText(instance == 0 ? "BexorTest.Server.2" : "BexorTest.Server.1");
    entry->versionIndependentProgIdText("BexorTest.Server");
    entry->descriptionText(instance == 0 ? "Bexor test server" : "Bexor test server V4");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString line;
    for (int i = 1; i < argc; ++i)
        line += QString::fromLocal8Bit(argv[i]).toLower() + u' ';

    SOCmnKitStartup();
    SODaSEntry* entry = SODaSEntry::singleton();
    auto* creator = new CTestCreator();
    entry->installFactory(creator);
    creator->release();
    entry->defineServerInstance(CLSID_Test1, 1);
    identify(entry, 0);
    entry->vendorText(line.contains(QLatin1String("-embedding")) ? "BexorTest (started by the bus)" : "BexorTest");
    entry->versionNumbers(5, 0, 0);
    auto* events = new CTestEvents();
    entry->installEventHandler(events);
    events->release();

    CDBusTransport transport(QStringLiteral("bexor-test-server"));
    transport.attach(entry);
    // The bus gone: every client is released by now; the program ends.
    transport.setBusLostHandler([] {
        say("BUS LOST");
        QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
    });

    int rc = 0;
    if (line.contains(QLatin1String("-unregserver"))) {
        (void)entry->removeComRegistration();
        (void)entry->removeCategoryKeys();
    } else if (line.contains(QLatin1String("-regserver"))) {
        identify(entry, 1);
        (void)entry->writeComRegistration();
        identify(entry, 0);
        (void)entry->writeComRegistration();
    } else {
        g_embedding = line.contains(QLatin1String("-embedding"));
        buildAddressSpace(entry);
        if (!entry->launch()) {
            say("LAUNCH FAILED");
            rc = 1;
        } else {
            if (g_embedding)
                say("EMBEDDING");
            say("READY");
            QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
            QObject::connect(&input, &QSocketNotifier::activated, [&] {
                char buf[256];
                const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf) - 1);
                if (n <= 0) {
                    input.setEnabled(false);
                    return;
                }
                buf[n] = 0;
                if (std::strstr(buf, "shutdown"))
                    entry->broadcastShutdown("Server shutdown");
                if (std::strstr(buf, "quit"))
                    app.quit();
            });
            rc = app.exec();
        }
        entry->halt();
    }
    transport.stop();
    entry->retireServer();
    entry->release();
    SOCmnKitShutdown();
    return rc;
}
