// The overview's client line while a running server (kit entry, D-Bus transport, cycle timer
// as start-up sets them up) serves bursts of clients on many threads at once: one-shot calls
// and clients that connect and leave, in this process and over the session bus. However the
// updates are merged, the line ends with the right count once the burst is over.
#include "main_window_fixture.h"

#include "kit/client.h"
#include "kit/kit.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const QString kName0 = QStringLiteral("MarloSorvanic.Bexor._2");
const QString kPath0 = QStringLiteral("/MarloSorvanic/Bexor/_2");
constexpr int kCallTimeoutMs = 60000;
constexpr int kLineTimeoutMs = 20000;
constexpr int kOverviewClientLine = 1092;

// One client of the burst: a server object held from Connect to Leave, or a one-shot call.
class IClient
{
public:
    virtual ~IClient() = default;
    virtual bool Connect() = 0;
    virtual bool Leave() = 0;
    virtual bool OneShotRead() = 0;
};

class CInProcessClient : public IClient
{
public:
    bool Connect() override
    {
        return opcda::Connection::create(0, "line client", nullptr, &m_connection) == S_OK && m_connection;
    }
    bool Leave() override
    {
        const bool ok = m_connection && m_connection->Release() == S_OK;
        m_connection.reset();
        return ok;
    }
    bool OneShotRead() override
    {
        std::unique_ptr<opcda::Connection> once;
        if (opcda::Connection::createOneShot(0, "line client", &once) != S_OK || !once)
            return false;
        std::vector<opcda::ItemValue> values;
        (void)once->Read({"VirtualPLC.EB3"}, {0}, &values);
        return once->Release() == S_OK;
    }

private:
    std::unique_ptr<opcda::Connection> m_connection;
};

// A bus connection of its own, as a client process has.
class CBusClient : public IClient
{
public:
    CBusClient()
        : m_name(QStringLiteral("line-client-%1").arg(s_next.fetch_add(1))),
          m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name))
    {
    }
    ~CBusClient() override { QDBusConnection::disconnectFromBus(m_name); }

    bool Connect() override
    {
        const QDBusMessage reply = m_bus.call(
            QDBusMessage::createMethodCall(kName0, kPath0, QStringLiteral("opc.da.ClassObject"),
                                           QStringLiteral("CreateInstance")),
            QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        m_server = reply.arguments().at(0).value<QDBusObjectPath>().path();
        return !m_server.isEmpty();
    }
    bool Leave() override
    {
        const QDBusMessage reply = m_bus.call(
            QDBusMessage::createMethodCall(kName0, m_server, QStringLiteral("opc.da.Server"), QStringLiteral("Release")),
            QDBus::Block, kCallTimeoutMs);
        return reply.type() == QDBusMessage::ReplyMessage;
    }
    bool OneShotRead() override
    {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kName0, kPath0, QStringLiteral("opc.da.ClassObject"), QStringLiteral("Read"));
        call << QStringList{QStringLiteral("VirtualPLC.EB3")} << QVariant::fromValue(QList<quint32>{0});
        return m_bus.call(call, QDBus::Block, kCallTimeoutMs).type() == QDBusMessage::ReplyMessage;
    }

private:
    static inline std::atomic<int> s_next{1};
    QString m_name;
    QDBusConnection m_bus;
    QString m_server;
};

enum class Road { InProcess, Bus };

std::unique_ptr<IClient> MakeClient(Road road)
{
    if (road == Road::Bus)
        return std::make_unique<CBusClient>();
    return std::make_unique<CInProcessClient>();
}

struct BurstRow
{
    const char* name;
    Road road;
    bool oneShot;        // one-shot reads, else clients that connect and leave
    int threads;
    int rounds;          // per thread
    int kept;            // clients that stay connected through the burst
    bool guiDispatches;  // the GUI thread runs its ticks during the burst, else only after it
};

const BurstRow kBurstRows[] = {
    {"OneShotReadsInProcess", Road::InProcess, true, 8, 150, 0, true},
    {"OneShotReadsInProcessBesideHeldClients", Road::InProcess, true, 8, 150, 3, true},
    {"OneShotReadsOverTheBus", Road::Bus, true, 6, 60, 2, true},
    {"ClientsComeAndGoInProcess", Road::InProcess, false, 8, 60, 1, true},
    {"ClientsComeAndGoOverTheBus", Road::Bus, false, 6, 25, 2, true},
    {"BurstWhileTheGuiThreadWaits", Road::InProcess, true, 8, 100, 2, false},
};

class RunningServerTest : public MainWindowFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SOCmnKitStartup());
        MainWindowFixture::SetUp();
        m_manager->m_appType.store(SOSRV_APPTYPE_OUTPROC);
        ASSERT_EQ(m_manager->InitOPCServer(), 1);
        ASSERT_TRUE(m_manager->StartServer());
    }

    void TearDown() override
    {
        if (!m_closed)
            m_manager->Shutdown();
        m_manager->ExitDevices();
        TerminateOPCServer();
        MainWindowFixture::TearDown();
        SOCmnKitShutdown();
    }

    [[nodiscard]] std::string ClientLine() const { return Text(kOverviewClientLine).Str(); }
    static std::string Line(int count) { return std::to_string(count) + " Client(s) connected"; }

    bool m_closed = false;
};

class ClientLineTest : public RunningServerTest, public testing::WithParamInterface<BurstRow>
{
};

TEST_P(ClientLineTest, LineEndsWithTheCountAfterTheBurst)
{
    const BurstRow& row = GetParam();
    std::vector<std::unique_ptr<IClient>> kept;
    for (int i = 0; i < row.kept; ++i) {
        kept.push_back(MakeClient(row.road));
        ASSERT_TRUE(kept.back()->Connect());
    }
    ASSERT_TRUE(PumpUntil([&] { return ClientLine() == Line(row.kept); }, kLineTimeoutMs)) << ClientLine();

    std::atomic<int> failures{0};
    std::atomic<int> running{row.threads};
    std::vector<std::thread> threads;
    for (int t = 0; t < row.threads; ++t) {
        threads.emplace_back([&] {
            std::unique_ptr<IClient> client = MakeClient(row.road);
            for (int r = 0; r < row.rounds; ++r) {
                const bool ok = row.oneShot ? client->OneShotRead() : client->Connect() && client->Leave();
                if (!ok)
                    failures.fetch_add(1);
            }
            client.reset();
            running.fetch_sub(1);
        });
    }
    if (row.guiDispatches)
        (void)PumpUntil([&] { return running.load() == 0; }, 10 * kCallTimeoutMs);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(m_manager->GetServerCounter(-1), row.kept);

    // Nothing changes any more: the last change of the burst must reach the line by itself.
    EXPECT_TRUE(PumpUntil([&] { return ClientLine() == Line(row.kept); }, kLineTimeoutMs)) << ClientLine();
    PumpFor(50);
    EXPECT_EQ(ClientLine(), Line(row.kept));

    for (auto& client : kept)
        EXPECT_TRUE(client->Leave());
    kept.clear();
    EXPECT_TRUE(PumpUntil([&] { return ClientLine() == Line(0); }, kLineTimeoutMs)) << ClientLine();
}

INSTANTIATE_TEST_SUITE_P(Bursts, ClientLineTest, testing::ValuesIn(kBurstRows),
                         [](const testing::TestParamInfo<BurstRow>& info) { return info.param.name; });

// A client that lets go when it is asked to at the close.
class CLettingGoSink : public opcda::CallbackSink
{
public:
    void SetConnection(opcda::Connection* connection) { m_connection.store(connection); }
    void OnDataChange(DWORD, DWORD, DWORD, HRESULT, HRESULT, const std::vector<opcda::CallbackItem>&) override {}
    void OnReadComplete(DWORD, DWORD, DWORD, HRESULT, HRESULT, const std::vector<opcda::CallbackItem>&) override {}
    void OnWriteComplete(DWORD, DWORD, DWORD, HRESULT, const std::vector<opcda::WriteCompleteItem>&) override {}
    void OnCancelComplete(DWORD, DWORD, DWORD) override {}
    void ShutdownRequest(const std::string&) override
    {
        if (opcda::Connection* connection = m_connection.load())
            (void)connection->Release();
    }

private:
    std::atomic<opcda::Connection*> m_connection{nullptr};
};

// The close stops the cycle ticks before the clients let go: their leaving still reaches the
// line.
TEST_F(RunningServerTest, ClientsThatLeaveAtTheCloseAreShownGone)
{
    std::vector<std::shared_ptr<CLettingGoSink>> sinks;
    std::vector<std::unique_ptr<opcda::Connection>> connections;
    for (int i = 0; i < 3; ++i) {
        sinks.push_back(std::make_shared<CLettingGoSink>());
        connections.emplace_back();
        ASSERT_EQ(opcda::Connection::create(0, "closing client", sinks.back(), &connections.back()), S_OK);
        sinks.back()->SetConnection(connections.back().get());
    }
    ASSERT_TRUE(PumpUntil([&] { return ClientLine() == Line(3); }, kLineTimeoutMs)) << ClientLine();

    m_closed = true;
    m_manager->Shutdown();
    EXPECT_EQ(m_manager->GetServerCounter(-1), 0);
    EXPECT_TRUE(PumpUntil([&] { return ClientLine() == Line(0); }, kLineTimeoutMs)) << ClientLine();
}

} // namespace
