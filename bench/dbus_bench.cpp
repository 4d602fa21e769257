// D-Bus transport benchmarks. The server under test is the kit in-process (plain tags) behind
// the real transport (CDBusTransport) on the session bus.
//
// The call figures (SyncRead of 1 and 1,000 items from cache and device, a one-shot
// ClassObject.Read of 1 item, WriteVQT of 640 items, a Refresh of 5,000 items and of 1 item
// until its DataChange is in) are measured from outside: this program starts itself again as a lean
// libdbus client (call_figures.h) in a process of its own, so that no client-side QtDBus
// marshalling or thread hop is part of them; each is a ratio to a bare Peer.Ping of that
// client in the same run. Then Google Benchmark measures what the server spends packing one
// DataChange of 5,000 items (standard and packed form, with and without the bus) and the
// delivery of 5,000 subscribed items that change every 10 ms (to a QtDBus client of this
// process). "Figures (same run)" at the end gives the figures of the performance table.
//
//   dbus-run-session -- build/bench/dbus_bench [--calls-seconds S] [--calls-filter KEY,...]
//                                             [--calls-only | --no-calls] [Google Benchmark options]
//
// --calls-filter: only the call figures whose key begins with one of these (the Ping always).
#include "kit/dbus/dbus_packed.h"
#include "kit/dbus/dbus_transport.h"
#include "kit/dbus/dbus_types.h"
#include "kit/dbus/dbus_wire.h" // the server's own writer, for its packing row
#include "kit/kit.h"
#include "win/guid.h"

#include "call_figures.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr GUID CLSID_Bench = GuidLiteral("{3F1D2C4B-8A7E-4C61-9B0D-5E6F7A8B9C01}");
const QString SERVICE = QStringLiteral("BexorBench.Server._1");
const QString CLASS_PATH = QStringLiteral("/BexorBench/Server/_1");
constexpr int READ_TAGS = 1000;
constexpr int BULK_TAGS = 5000;
constexpr int WRITE_ITEMS = 640; // the Virtual Controller's byte and word items

std::vector<SODaSTag*> g_bulk; // one reference each
QDBusConnection* g_client = nullptr;
QString g_server;

QDBusMessage call(const QString& path, const char* iface, const char* method, const QVariantList& args = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(SERVICE, path, QLatin1String(iface), QLatin1String(method));
    m.setArguments(args);
    return g_client->call(m, QDBus::Block, 60000);
}

// A group with the first n tags of a branch; its path and the server handles.
QString makeGroup(const char* branch, const char* form, int n, bool active, quint32 rate, QList<quint32>* handles)
{
    QDBusMessage r = call(g_server, "opc.da.Server", "AddGroup", {QString::fromLatin1(branch), active, rate, 1u, 0, 0.0, 0u});
    const QString group = r.arguments().value(2).value<QDBusObjectPath>().path();
    QList<DBusItemDef> items;
    for (int i = 0; i < n; ++i) {
        DBusItemDef d;
        d.itemId = QString::fromLatin1(branch) + u'.' + QString::asprintf(form, i);
        d.clientHandle = static_cast<quint32>(i);
        items.append(d);
    }
    r = call(group, "opc.da.Group", "AddItems", {QVariant::fromValue(items)});
    QList<DBusItemResult> results;
    (void)ReadDBusArray(r.arguments().value(0).value<QDBusArgument>(), results, 1000000);
    for (const DBusItemResult& res : results)
        handles->append(res.serverHandle);
    return group;
}

void addTags(SOCmnElement* root, const char* branch, const char* form, int n, std::vector<SODaSTag*>* keep)
{
    auto* node = new SODaSNodeDefault();
    node->assignName(branch);
    root->attachBranch(node);
    for (int i = 0; i < n; ++i) {
        auto* tag = new SODaSTag();
        tag->assignName(QString::asprintf(form, i).toLatin1().constData());
        tag->setCanonicalType(VT_I4);
        tag->defineAccess(OPC_READABLE | OPC_WRITEABLE);
        SOCmnPointer<SODaSCache> cache(tag->cache());
        cache->storeValue(Variant(std::int32_t(i)));
        cache->storeQuality(OPC_QUALITY_GOOD);
        node->attachLeaf(tag);
        if (keep)
            keep->push_back(tag);
        else
            tag->release();
    }
    node->release();
}

// Counts the items that DataChange signals bring.
class CChangeCounter : public QObject
{
    Q_OBJECT
public:
    long long signalCount = 0;
    QDBusMessage last;

public slots:
    // Unpacks one signal in sampleEvery, so that the client's own unpacking (as slow as
    // the server's packing) does not become what is measured.
    void onDataChange(const QDBusMessage& m)
    {
        last = m;
        if (signalCount % sampleEvery == 0) {
            QList<DBusItemState> states;
            (void)ReadDBusArray(m.arguments().value(4).value<QDBusArgument>(), states, 1000000);
            sampledItems += states.size();
            ++sampled;
        }
        ++signalCount;
    }

public:
    [[nodiscard]] double itemsPerSignal() const
    {
        return sampled ? static_cast<double>(sampledItems) / static_cast<double>(sampled) : 0.0;
    }
    void reset()
    {
        signalCount = 0;
        sampled = 0;
        sampledItems = 0;
    }

    long long sampleEvery = 1;
    long long sampled = 0;
    long long sampledItems = 0;
};

void BM_DataChange5000(benchmark::State& state)
{
    CChangeCounter counter;
    QList<quint32> handles;
    const QString group = makeGroup("Bulk", "B%04d", BULK_TAGS, true, 10, &handles);
    g_client->connect(SERVICE, group, QStringLiteral("opc.da.Group"), QStringLiteral("DataChange"), &counter,
                      SLOT(onDataChange(QDBusMessage)));
    // Every tag changes every 10 ms.
    std::atomic<bool> run{true};
    std::thread changer([&] {
        std::int32_t v = 0;
        auto next = std::chrono::steady_clock::now();
        while (run) {
            ++v;
            for (SODaSTag* t : g_bulk) {
                SOCmnPointer<SODaSCache> cache(t->cache());
                cache->storeValue(Variant(v));
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    // Up and running: the first full report is in.
    while (counter.sampledItems < BULK_TAGS)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    counter.reset();
    counter.sampleEvery = 16;
    for (auto _ : state) {
        // One iteration: one DataChange signal received and unpacked.
        const long long seen = counter.signalCount;
        while (counter.signalCount == seen)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    run = false;
    changer.join();
    const double items = counter.itemsPerSignal() * static_cast<double>(counter.signalCount);
    state.counters["items_per_s"] = benchmark::Counter(items, benchmark::Counter::kIsRate);
    state.counters["items_per_signal"] = counter.itemsPerSignal();
    g_client->disconnect(SERVICE, group, QStringLiteral("opc.da.Group"), QStringLiteral("DataChange"), &counter,
                         SLOT(onDataChange(QDBusMessage)));
    (void)call(g_server, "opc.da.Server", "RemoveGroup", {QVariant::fromValue(group.section(u'/', -1).toUInt()), true});
}

// What the server spends on one DataChange of 5,000 items before it leaves: the items
// converted and marshalled (no bus).
void BM_MarshalDataChange5000(benchmark::State& state)
{
    std::vector<Variant> values(BULK_TAGS, Variant(std::int32_t(42)));
    for (auto _ : state) {
        QList<DBusItemState> items;
        items.reserve(BULK_TAGS);
        for (int i = 0; i < BULK_TAGS; ++i) {
            DBusItemState st;
            st.clientHandle = static_cast<quint32>(i);
            st.value = DBusVariant(values[static_cast<size_t>(i)]);
            st.timeStamp = 133000000000000000ULL;
            st.quality = OPC_QUALITY_GOOD;
            items.append(std::move(st));
        }
        QDBusArgument arg;
        arg << items;
        benchmark::DoNotOptimize(arg.currentSignature());
    }
}

// The same for the packed form: the items packed into their columns and marshalled.
void BM_MarshalPackedDataChange5000(benchmark::State& state)
{
    std::vector<opcda::CallbackItem> items(BULK_TAGS);
    for (int i = 0; i < BULK_TAGS; ++i)
        items[static_cast<size_t>(i)] = {static_cast<DWORD>(i), Variant(std::int32_t(42)), 133000000000000000ULL,
                                         OPC_QUALITY_GOOD, S_OK};
    for (auto _ : state) {
        const DBusPackedItems p = PackDBusItems(items);
        QDBusArgument arg;
        arg << p.clientHandles << p.dataTypes << p.values << p.timeStamps << p.qualities << p.errors << p.texts;
        benchmark::DoNotOptimize(arg.currentSignature());
    }
}

// What the server does for the same DataChange in the packed form: the columns written
// straight into the signal's wire form and handed to libdbus (which checks it once).
void BM_WritePackedDataChange5000(benchmark::State& state)
{
    std::vector<opcda::CallbackItem> items(BULK_TAGS);
    for (int i = 0; i < BULK_TAGS; ++i)
        items[static_cast<size_t>(i)] = {static_cast<DWORD>(i), Variant(std::int32_t(42)), 133000000000000000ULL,
                                         OPC_QUALITY_GOOD, S_OK};
    for (auto _ : state) {
        CDBusWireWriter w("/server/1/group/1", "opc.da.Group", "DataChangePacked", ":1.1", "uuiiayayayayayayas");
        w.u32(0);
        w.u32(1);
        w.i32(0);
        w.i32(0);
        WritePackedItems(w, items);
        CDBusMsg m = w.finish();
        benchmark::DoNotOptimize(m.get());
    }
}

// What a QtDBus client spends to unpack the same DataChange (QtDBus on both sides).
void BM_UnmarshalDataChange5000(benchmark::State& state)
{
    QList<DBusItemState> items;
    for (int i = 0; i < BULK_TAGS; ++i) {
        DBusItemState st;
        st.clientHandle = static_cast<quint32>(i);
        st.value = DBusVariant(Variant(std::int32_t(i)));
        items.append(st);
    }
    // Once through the bus to this client itself, so it is unpacked as received.
    CChangeCounter echo;
    const QString path = QStringLiteral("/echo");
    g_client->connect(QString(), path, QStringLiteral("opc.da.Group"), QStringLiteral("DataChange"), &echo,
                      SLOT(onDataChange(QDBusMessage)));
    QDBusMessage m = QDBusMessage::createTargetedSignal(g_client->baseService(), path, QStringLiteral("opc.da.Group"),
                                                        QStringLiteral("DataChange"));
    m << 0u << 0u << 0 << 0 << QVariant::fromValue(items);
    g_client->send(m);
    while (echo.signalCount == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    for (auto _ : state) {
        QList<DBusItemState> out;
        (void)ReadDBusArray(echo.last.arguments().value(4).value<QDBusArgument>(), out, 1000000);
        benchmark::DoNotOptimize(out.size());
    }
    g_client->disconnect(QString(), path, QStringLiteral("opc.da.Group"), QStringLiteral("DataChange"), &echo,
                         SLOT(onDataChange(QDBusMessage)));
}

// What the server spends on one DataChange of 5,000 items as the transport packs it, through
// the bus: the items packed and sent to the client, then a Ping on the same connection, which
// returns once the signal has left. The reporter takes the Ping off.
std::vector<opcda::CallbackItem> bulkItems()
{
    std::vector<opcda::CallbackItem> items(BULK_TAGS);
    for (int i = 0; i < BULK_TAGS; ++i)
        items[static_cast<size_t>(i)] = {static_cast<DWORD>(i), Variant(std::int16_t(i)), 133000000000000000ULL,
                                         OPC_QUALITY_GOOD, S_OK};
    return items;
}

void sendAndPing(QDBusConnection& server, const QDBusMessage& signal)
{
    server.send(signal);
    const QDBusMessage ping = QDBusMessage::createMethodCall(g_client->baseService(), QStringLiteral("/"),
                                                             QStringLiteral("org.freedesktop.DBus.Peer"),
                                                             QStringLiteral("Ping"));
    (void)server.call(ping, QDBus::Block, 60000);
}

QDBusConnection* g_serverSide = nullptr;

void BM_PackDataChange5000(benchmark::State& state)
{
    const bool packed = state.range(0) != 0;
    const std::vector<opcda::CallbackItem> items = bulkItems();
    for (auto _ : state) {
        QDBusMessage s = QDBusMessage::createTargetedSignal(g_client->baseService(), QStringLiteral("/bench"),
                                                            QStringLiteral("opc.da.Group"),
                                                            packed ? QStringLiteral("DataChangePacked")
                                                                   : QStringLiteral("DataChange"));
        s << 0u << 0u << 0 << 0;
        if (packed) {
            const DBusPackedItems p = PackDBusItems(items);
            s << p.clientHandles << p.dataTypes << p.values << p.timeStamps << p.qualities << p.errors << p.texts;
        } else {
            QList<DBusItemState> out;
            out.reserve(BULK_TAGS);
            for (const auto& i : items)
                out.append(DBusItemState{i.clientHandle, DBusVariant(i.value), i.timeStamp, i.quality, i.error});
            s << QVariant::fromValue(out);
        }
        sendAndPing(*g_serverSide, s);
    }
}

// The round trip the packing figures stand on: a Ping from the server's side.
void BM_ServerSidePing(benchmark::State& state)
{
    const QDBusMessage ping = QDBusMessage::createMethodCall(g_client->baseService(), QStringLiteral("/"),
                                                             QStringLiteral("org.freedesktop.DBus.Peer"),
                                                             QStringLiteral("Ping"));
    for (auto _ : state)
        (void)g_serverSide->call(ping, QDBus::Block, 60000);
}

BENCHMARK(BM_ServerSidePing)->UseRealTime();
BENCHMARK(BM_PackDataChange5000)->ArgName("packed")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_MarshalDataChange5000)->UseRealTime();
BENCHMARK(BM_MarshalPackedDataChange5000)->UseRealTime();
BENCHMARK(BM_WritePackedDataChange5000)->UseRealTime();
BENCHMARK(BM_UnmarshalDataChange5000)->UseRealTime();
BENCHMARK(BM_DataChange5000)->UseRealTime()->MinTime(2.0);

// ---- The call figures, from a client process of its own

// The client's figures as the parent reads them back: key -> figure.
std::map<std::string, benchbus::CallFigure> g_calls;

double callUs(const char* key)
{
    const auto it = g_calls.find(key);
    return it == g_calls.end() || it->second.failed() ? 0.0 : it->second.usPerCall;
}

// The client process: measures the call figures against this program's server and prints
// them; hands them to the parent through resultFd as "key us ratio items failed" lines.
int clientMain(double seconds, int resultFd, const std::string& only)
{
    benchbus::CallTarget t;
    t.service = SERVICE.toStdString();
    t.classPath = CLASS_PATH.toStdString();
    t.label = "the kit in-process through the D-Bus transport, plain tags";
    for (int i = 0; i < READ_TAGS; ++i)
        t.readItems.push_back(QString::asprintf("Read.T%04d", i).toStdString());
    t.readCount = READ_TAGS;
    t.writeItems.assign(t.readItems.begin(), t.readItems.begin() + WRITE_ITEMS);
    for (int i = 0; i < BULK_TAGS; ++i)
        t.refreshItems.push_back(QString::asprintf("Bulk.B%04d", i).toStdString());
    t.only = benchbus::splitList(only);
    DBusConnection* c = benchbus::connectBus();
    const benchbus::CallRun run = benchbus::measureCallFigures(c, t, seconds);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    benchbus::printCallFigures(run, t, stdout);
    std::string lines;
    for (const benchbus::CallFigure& f : run.figures) {
        char line[256];
        std::snprintf(line, sizeof line, "%s %.6f %.6f %d %d\n", f.key.c_str(), f.usPerCall, f.ratio, f.items,
                      f.failed() ? 1 : 0);
        lines += line;
    }
    return write(resultFd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) ? 0 : 1;
}

// Starts this program again in client mode and reads its figures back. False when it failed.
bool runClientProcess(double seconds, std::string only)
{
    int p[2];
    if (pipe(p) != 0)
        return false;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return false;
    self[n] = 0;
    std::string secondsArg = std::to_string(seconds);
    std::string fdArg = std::to_string(p[1]);
    char clientArg[] = "--client";
    char* args[] = {self, clientArg, secondsArg.data(), fdArg.data(), only.data(), nullptr};
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, p[0]);
    std::fflush(stdout);
    const int rc = posix_spawn(&pid, self, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return false;
    }
    std::string text;
    char buf[4096];
    for (ssize_t got; (got = read(p[0], buf, sizeof buf)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(buf, static_cast<size_t>(got));
    }
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        char key[64];
        benchbus::CallFigure f;
        int failed = 0;
        if (std::sscanf(line.c_str(), "%63s %lf %lf %d %d", key, &f.usPerCall, &f.ratio, &f.items, &failed) == 5) {
            f.key = key;
            f.calls = failed ? 0 : 1;
            f.failures = failed;
            g_calls[key] = f;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !g_calls.empty();
}

// Prints each result as a ratio to the client's Ping after the usual table, then the figures
// of the performance table.
class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.iterations > 0 && !r.error_occurred)
                m_times.emplace_back(r.benchmark_name(), r.GetAdjustedRealTime());
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        printFigures();
    }

    void printFigures() const
    {
        const double ping = callUs("ping") * 1000.0; // ns, as Google Benchmark's times
        if (ping > 0 && !m_times.empty()) {
            std::printf("\nRatio to the client's bare Peer.Ping round trip (%.1f us):\n", ping / 1000.0);
            for (const auto& [name, t] : m_times)
                std::printf("  %-44s %8.2f\n", name.c_str(), t / ping);
        }
        auto time = [&](const char* prefix) {
            for (const auto& [name, t] : m_times)
                if (name.rfind(prefix, 0) == 0)
                    return t;
            return 0.0;
        };
        auto ratio = [&](const char* key) -> std::string {
            const auto it = g_calls.find(key);
            if (it == g_calls.end())
                return "     (not run)";
            if (it->second.failed())
                return "       FAILED";
            char text[32];
            std::snprintf(text, sizeof text, "%8.2f", it->second.ratio);
            return text;
        };
        std::printf("\nFigures (same run; calls from a libdbus client process, Ping %.1f us):\n", ping / 1000.0);
        std::printf("  SyncRead of 1 item / Ping (cache)              %s  (goal <= 1.3)\n",
                    ratio("syncread1_cache").c_str());
        std::printf("  SyncRead of 1 item / Ping (device)             %s\n", ratio("syncread1_device").c_str());
        std::printf("  SyncRead of 1,000 items / Ping (cache)         %s  (goal <= 3)\n",
                    ratio("syncread1000_cache").c_str());
        std::printf("  SyncRead of 1,000 items / Ping (device)        %s\n", ratio("syncread1000_device").c_str());
        std::printf("  one-shot ClassObject.Read of 1 item / Ping     %s  (goal <= 2)\n", ratio("oneshot_read1").c_str());
        const auto w = g_calls.find("writevqt");
        if (w == g_calls.end())
            std::printf("  WriteVQT of 640 items, us per item                (not run)\n");
        else if (w->second.failed())
            std::printf("  WriteVQT of 640 items, us per item                FAILED\n");
        else
            std::printf("  WriteVQT of 640 items, us per item             %8.2f  (goal <= 1)\n",
                        w->second.usPerCall / w->second.items);
        std::printf("  Refresh of 5,000 items until its DataChange is in / Ping: standard %s, packed %s\n",
                    ratio("refresh_standard").c_str(), ratio("refresh_packed").c_str());
        std::printf("  one DataChange of 5,000 items seen from outside (that Refresh minus a Refresh of 1 item)\n"
                    "    / Ping: standard %s, packed %s\n",
                    ratio("datachange_standard").c_str(), ratio("datachange_packed").c_str());
        if (ping <= 0 || m_times.empty())
            return;
        // A row whose benchmarks were filtered out is left out.
        const double serverPing = time("BM_ServerSidePing");
        if (time("BM_MarshalPackedDataChange5000") > 0)
            std::printf("  packing one DataChange of 5,000 items / Ping   %8.2f  (goal <= 3; packed form, in-process packer)\n",
                        time("BM_MarshalPackedDataChange5000") / ping);
        if (time("BM_WritePackedDataChange5000") > 0)
            std::printf("  the server's packed writer for it / Ping       %8.2f  (columns into the wire form, checked by libdbus)\n",
                        time("BM_WritePackedDataChange5000") / ping);
        if (time("BM_MarshalDataChange5000") > 0)
            std::printf("  the same in the standard form / Ping           %8.2f\n", time("BM_MarshalDataChange5000") / ping);
        if (serverPing > 0 && time("BM_PackDataChange5000/packed:1") > 0)
            std::printf("  packing and sending it through the bus / Ping  %8.2f  (packed form; QtDBus sender's own Ping)\n",
                        (time("BM_PackDataChange5000/packed:1") - serverPing) / serverPing);
        if (serverPing > 0 && time("BM_PackDataChange5000/packed:0") > 0)
            std::printf("  the same in the standard form / Ping           %8.2f\n",
                        (time("BM_PackDataChange5000/packed:0") - serverPing) / serverPing);
    }

private:
    std::vector<std::pair<std::string, double>> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--client") == 0)
        return clientMain(std::atof(argv[2]), std::atoi(argv[3]), argv[4]);
    // Our own options; the rest goes to Google Benchmark.
    double callSeconds = 6;
    std::string callFilter;
    bool calls = true, benchmarks = true;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--calls-seconds") == 0 && i + 1 < argc)
            callSeconds = std::max(1.0, std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--calls-filter") == 0 && i + 1 < argc)
            callFilter = argv[++i];
        else if (std::strcmp(argv[i], "--calls-only") == 0)
            benchmarks = false;
        else if (std::strcmp(argv[i], "--no-calls") == 0)
            calls = false;
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    rest.push_back(nullptr);

    QCoreApplication app(restCount, rest.data());
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "dbus_bench needs a session bus: dbus-run-session -- %s\n", argv[0]);
        return 2;
    }
    RegisterDBusTypes();
    SOCmnKitStartup();
    SODaSEntry* entry = SODaSEntry::singleton();
    entry->prepareServer(SOSRV_APPTYPE_OUTPROC, CLSID_Bench, nullptr, 2);
    entry->progIdText("BexorBench.Server.1");
    {
        SOCmnPointer<SODaSNameSpaceRoot> root(entry->addressSpaceRoot(0));
        addTags(root.get(), "Read", "T%04d", READ_TAGS, nullptr);
        addTags(root.get(), "Bulk", "B%04d", BULK_TAGS, &g_bulk);
    }
    CDBusTransport transport(QStringLiteral("bench-server"));
    // A connection that sends what the transport would send, for the packing figures.
    QDBusConnection serverSide = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("bench-sender"));
    g_serverSide = &serverSide;
    transport.attach(entry);
    entry->launch();

    QDBusConnection client = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("bench-client"));
    g_client = &client;
    const QDBusMessage r = call(CLASS_PATH, "opc.da.ClassObject", "CreateInstance");
    g_server = r.arguments().value(0).value<QDBusObjectPath>().path();
    if (g_server.isEmpty()) {
        std::fprintf(stderr, "no server object: %s\n", qPrintable(r.errorMessage()));
        return 1;
    }

    int status = 0;
    if (calls && !runClientProcess(callSeconds, callFilter)) {
        std::fprintf(stderr, "dbus_bench: the client process failed\n");
        status = 1;
    }
    for (const auto& [key, f] : g_calls)
        if (f.failed())
            status = 1; // reported in the figures as FAILED
    CRatioReporter reporter;
    if (benchmarks) {
        benchmark::Initialize(&restCount, rest.data());
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
    } else {
        reporter.printFigures();
    }

    (void)call(g_server, "opc.da.Server", "Release");
    g_serverSide = nullptr;
    serverSide = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("bench-sender"));
    g_client = nullptr;
    client = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("bench-client"));
    entry->halt();
    transport.stop();
    for (SODaSTag* t : g_bulk)
        t->release();
    entry->retireServer();
    entry->release();
    SOCmnKitShutdown();
    return status;
}

#include "dbus_bench.moc"
