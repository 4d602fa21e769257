/*
 * Turns Windows-style message box requests into an answer id, by one of three routes. ShowBox is
 * the common entry: an installed recorder takes the box first, then come boxes nobody can answer,
 * and what is left is shown as a QMessageBox. A caller on another thread puts a PendingBox in a
 * queue, posts a call to the GUI thread and sleeps until its request is marked done. Process-wide
 * settings lie under g_mutex and are copied out before use, so no installed callback runs with
 * that lock held. The pending queue has its own mutex, which the handler for the end of the GUI
 * service takes too.
 */
#include "win/msgbox.h"

#include "win/msgqueue.h"
#include "win/paths.h"
#include "win/strings.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

// String id of the application title in the string table.
static constexpr UINT kAppTitleStringId = 57344;

// Held by shared_ptr, so a box still being answered in Record keeps valid state when its recorder
// is destroyed meanwhile.
struct CMessageBoxRecorder::State
{
    // Guards records, answer and choose.
    mutable std::mutex mutex;
    // Signalled after each append to records; mutable because the const WaitForCount waits on it.
    mutable std::condition_variable recorded;
    // In the order the boxes were answered, which can differ from the order they were asked for
    // when several threads ask at once.
    std::vector<MessageBoxRecord> records;
    // 0 stands for the default button of each box.
    int answer = 0;
    // When set, it takes precedence over answer.
    std::function<int(const MessageBoxRecord&)> choose;
};

namespace {

// Guards the process-wide settings below.
std::mutex g_mutex;
// Installed recorders, newest last.
std::vector<std::shared_ptr<CMessageBoxRecorder::State>> g_recorders;
std::function<std::string()> g_afxCaption;
std::function<HWND()> g_afxOwner;
std::function<QWidget*(HWND)> g_ownerResolver;
bool g_showOffscreen = false;
// Atomic rather than under g_mutex, so it can be read and called without a lock.
std::atomic<OffscreenMessageBoxObserver> g_offscreenObserver{nullptr};

// The order of the ids matters: MessageBoxDefaultAnswer uses the MB_DEFBUTTONn number as an index
// into this list. An empty list marks a button set that does not exist.
std::vector<int> ButtonsOf(UINT type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OK: return {IDOK};
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE: return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default: return {};
    }
}

// False when there is no application object, unlike the function of the same name in the message
// queue, which answers true then.
bool OnGuiThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

std::shared_ptr<CMessageBoxRecorder::State> ActiveRecorder()
{
    std::lock_guard lock(g_mutex);
    return g_recorders.empty() ? nullptr : g_recorders.back();
}

// Answers a box without showing it, on the calling thread. The answer is not checked against the
// buttons of the box, so a recorder can return an id the box does not offer.
int Record(CMessageBoxRecorder::State& state, MessageBoxRecord record)
{
    std::function<int(const MessageBoxRecord&)> choose;
    int answer;
    {
        std::lock_guard lock(state.mutex);
        // Copied so that choose runs unlocked: it may call the recorder's own methods, which take
        // this non-recursive mutex.
        choose = state.choose;
        answer = state.answer;
    }
    if (choose) {
        answer = choose(record);
    }
    // Reached by a fixed answer of 0 and also by a choose function that returns 0.
    if (answer == 0) {
        answer = MessageBoxDefaultAnswer(record.type);
    }
    record.answer = answer;
    {
        // Appended only now, so whoever reads the records or waits for a count sees boxes with
        // their final answer.
        std::lock_guard lock(state.mutex);
        state.records.push_back(std::move(record));
    }
    state.recorded.notify_all();
    return answer;
}

QMessageBox::StandardButton QtButton(int id)
{
    switch (id) {
    case IDOK: return QMessageBox::Ok;
    case IDCANCEL: return QMessageBox::Cancel;
    case IDABORT: return QMessageBox::Abort;
    case IDRETRY: return QMessageBox::Retry;
    case IDIGNORE: return QMessageBox::Ignore;
    case IDYES: return QMessageBox::Yes;
    case IDNO: return QMessageBox::No;
    case IDTRYAGAIN: return QMessageBox::Retry;
    case IDCONTINUE: return QMessageBox::Ignore;
    default: return QMessageBox::NoButton;
    }
}

QMessageBox::Icon QtIcon(UINT type)
{
    // The icon is a number in this field, not a set of flags: MB_ICONEXCLAMATION (0x30) has the
    // bits of both MB_ICONHAND (0x10) and MB_ICONQUESTION (0x20), so single bits must not be
    // tested.
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

QWidget* OwnerWidget(HWND owner)
{
    if (!owner) {
        return nullptr;
    }
    std::function<QWidget*(HWND)> resolver;
    {
        std::lock_guard lock(g_mutex);
        resolver = g_ownerResolver;
    }
    if (resolver) {
        // An installed resolver has the last word: its null means no parent, and the message
        // target is not tried.
        return resolver(owner);
    }
    return dynamic_cast<QWidget*>(GetMessageTarget(owner));
}

// A box asked for on another thread, waiting for the GUI thread.
struct PendingBox
{
    // The owner, text, caption and type are filled in before the request is queued and stay
    // unchanged, so the GUI thread reads them without the lock.
    HWND owner = nullptr;
    std::string text;
    std::string caption;
    UINT type = 0;
    int answer = 0;
    bool done = false;
    bool unanswered = false; // given up when the GUI thread stopped serving
};

// Guards g_pending and the answer and done of every PendingBox.
std::mutex g_pendingMutex;
// Shared by all waiting callers, so it needs notify_all; each caller then checks the done flag of
// its own request.
std::condition_variable g_pendingDone;
std::deque<std::shared_ptr<PendingBox>> g_pending;

int ShowOnGuiThread(HWND owner, const std::string& text, const std::string& caption, UINT type);

// On the GUI thread: shows the oldest waiting box and hands its answer back.
void ShowPendingBox()
{
    std::shared_ptr<PendingBox> request;
    {
        std::lock_guard lock(g_pendingMutex);
        // The end handler may have emptied the queue after this call was posted.
        if (g_pending.empty()) {
            return;
        }
        request = g_pending.front();
        g_pending.pop_front();
    }
    // Runs without the lock, because the box stays open in a nested event loop while other threads
    // queue requests. A further queued call may open a second box from inside that loop.
    int answer = ShowOnGuiThread(request->owner, request->text, request->caption, request->type);
    {
        std::lock_guard lock(g_pendingMutex);
        request->answer = answer;
        request->done = true;
    }
    g_pendingDone.notify_all();
}

// The box itself, on the GUI thread.
int ShowOnGuiThread(HWND owner, const std::string& text, const std::string& caption, UINT type)
{
    std::vector<int> ids = ButtonsOf(type);
    QMessageBox box(QtIcon(type), QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::NoButton,
                    OwnerWidget(owner));
    // Windows has no separate "try again"/"continue" buttons in Qt: give them their own texts.
    std::vector<std::pair<QAbstractButton*, int>> buttons;
    for (int id : ids) {
        QAbstractButton* b = nullptr;
        if (id == IDTRYAGAIN) {
            b = box.addButton(QMessageBox::tr("&Try Again"), QMessageBox::AcceptRole);
        } else if (id == IDCONTINUE) {
            b = box.addButton(QMessageBox::tr("&Continue"), QMessageBox::AcceptRole);
        } else {
            b = box.addButton(QtButton(id));
        }
        buttons.emplace_back(b, id);
    }
    int defaultId = MessageBoxDefaultAnswer(type);
    for (auto& [b, id] : buttons) {
        if (id == defaultId) {
            // Only a QPushButton can be the default button, while the list holds the base class.
            if (auto* push = qobject_cast<QPushButton*>(b)) {
                box.setDefaultButton(push);
            }
        }
        // Escape means Cancel where there is one; a box with a single button, such as MB_OK, gives
        // that button.
        if (id == IDCANCEL || (ids.size() == 1)) {
            box.setEscapeButton(b);
        }
    }
    if (type & (MB_TOPMOST | MB_SYSTEMMODAL)) {
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    }
    if (type & MB_SETFOREGROUND) {
        QPointer<QMessageBox> guard(&box);
        // A zero timer fires once exec runs its event loop, when the box is already on screen and
        // can be raised.
        QTimer::singleShot(0, &box, [guard] {
            if (guard) {
                guard->raise();
                guard->activateWindow();
            }
        });
    }
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    // Compared by pointer, since Try Again and Continue share the same role and are no standard
    // buttons.
    for (auto& [b, id] : buttons) {
        if (b == clicked) {
            return id;
        }
    }
    // Closed without a button: what the escape key would have given.
    for (int id : {IDCANCEL, IDNO, IDOK}) {
        // The order of preference decides: MB_YESNO has no Cancel, so closing it gives IDNO.
        for (int have : ids) {
            if (have == id) {
                return id;
            }
        }
    }
    // Reached by MB_ABORTRETRYIGNORE, which has none of the three ids.
    return defaultId;
}

// A box nobody can answer: its caption and text go to stderr and the observer, and it takes
// its default button.
int AnswerUnasked(const std::string& text, const std::string& caption, UINT type)
{
    int answer = MessageBoxDefaultAnswer(type);
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    // Loaded once, so a concurrent removal cannot turn the pointer null between the test and the
    // call.
    if (OffscreenMessageBoxObserver observer = g_offscreenObserver.load()) {
        observer(caption.c_str(), text.c_str());
    }
    return answer;
}

// When the GUI thread stops serving, every box still waiting for it takes its default button.
void AnswerPendingBoxesWithTheirDefault()
{
    {
        // EndGuiService holds its own lock while this runs, so requests are only marked here; each
        // woken caller does the printing and calls the observer on its own thread.
        std::lock_guard lock(g_pendingMutex);
        for (auto& request : g_pending) {
            request->unanswered = true;
            request->done = true;
        }
        g_pending.clear();
    }
    g_pendingDone.notify_all();
}

int ShowBox(HWND owner, const std::string& text, const std::string& caption, UINT type)
{
    // Tested before the recorder, so a box with an unknown button set is not recorded either.
    if (ButtonsOf(type).empty()) {
        return 0;
    }
    // Comes before any look at Qt, so recording works without a QApplication.
    if (auto recorder = ActiveRecorder()) {
        MessageBoxRecord record;
        record.owner = owner;
        record.text = text;
        record.caption = caption;
        record.type = type;
        record.thread = std::this_thread::get_id();
        record.guiThread = OnGuiThread();
        return Record(*recorder, std::move(record));
    }

    bool showOffscreen;
    {
        std::lock_guard lock(g_mutex);
        showOffscreen = g_showOffscreen;
    }
    // A plain QCoreApplication cannot show widgets, so the cast yields null and counts as nobody
    // to ask.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    bool nobodyToAsk = !app || (QGuiApplication::platformName() == QLatin1String("offscreen") && !showOffscreen);
    if (nobodyToAsk) {
        return AnswerUnasked(text, caption, type);
    }
    if (OnGuiThread()) {
        return ShowOnGuiThread(owner, text, caption, type);
    }
    // Widgets live on the GUI thread only: the caller waits while it shows the box. The
    // request travels through our own queue, so the hand-over is ours and not Qt's.
    auto request = std::make_shared<PendingBox>();
    request->owner = owner;
    request->text = text;
    request->caption = caption;
    request->type = type;
    static std::once_flag endHandlerAdded;
    // Must stay outside g_pendingMutex: adding takes the service lock, and EndGuiService holds
    // that lock while its handler takes g_pendingMutex. The opposite order here could deadlock.
    std::call_once(endHandlerAdded, [] { (void)AddGuiServiceEndHandler(&AnswerPendingBoxesWithTheirDefault); });
    bool refused = false;
    {
        // Checked under the lock the end handler takes, so a box is either refused here or
        // answered by the handler.
        std::lock_guard lock(g_pendingMutex);
        refused = IsGuiServiceEnded() != FALSE;
        if (!refused) {
            g_pending.push_back(request);
        }
    }
    if (refused) {
        return AnswerUnasked(text, caption, type);
    }
    // Posted after the request is queued, so the call can find it. Each call shows the oldest
    // request, not necessarily the one of its poster.
    QMetaObject::invokeMethod(app, [] { ShowPendingBox(); }, Qt::QueuedConnection);
    std::unique_lock lock(g_pendingMutex);
    // The predicate covers spurious wakeups, other callers' boxes, and an answer that arrived
    // before the wait began.
    g_pendingDone.wait(lock, [&] { return request->done; });
    if (request->unanswered) {
        // Released first, so that the observer may itself ask for a box or read the waiting count.
        lock.unlock();
        return AnswerUnasked(text, caption, type);
    }
    return request->answer;
}

std::string AfxCaption()
{
    std::function<std::string()> caption;
    {
        std::lock_guard lock(g_mutex);
        caption = g_afxCaption;
    }
    if (caption) {
        return caption();
    }
    if (auto title = FindString(kAppTitleStringId)) {
        return std::string(*title);
    }
    std::string path = ModuleFileName();
    auto slash = path.find_last_of('/');
    // For example "/opt/tools/viewer" gives "viewer".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

HWND AfxOwner()
{
    std::function<HWND()> owner;
    {
        std::lock_guard lock(g_mutex);
        owner = g_afxOwner;
    }
    return owner ? owner() : nullptr;
}

} // namespace

int MessageBoxDefaultAnswer(UINT type)
{
    std::vector<int> ids = ButtonsOf(type);
    if (ids.empty()) {
        return 0;
    }
    // MB_YESNO | MB_DEFBUTTON2 is 0x104: masked 0x100, shifted 1, so IDNO. MB_OK | MB_DEFBUTTON3
    // gives index 2, beyond its one button, so IDOK.
    std::size_t index = (type & MB_DEFMASK) >> 8;
    return index < ids.size() ? ids[index] : ids.front();
}

int MessageBox(HWND owner, const char* text, const char* caption, UINT type)
{
    return ShowBox(owner, text ? text : "", caption ? caption : "Error", type);
}

int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type)
{
    return ShowBox(owner, text, caption, type);
}

int AfxMessageBox(const std::string& text, UINT type, UINT /*helpId*/)
{
    // Only a type without an icon is changed: MB_YESNO (0x04) becomes 0x24. Button sets not listed
    // here stay without one.
    if ((type & MB_ICONMASK) == 0) {
        switch (type & MB_TYPEMASK) {
        case MB_OK:
        case MB_OKCANCEL: type |= MB_ICONEXCLAMATION; break;
        case MB_YESNO:
        case MB_YESNOCANCEL: type |= MB_ICONQUESTION; break;
        default: break;
        }
    }
    return ShowBox(AfxOwner(), text, AfxCaption(), type);
}

int AfxMessageBox(const char* text, UINT type, UINT helpId)
{
    // The explicit std::string selects the other overload; passing the pointer on would call this
    // function again.
    return AfxMessageBox(std::string(text ? text : ""), type, helpId);
}

int AfxMessageBox(UINT idPrompt, UINT type, UINT helpId)
{
    return AfxMessageBox(LoadStringText(idPrompt), type, helpId);
}

void SetAfxMessageBoxContext(std::function<std::string()> caption, std::function<HWND()> owner)
{
    std::lock_guard lock(g_mutex);
    g_afxCaption = std::move(caption);
    g_afxOwner = std::move(owner);
}

void SetMessageBoxOwnerResolver(std::function<QWidget*(HWND)> resolver)
{
    std::lock_guard lock(g_mutex);
    g_ownerResolver = std::move(resolver);
}

std::size_t WaitingMessageBoxCount()
{
    // A box already on screen has left the queue and is not counted, though its caller still
    // waits.
    std::lock_guard lock(g_pendingMutex);
    return g_pending.size();
}

void SetMessageBoxShowOffscreen(bool show)
{
    std::lock_guard lock(g_mutex);
    g_showOffscreen = show;
}

void SetOffscreenMessageBoxObserver(OffscreenMessageBoxObserver observer)
{
    g_offscreenObserver.store(observer);
}

CMessageBoxRecorder::CMessageBoxRecorder() : CMessageBoxRecorder(0) {}

CMessageBoxRecorder::CMessageBoxRecorder(int answer) : m_state(std::make_shared<State>())
{
    m_state->answer = answer;
    // The answer is set before the state is published, so no box can meet a half-prepared
    // recorder.
    std::lock_guard lock(g_mutex);
    g_recorders.push_back(m_state);
}

CMessageBoxRecorder::~CMessageBoxRecorder()
{
    std::lock_guard lock(g_mutex);
    // Removed by identity, not from the end, so nested recorders may be destroyed in any order.
    std::erase(g_recorders, m_state);
}

void CMessageBoxRecorder::SetAnswer(int answer)
{
    std::lock_guard lock(m_state->mutex);
    m_state->answer = answer;
}

void CMessageBoxRecorder::SetAnswerFunction(std::function<int(const MessageBoxRecord&)> choose)
{
    std::lock_guard lock(m_state->mutex);
    // An empty function brings the fixed answer back into force.
    m_state->choose = std::move(choose);
}

std::vector<MessageBoxRecord> CMessageBoxRecorder::Records() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->records;
}

std::size_t CMessageBoxRecorder::Count() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->records.size();
}

void CMessageBoxRecorder::Clear()
{
    std::lock_guard lock(m_state->mutex);
    m_state->records.clear();
}

bool CMessageBoxRecorder::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_state->mutex);
    // The wait releases the mutex, so Record can append meanwhile. A count of 0 is met at once,
    // and Clear makes the count start again from zero.
    return m_state->recorded.wait_for(lock, timeout, [&] { return m_state->records.size() >= count; });
}
