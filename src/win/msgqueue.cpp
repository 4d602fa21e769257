// The GUI thread's message queue on Qt's event loop.
//
// Posting puts the message into a deque under m_mutex and wakes the GUI thread through an
// eventfd that a QSocketNotifier on the GUI thread watches; the notifier's handler drains the
// queue. Other threads never call Qt: they touch only the deque and the eventfd.
//
// PeekMessage lets Qt handle its events once when nothing matches (so timers and the user
// interface keep running in a pumping wait). While it does, the drain is held back at that
// event-loop level: the pumping caller takes its messages itself, in order, and sees WM_QUIT.
// A modal loop opened from there runs one level deeper and drains as usual.
#include "win/msgqueue.h"

#include "win/hresult.h"
#include "win/lasterror.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

namespace {

HWND ToHandle(std::uintptr_t v) { return reinterpret_cast<HWND>(v); }
std::uintptr_t FromHandle(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }

const HWND kThreadOnly = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

DWORD SystemTick()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u
                    + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);
}

std::atomic<ITickSource*> g_tickSource{nullptr};

bool OnGuiThread();

bool Matches(const MSG& m, HWND hWnd, UINT min, UINT max)
{
    if (hWnd == kThreadOnly) {
        if (m.hwnd != nullptr)
            return false;
    } else if (hWnd != nullptr && m.hwnd != hWnd) {
        return false;
    }
    if (min == 0 && max == 0)
        return true;
    return m.message >= min && m.message <= max;
}

bool QuitMatches(HWND hWnd, UINT min, UINT max)
{
    (void)hWnd;
    return (min == 0 && max == 0) || (WM_QUIT >= min && WM_QUIT <= max);
}

struct TimerKey
{
    std::uintptr_t hwnd;
    UINT_PTR id;
    bool operator<(const TimerKey& o) const { return hwnd != o.hwnd ? hwnd < o.hwnd : id < o.id; }
};

struct TimerRec
{
    QTimer* qtimer = nullptr; // GUI thread only
    TIMERPROC proc = nullptr;
    bool pending = false; // a WM_TIMER of this timer is waiting in the queue
};

class CQueuePump;

class CMessageQueue
{
public:
    static CMessageQueue& Instance()
    {
        // Never destroyed: other threads may still post while the process ends.
        static CMessageQueue* q = new CMessageQueue;
        return *q;
    }

    // ---- handles
    HWND Register(CMessageTarget* target)
    {
        std::lock_guard lock(m_mutex);
        const std::uintptr_t h = m_nextHandle;
        m_nextHandle += 2;
        m_targets.emplace(h, target);
        return ToHandle(h);
    }

    void Unregister(HWND hWnd)
    {
        std::vector<QTimer*> dead;
        {
            std::lock_guard lock(m_mutex);
            if (m_targets.erase(FromHandle(hWnd)) == 0)
                return;
            std::erase_if(m_queue, [hWnd](const MSG& m) { return m.hwnd == hWnd; });
            for (auto it = m_timers.begin(); it != m_timers.end();) {
                if (it->first.hwnd == FromHandle(hWnd)) {
                    dead.push_back(it->second.qtimer);
                    it = m_timers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Elsewhere the orphaned Qt timers remove themselves when they next fire.
        if (OnGuiThread())
            DeleteTimers(dead);
    }

    CMessageTarget* Target(HWND hWnd)
    {
        std::lock_guard lock(m_mutex);
        return TargetNoLock(hWnd);
    }

    // ---- posting
    bool Post(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        {
            std::lock_guard lock(m_mutex);
            if (hWnd != nullptr && !TargetNoLock(hWnd)) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return false;
            }
            m_queue.push_back(MSG{hWnd, message, wParam, lParam, GetTickCount()});
        }
        Wake();
        return true;
    }

    void PostQuit(int code)
    {
        {
            std::lock_guard lock(m_mutex);
            m_quitPending = true;
            m_quitCode = code;
        }
        Wake();
    }

    // Takes the first matching message (no Qt involved). WM_QUIT only when no posted message
    // matches.
    bool Take(MSG* out, HWND hWnd, UINT min, UINT max, bool remove)
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            if (!Matches(*it, hWnd, min, max))
                continue;
            *out = *it;
            if (remove) {
                if (it->message == WM_TIMER)
                    ClearPendingNoLock(*it);
                m_queue.erase(it);
            }
            return true;
        }
        if (m_quitPending && QuitMatches(hWnd, min, max)) {
            *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(m_quitCode), 0, GetTickCount()};
            if (remove)
                m_quitPending = false;
            return true;
        }
        return false;
    }

    bool HasWork()
    {
        std::lock_guard lock(m_mutex);
        return !m_queue.empty() || m_quitPending;
    }

    std::size_t Waiting()
    {
        std::lock_guard lock(m_mutex);
        return m_queue.size() + (m_quitPending ? 1 : 0);
    }

    // Wakes the GUI thread's drain unless a wake is already on its way.
    void Wake()
    {
        if (m_wakePending.exchange(true))
            return;
        const std::uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(m_eventFd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }

    void ResetWake()
    {
        std::uint64_t v = 0;
        ssize_t n;
        do {
            n = ::read(m_eventFd, &v, sizeof v);
        } while (n < 0 && errno == EINTR);
        m_wakePending.store(false);
    }

    int EventFd() const { return m_eventFd; }

    // ---- timers (GUI thread)
    UINT_PTR SetTimer(HWND hWnd, UINT_PTR id, UINT elapse, TIMERPROC proc);
    bool KillTimer(HWND hWnd, UINT_PTR id);
    void TimerFired(TimerKey key, QTimer* qtimer);
    bool TimerProc(HWND hWnd, UINT_PTR id, TIMERPROC* proc)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_timers.find(TimerKey{FromHandle(hWnd), id});
        if (it == m_timers.end())
            return false;
        *proc = it->second.proc;
        return true;
    }

    // ---- the Qt side (GUI thread)
    void EnsurePump();
    void DropPump();
    void Drain();

    // The event-loop level at which PeekMessage is letting Qt run, or -1.
    int m_heldLevel = -1;
    // A wake arrived while the drain was held back.
    bool m_rewake = false;
    PreDispatchHook m_hook;

private:
    CMessageQueue()
    {
        m_eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }

    CMessageTarget* TargetNoLock(HWND hWnd)
    {
        auto it = m_targets.find(FromHandle(hWnd));
        return it == m_targets.end() ? nullptr : it->second;
    }

    void ClearPendingNoLock(const MSG& m)
    {
        auto it = m_timers.find(TimerKey{FromHandle(m.hwnd), m.wParam});
        if (it != m_timers.end())
            it->second.pending = false;
    }

    // Later, not at once: the timer may be the one whose timeout is running.
    static void DeleteTimers(const std::vector<QTimer*>& timers)
    {
        for (QTimer* t : timers) {
            if (t) {
                t->stop();
                t->deleteLater();
            }
        }
    }

    // Guards the handle table, the queue, the quit flag and the timer table.
    std::mutex m_mutex;
    std::unordered_map<std::uintptr_t, CMessageTarget*> m_targets;
    std::uintptr_t m_nextHandle = 0x10000;
    std::deque<MSG> m_queue;
    bool m_quitPending = false;
    int m_quitCode = 0;
    std::map<TimerKey, TimerRec> m_timers;
    UINT_PTR m_nextTimerId = 1;

    std::atomic<bool> m_wakePending{false};
    int m_eventFd = -1;

    friend class CQueuePump;

public:
    CQueuePump* m_pump = nullptr; // GUI thread only
};

// Lives on the GUI thread for as long as the QApplication does.
class CQueuePump : public QObject
{
public:
    explicit CQueuePump(CMessageQueue& q) : m_notifier(q.EventFd(), QSocketNotifier::Read, this)
    {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, this, [&q] { q.Drain(); });
    }

private:
    QSocketNotifier m_notifier;
};

bool OnGuiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return !app || app->thread() == QThread::currentThread();
}

int CurrentLoopLevel() { return QThread::currentThread()->loopLevel(); }

void CMessageQueue::EnsurePump()
{
    if (m_pump || !QCoreApplication::instance() || !OnGuiThread())
        return;
    m_pump = new CQueuePump(*this);
    qAddPostRoutine([] { CMessageQueue::Instance().DropPump(); });
    // Messages posted before the pump existed.
    if (HasWork()) {
        m_wakePending.store(false);
        Wake();
    }
}

void CMessageQueue::DropPump()
{
    std::vector<QTimer*> dead;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [key, rec] : m_timers)
            dead.push_back(rec.qtimer);
        m_timers.clear();
        std::erase_if(m_queue, [](const MSG& m) { return m.message == WM_TIMER; });
    }
    DeleteTimers(dead);
    delete m_pump;
    m_pump = nullptr;
    m_heldLevel = -1;
    m_rewake = false;
}

// Dispatches what is waiting, a batch at a time so that Qt's own events get their turn.
void CMessageQueue::Drain()
{
    ResetWake();
    if (m_heldLevel >= 0 && m_heldLevel == CurrentLoopLevel()) {
        m_rewake = true;
        return;
    }
    std::size_t budget = Waiting();
    MSG msg;
    while (budget-- > 0 && Take(&msg, nullptr, 0, 0, true)) {
        if (msg.message == WM_QUIT) {
            QCoreApplication::exit(static_cast<int>(msg.wParam));
            break;
        }
        // A copy: the hook may replace itself.
        if (m_hook) {
            const PreDispatchHook hook = m_hook;
            if (hook(msg))
                continue;
        }
        DispatchMessage(&msg);
    }
    if (HasWork())
        Wake();
}

UINT_PTR CMessageQueue::SetTimer(HWND hWnd, UINT_PTR id, UINT elapse, TIMERPROC proc)
{
    if (!OnGuiThread() || !QCoreApplication::instance())
        return 0;
    EnsurePump();
    if (!m_pump)
        return 0;
    if (hWnd == nullptr && proc == nullptr)
        return 0;
    if (elapse < USER_TIMER_MINIMUM)
        elapse = USER_TIMER_MINIMUM;
    if (elapse > USER_TIMER_MAXIMUM)
        elapse = USER_TIMER_MAXIMUM;

    TimerKey key{FromHandle(hWnd), id};
    QTimer* qtimer = nullptr;
    UINT_PTR result = 0;
    {
        std::lock_guard lock(m_mutex);
        if (hWnd != nullptr) {
            if (!TargetNoLock(hWnd))
                return 0;
            result = id != 0 ? id : 1;
        } else {
            if (id == 0 || m_timers.find(key) == m_timers.end()) {
                key.id = m_nextTimerId++;
            }
            result = key.id;
        }
        TimerRec& rec = m_timers[key];
        rec.proc = proc;
        if (!rec.qtimer) {
            rec.qtimer = new QTimer(m_pump);
            rec.qtimer->setTimerType(Qt::PreciseTimer);
            QObject::connect(rec.qtimer, &QTimer::timeout, m_pump,
                             [this, key, t = rec.qtimer] { TimerFired(key, t); });
        }
        qtimer = rec.qtimer;
    }
    qtimer->start(static_cast<int>(elapse));
    return result;
}

bool CMessageQueue::KillTimer(HWND hWnd, UINT_PTR id)
{
    if (!OnGuiThread())
        return false;
    QTimer* qtimer = nullptr;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_timers.find(TimerKey{FromHandle(hWnd), id});
        if (it == m_timers.end())
            return false;
        qtimer = it->second.qtimer;
        m_timers.erase(it);
        std::erase_if(m_queue, [hWnd, id](const MSG& m) {
            return m.message == WM_TIMER && m.hwnd == hWnd && m.wParam == id;
        });
    }
    DeleteTimers({qtimer});
    return true;
}

void CMessageQueue::TimerFired(TimerKey key, QTimer* qtimer)
{
    bool dead = false;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_timers.find(key);
        if (it == m_timers.end() || it->second.qtimer != qtimer) {
            // Its window was unregistered on another thread.
            qtimer->stop();
            qtimer->deleteLater();
            return;
        }
        if (key.hwnd != 0 && !TargetNoLock(ToHandle(key.hwnd))) {
            dead = true;
        } else if (!it->second.pending) {
            it->second.pending = true;
            m_queue.push_back(MSG{ToHandle(key.hwnd), WM_TIMER, key.id,
                                  reinterpret_cast<LPARAM>(it->second.proc), GetTickCount()});
        }
    }
    if (dead)
        KillTimer(ToHandle(key.hwnd), key.id);
    else
        Wake();
}

// Runs Qt's pending events once with the drain held back at this loop level.
void LetQtRun(CMessageQueue& q, QEventLoop::ProcessEventsFlags flags)
{
    if (!QCoreApplication::instance())
        return;
    q.EnsurePump();
    const int saved = q.m_heldLevel;
    q.m_heldLevel = CurrentLoopLevel();
    QCoreApplication::processEvents(flags);
    q.m_heldLevel = saved;
    if (q.m_rewake) {
        q.m_rewake = false;
        if (q.HasWork())
            q.Wake();
    }
}

// Makes sure the drain exists as soon as the QApplication does.
void StartPumpWithApplication() { CMessageQueue::Instance().EnsurePump(); }
Q_COREAPP_STARTUP_FUNCTION(StartPumpWithApplication)

} // namespace

HWND RegisterWindowHandle(CMessageTarget* target)
{
    CMessageQueue& q = CMessageQueue::Instance();
    if (OnGuiThread())
        q.EnsurePump();
    return q.Register(target);
}

void UnregisterWindowHandle(HWND hWnd)
{
    if (hWnd)
        CMessageQueue::Instance().Unregister(hWnd);
}

CMessageTarget* GetMessageTarget(HWND hWnd)
{
    return hWnd ? CMessageQueue::Instance().Target(hWnd) : nullptr;
}

BOOL IsWindow(HWND hWnd) { return GetMessageTarget(hWnd) != nullptr ? TRUE : FALSE; }

UINT RegisterWindowMessage(const char* name)
{
    if (name == nullptr || *name == '\0')
        return 0;
    std::string key(name);
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static std::mutex lock; // guards registered and next
    static std::unordered_map<std::string, UINT> registered;
    static UINT next = 0xC000;
    std::lock_guard guard(lock);
    auto it = registered.find(key);
    if (it != registered.end())
        return it->second;
    if (next > 0xFFFF)
        return 0;
    registered.emplace(std::move(key), next);
    return next++;
}

BOOL PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return CMessageQueue::Instance().Post(hWnd, message, wParam, lParam) ? TRUE : FALSE;
}

BOOL PostGuiThreadMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return CMessageQueue::Instance().Post(nullptr, message, wParam, lParam) ? TRUE : FALSE;
}

LRESULT SendMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!OnGuiThread())
        return 0;
    CMessageTarget* target = GetMessageTarget(hWnd);
    return target ? target->WindowProc(message, wParam, lParam) : 0;
}

BOOL PeekMessage(MSG* msg, HWND hWnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg)
{
    if (!msg || !OnGuiThread())
        return FALSE;
    CMessageQueue& q = CMessageQueue::Instance();
    const bool remove = (removeMsg & PM_REMOVE) != 0;
    if (q.Take(msg, hWnd, msgFilterMin, msgFilterMax, remove))
        return TRUE;
    if (removeMsg & PM_NOYIELD)
        return FALSE;
    LetQtRun(q, QEventLoop::AllEvents);
    return q.Take(msg, hWnd, msgFilterMin, msgFilterMax, remove) ? TRUE : FALSE;
}

BOOL GetMessage(MSG* msg, HWND hWnd, UINT msgFilterMin, UINT msgFilterMax)
{
    if (!msg || !OnGuiThread())
        return -1;
    CMessageQueue& q = CMessageQueue::Instance();
    for (;;) {
        if (q.Take(msg, hWnd, msgFilterMin, msgFilterMax, true))
            return msg->message == WM_QUIT ? FALSE : TRUE;
        if (!QCoreApplication::instance())
            return -1; // nothing could ever arrive on this thread's behalf
        LetQtRun(q, QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessage(const MSG* msg)
{
    if (!msg)
        return 0;
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        TIMERPROC proc = nullptr;
        // The procedure of the timer as it is now; lParam is never called blindly.
        if (CMessageQueue::Instance().TimerProc(msg->hwnd, msg->wParam, &proc) && proc) {
            proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        }
        return 0;
    }
    if (!msg->hwnd)
        return 0;
    CMessageTarget* target = GetMessageTarget(msg->hwnd);
    return target ? target->WindowProc(msg->message, msg->wParam, msg->lParam) : 0;
}

void PostQuitMessage(int exitCode) { CMessageQueue::Instance().PostQuit(exitCode); }

void SetPreDispatchHook(PreDispatchHook hook) { CMessageQueue::Instance().m_hook = std::move(hook); }

BOOL IsGuiThread() { return OnGuiThread() ? TRUE : FALSE; }

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    return CMessageQueue::Instance().SetTimer(hWnd, nIDEvent, uElapse, lpTimerFunc);
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    return CMessageQueue::Instance().KillTimer(hWnd, uIDEvent) ? TRUE : FALSE;
}

DWORD GetTickCount()
{
    ITickSource* source = g_tickSource.load(std::memory_order_acquire);
    return source ? source->Now() : SystemTick();
}

void SetTickSource(ITickSource* source) { g_tickSource.store(source, std::memory_order_release); }

namespace {

// The GUI service's end and who is told of it.
struct GuiService
{
    std::atomic<bool> ended{false};
    // Guards handlers and nextCookie; held while the handlers run, so a removed handler is
    // never running after RemoveGuiServiceEndHandler.
    std::mutex lock;
    std::map<UINT_PTR, GuiServiceEndHandler> handlers;
    UINT_PTR nextCookie = 1;

    static GuiService& Instance()
    {
        // Never destroyed: waiting layers may still remove their handlers while the process ends.
        static GuiService* service = new GuiService;
        return *service;
    }
};

} // namespace

void EndGuiService()
{
    GuiService& service = GuiService::Instance();
    std::lock_guard guard(service.lock);
    if (service.ended.exchange(true))
        return;
    for (auto& [cookie, handler] : service.handlers)
        handler();
}

void BeginGuiService() { GuiService::Instance().ended.store(false); }

BOOL IsGuiServiceEnded() { return GuiService::Instance().ended.load() ? TRUE : FALSE; }

UINT_PTR AddGuiServiceEndHandler(GuiServiceEndHandler handler)
{
    GuiService& service = GuiService::Instance();
    std::lock_guard guard(service.lock);
    const UINT_PTR cookie = service.nextCookie++;
    service.handlers.emplace(cookie, std::move(handler));
    return cookie;
}

void RemoveGuiServiceEndHandler(UINT_PTR cookie)
{
    GuiService& service = GuiService::Instance();
    std::lock_guard guard(service.lock);
    service.handlers.erase(cookie);
}
