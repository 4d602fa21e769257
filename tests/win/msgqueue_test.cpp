// The GUI thread's message queue: filters, quitting, dead handles, timers in waits and modal
// loops, the tick.
#include "msgqueue_test_util.h"

#include "win/hresult.h"
#include "win/lasterror.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

#include <string>

using namespace msgqueue_test;

namespace {

// ---- PeekMessage filters ---------------------------------------------------------------------

enum class Win { Any, First, Second, ThreadOnly };

// One filter and the message it should find. A min and max of 0 together mean no range.
struct FilterCase
{
    const char* name;
    Win window;
    UINT min;
    UINT max;
    int expected; // index into the posted messages, -1 for none
};

class PeekFilter : public QueueTest, public ::testing::WithParamInterface<FilterCase>
{
};

TEST_P(PeekFilter, TakesTheFirstMatchAndLeavesTheRestInOrder)
{
    const FilterCase& c = GetParam();
    CRecorder first, second;
    struct Posted { HWND hwnd; UINT message; };
    // Each message carries its index here as wParam, so the tests below can tell which one was
    // taken even where window or number repeat.
    const std::vector<Posted> posted = {
        {first.hwnd, WM_USER + 1},  {second.hwnd, WM_USER + 2}, {nullptr, WM_USER + 3},
        {first.hwnd, WM_COMMAND},   {second.hwnd, WM_USER + 1},
    };
    for (std::size_t i = 0; i < posted.size(); ++i)
        ASSERT_TRUE(PostMessage(posted[i].hwnd, posted[i].message, i, 0));

    HWND filter = nullptr;
    switch (c.window) {
    case Win::Any: filter = nullptr; break;
    case Win::First: filter = first.hwnd; break;
    case Win::Second: filter = second.hwnd; break;
    // A window of -1 selects only messages posted to no window. A null filter can't do that,
    // because it matches all messages.
    case Win::ThreadOnly: filter = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1)); break;
    }

    MSG m;
    if (c.expected < 0) {
        EXPECT_FALSE(PeekMessage(&m, filter, c.min, c.max, PM_REMOVE));
    } else {
        // Looking does not take it; removing takes exactly that one.
        ASSERT_TRUE(PeekMessage(&m, filter, c.min, c.max, PM_NOREMOVE));
        EXPECT_EQ(m.wParam, static_cast<WPARAM>(c.expected));
        ASSERT_TRUE(PeekMessage(&m, filter, c.min, c.max, PM_REMOVE));
        EXPECT_EQ(m.wParam, static_cast<WPARAM>(c.expected));
        EXPECT_EQ(m.hwnd, posted[c.expected].hwnd);
        EXPECT_EQ(m.message, posted[c.expected].message);
    }

    // Empties the queue to see what the filtered call left behind and in which order.
    std::vector<WPARAM> rest;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD))
        rest.push_back(m.wParam);
    // With expected 1 the rest is 0, 2, 3, 4. With -1 nothing was taken, so all five must still be
    // there.
    std::vector<WPARAM> expectedRest;
    for (std::size_t i = 0; i < posted.size(); ++i)
        if (static_cast<int>(i) != c.expected)
            expectedRest.push_back(i);
    EXPECT_EQ(rest, expectedRest);
}

// The first match in posting order wins: the range from WM_USER + 2 to WM_USER + 3 fits indexes 1
// and 2 and gives 1. WM_USER + 1 for the second window skips index 0, which has that number but
// belongs to the first window, and gives 4.
INSTANTIATE_TEST_SUITE_P(
    Queue, PeekFilter,
    ::testing::Values(FilterCase{"AllMessages", Win::Any, 0, 0, 0},
                      FilterCase{"OneWindow", Win::Second, 0, 0, 1},
                      FilterCase{"ThreadMessagesOnly", Win::ThreadOnly, 0, 0, 2},
                      FilterCase{"Range", Win::Any, WM_USER + 2, WM_USER + 3, 1},
                      FilterCase{"WindowAndRange", Win::First, WM_COMMAND, WM_COMMAND, 3},
                      FilterCase{"SingleMessageOfOneWindow", Win::Second, WM_USER + 1, WM_USER + 1, 4},
                      FilterCase{"WindowWithoutThatMessage", Win::Second, WM_COMMAND, WM_COMMAND, -1},
                      FilterCase{"RangeWithoutMessages", Win::Any, WM_APP, WM_APP + 10, -1}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// ---- dispatch, send, dead handles --------------------------------------------------------------

using Dispatch = QueueTest;

TEST_F(Dispatch, DispatchAndSendReachTheWindowAndReturnItsResult)
{
    CRecorder r;
    ASSERT_TRUE(PostMessage(r.hwnd, WM_USER + 7, 1, -2));
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    // The recorder answers each message with its number plus one, so the return value proves that
    // the result came from the window's own procedure.
    EXPECT_EQ(DispatchMessage(&m), static_cast<LRESULT>(WM_USER + 7 + 1));
    EXPECT_EQ(SendMessage(r.hwnd, WM_SIZE, SIZE_MINIMIZED, MAKELPARAM(3, 4)), static_cast<LRESULT>(WM_SIZE + 1));
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_EQ(r.got[0].wParam, 1u);
    // The negative lParam has to come through the queue with its sign.
    EXPECT_EQ(r.got[0].lParam, -2);
    EXPECT_EQ(r.got[1].lParam, MAKELPARAM(3, 4));
    EXPECT_EQ(GetMessageTarget(r.hwnd), &r);
}

TEST_F(Dispatch, PostToDeadHandleFailsAndIsIgnored)
{
    auto r = std::make_unique<CRecorder>();
    const HWND dead = r->hwnd;
    // This message is still queued when the window is destroyed. The PeekMessage further down
    // finds nothing, so it must have gone with its window.
    ASSERT_TRUE(PostMessage(dead, WM_USER, 1, 0)); // waiting when the window goes
    ASSERT_TRUE(IsWindow(dead));
    r.reset();

    EXPECT_FALSE(IsWindow(dead));
    EXPECT_EQ(GetMessageTarget(dead), nullptr);
    SetLastError(0);
    EXPECT_FALSE(PostMessage(dead, WM_USER, 2, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // A living recorder would have returned WM_USER + 1, so 0 shows that no window was reached.
    EXPECT_EQ(SendMessage(dead, WM_USER, 3, 0), 0);
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD));
    // A message taken earlier and dispatched late goes nowhere.
    const MSG late{dead, WM_USER, 4, 0, 0};
    EXPECT_EQ(DispatchMessage(&late), 0);

    // A value that was never handed out as a handle is refused just like a dead one.
    EXPECT_FALSE(PostMessage(reinterpret_cast<HWND>(std::uintptr_t{0x7}), WM_USER, 0, 0));
    EXPECT_FALSE(IsWindow(nullptr));

    CRecorder next;
    EXPECT_NE(next.hwnd, dead); // never reused
}

TEST_F(Dispatch, ThreadMessagesAreQueuedButDispatchToNoWindow)
{
    ASSERT_TRUE(PostMessage(nullptr, WM_APP + 1, 5, 0));
    // Posting to the GUI thread puts a message in the same queue as posting to a null window, so
    // the two come out in the order they went in.
    ASSERT_TRUE(PostGuiThreadMessage(WM_APP + 2, 6, 0));
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.hwnd, nullptr);
    EXPECT_EQ(m.message, WM_APP + 1);
    EXPECT_EQ(DispatchMessage(&m), 0);
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 6u);
}

TEST_F(Dispatch, QtLoopDrainsThroughTheHookFirst)
{
    CRecorder r;
    std::vector<UINT> hooked;
    QEventLoop loop;
    // The hook sees each message before its window does: true ends the matter there, false lets it
    // be dispatched. So all three are hooked, but only WM_USER + 1 reaches the recorder.
    SetPreDispatchHook([&](MSG& m) {
        hooked.push_back(m.message);
        if (m.message == WM_APP + 9)
            loop.quit();
        return m.hwnd == nullptr || m.message == WM_USER + 2; // true: handled here
    });
    PostMessage(r.hwnd, WM_USER + 1, 0, 0);
    PostMessage(r.hwnd, WM_USER + 2, 0, 0);
    PostGuiThreadMessage(WM_APP + 9, 0, 0);
    // A guard against hanging. It leaves with 1, while the quit in the hook leaves with 0, so the
    // result tells which of them ended the loop.
    QTimer::singleShot(10000, &loop, [&] { loop.exit(1); });
    EXPECT_EQ(loop.exec(), 0);
    EXPECT_EQ(hooked, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_APP + 9}));
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].message, WM_USER + 1);
}

// ---- WM_QUIT ------------------------------------------------------------------------------------

using Quit = QueueTest;

TEST_F(Quit, EndsAPumpingWaitAfterWhatWasPostedAndIsConsumed)
{
    CRecorder r;
    PostMessage(r.hwnd, WM_USER, 1, 0);
    PostQuitMessage(5);
    PostMessage(r.hwnd, WM_USER, 2, 0); // still ahead of WM_QUIT, as on Windows

    // The tick starts at 100 and moves on by itself during the wait. A wait that ran its full
    // million would leave it at 1000100 or later, so a lower reading means that WM_QUIT cut it
    // short.
    CManualTickSource tick(100, 1);
    SetTickSource(&tick);
    EXPECT_TRUE(PumpFor(1000000));
    EXPECT_LT(tick.Peek(), 100u + 1000000u); // ended early
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_EQ(r.got[1].wParam, 2u);

    MSG m;
    EXPECT_FALSE(PeekMessage(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)); // consumed
    // PumpFor returns true when a quit ended it and false when the time ran out. False here shows
    // that the earlier quit doesn't leak into a new wait.
    EXPECT_FALSE(PumpFor(50));                                         // a new wait runs its time
}

TEST_F(Quit, CarriesItsCodeAndHonoursTheRange)
{
    PostQuitMessage(9);
    MSG m;
    // WM_QUIT lies below WM_USER, so this range leaves it out and the pending quit isn't reported.
    EXPECT_FALSE(PeekMessage(&m, nullptr, WM_USER, WM_APP, PM_REMOVE | PM_NOYIELD));
    ASSERT_TRUE(PeekMessage(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE | PM_NOYIELD));
    EXPECT_EQ(m.wParam, 9u);
    // The look before this didn't remove the quit, so GetMessage still finds it and returns FALSE.
    // That takes it away, and the last PeekMessage finds nothing.
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD));
}

// Unlike PostQuitMessage, which lets posted messages go first, a WM_QUIT put in with PostMessage
// keeps its place. The wait ends on it, and the WM_USER behind it is still queued afterwards.
TEST_F(Quit, APostedQuitIsAnOrdinaryMessageInOrder)
{
    CRecorder r;
    PostMessage(nullptr, WM_QUIT, 0, 0);
    PostMessage(r.hwnd, WM_USER, 0, 0);
    EXPECT_TRUE(PumpFor(100000));
    EXPECT_TRUE(r.got.empty());
    MSG m;
    EXPECT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD));
    EXPECT_EQ(m.message, WM_USER);
}

TEST_F(Quit, DrainedByQtItEndsTheApplicationLoopWithItsCode)
{
    CRecorder r;
    PostMessage(r.hwnd, WM_USER, 0, 0);
    PostQuitMessage(7);
    QTimer guard;
    guard.setSingleShot(true);
    // Ends the loop with 99 if the quit never gets there, so a failure shows as a wrong code and
    // not as a hang.
    QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    guard.start(10000);
    EXPECT_EQ(QCoreApplication::exec(), 7);
    EXPECT_EQ(r.got.size(), 1u);
}

// ---- timers --------------------------------------------------------------------------------------

int g_fired = 0;
// Timer procedures are plain function pointers, so they share their counts with the tests through
// these globals, which the Timers fixture resets before each test.
int g_depth = 0;
int g_maxDepth = 0;
// Points at the dialog that ClosingProc should end and owns nothing. It must be null whenever no
// such dialog is alive.
QDialog* g_dialog = nullptr;

void CountingProc(HWND, UINT message, UINT_PTR, DWORD)
{
    EXPECT_EQ(message, WM_TIMER);
    ++g_fired;
}

// Waits inside itself until the timer has fired again, as a cycle that pumps does.
void NestingProc(HWND, UINT, UINT_PTR, DWORD)
{
    ++g_fired;
    ++g_depth;
    g_maxDepth = std::max(g_maxDepth, g_depth);
    // Only the outermost call waits, and firings nested in it return at once. The first firing
    // counts 1 and waits, then the second to fourth run at depth 2 until the count reaches 4. So
    // the greatest depth is exactly 2.
    if (g_depth == 1)
        PumpUntil([] { return g_fired >= 4; });
    --g_depth;
}

void ClosingProc(HWND, UINT, UINT_PTR, DWORD)
{
    // Closes on exactly the third firing, not on later ones, so a dialog has to be open by then.
    // The 42 differs from the result of the tests' time guards, which is -2.
    if (++g_fired == 3 && g_dialog)
        g_dialog->done(42);
}

class Timers : public QueueTest
{
protected:
    void SetUp() override
    {
        QueueTest::SetUp();
        g_fired = g_depth = g_maxDepth = 0;
        g_dialog = nullptr;
    }
    void TearDown() override
    {
        // Kills a timer the test left running, so it can't fire into the next one. An id of 0
        // means there is none, and a test that kills its own timer sets it back to 0.
        if (m_id)
            KillTimer(nullptr, m_id);
        QueueTest::TearDown();
    }
    UINT_PTR m_id = 0;
};

TEST_F(Timers, FireInsideAPumpingWait)
{
    // With no window and an id of 0, SetTimer picks a new id and returns it. That id is the only
    // way to kill the timer later.
    m_id = SetTimer(nullptr, 0, 10, CountingProc);
    ASSERT_NE(m_id, 0u);
    EXPECT_TRUE(PumpUntil([] { return g_fired >= 3; }));
}

TEST_F(Timers, FireNestedInsideAWaitInTheirOwnProcedure)
{
    m_id = SetTimer(nullptr, 0, 10, NestingProc);
    ASSERT_NE(m_id, 0u);
    EXPECT_TRUE(PumpUntil([] { return g_fired >= 4; }));
    EXPECT_EQ(g_maxDepth, 2);
}

TEST_F(Timers, AWaitingTimerMessageIsNotPostedTwice)
{
    m_id = SetTimer(nullptr, 0, 10, CountingProc);
    ASSERT_NE(m_id, 0u);
    // Let Qt run until one is waiting, then for a good many periods more, taking nothing.
    MSG m;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Looking without removing gives Qt the chance to run its timers but leaves the timer message
    // in the queue.
    while (!PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE)
           && std::chrono::steady_clock::now() < limit) {
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    // A filter that matches nothing keeps Qt running for 100 ms, about ten periods of the 10 ms
    // timer, while the message already waiting stays where it is.
    while (std::chrono::steady_clock::now() < until)
        PeekMessage(&m, nullptr, WM_APP + 0x100, WM_APP + 0x100, PM_NOREMOVE); // matches nothing
    int waiting = 0;
    while (PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE | PM_NOYIELD)) {
        ++waiting;
        EXPECT_EQ(m.wParam, m_id);
        // A timer message has the id in wParam and the address of its procedure in lParam.
        EXPECT_EQ(m.lParam, reinterpret_cast<LPARAM>(&CountingProc));
    }
    EXPECT_EQ(waiting, 1);
}

TEST_F(Timers, KillDropsTheWaitingMessageAndResetKeepsTheId)
{
    m_id = SetTimer(nullptr, 0, 10, CountingProc);
    ASSERT_NE(m_id, 0u);
    EXPECT_EQ(SetTimer(nullptr, m_id, 20, CountingProc), m_id); // reset, same id
    const UINT_PTR other = SetTimer(nullptr, 0, 10, CountingProc);
    EXPECT_NE(other, m_id);
    EXPECT_TRUE(KillTimer(nullptr, other));

    MSG m;
    // The condition looks without taking, so a timer message is still waiting when KillTimer is
    // called. Without that, the check after it would prove nothing.
    ASSERT_TRUE(PumpUntil([&] { return PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE) != FALSE; }));
    EXPECT_TRUE(KillTimer(nullptr, m_id));
    EXPECT_FALSE(PeekMessage(&m, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE | PM_NOYIELD));
    EXPECT_FALSE(KillTimer(nullptr, m_id));
    // The timer is already gone, so TearDown must not try to kill it again.
    m_id = 0;
    EXPECT_EQ(SetTimer(nullptr, 0, 10, nullptr), 0u); // neither window nor procedure
}

TEST_F(Timers, ATimerMessageOfNoTimerCallsNothing)
{
    // The procedure is a real one but no timer has the id 999. Dispatching has to check the id
    // against the live timers before it calls the address in lParam, or g_fired would become 1.
    const MSG forged{nullptr, WM_TIMER, 999, reinterpret_cast<LPARAM>(&CountingProc), 0};
    EXPECT_EQ(DispatchMessage(&forged), 0);
    EXPECT_EQ(g_fired, 0);
}

TEST_F(Timers, WindowTimersGoToTheWindowAndDieWithIt)
{
    auto r = std::make_unique<CRecorder>();
    // A window timer keeps the id its caller chose. Without a procedure, the WM_TIMER goes to the
    // window itself with that id as wParam.
    ASSERT_NE(SetTimer(r->hwnd, 5, 10, nullptr), 0u);
    ASSERT_TRUE(PumpUntil([&] { return !r->got.empty(); }));
    EXPECT_EQ(r->got[0].message, WM_TIMER);
    EXPECT_EQ(r->got[0].wParam, 5u);
    // The handle is copied before the window is destroyed. Afterwards there is no timer left to
    // kill and none can be set for it.
    const HWND h = r->hwnd;
    r.reset();
    EXPECT_FALSE(KillTimer(h, 5));
    EXPECT_EQ(SetTimer(h, 5, 10, nullptr), 0u);
}

// The kind of loop that is running when the dialog opens. A timer has to keep firing in the
// dialog's nested loop from each of them.
enum class ModalFrom { QtLoop, PumpingWait, QtEventDuringPumpingWait };

class TimersInModalLoop : public Timers, public ::testing::WithParamInterface<ModalFrom>
{
};

// A message opens a modal dialog; the timer keeps firing inside the dialog's loop and closes it.
TEST_P(TimersInModalLoop, KeepFiring)
{
    m_id = SetTimer(nullptr, 0, 10, ClosingProc);
    ASSERT_NE(m_id, 0u);
    CRecorder r;
    int result = -1;
    bool done = false;
    auto openModal = [&] {
        QDialog dialog;
        // Set before exec() so that ClosingProc finds the dialog, and cleared right after it,
        // since the dialog lives on this function's stack.
        g_dialog = &dialog;
        // Ends the dialog with -2 if the timer stops firing inside it. As the dialog is the
        // receiver, this is dropped once the dialog is gone.
        QTimer::singleShot(10000, &dialog, [&dialog] { dialog.done(-2); });
        result = dialog.exec();
        g_dialog = nullptr;
        done = true;
    };
    r.onMessage = [&](UINT message, WPARAM, LPARAM) {
        if (message == WM_USER)
            openModal();
    };
    if (GetParam() == ModalFrom::QtEventDuringPumpingWait)
        QTimer::singleShot(0, qApp, openModal); // runs inside the wait's PeekMessage
    else
        ASSERT_TRUE(PostMessage(r.hwnd, WM_USER, 0, 0));

    if (GetParam() == ModalFrom::QtLoop) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done)
                loop.quit();
        });
        poll.start(5);
        // Longer than the dialog's own ten seconds, so that guard acts first and the failure shows
        // as a result of -2.
        QTimer::singleShot(20000, &loop, [&] { loop.quit(); });
        loop.exec();
    } else {
        PumpUntil([&] { return done; });
    }
    EXPECT_TRUE(done);
    // 42 means the timer closed the dialog, -2 that its guard did, and -1 that it never ran.
    EXPECT_EQ(result, 42);
    EXPECT_GE(g_fired, 3);
}

INSTANTIATE_TEST_SUITE_P(Queue, TimersInModalLoop,
                         ::testing::Values(ModalFrom::QtLoop, ModalFrom::PumpingWait,
                                           ModalFrom::QtEventDuringPumpingWait),
                         [](const ::testing::TestParamInfo<ModalFrom>& info) {
                             switch (info.param) {
                             case ModalFrom::QtLoop: return std::string("FromQtLoop");
                             case ModalFrom::PumpingWait: return std::string("FromPumpingWait");
                             default: return std::string("FromQtEventDuringPumpingWait");
                             }
                         });

TEST_F(Timers, FireInsideAMessageBox)
{
    m_id = SetTimer(nullptr, 0, 10, ClosingProc);
    ASSERT_NE(m_id, 0u);
    QMessageBox box(QMessageBox::Warning, "Bexor", "waiting", QMessageBox::Ok);
    // A QMessageBox is a QDialog, so ClosingProc can end it in the same way, with 42 as the result
    // of exec().
    g_dialog = &box;
    QTimer::singleShot(10000, &box, [&box] { box.done(-2); });
    EXPECT_EQ(box.exec(), 42);
    g_dialog = nullptr;
}

// ---- the tick ------------------------------------------------------------------------------------

using Tick = QueueTest;

TEST_F(Tick, AWaitLastsItsFullTimeAcrossTheWrap)
{
    // 0x200 ticks after 0xFFFFFF00 the 32-bit tick has wrapped and stands at 0x100. A wait that
    // compared the tick with its end as plain numbers would stop at once.
    const DWORD start = 0xFFFFFF00u;
    CManualTickSource tick(start, 1);
    SetTickSource(&tick);
    EXPECT_FALSE(PumpFor(0x200));
    const DWORD end = tick.Peek();
    EXPECT_LT(end, start); // wrapped
    // Unsigned subtraction gives the right span across the wrap: 0x100 - 0xFFFFFF00 is 0x200. The
    // small margin below allows for the tick moving on a little at the end of the wait.
    const DWORD elapsed = end - start;
    EXPECT_GE(elapsed, 0x200u);
    EXPECT_LT(elapsed, 0x200u + 4u);
}

TEST_F(Tick, PostedMessagesCarryTheTick)
{
    CManualTickSource tick(0xFFFFFFFEu);
    SetTickSource(&tick);
    CRecorder r;
    PostMessage(r.hwnd, WM_USER, 0, 0);
    // Adding 3 to 0xFFFFFFFE wraps to 1. Both messages are taken after this, so their different
    // times show that the tick is stamped when posting and not when taking.
    tick.Advance(3);
    PostMessage(r.hwnd, WM_USER, 1, 0);
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD));
    EXPECT_EQ(m.time, 0xFFFFFFFEu);
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD));
    EXPECT_EQ(m.time, 1u);
}

TEST_F(Tick, SystemTickIsMonotonicMilliseconds)
{
    // A null source brings back the system tick, which this test measures against the steady
    // clock.
    SetTickSource(nullptr);
    const DWORD a = GetTickCount();
    const auto t0 = std::chrono::steady_clock::now();
    QEventLoop loop;
    QTimer::singleShot(30, &loop, &QEventLoop::quit);
    loop.exec();
    const DWORD b = GetTickCount();
    const auto realMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
    // Both ticks are cut to whole milliseconds and the clocks are read at slightly different
    // moments, so two milliseconds of slack are allowed on each side.
    EXPECT_GE(static_cast<long long>(b - a) + 2, 25);
    EXPECT_LE(static_cast<long long>(b - a), realMs + 2);
}

TEST(RegisteredMessages, OneNumberPerNameWhateverItsCase)
{
    const UINT a = RegisterWindowMessage("DISPATCHCALLBACKS");
    // Registered messages take numbers from 0xC000 to 0xFFFF, away from the WM_USER and WM_APP
    // ranges. A null or empty name gives 0, which lies outside that range and so marks the
    // failure.
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    EXPECT_EQ(a, RegisterWindowMessage("DispatchCallbacks"));
    const UINT b = RegisterWindowMessage("SomeOtherMessage");
    EXPECT_NE(a, b);
    EXPECT_GE(b, 0xC000u);
    EXPECT_EQ(0u, RegisterWindowMessage(nullptr));
    EXPECT_EQ(0u, RegisterWindowMessage(""));
}

} // namespace
