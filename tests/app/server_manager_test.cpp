// The server manager: client counters, routing by prefix, the overview rows and client line
// carried to the GUI thread, the message pump and the top-most message box.
#include "afx/wnd.h"
#include "app/message_pump.h"
#include "app/server_manager.h"
#include "app/sheet_link.h"
#include "win/msgbox.h"
#include "win/msgqueue.h"
#include "win/strings.h"

#include <QWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using ::testing::ElementsAre;

namespace {

// Real-time pumping of the GUI thread until pred holds; false on timeout.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    // The condition is tested before the clock, so one that already holds succeeds without a pump.
    // Time comes from the steady clock, apart from the tick source that some tests replace. With a
    // condition that stays false, the function simply pumps for the given time.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        (void)PumpOneMessage();
    }
    return true;
}

// Drops whatever earlier tests left in the GUI thread's queue.
void DrainQueue()
{
    // Messages are removed but not dispatched, so no window procedure runs for a message of an
    // earlier test.
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD)) {
    }
}

// A window without a widget: it has a registered handle that messages can be posted to, and notes
// the number of each message it gets. The handle is valid exactly as long as the object lives.
class CWindowStub : public CMessageTarget
{
public:
    CWindowStub() : hwnd(RegisterWindowHandle(this)) {}
    ~CWindowStub() override { UnregisterWindowHandle(hwnd); }
    LRESULT WindowProc(UINT message, WPARAM, LPARAM) override
    {
        got.push_back(message);
        return 0;
    }
    HWND hwnd;
    std::vector<UINT> got;
};

// The overview page as the manager sees it; records every call and the thread it came on.
class CRecordingOverview : public IOverviewPage
{
public:
    BOOL IsPageWindow() const override { return hasWindow; }
    void SetDriverText(int deviceId, const char* text) override
    {
        // Calls are kept as text, such as "driver 4 Installed", so a test can compare the kind of
        // call, the device, the text and the order in one list.
        Record("driver " + std::to_string(deviceId) + " " + text);
    }
    void SetStateText(int deviceId, const char* text) override
    {
        Record("state " + std::to_string(deviceId) + " " + text);
    }
    void ShowClientCount(int count) override { Record("clients " + std::to_string(count)); }
    void ApplySelection(int process, int controller) override
    {
        Record("selection " + std::to_string(process) + " " + std::to_string(controller));
    }

    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    // Tells whether all calls so far came on the GUI thread. It is also true when there were none,
    // so tests check the calls as well.
    bool AllOnGuiThread() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return offGuiThread == 0;
    }

    // FALSE plays a page whose window does not exist yet or any more.
    BOOL hasWindow = TRUE;

private:
    void Record(std::string call)
    {
        // The lock is needed because a faulty call might come from a client thread, and the
        // recorder must survive that to report it.
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(std::move(call));
        if (!IsGuiThread())
            ++offGuiThread;
    }
    // Mutable, so that the const readers can take it.
    mutable std::mutex lock;
    std::vector<std::string> calls;
    int offGuiThread = 0;
};

// A sheet whose window and page can be switched off one at a time, to test each condition the
// manager checks before it touches the overview.
class CRecordingSheet : public IBexorSheet
{
public:
    HWND GetSheetWindow() const override { return hasWindow ? window.hwnd : nullptr; }
    IOverviewPage* GetOverviewPage() override { return hasPage ? &overview : nullptr; }

    CWindowStub window;
    CRecordingOverview overview;
    bool hasWindow = true;
    bool hasPage = true;
};

// Gives each test a new manager and an empty message queue. Message boxes go to a recorder, so a
// test can check them and does not wait for a user.
class ServerManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DrainQueue();
        CreateServerManager();
        m_manager = GetServerManager();
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override
    {
        // Tests point g_pSheet at a local sheet, which is already gone when TearDown runs. The
        // pointer is cleared first, so that neither the manager's destruction nor a late message
        // can reach it.
        g_pSheet = nullptr;
        DestroyServerManager();
        DrainQueue();
    }

    CServerManager* m_manager = nullptr;
    CMessageBoxRecorder m_boxes;
};

// ---------------------------------------------------------------------------------------------
// Client counters

TEST_F(ServerManagerTest, CountersFollowConnectionsPerInstance)
{
    struct Step
    {
        BOOL add;
        LONG instance;
        LONG result;
    };
    // Instance 0 goes 1, 2 and back to 1 while instance 1 stays at 1, which shows that the
    // counters are separate. Instance 9 is unknown but still has a counter; 10, tested further
    // down, has none.
    const Step steps[] = {{TRUE, 0, 1}, {TRUE, 0, 2}, {TRUE, 1, 1}, {FALSE, 0, 1}, {TRUE, 9, 1}, {FALSE, 9, 0}};
    for (const Step& step : steps)
        EXPECT_EQ(m_manager->ChangeServerCounter(step.add, step.instance), step.result)
            << "add " << step.add << " instance " << step.instance;
    EXPECT_EQ(m_manager->GetServerCounter(0), 1);
    EXPECT_EQ(m_manager->GetServerCounter(1), 1);
    EXPECT_EQ(m_manager->GetServerCounter(9), 0);
    EXPECT_TRUE(m_manager->IsServerInstanceUsed(0));
    EXPECT_TRUE(m_manager->IsServerInstanceUsed(1));
    EXPECT_FALSE(m_manager->IsServerInstanceUsed(2));
}

TEST_F(ServerManagerTest, EveryNegativeInstanceGivesTheTotal)
{
    (void)m_manager->ChangeServerCounter(TRUE, 0);
    (void)m_manager->ChangeServerCounter(TRUE, 1);
    (void)m_manager->ChangeServerCounter(TRUE, 1);
    // Any negative number asks for the sum, here 1 + 2 = 3. The smallest LONG is included because
    // it is the one value that cannot be negated.
    for (LONG instance : {LONG{-1}, LONG{-5}, LONG{INT32_MIN}})
        EXPECT_EQ(m_manager->GetServerCounter(instance), 3) << instance;
}

// Begins with instance 1, which sets the mode to 1. Without that step, the later 0 could not be
// told from a mode that never changed.
TEST_F(ServerManagerTest, FirstClientOfInstanceZeroSwitchesToVersionFiveAndItsDisconnectChangesNothing)
{
    (void)m_manager->ChangeServerCounter(TRUE, 1);
    EXPECT_EQ(m_manager->m_virtualPLC.GetActMode(), 1);
    (void)m_manager->ChangeServerCounter(FALSE, 1);
    EXPECT_EQ(m_manager->m_virtualPLC.GetActMode(), 1);
    EXPECT_EQ(m_manager->ChangeServerCounter(TRUE, 0), 1);
    EXPECT_EQ(m_manager->m_virtualPLC.GetActMode(), 0);
    EXPECT_EQ(m_manager->ChangeServerCounter(FALSE, 0), 0);
    EXPECT_EQ(m_manager->m_virtualPLC.GetActMode(), 0);
}

// The message box is a notice and not a refusal: the client gets its count of 1. Disconnecting
// shows no second box.
TEST_F(ServerManagerTest, UnknownInstanceShowsAPlainBoxAndIsCountedAllTheSame)
{
    EXPECT_EQ(m_manager->ChangeServerCounter(TRUE, 2), 1);
    ASSERT_EQ(m_boxes.Count(), 1u);
    const MessageBoxRecord box = m_boxes.Records()[0];
    EXPECT_EQ(box.text, "ChangeServerCounter: Unknown ServerInstance!");
    EXPECT_EQ(box.type & MB_TYPEMASK, MB_OK);
    EXPECT_EQ(box.type & MB_ICONMASK, 0u);
    EXPECT_EQ(m_manager->GetServerCounter(2), 1);
    EXPECT_EQ(m_manager->ChangeServerCounter(FALSE, 2), 0);
    EXPECT_EQ(m_boxes.Count(), 1u);
}

// An instance outside the counters gives 0 and one box per call, and the total stays 0. That
// includes -1, which is valid for reading the total but not for counting.
TEST_F(ServerManagerTest, InstanceWithoutCounterIsReportedAndNotCounted)
{
    EXPECT_EQ(m_manager->ChangeServerCounter(TRUE, 10), 0);
    EXPECT_EQ(m_manager->ChangeServerCounter(TRUE, -1), 0);
    EXPECT_EQ(m_boxes.Count(), 2u);
    EXPECT_EQ(m_manager->GetServerCounter(-1), 0);
}

TEST_F(ServerManagerTest, UnknownInstanceBoxOfAClientThreadIsShownOnTheGuiThreadWhileTheCallerWaits)
{
    std::atomic<bool> done{false};
    std::atomic<LONG> result{-1};
    // The thread is blocked inside the call until the GUI thread has shown the box. The test
    // therefore has to pump before it joins; joining first would wait for ever.
    std::thread client([&] {
        result = m_manager->ChangeServerCounter(TRUE, 3);
        // Set after the result, so once done is seen, the result is there to be read.
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    client.join();
    EXPECT_EQ(result.load(), 1);
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_TRUE(m_boxes.Records()[0].guiThread);
}

TEST_F(ServerManagerTest, ClientLineShowsTheTotalOnTheOverview)
{
    CRecordingSheet sheet;
    g_pSheet = &sheet;
    (void)m_manager->ChangeServerCounter(TRUE, 0);
    (void)m_manager->ChangeServerCounter(TRUE, 1);
    (void)m_manager->ChangeServerCounter(FALSE, 0);
    // Clients of both instances also lock the Virtual Controller, which shows its own row.
    std::vector<std::string> clientLines;
    // Keeps the client lines alone, since the rows of the Virtual Controller are recorded in the
    // same list.
    for (const std::string& call : sheet.overview.Calls())
        if (call.starts_with("clients"))
            clientLines.push_back(call);
    EXPECT_THAT(clientLines, ElementsAre("clients 1", "clients 2", "clients 1"));
}

// No sheet is set here, so the display is left out while the counters go on working.
TEST_F(ServerManagerTest, ClientLineWithoutSheetIsSkipped)
{
    EXPECT_EQ(m_manager->ChangeServerCounter(TRUE, 0), 1);
    EXPECT_EQ(m_manager->GetServerCounter(-1), 1);
}

TEST_F(ServerManagerTest, ClientLineOfClientThreadsReachesTheOverviewOnTheGuiThread)
{
    CRecordingSheet sheet;
    g_pSheet = &sheet;
    constexpr int THREADS = 8;
    std::vector<std::thread> clients;
    for (int i = 0; i < THREADS; ++i)
        clients.emplace_back([&] { (void)m_manager->ChangeServerCounter(TRUE, 0); });
    for (auto& c : clients)
        c.join();
    // All clients have finished, but the GUI thread has not pumped yet. Their updates are still
    // waiting, which also shows that the clients did not have to wait for the display.
    EXPECT_TRUE(sheet.overview.Calls().empty());
    // Checks just the last line, because the number of lines in between depends on how the updates
    // are gathered. The total that stays on display has to be 8.
    ASSERT_TRUE(PumpUntil([&] {
        auto calls = sheet.overview.Calls();
        return !calls.empty() && calls.back() == "clients 8";
    }));
    EXPECT_TRUE(sheet.overview.AllOnGuiThread());
}

// ---------------------------------------------------------------------------------------------
// Routing by prefix

enum class Route { None, CoDeSys, Duvalink, PLCSIM, VirtualPLC };

// An item ID and the back-end it belongs to.
struct RouteRow
{
    const char* name;
    const char* itemId;
    Route route;
};

class RoutingTest : public ServerManagerTest, public ::testing::WithParamInterface<RouteRow>
{};

TEST_P(RoutingTest, FindDeviceServer)
{
    // Stays null for Route::None, which is the answer expected when no prefix fits.
    CDeviceServer* expected = nullptr;
    switch (GetParam().route) {
    case Route::None: break;
    case Route::CoDeSys: expected = &m_manager->m_codesys; break;
    case Route::Duvalink: expected = &m_manager->m_duvalink; break;
    case Route::PLCSIM: expected = &m_manager->m_plcsim; break;
    case Route::VirtualPLC: expected = &m_manager->m_virtualPLC; break;
    }
    EXPECT_EQ(m_manager->FindDeviceServer(GetParam().itemId), expected);
}

// The prefix is compared without regard to case and needs no dot after it: "PLCSIMxyz" and the
// bare "virtualplc" are routed too. It has to stand at the very start, so "X.PLCSIM.EB0" finds
// nothing, and neither does an ID shorter than the prefix.
INSTANTIATE_TEST_SUITE_P(
    Rows, RoutingTest,
    ::testing::Values(RouteRow{"CoDeSys", "CoDeSys.EB3", Route::CoDeSys},
                      RouteRow{"CodesysLowerCase", "codesys.Bits.EB3Bit05", Route::CoDeSys},
                      RouteRow{"Duvalink", "Duvalink1.InputPort1", Route::Duvalink},
                      RouteRow{"Plcsim", "PLCSIM.EB0", Route::PLCSIM},
                      RouteRow{"PlcsimAnyLetters", "PLCSIMxyz", Route::PLCSIM},
                      RouteRow{"VirtualPlcLegacyCase", "VirtualPlc.EB3", Route::VirtualPLC},
                      RouteRow{"VirtualPLC", "VirtualPLC.Analog.ANIN0", Route::VirtualPLC},
                      RouteRow{"PrefixAlone", "virtualplc", Route::VirtualPLC},
                      RouteRow{"PrefixInsideDoesNotCount", "X.PLCSIM.EB0", Route::None},
                      RouteRow{"ShortOfPrefix", "PLCSI", Route::None},
                      RouteRow{"NoPrefix", "Other.EB0", Route::None},
                      RouteRow{"Empty", "", Route::None}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerManagerTest, NullItemIdFindsNothing) { EXPECT_EQ(m_manager->FindDeviceServer(nullptr), nullptr); }

// ---------------------------------------------------------------------------------------------
// Overview rows

TEST_F(ServerManagerTest, DeviceStateReachesTheRowOnlyWhenSheetPageAndWindowsExist)
{
    CRecordingSheet sheet;
    // Each of the first four calls lacks exactly one thing: the sheet, its window, the page, or
    // the page's window. They must be dropped and not kept for later, as the list is still empty
    // after them.
    m_manager->ShowDeviceState(DEVID_PLCSIM, "Installed", "Connected"); // no sheet
    g_pSheet = &sheet;
    sheet.hasWindow = false;
    m_manager->ShowDeviceState(DEVID_PLCSIM, "Installed", "Connected");
    sheet.hasWindow = true;
    sheet.hasPage = false;
    m_manager->ShowDeviceState(DEVID_PLCSIM, "Installed", "Connected");
    sheet.hasPage = true;
    sheet.overview.hasWindow = FALSE;
    m_manager->ShowDeviceState(DEVID_PLCSIM, "Installed", "Connected");
    EXPECT_TRUE(sheet.overview.Calls().empty());

    sheet.overview.hasWindow = TRUE;
    m_manager->ShowDeviceState(DEVID_PLCSIM, "Installed", "Connected");
    // Only the last call appears, as the driver text followed by the state text.
    EXPECT_THAT(sheet.overview.Calls(), ElementsAre("driver 4 Installed", "state 4 Connected"));
}

// SetState alone brings the row up to date; the test does not call the manager's ShowDeviceState.
// Expected texts come from the string table, so the test does not depend on their wording.
TEST_F(ServerManagerTest, StateChangeOfABackEndShowsItsRow)
{
    CRecordingSheet sheet;
    g_pSheet = &sheet;
    m_manager->m_codesys.SetState(DS_DISCONNECTED);
    m_manager->m_codesys.SetState(DS_NOT_AVAILABLE);
    EXPECT_THAT(sheet.overview.Calls(),
                ElementsAre("driver 5 " + LoadStringText(61210), "state 5 " + LoadStringText(61212),
                            "driver 5 " + LoadStringText(61209), "state 5 " + LoadStringText(61221)));
}

TEST_F(ServerManagerTest, DeviceStateOfAnotherThreadIsShownOnTheGuiThreadWithTheNewestTexts)
{
    CRecordingSheet sheet;
    g_pSheet = &sheet;
    // Three updates for two devices are left waiting. Those for the same device are merged, so
    // "Connecting..." is never shown.
    std::thread worker([&] {
        m_manager->ShowDeviceState(DEVID_DUVALINK, "Installed", "Connecting...");
        m_manager->ShowDeviceState(DEVID_DUVALINK, "Installed", "Connected");
        m_manager->ShowDeviceState(DEVID_CODESYS, "Not installed", "Not available");
    });
    worker.join();
    EXPECT_TRUE(sheet.overview.Calls().empty());
    // Two rows with two calls each, a driver text and a state text.
    ASSERT_TRUE(PumpUntil([&] { return sheet.overview.Calls().size() >= 4; }));
    EXPECT_THAT(sheet.overview.Calls(), ElementsAre("driver 3 Installed", "state 3 Connected",
                                                    "driver 5 Not installed", "state 5 Not available"));
    EXPECT_TRUE(sheet.overview.AllOnGuiThread());
}

TEST_F(ServerManagerTest, OlderStateWaitingForTheGuiThreadNeverOverwritesANewerOne)
{
    CRecordingSheet sheet;
    g_pSheet = &sheet;
    std::thread worker([&] { m_manager->ShowDeviceState(DEVID_DUVALINK, "Installed", "Connecting..."); });
    worker.join();
    // This call is on the GUI thread while the worker's older text is still waiting for it. When
    // the pump then handles the older notice, it must not put "Connecting..." back.
    m_manager->ShowDeviceState(DEVID_DUVALINK, "Installed", "Connected");
    (void)PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    const auto calls = sheet.overview.Calls();
    ASSERT_FALSE(calls.empty());
    // Only the last line counts, so showing the newest state twice would be allowed.
    EXPECT_EQ(calls.back(), "state 3 Connected");
}

// A back-end whose state notices a test can hold in flight: the next notice of the chosen
// state waits, after the state has changed and before its texts reach the manager, until the
// test lets it go.
class CHeldNoticeServer : public CDataOnlyServer
{
public:
    CHeldNoticeServer() { SetDeviceId(DEVID_CODESYS); }

    // Called before the state change that is to be held. A server can hold one notice in its life,
    // since m_held and m_released are not set back.
    void HoldNextNoticeOf(DeviceState state)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_hold = state;
    }
    // Returns false after 10 seconds, so a notice that never comes fails the test instead of
    // hanging it.
    bool WaitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_held; });
    }
    void Release()
    {
        {
            // The inner block gives up the lock before the notification, so the woken thread can
            // take it at once.
            std::lock_guard<std::mutex> guard(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }

    void GetStateText(std::string& text) override
    {
        // The text is fetched before the wait. What the held thread carries on with is then the
        // older text, which is the situation the test needs.
        CDataOnlyServer::GetStateText(text);
        std::unique_lock<std::mutex> lock(m_lock);
        // 0 means that nothing is to be held, so a state with the value 0 could not be chosen.
        if (m_hold == 0 || GetState() != m_hold)
            return;
        // Cleared before the wait, so the notice of another thread goes through while this one is
        // held.
        m_hold = 0;
        m_held = true;
        m_changed.notify_all();
        // Waiting gives up m_lock, so Release and other threads' notices can take it. The
        // predicate covers a Release that came first, and wake-ups without a cause.
        m_changed.wait(lock, [&] { return m_released; });
    }

private:
    std::mutex m_lock; // guards m_hold, m_held and m_released
    std::condition_variable m_changed;
    int m_hold = 0;
    bool m_held = false;
    bool m_released = false;
};

// The last state row shown for the device.
std::string LastStateRow(const CRecordingOverview& overview, int deviceId)
{
    // The closing space keeps device 5 from matching a longer number such as 50.
    const std::string prefix = "state " + std::to_string(deviceId) + " ";
    std::string last;
    // The loop runs to the end, so a later match replaces an earlier one. Without a match the
    // result is empty.
    for (const std::string& call : overview.Calls())
        if (call.rfind(prefix, 0) == 0)
            last = call.substr(prefix.size());
    return last;
}

// A client thread's change to "Connecting..." is still on its way to the manager when the
// cycle moves the back-end on to "Connected": the row ends on "Connected".
TEST_F(ServerManagerTest, RowEndsOnTheStateTheBackEndIsInWhenAnOlderNoticeIsStillOnItsWay)
{
    CRecordingSheet sheet;
    g_pSheet = &sheet;
    CHeldNoticeServer server;
    (void)server.Init();
    server.HoldNextNoticeOf(DS_CONNECTING);
    // This thread stops inside GetStateText, after the state has become "Connecting..." and before
    // the row is told.
    std::thread client([&] { server.SetState(DS_CONNECTING); });
    ASSERT_TRUE(server.WaitUntilHeld());

    std::atomic<bool> moved{false};
    // Needs its own thread, because SetState may have to wait for the held notice. On the test's
    // thread that would block the Release below.
    std::thread cycle([&] {
        server.SetState(DS_CONNECTED);
        moved = true;
    });
    // Give the cycle's change the chance to overtake the held notice; it may also have to
    // wait for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // The wait has a limit because both outcomes are right: the second change overtakes the held
    // notice, or it waits for it. The test only settles what the row shows in the end.
    while (!moved.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    server.Release();
    client.join();
    cycle.join();

    // Pumps until no update is waiting for the GUI thread, so the row read below is final.
    ASSERT_TRUE(PumpUntil([&] { return m_manager->GetGuiCarrier().WaitingCount() == 0; }));
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
    EXPECT_EQ(LastStateRow(sheet.overview, DEVID_CODESYS), LoadStringText(61213));
}

// Many threads change the state at once: the row ends on the text of the final state.
TEST_F(ServerManagerTest, RowEndsOnTheFinalStateAfterConcurrentChanges)
{
    CRecordingSheet sheet;
    g_pSheet = &sheet;
    CDataOnlyServer server;
    server.SetDeviceId(DEVID_CODESYS);
    (void)server.Init();
    // Four threads make 50 changes each, so a round has 200. Which one comes last is left to
    // chance, and the rounds repeat the race.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is captured by value because the loop changes it while earlier threads are still
            // running.
            threads.emplace_back([&server, t] {
                static constexpr DeviceState cycle[] = {DS_CONNECTING, DS_CONNECTED, DS_DISCONNECTING,
                                                        DS_DISCONNECTED};
                // Each thread starts one state further on, so the threads ask for different states
                // at the same time.
                for (int i = 0; i < 50; ++i)
                    server.SetState(cycle[(i + t) % 4]);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_TRUE(PumpUntil([&] { return m_manager->GetGuiCarrier().WaitingCount() == 0; }));
        std::string expected;
        // The expected text is taken from the server after all threads have ended, because the
        // final state differs from round to round.
        server.GetStateText(expected);
        ASSERT_EQ(LastStateRow(sheet.overview, DEVID_CODESYS), expected) << "round " << round;
    }
}

TEST_F(ServerManagerTest, DeviceStatesAfterTheManagerIsGoneAreDropped)
{
    CRecordingSheet sheet;
    g_pSheet = &sheet;
    std::thread worker([&] { m_manager->ShowDeviceState(DEVID_DUVALINK, "Installed", "Connected"); });
    worker.join();
    // The update is still waiting when the manager goes. The sheet stays in place, so an update
    // that survived would be recorded.
    DestroyServerManager();
    // The object is gone. TearDown calls DestroyServerManager once more, which does nothing
    // without a manager.
    m_manager = nullptr;
    (void)PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(sheet.overview.Calls().empty());
}

// ---------------------------------------------------------------------------------------------
// The 10 ms cycle

struct CycleRow
{
    // The ID the manager holds, the ID the callback is given, and the state that shows whether the
    // cycle ran.
    const char* name;
    UINT_PTR managerTimerId;
    UINT_PTR calledTimerId;
    DeviceState after;
};

class CycleTimerTest : public ServerManagerTest, public ::testing::WithParamInterface<CycleRow>
{};

// The Virtual Controller without coupled devices: one cycle takes it from "Starting..." to
// "Connected", so its state tells whether the cycle ran.
TEST_P(CycleTimerTest, RunsTheBackEndsOnlyForTheManagersTimerId)
{
    CVirtualPLCServer& plc = m_manager->m_virtualPLC;
    plc.LoadDataFlow(DEVID_SIMULATION, DEVID_TAVROLEX);
    (void)plc.Init();
    (void)plc.AddClient("test", 1);
    // Makes sure that the start state is the one before the cycle. Otherwise DS_CONNECTED at the
    // end would prove nothing.
    ASSERT_EQ(plc.GetState(), DS_CONNECTING);
    m_manager->SetCycleTimerId(GetParam().managerTimerId);

    // The callback is called directly, so the test needs no timer and no waiting.
    OnCycleTimer(nullptr, WM_TIMER, GetParam().calledTimerId, 0);

    EXPECT_EQ(plc.GetState(), GetParam().after);
    (void)plc.RemoveClient("", 1);
}

// Equality of the two IDs alone decides. With a manager ID of 0, a call with 0 still runs the
// cycle, while a call with 7 does not.
INSTANTIATE_TEST_SUITE_P(
    Rows, CycleTimerTest,
    ::testing::Values(CycleRow{"ManagersId", 7, 7, DS_CONNECTED},
                      CycleRow{"OtherId", 7, 8, DS_CONNECTING},
                      CycleRow{"ZeroWhileATimerRuns", 7, 0, DS_CONNECTING},
                      CycleRow{"ZeroEqualsZero", 0, 0, DS_CONNECTED},
                      CycleRow{"AnyIdWhileNoTimerRuns", 0, 7, DS_CONNECTING}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Process-wide functions

TEST(ServerManagerLifeTest, CreateOnceDestroyOnce)
{
    // Relies on earlier tests having destroyed their manager, since it is shared by the whole
    // process.
    EXPECT_EQ(GetServerManager(), nullptr);
    EXPECT_EQ(GetAppInstanceHandle(), nullptr);
    CreateServerManager();
    CServerManager* first = GetServerManager();
    ASSERT_NE(first, nullptr);
    // A second call keeps the existing manager, so pointers to it and its state stay valid.
    CreateServerManager();
    EXPECT_EQ(GetServerManager(), first);
    // Any address will do as a handle here, because it is only compared.
    int module = 0;
    first->SetInstanceHandle(&module);
    EXPECT_EQ(GetAppInstanceHandle(), &module);
    EXPECT_EQ(first->m_progId, "MarloSorvanic.Bexor.2");
    EXPECT_EQ(first->m_versionIndependentProgId, "MarloSorvanic.Bexor");
    EXPECT_EQ(first->m_description, "Marlo Sorvanic Bexor");
    EXPECT_EQ(first->m_serviceName, "");
    EXPECT_EQ(first->m_vendor, "Marlo Sorvanic");
    EXPECT_EQ(first->GetServerCounter(-1), 0);
    EXPECT_EQ(first->GetCycleTimerId(), 0u);
    EXPECT_EQ(first->GetMainWindow(), nullptr);
    DestroyServerManager();
    EXPECT_EQ(GetServerManager(), nullptr);
    // Destroying twice is allowed, and the instance handle reads as null again afterwards.
    DestroyServerManager();
    EXPECT_EQ(GetAppInstanceHandle(), nullptr);
    // Without a manager the cycle does nothing.
    OnCycleTimer(nullptr, WM_TIMER, 1, 0);
}

// Tests the pump functions without a server manager, with a stub window to receive what they
// dispatch.
class PumpTest : public ::testing::Test
{
protected:
    void SetUp() override { DrainQueue(); }
    void TearDown() override
    {
        // A test's tick source is a local that no longer exists here, so the pointer to it has to
        // be given up.
        SetTickSource(nullptr);
        DrainQueue();
    }
    CWindowStub m_window;
};

// The message stays in the queue, as even one pass of the pump would have delivered it. TearDown's
// drain removes it.
TEST_F(PumpTest, WaitOfZeroReturnsWithoutDispatching)
{
    ASSERT_TRUE(PostMessage(m_window.hwnd, WM_USER + 1, 0, 0));
    WaitPumping(0);
    EXPECT_TRUE(m_window.got.empty());
}

TEST_F(PumpTest, WaitDispatchesUntilTheTimeHasPassed)
{
    CManualTickSource tick(1000, 1);
    SetTickSource(&tick);
    ASSERT_TRUE(PostMessage(m_window.hwnd, WM_USER + 1, 0, 0));
    WaitPumping(200);
    EXPECT_THAT(m_window.got, ElementsAre(WM_USER + 1));
    // Peek reads the tick source directly. At least the 200 asked for must have passed, even
    // though the message was there at once.
    EXPECT_GE(tick.Peek() - 1000, 200u);
}

TEST_F(PumpTest, WaitLastsItsFullTimeAcrossTheWrapOfTheTick)
{
    // Starts 16 ticks before the 32-bit counter returns to 0, so a wait of 64 ends at about 48.
    // Comparing with an end time would go wrong here; the difference has to be taken.
    CManualTickSource tick(0xFFFFFFF0u, 1);
    SetTickSource(&tick);
    WaitPumping(64);
    // Unsigned subtraction gives the right difference across the wrap: 0x30 - 0xFFFFFFF0 is 0x40,
    // which is 64.
    const DWORD elapsed = tick.Peek() - 0xFFFFFFF0u;
    EXPECT_GE(elapsed, 64u);
    // The upper limit catches a wait that missed its end at the wrap.
    EXPECT_LT(elapsed, 1000u);
}

TEST_F(PumpTest, QuitEndsTheWaitEarlyAndIsConsumed)
{
    ASSERT_TRUE(PostMessage(m_window.hwnd, WM_USER + 1, 0, 0));
    PostQuitMessage(0);
    const auto start = std::chrono::steady_clock::now();
    // Uses real time: asking for a minute and allowing 30 seconds shows that the quit message
    // ended the wait. The message posted before it is still delivered.
    WaitPumping(60000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_THAT(m_window.got, ElementsAre(WM_USER + 1));
    // Consumed: the queue holds no second WM_QUIT.
    EXPECT_EQ(PumpOneMessage(), 0);
}

TEST_F(PumpTest, PumpOneMessageAnswersTwoForQuit)
{
    PostQuitMessage(0);
    // 2 reports the quit message and 0 an empty queue. Neither call blocks.
    EXPECT_EQ(PumpOneMessage(), 2);
    EXPECT_EQ(PumpOneMessage(), 0);
}

TEST_F(PumpTest, PumpMessagesTakesAtMostCountAndStopsAtQuit)
{
    for (UINT m = 1; m <= 3; ++m)
        ASSERT_TRUE(PostMessage(m_window.hwnd, WM_USER + m, 0, 0));
    // Two of three messages are taken, and the third stays for the next call.
    PumpMessages(2);
    EXPECT_THAT(m_window.got, ElementsAre(WM_USER + 1, WM_USER + 2));
    PostQuitMessage(0);
    // The count of 10 is not reached: the call delivers the third message, meets the quit message
    // and stops, and the quit message is used up.
    PumpMessages(10);
    EXPECT_THAT(m_window.got, ElementsAre(WM_USER + 1, WM_USER + 2, WM_USER + 3));
    EXPECT_EQ(PumpOneMessage(), 0);
}

// ---------------------------------------------------------------------------------------------
// Top-most message

// Any text of the string table will do.
constexpr UINT SOME_TEXT_ID = 61212;

// The main window is a real top-level window of the window framework; what the box sees is
// the window's state while the box is open.
class TopmostMessageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DrainQueue();
        ASSERT_TRUE(m_main.Create(nullptr, "main", WS_VISIBLE, CRect(40, 30, 240, 130), nullptr, 0));
        // The recorder calls this in place of showing a box, so the noted state is the window's
        // state while a box would be open. IDOK is the answer the caller gets.
        m_boxes.SetAnswerFunction([this](const MessageBoxRecord&) {
            Note("box: " + State());
            return IDOK;
        });
    }
    void TearDown() override
    {
        DestroyServerManager();
        m_main.DestroyWindow();
        DrainQueue();
    }
    std::string State() const
    {
        // The top-most state is read from the Qt widget's flags, so the test sees what the window
        // really has and not what was asked for.
        const bool topmost = m_main.GetWidget()->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        return std::string(m_main.IsIconic() ? "minimised" : "restored") + (topmost ? ", top-most" : "");
    }
    void Note(const std::string& what)
    {
        // Guards the list because the answer function may run on a different thread from the one
        // reading it.
        std::lock_guard<std::mutex> guard(m_lock);
        m_steps.push_back(what);
    }
    std::vector<std::string> Steps()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_steps;
    }

    CWnd m_main;
    CMessageBoxRecorder m_boxes;
    std::mutex m_lock; // guards m_steps
    std::vector<std::string> m_steps;
};

// Covers two cases that must look the same: no manager at all, and a manager that was given no
// main window. The window stays minimised in both.
TEST_F(TopmostMessageTest, WithoutMainWindowAnOrdinaryBox)
{
    m_main.ShowWindow(SW_MINIMIZE);
    ShowTopmostMessage(SOME_TEXT_ID);
    CreateServerManager();
    ShowTopmostMessage(SOME_TEXT_ID);
    // No window is touched.
    EXPECT_THAT(Steps(), ElementsAre("box: minimised", "box: minimised"));
    ASSERT_EQ(m_boxes.Count(), 2u);
    const MessageBoxRecord box = m_boxes.Records()[0];
    EXPECT_EQ(box.text, LoadStringText(SOME_TEXT_ID));
    EXPECT_FALSE(box.text.empty());
    EXPECT_EQ(box.type & MB_ICONMASK, MB_ICONEXCLAMATION);
    EXPECT_EQ(box.type & MB_TYPEMASK, MB_OK);
}

TEST_F(TopmostMessageTest, MainWindowIsRestoredAndTopMostWhileTheBoxIsOpen)
{
    CreateServerManager();
    GetServerManager()->SetMainWindow(m_main.m_hWnd);
    // Taken before the window is minimised, so it is the restored position that must come back
    // unchanged.
    CRect before;
    m_main.GetWindowRect(&before);
    m_main.ShowWindow(SW_MINIMIZE);
    ShowTopmostMessage(SOME_TEXT_ID);
    EXPECT_THAT(Steps(), ElementsAre("box: restored, top-most"));
    // After the box the top-most flag is gone again, but the window stays restored and does not
    // return to being minimised.
    EXPECT_EQ(State(), "restored");
    // Neither moved nor sized.
    CRect after;
    m_main.GetWindowRect(&after);
    EXPECT_EQ(after, before);
}

TEST_F(TopmostMessageTest, ClientThreadWaitsWhileTheGuiThreadShowsTheBox)
{
    CreateServerManager();
    GetServerManager()->SetMainWindow(m_main.m_hWnd);
    m_main.ShowWindow(SW_MINIMIZE);
    std::atomic<bool> done{false};
    std::thread client([&] {
        ShowTopmostMessage(SOME_TEXT_ID);
        done = true;
    });
    // The client waits for the GUI thread, so the test pumps until it is done and joins after
    // that.
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    client.join();
    EXPECT_THAT(Steps(), ElementsAre("box: restored, top-most"));
    EXPECT_EQ(State(), "restored");
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_TRUE(m_boxes.Records()[0].guiThread);
}

} // namespace
