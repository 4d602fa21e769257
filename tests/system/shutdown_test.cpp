// Closing the server while clients still hold server objects: CServerManager::Shutdown with
// the kit's entry as start-up sets it up (InitOPCServer, StartServer) and clients through the
// kit's in-process client interface. The main frame refuses to close while a client is
// counted, so these tests call Shutdown directly.
//
// The wait for the last COM object is the kit's real-time event wait; the one test whose
// client never lets go therefore takes its full 5 s.
#include "app/server_manager.h"
#include "kit/client.h"
#include "kit/kit.h"
#include "resource.h"
#include "win/msgbox.h"
#include "win/strings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client's callbacks: records the shutdown requests; one that lets go releases its
// connection from inside the request, as a well-behaved client does.
class CShutdownSink : public opcda::CallbackSink
{
public:
    explicit CShutdownSink(bool letsGo) : m_letsGo(letsGo) {}

    void SetConnection(opcda::Connection* connection)
    {
        std::lock_guard guard(m_lock);
        m_connection = connection;
    }

    void OnDataChange(DWORD, DWORD, DWORD, HRESULT, HRESULT, const std::vector<opcda::CallbackItem>&) override {}
    void OnReadComplete(DWORD, DWORD, DWORD, HRESULT, HRESULT, const std::vector<opcda::CallbackItem>&) override {}
    void OnWriteComplete(DWORD, DWORD, DWORD, HRESULT, const std::vector<opcda::WriteCompleteItem>&) override {}
    void OnCancelComplete(DWORD, DWORD, DWORD) override {}

    void ShutdownRequest(const std::string& reason) override
    {
        opcda::Connection* connection = nullptr;
        {
            std::lock_guard guard(m_lock);
            m_reasons.push_back(reason);
            connection = m_letsGo ? m_connection : nullptr;
        }
        m_changed.notify_all();
        if (connection != nullptr)
            (void)connection->Release();
    }

    std::vector<std::string> Reasons() const
    {
        std::lock_guard guard(m_lock);
        return m_reasons;
    }

    bool WaitForRequest(milliseconds timeout) const
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return !m_reasons.empty(); });
    }

private:
    const bool m_letsGo;
    mutable std::mutex m_lock; // guards m_connection and m_reasons
    mutable std::condition_variable m_changed;
    opcda::Connection* m_connection = nullptr;
    std::vector<std::string> m_reasons;
};

// A client that, on the shutdown request, tries to connect once more as a new client.
class CReconnectingSink : public CShutdownSink
{
public:
    CReconnectingSink() : CShutdownSink(true) {}

    void ShutdownRequest(const std::string& reason) override
    {
        std::unique_ptr<opcda::Connection> again;
        const HRESULT hr = opcda::Connection::create(0, "reconnecting client", nullptr, &again);
        {
            std::lock_guard guard(m_lock);
            m_reconnect = hr;
            m_again = std::move(again);
        }
        CShutdownSink::ShutdownRequest(reason);
    }

    HRESULT Reconnect() const
    {
        std::lock_guard guard(m_lock);
        return m_reconnect;
    }

    void ReleaseAgain()
    {
        std::unique_ptr<opcda::Connection> again;
        {
            std::lock_guard guard(m_lock);
            again = std::move(m_again);
        }
        if (again)
            (void)again->Release();
    }

private:
    mutable std::mutex m_lock; // guards m_reconnect and m_again
    HRESULT m_reconnect = S_OK;
    std::unique_ptr<opcda::Connection> m_again;
};

// Turns a hang into a failure: when the watched steps have not ended after the limit, the
// test program ends with a failure instead of waiting for ever.
class CHangWatch
{
public:
    CHangWatch(const char* what, std::chrono::seconds limit)
        : m_thread([this, what, limit] {
              std::unique_lock lock(m_lock);
              if (!m_done.wait_for(lock, limit, [&] { return m_ended; })) {
                  std::fprintf(stderr, "%s did not end within %lld s: the program would hang here\n", what,
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          })
    {
    }
    ~CHangWatch()
    {
        {
            std::lock_guard guard(m_lock);
            m_ended = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    CHangWatch(const CHangWatch&) = delete;
    CHangWatch& operator=(const CHangWatch&) = delete;

private:
    std::mutex m_lock; // guards m_ended
    std::condition_variable m_done;
    bool m_ended = false;
    std::thread m_thread;
};

bool WaitUntil(const std::function<bool()>& pred, milliseconds timeout = milliseconds(20000))
{
    const auto end = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

struct Client
{
    std::shared_ptr<CShutdownSink> sink;
    std::unique_ptr<opcda::Connection> connection;
};

class ShutdownTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SOCmnKitStartup());
        CreateServerManager();
        m_manager = GetServerManager();
        ASSERT_NE(m_manager, nullptr);
        m_manager->m_appType.store(SOSRV_APPTYPE_OUTPROC);
        ASSERT_EQ(m_manager->InitOPCServer(), 1);
        ASSERT_TRUE(m_manager->StartServer());
        ASSERT_NE(m_manager->GetCycleTimerId(), 0u);
    }

    void TearDown() override
    {
        m_clients.clear();
        if (m_manager != nullptr)
            m_manager->ExitDevices();
        TerminateOPCServer();
        DestroyServerManager();
        SOCmnKitShutdown();
    }

    Client& Connect(bool letsGo)
    {
        Client client;
        client.sink = std::make_shared<CShutdownSink>(letsGo);
        EXPECT_EQ(opcda::Connection::create(0, "client " + std::to_string(m_clients.size()), client.sink,
                                            &client.connection),
                  S_OK);
        client.sink->SetConnection(client.connection.get());
        m_clients.push_back(std::move(client));
        return m_clients.back();
    }

    // Shutdown's duration.
    milliseconds TimedShutdown()
    {
        const auto start = Clock::now();
        m_manager->Shutdown();
        return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    }

    // Any version-mode message a first client causes is answered at once.
    CMessageBoxRecorder m_boxes;
    CServerManager* m_manager = nullptr;
    std::deque<Client> m_clients; // references stay valid as clients are added
};

const std::vector<std::string> kOneRequest{"Server shutdown"};

} // namespace

TEST_F(ShutdownTest, ClientsThatLetGoOnTheRequestEndTheWaitAtOnce)
{
    Client& first = Connect(true);
    Client& second = Connect(true);
    ASSERT_EQ(m_manager->GetServerCounter(0), 2);

    const milliseconds took = TimedShutdown();

    EXPECT_EQ(first.sink->Reasons(), kOneRequest);
    EXPECT_EQ(second.sink->Reasons(), kOneRequest);
    // The wait ended on the last COM object, not on its 5 s limit.
    EXPECT_LT(took, milliseconds(4000));
    EXPECT_EQ(m_manager->GetServerCounter(0), 0);
    EXPECT_EQ(m_manager->GetCycleTimerId(), 0u);
    SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
    EXPECT_FALSE(entry->comObjectsAlive());
    EXPECT_FALSE(entry->isRunning());
}

TEST_F(ShutdownTest, ClientThatKeepsItsServerObjectDelaysClosingByTheBoundedWaitOnly)
{
    Client& client = Connect(false);

    const milliseconds took = TimedShutdown();

    ASSERT_TRUE(client.sink->WaitForRequest(milliseconds(10000)));
    EXPECT_EQ(client.sink->Reasons(), kOneRequest);
    // 5 s for the last COM object; the kit's halt adds at most its own 10 s.
    EXPECT_GE(took, milliseconds(4500));
    EXPECT_LE(took, milliseconds(15000));
    SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
    EXPECT_TRUE(entry->comObjectsAlive());
    EXPECT_FALSE(entry->isRunning());
    EXPECT_EQ(m_manager->GetServerCounter(0), 1);

    // Letting go afterwards is still counted.
    EXPECT_EQ(client.connection->Release(), S_OK);
    EXPECT_EQ(m_manager->GetServerCounter(0), 0);
    EXPECT_FALSE(entry->comObjectsAlive());
}

TEST_F(ShutdownTest, WithoutClientsNoRequestIsSentAndNothingIsAwaited)
{
    // A client that has come and gone holds no server object any more.
    Client& gone = Connect(true);
    ASSERT_EQ(gone.connection->Release(), S_OK);
    ASSERT_EQ(m_manager->GetServerCounter(0), 0);

    const milliseconds took = TimedShutdown();

    EXPECT_TRUE(gone.sink->Reasons().empty());
    EXPECT_LT(took, milliseconds(4000));
    SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
    EXPECT_FALSE(entry->isRunning());
}

// A client that connects once the close has been decided is refused: here it asks from inside
// the shutdown request, while the close waits for the clients to let go.
TEST_F(ShutdownTest, NoNewClientIsTakenOnceTheCloseIsDecided)
{
    Client client;
    auto sink = std::make_shared<CReconnectingSink>();
    client.sink = sink;
    ASSERT_EQ(opcda::Connection::create(0, "client", sink, &client.connection), S_OK);
    sink->SetConnection(client.connection.get());
    m_clients.push_back(std::move(client));

    m_manager->Shutdown();

    ASSERT_TRUE(sink->WaitForRequest(milliseconds(10000)));
    EXPECT_EQ(sink->Reconnect(), E_FAIL);
    EXPECT_EQ(m_manager->GetServerCounter(-1), 0);
    sink->ReleaseAgain();
}

// A client of the session bus connects between the close check and the kit's halt: its call
// thread counts it and waits for the version-mode message while the GUI thread, closing, no
// longer serves messages. The close goes on, the caller takes the box's default answer, and
// the exit steps end: they join the bus's call threads, so a caller left waiting would hold
// the program (and the writing of its settings) for ever.
TEST_F(ShutdownTest, ClientThatConnectsDuringTheCloseHoldsUpNeitherTheCloseNorTheExit)
{
    // Stored mode of version 4: a version-5 client switches it back with a message.
    ASSERT_EQ(m_manager->m_virtualPLC.SetActMode(1), 1);
    m_boxes.Clear();

    std::atomic<bool> finished{false};
    std::thread client([&] {
        const QString connection = QStringLiteral("late client");
        {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection);
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("MarloSorvanic.Bexor._2"), QStringLiteral("/MarloSorvanic/Bexor/_2"),
                QStringLiteral("opc.da.ClassObject"), QStringLiteral("CreateInstance"));
            const QDBusMessage reply = bus.call(call, QDBus::Block, 120000);
            if (reply.type() == QDBusMessage::ReplyMessage) {
                // The bus names are given up by now: the server answers at its unique name.
                const QString server = reply.arguments().value(0).value<QDBusObjectPath>().path();
                (void)bus.call(QDBusMessage::createMethodCall(reply.service(), server, QStringLiteral("opc.da.Server"),
                                                              QStringLiteral("Release")),
                               QDBus::Block, 120000);
            }
        }
        QDBusConnection::disconnectFromBus(connection);
        finished = true;
    });

    // The client is counted and its call thread waits for the GUI thread, which does not
    // dispatch from here on.
    ASSERT_TRUE(WaitUntil([&] {
        return m_manager->GetServerCounter(0) == 1 && m_manager->GetGuiCarrier().WaitingCount() >= 1;
    }));

    {
        CHangWatch watch("closing and the exit steps", std::chrono::seconds(60));
        m_manager->Shutdown();
        m_manager->ExitDevices();
        TerminateOPCServer();
    }
    client.join();

    // Its call ended, with the server object or, when the bus had already gone, an error.
    EXPECT_TRUE(finished.load());
    // The message was never shown: its caller went on as if the box had been answered.
    EXPECT_EQ(m_boxes.Count(), 0u);
    EXPECT_EQ(m_manager->m_virtualPLC.GetActMode(), 0);
}

namespace {

// The back-ends' state notices, in the order they are made.
std::mutex g_noticeLock; // guards g_notices
std::vector<std::string> g_notices;

void RecordNotice(LONG deviceId, const char*, const char* stateText)
{
    std::lock_guard guard(g_noticeLock);
    g_notices.push_back(std::to_string(deviceId) + " " + stateText);
}

} // namespace

// The close disconnects the back-ends, and their exit follows, in the order Virtual
// Controller, Duvalink, S7-PLCSIM, CoDeSys; then instance 0's address space and the public
// groups are emptied while instance 1 keeps its own branches. The back-ends show it through
// their state notices (the Duvalink back-end, without its control, changes nothing).
TEST_F(ShutdownTest, BackEndsAreDisconnectedThenEndedInOrderAndInstanceZerosItemsGo)
{
    (void)m_manager->BuildAddressSpaces();
    SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
    SOCmnPointer<SODaSNameSpaceRoot> root0(entry->addressSpaceRoot(0));
    SOCmnPointer<SODaSNameSpaceRoot> root1(entry->addressSpaceRoot(1));
    ASSERT_GT(root0->branchCount(), 0u);
    const size_t instanceOneBranches = root1->branchCount();
    ASSERT_GT(instanceOneBranches, 0u);

    (void)m_manager->m_virtualPLC.AddClient("VIRTUALPLC", 1);
    m_manager->m_plcsim.SetState(DS_CONNECTED);
    m_manager->m_codesys.SetState(DS_DISCONNECTED);
    {
        std::lock_guard guard(g_noticeLock);
        g_notices.clear();
    }
    const DeviceStateObserver managers = SetDeviceStateObserver(&RecordNotice);

    m_manager->Shutdown();
    m_manager->ExitDevices();
    (void)SetDeviceStateObserver(managers);

    const std::string disconnecting = " " + LoadStringText(61215);
    const std::string notAvailable = " " + LoadStringText(61221);
    std::lock_guard guard(g_noticeLock);
    EXPECT_EQ(g_notices, (std::vector<std::string>{"6" + disconnecting, "4" + disconnecting, "6" + notAvailable,
                                                   "4" + notAvailable, "5" + notAvailable}));
    EXPECT_EQ(root0->branchCount(), 0u);
    EXPECT_EQ(root0->leafCount(), 0u);
    EXPECT_EQ(root1->branchCount(), instanceOneBranches);
}
