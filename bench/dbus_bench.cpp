// D-Bus transport benchmarks, as ratios to a bare D-Bus round trip (Peer.Ping) measured in the
// same run: SyncRead of 1, 100 and 1,000 items, a one-shot ClassObject.Read of 1 item, WriteVQT
// of 640 items, packing and sending one DataChange of 5,000 items (standard and packed form),
// and DataChange delivery of 5,000 subscribed items that change every 10 ms. Server (kit +
// transport) and client are two connections of this process, so every call goes through the
// bus daemon as it does between processes.
//
//   dbus-run-session -- build/bench/dbus_bench
#include "kit/dbus/dbus_packed.h"
#include "kit/dbus/dbus_transport.h"
#include "kit/dbus/dbus_types.h"
#include "kit/kit.h"
#include "win/guid.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace {

constexpr GUID CLSID_Bench = GuidLiteral("{3F1D2C4B-8A7E-4C61-9B0D-5E6F7A8B9C01}");
const QString SERVICE = QStringLiteral("BexorBench.Server._1");
const QString CLASS_PATH = QStringLiteral("/BexorBench/Server/_1");
constexpr int READ_TAGS = 1000;
constexpr int BULK_TAGS = 5000;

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

void BM_BareRoundTrip(benchmark::State& state)
{
    // org.freedesktop.DBus.Peer.Ping to the server's connection: the bus and back, no OPC.
    const QDBusMessage ping = QDBusMessage::createMethodCall(SERVICE, QStringLiteral("/"),
                                                             QStringLiteral("org.freedesktop.DBus.Peer"),
                                                             QStringLiteral("Ping"));
    for (auto _ : state) {
        const QDBusMessage r = g_client->call(ping, QDBus::Block, 60000);
        if (r.type() != QDBusMessage::ReplyMessage)
            state.SkipWithError("Ping failed");
    }
}

void BM_GetStatus(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(call(g_server, "opc.da.Server", "GetStatus"));
}

void BM_SyncRead(benchmark::State& state)
{
    QList<quint32> handles;
    const int n = static_cast<int>(state.range(0));
    const QString group = makeGroup("Read", "T%04d", n, true, 1000, &handles);
    const QVariantList args{QVariant::fromValue<quint16>(OPC_DS_CACHE), QVariant::fromValue(handles)};
    for (auto _ : state) {
        const QDBusMessage r = call(group, "opc.da.Group", "SyncRead", args);
        if (r.type() != QDBusMessage::ReplyMessage)
            state.SkipWithError("SyncRead failed");
    }
    state.SetItemsProcessed(state.iterations() * n);
    (void)call(g_server, "opc.da.Server", "RemoveGroup", {QVariant::fromValue(group.section(u'/', -1).toUInt()), true});
}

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

// What a client spends to unpack the same DataChange (QtDBus on both sides).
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

// A one-shot read through the class object: a client connection of its own for the call.
void BM_OneShotRead(benchmark::State& state)
{
    const QVariantList args{QStringList{QStringLiteral("Read.T0000")}, QVariant::fromValue(QList<quint32>{0})};
    for (auto _ : state) {
        const QDBusMessage r = call(CLASS_PATH, "opc.da.ClassObject", "Read", args);
        if (r.type() != QDBusMessage::ReplyMessage)
            state.SkipWithError("Read failed");
    }
}

// WriteVQT of n items of a group (the Virtual Controller's byte and word items are 640).
void BM_WriteVQT(benchmark::State& state)
{
    QList<quint32> handles;
    const int n = static_cast<int>(state.range(0));
    const QString group = makeGroup("Read", "T%04d", n, false, 1000, &handles);
    QList<DBusVqt> vqts;
    for (int i = 0; i < n; ++i) {
        DBusVqt v;
        v.value = DBusVariant(Variant(std::int32_t(i)));
        vqts.append(v);
    }
    const QVariantList args{QVariant::fromValue(handles), QVariant::fromValue(vqts)};
    for (auto _ : state) {
        const QDBusMessage r = call(group, "opc.da.Group", "WriteVQT", args);
        if (r.type() != QDBusMessage::ReplyMessage)
            state.SkipWithError("WriteVQT failed");
    }
    state.SetItemsProcessed(state.iterations() * n);
    (void)call(g_server, "opc.da.Server", "RemoveGroup", {QVariant::fromValue(group.section(u'/', -1).toUInt()), true});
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

BENCHMARK(BM_BareRoundTrip)->UseRealTime();
BENCHMARK(BM_OneShotRead)->UseRealTime();
BENCHMARK(BM_WriteVQT)->Arg(640)->UseRealTime();
BENCHMARK(BM_ServerSidePing)->UseRealTime();
BENCHMARK(BM_PackDataChange5000)->ArgName("packed")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_MarshalDataChange5000)->UseRealTime();
BENCHMARK(BM_MarshalPackedDataChange5000)->UseRealTime();
BENCHMARK(BM_UnmarshalDataChange5000)->UseRealTime();
BENCHMARK(BM_GetStatus)->UseRealTime();
BENCHMARK(BM_SyncRead)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_DataChange5000)->UseRealTime()->MinTime(2.0);

// Prints each result as a ratio to the bare round trip after the usual table.
class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.iterations > 0)
                m_times.emplace_back(r.benchmark_name(), r.GetAdjustedRealTime());
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        double base = 0;
        for (const auto& [name, t] : m_times) {
            if (name.find("BM_BareRoundTrip") != std::string::npos)
                base = t;
        }
        if (base <= 0)
            return;
        std::printf("\nRatio to the bare D-Bus round trip (%.1f us):\n", base / 1000.0);
        for (const auto& [name, t] : m_times)
            std::printf("  %-36s %8.2f\n", name.c_str(), t / base);
        // The figures of the performance table.
        auto time = [&](const char* prefix) {
            for (const auto& [name, t] : m_times)
                if (name.rfind(prefix, 0) == 0)
                    return t;
            return 0.0;
        };
        const double serverPing = time("BM_ServerSidePing");
        std::printf("\nFigures (same run):\n");
        std::printf("  SyncRead of 1 item / Ping                      %8.2f  (goal <= 1.3)\n",
                    time("BM_SyncRead/1/") / base);
        std::printf("  SyncRead of 1,000 items / Ping                 %8.2f  (goal <= 3)\n",
                    time("BM_SyncRead/1000/") / base);
        std::printf("  one-shot ClassObject.Read of 1 item / Ping     %8.2f  (goal <= 2)\n",
                    time("BM_OneShotRead") / base);
        std::printf("  WriteVQT of 640 items, us per item             %8.2f  (goal <= 1)\n",
                    time("BM_WriteVQT/640") / 640.0 / 1000.0);
        std::printf("  packing one DataChange of 5,000 items / Ping   %8.2f  (goal <= 3; packed form)\n",
                    time("BM_MarshalPackedDataChange5000") / base);
        std::printf("  the same in the standard form / Ping           %8.2f\n", time("BM_MarshalDataChange5000") / base);
        if (serverPing > 0) {
            std::printf("  packing and sending it through the bus / Ping  %8.2f  (packed form)\n",
                        (time("BM_PackDataChange5000/packed:1") - serverPing) / serverPing);
            std::printf("  the same in the standard form / Ping           %8.2f\n",
                        (time("BM_PackDataChange5000/packed:0") - serverPing) / serverPing);
        }
    }

private:
    std::vector<std::pair<std::string, double>> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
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

    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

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
    return 0;
}

#include "dbus_bench.moc"
