// The GUI thread's message queue, window handles, thread timers and the millisecond tick.
//
// One queue per process. It belongs to the thread that created the QApplication (the GUI
// thread) and lives on top of Qt's event loop: a post wakes Qt, and Qt's loop drains the queue,
// so messages and timers are dispatched under QApplication::exec, under every modal QDialog or
// QMessageBox loop and under any pumping wait that calls PeekMessage + DispatchMessage.
// Every sender's messages keep their order; nothing posted to a live handle is lost.
#pragma once

#include "win/types.h"

#include <atomic>
#include <cstdint>
#include <functional>

using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;

// Window messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_ENABLE = 0x000A;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_ENDSESSION = 0x0016;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_ACTIVATEAPP = 0x001C;
inline constexpr UINT WM_GETMINMAXINFO = 0x0024;
inline constexpr UINT WM_DRAWITEM = 0x002B;
inline constexpr UINT WM_SETFONT = 0x0030;
inline constexpr UINT WM_GETFONT = 0x0031;
inline constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
inline constexpr UINT WM_NOTIFY = 0x004E;
inline constexpr UINT WM_HELP = 0x0053;
inline constexpr UINT WM_CONTEXTMENU = 0x007B;
inline constexpr UINT WM_GETICON = 0x007F;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_HSCROLL = 0x0114;
inline constexpr UINT WM_VSCROLL = 0x0115;
inline constexpr UINT WM_INITMENUPOPUP = 0x0117;
inline constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_MOUSEWHEEL = 0x020A;
inline constexpr UINT WM_IDLEUPDATECMDUI = 0x0364;
inline constexpr UINT WM_KICKIDLE = 0x036A;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// WM_SIZE wParam.
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;
inline constexpr WPARAM SIZE_MAXIMIZED = 2;

// WM_SETICON and WM_GETICON wParam.
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

// PeekMessage flags.
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002; // look at the queue only, do not let Qt run

// Timer periods are clamped to this range, as Windows does.
inline constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

inline constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) { return static_cast<WPARAM>(MAKELONG(lo, hi)); }
inline constexpr LPARAM MAKELPARAM(WORD lo, WORD hi)
{
    return static_cast<LPARAM>(static_cast<LONG>(MAKELONG(lo, hi)));
}

// One queued message. hwnd 0 is a thread message (for the GUI thread itself).
struct MSG
{
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0; // GetTickCount() when it was posted
};
using LPMSG = MSG*;

// Procedure of a timer: (window or 0, WM_TIMER, timer id, GetTickCount()).
using TIMERPROC = void (*)(HWND hwnd, UINT message, UINT_PTR idEvent, DWORD time);

// Whatever receives the messages of a window handle (a window of the framework, a control
// host, a test double).
class CMessageTarget
{
public:
    virtual ~CMessageTarget() = default;
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) = 0;
};

// ---- window handles -------------------------------------------------------------------------

// Hands out a new window handle whose messages go to target (never null, never reused).
// Any thread; the target must outlive its registration.
HWND RegisterWindowHandle(CMessageTarget* target);

// Makes the handle dead: IsWindow answers FALSE, posts to it fail, its waiting messages are
// dropped and its window timers are killed. Call it on the GUI thread before the target goes.
void UnregisterWindowHandle(HWND hWnd);

// The target of a live handle, else null. The pointer is only safe to use on the GUI thread.
CMessageTarget* GetMessageTarget(HWND hWnd);

// A message number in 0xC000..0xFFFF for a name, the same for every call with that name
// (compared without regard to case) for the life of the process; 0 for a null or empty name
// or when the range is used up. Any thread.
UINT RegisterWindowMessage(const char* name);

// TRUE while the handle is registered. Any thread.
BOOL IsWindow(HWND hWnd);

// ---- posting, sending, pumping ----------------------------------------------------------------

// Queues a message for a window, from any thread. FALSE (and nothing queued) for a dead or
// unknown handle (last error ERROR_INVALID_WINDOW_HANDLE). A null hWnd posts a thread message
// to the GUI thread.
BOOL PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// Queues a thread message (hwnd 0) for the GUI thread, from any thread.
BOOL PostGuiThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);

// Calls the target's WindowProc at once and returns its result. GUI thread only: called on
// another thread, or for a dead handle, it does nothing and returns 0.
LRESULT SendMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// Looks at the GUI thread's queue. hWnd: null = every message, (HWND)-1 = thread messages
// only, else that window's messages. Range: min = max = 0 takes every message, else
// min <= message <= max. flags: PM_REMOVE or PM_NOREMOVE, with PM_NOYIELD. When nothing
// matches it lets Qt handle its pending events once (input, paint, timers, and so new
// WM_TIMER messages; not with PM_NOYIELD) and looks again. WM_QUIT comes after the messages
// posted before it. FALSE when nothing matches, and always on a thread other than the GUI
// thread.
BOOL PeekMessage(MSG* msg, HWND hWnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg);

// Waits (running Qt's event loop) until a matching message arrives and removes it. Returns 0
// for WM_QUIT, -1 on a thread other than the GUI thread, else nonzero. While messages that do
// not match the filter wait, it polls instead of sleeping.
BOOL GetMessage(MSG* msg, HWND hWnd, UINT msgFilterMin, UINT msgFilterMax);

// There are no keyboard messages to translate: always FALSE.
BOOL TranslateMessage(const MSG* msg);

// Hands a message to its window's WindowProc and returns its result. WM_TIMER of a timer with
// a procedure calls the procedure (window or not). Dead handles and other thread messages: 0.
LRESULT DispatchMessage(const MSG* msg);

// Asks the GUI thread to end: WM_QUIT (wParam = exit code) is taken after the messages
// already waiting. When Qt's own loop drains it, the application's event loops exit with
// that code. Any thread.
void PostQuitMessage(int exitCode);

// Called by the queue's own drain under Qt's loops for each message before it is dispatched
// (not by PeekMessage callers, who dispatch themselves). Returning true means handled, and
// the message is not dispatched. Thread messages reach the program here. GUI thread.
using PreDispatchHook = std::function<bool(MSG& msg)>;
void SetPreDispatchHook(PreDispatchHook hook);

// TRUE on the GUI thread (the thread of the QApplication). Without a QApplication every
// thread counts as the GUI thread.
BOOL IsGuiThread();

// ---- the GUI thread's service to other threads ------------------------------------------------

// Other threads wait for the GUI thread to run work for them (a message box they must wait
// for). Once the program's close has been decided, and once its message loop has ended, the
// GUI thread no longer runs such work: EndGuiService releases every such wait, and every later
// one ends at once, each with the answer of work that nobody ran (a box: its default button).
// Any thread; a second call does nothing more.
void EndGuiService();
// The GUI thread serves waits again (a new run of the server in the same process, as tests
// make). Any thread.
void BeginGuiService();
// TRUE once EndGuiService ran (and no BeginGuiService since). Any thread.
[[nodiscard]] BOOL IsGuiServiceEnded();

// What a waiting layer does when the service ends: release its waiting callers. Runs once per
// EndGuiService, on the thread that calls it, and must not add or remove handlers.
using GuiServiceEndHandler = std::function<void()>;
// Returns a cookie for RemoveGuiServiceEndHandler (never 0). Any thread.
UINT_PTR AddGuiServiceEndHandler(GuiServiceEndHandler handler);
// After it returns the handler does not run and is not running. Any thread.
void RemoveGuiServiceEndHandler(UINT_PTR cookie);

// ---- timers -----------------------------------------------------------------------------------

// Starts or resets a timer on the GUI thread, period uElapse ms (clamped to 10 ms ..
// USER_TIMER_MAXIMUM), Qt::PreciseTimer underneath. Each expiry queues one WM_TIMER
// (wParam = timer id, lParam = the procedure) unless one is still waiting, as on Windows.
// Without a window (hWnd null) nIDEvent names an existing thread timer to reset, else a new id
// is returned; with a window the id is nIDEvent and the result is nonzero. 0 on failure (a
// thread other than the GUI thread, a dead window, neither window nor procedure).
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);

// Stops a timer and drops its waiting WM_TIMER. FALSE when there is no such timer.
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// ---- the millisecond tick ----------------------------------------------------------------------

// Milliseconds since an arbitrary start, 32 bits, wrapping after 49.7 days. Any thread.
DWORD GetTickCount();

// The source GetTickCount reads; tests install their own to move time by hand.
class ITickSource
{
public:
    virtual ~ITickSource() = default;
    virtual DWORD Now() = 0;
};

// Installs a tick source (null: the system's monotonic clock). The source must outlive its
// installation.
void SetTickSource(ITickSource* source);

// A tick source set by hand. Every read moves it on by the step (0 by default), so a loop that
// polls the tick makes time pass.
class CManualTickSource : public ITickSource
{
public:
    explicit CManualTickSource(DWORD start = 0, DWORD step = 0) : m_now(start), m_step(step) {}
    DWORD Now() override { return m_now.fetch_add(m_step.load()); }
    void Set(DWORD now) { m_now.store(now); }
    void Advance(DWORD ms) { m_now.fetch_add(ms); }
    void SetStep(DWORD step) { m_step.store(step); }
    DWORD Peek() const { return m_now.load(); }

private:
    std::atomic<DWORD> m_now;
    std::atomic<DWORD> m_step;
};
