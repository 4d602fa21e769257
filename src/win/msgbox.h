// Message boxes (MessageBox, AfxMessageBox) on Qt.
//
// A box is modal and runs Qt's nested event loop, so the GUI thread's posted messages and
// timers keep being dispatched while it is open. A box asked for on another thread is shown
// on the GUI thread while the caller waits. Where nobody can answer (Qt's "offscreen"
// platform, no QApplication) the caption and text go to stderr (and to the observer set by
// SetOffscreenMessageBoxObserver) and the box answers with its default button at once. The
// same holds for a box of another thread once the GUI thread has stopped serving
// (EndGuiService): a caller already waiting gets the default button then. A
// CMessageBoxRecorder, while installed, takes every box instead.
#pragma once

#include "win/types.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QWidget;

// Buttons.
inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_OKCANCEL = 0x00000001;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
inline constexpr UINT MB_YESNOCANCEL = 0x00000003;
inline constexpr UINT MB_YESNO = 0x00000004;
inline constexpr UINT MB_RETRYCANCEL = 0x00000005;
inline constexpr UINT MB_CANCELTRYCONTINUE = 0x00000006;
inline constexpr UINT MB_TYPEMASK = 0x0000000F;
// Icons.
inline constexpr UINT MB_ICONHAND = 0x00000010;
inline constexpr UINT MB_ICONSTOP = MB_ICONHAND;
inline constexpr UINT MB_ICONERROR = MB_ICONHAND;
inline constexpr UINT MB_ICONQUESTION = 0x00000020;
inline constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
inline constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr UINT MB_ICONASTERISK = 0x00000040;
inline constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
inline constexpr UINT MB_ICONMASK = 0x000000F0;
// Default button.
inline constexpr UINT MB_DEFBUTTON1 = 0x00000000;
inline constexpr UINT MB_DEFBUTTON2 = 0x00000100;
inline constexpr UINT MB_DEFBUTTON3 = 0x00000200;
inline constexpr UINT MB_DEFBUTTON4 = 0x00000300;
inline constexpr UINT MB_DEFMASK = 0x00000F00;
// Modality and placement.
inline constexpr UINT MB_APPLMODAL = 0x00000000;
inline constexpr UINT MB_SYSTEMMODAL = 0x00001000;
inline constexpr UINT MB_TASKMODAL = 0x00002000;
inline constexpr UINT MB_MODEMASK = 0x00003000;
inline constexpr UINT MB_SETFOREGROUND = 0x00010000;
inline constexpr UINT MB_TOPMOST = 0x00040000;

// Answers (also the ids of the standard dialog buttons).
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int IDTRYAGAIN = 10;
inline constexpr int IDCONTINUE = 11;

// Shows a modal box and returns the answer (IDOK, IDYES, ...). text null is "", caption null
// is "Error". owner: the window the box belongs to, or null. 0 for a button set that does
// not exist (type & MB_TYPEMASK above MB_CANCELTRYCONTINUE); nothing is shown then.
int MessageBox(HWND owner, const char* text, const char* caption, UINT type);
int MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type);

// The framework's box: the application's title as caption and its main window as owner
// (see SetAfxMessageBoxContext). Without an icon in type, OK and OK/Cancel boxes get the
// exclamation icon and Yes/No and Yes/No/Cancel boxes the question icon.
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(const std::string& text, UINT type = MB_OK, UINT helpId = 0);
// The text is string idPrompt of the string table ("" when the table has none).
int AfxMessageBox(UINT idPrompt, UINT type = MB_OK, UINT helpId = static_cast<UINT>(-1));

// Set by the window framework: the caption of AfxMessageBox boxes and their owner (the main
// window, null for none). An empty function keeps the fallback: caption string
// AFX_IDS_APP_TITLE (57344) of the string table or else the program's file name without
// folder; no owner.
void SetAfxMessageBoxContext(std::function<std::string()> caption, std::function<HWND()> owner);

// Set by the window framework: the Qt widget of a window handle, so that a box can be placed
// over its owner. Without it, an owner whose message target is itself a QWidget is used.
void SetMessageBoxOwnerResolver(std::function<QWidget*(HWND)> resolver);

// The answer a box of this type gives when its default button is taken
// (MB_DEFBUTTONn of its buttons, the first when n is beyond them); 0 for no such button set.
[[nodiscard]] int MessageBoxDefaultAnswer(UINT type);

// One box as it was asked for.
struct MessageBoxRecord
{
    HWND owner = nullptr;
    std::string text;
    std::string caption;
    UINT type = 0;                 // as shown (AfxMessageBox's added icon included)
    std::thread::id thread;        // the thread that asked for the box
    bool guiThread = false;        // whether that was the GUI thread
    int answer = 0;                // what the box answered
};

// Test hook: while an instance lives, every box in the process is recorded and answered at
// once on the calling thread instead of being shown. Instances nest; the newest one takes the
// boxes. Thread-safe.
class CMessageBoxRecorder
{
public:
    // Answers each box with its default button.
    CMessageBoxRecorder();
    // Answers each box with answer (0: its default button).
    explicit CMessageBoxRecorder(int answer);
    ~CMessageBoxRecorder();
    CMessageBoxRecorder(const CMessageBoxRecorder&) = delete;
    CMessageBoxRecorder& operator=(const CMessageBoxRecorder&) = delete;

    void SetAnswer(int answer);
    // Chooses each answer; it runs on the thread that asked for the box.
    void SetAnswerFunction(std::function<int(const MessageBoxRecord&)> choose);

    [[nodiscard]] std::vector<MessageBoxRecord> Records() const;
    [[nodiscard]] std::size_t Count() const;
    void Clear();
    // Waits until at least count boxes are recorded; false when timeout passed first.
    [[nodiscard]] bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Number of boxes of other threads whose callers wait for the GUI thread to show them.
[[nodiscard]] std::size_t WaitingMessageBoxCount();

// Test hook: shows real boxes even on the "offscreen" platform (a test then answers them
// itself, e.g. through QApplication::activeModalWidget()).
void SetMessageBoxShowOffscreen(bool show);

// Told of every box that nobody can answer (see above), after its caption and text went to
// stderr, on the thread that asked for the box; the program passes them on to its trace.
// Null removes the observer. Thread-safe.
using OffscreenMessageBoxObserver = void (*)(const char* caption, const char* text);
void SetOffscreenMessageBoxObserver(OffscreenMessageBoxObserver observer);
