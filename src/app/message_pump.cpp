#include "app/message_pump.h"

#include "afx/wnd.h"
#include "app/gui_carrier.h"
#include "app/server_manager.h"
#include "win/msgbox.h"
#include "win/msgqueue.h"
#include "win/strings.h"

namespace {

// The main window comes back from the task bar (or stays as it is).
void RestoreWindow(HWND wnd)
{
    if (CWnd* window = CWnd::FromHandle(wnd))
        (void)window->ShowWindow(SW_RESTORE);
}

// Puts the main window above all others, or back among them, where it is and as large as it is.
void SetTopmost(HWND wnd, BOOL topmost)
{
    if (CWnd* window = CWnd::FromHandle(wnd))
        (void)window->SetWindowPos(topmost ? &CWnd::wndTopMost : &CWnd::wndNoTopMost, 0, 0, 0, 0,
                                   SWP_NOMOVE | SWP_NOSIZE);
}

// The box itself, on the GUI thread.
void ShowTopmostMessageNow(UINT stringId)
{
    const std::string text = LoadStringText(stringId);
    CServerManager* manager = GetServerManager();
    const HWND mainWnd = manager != nullptr ? manager->GetMainWindow() : nullptr;
    if (mainWnd == nullptr) {
        (void)AfxMessageBox(text, MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    RestoreWindow(mainWnd);
    SetTopmost(mainWnd, TRUE);
    (void)AfxMessageBox(text, MB_ICONEXCLAMATION | MB_OK);
    SetTopmost(mainWnd, FALSE);
}

} // namespace

int PumpOneMessage()
{
    MSG msg;
    if (!PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        return 0;
    if (msg.message == WM_QUIT)
        return 2;
    (void)TranslateMessage(&msg);
    (void)DispatchMessage(&msg);
    return 0;
}

void WaitPumping(DWORD milliseconds)
{
    const DWORD start = GetTickCount();
    // The unsigned difference stays right across the wrap of the 32-bit tick.
    while (GetTickCount() - start < milliseconds) {
        if (PumpOneMessage() == 2)
            return;
    }
}

void PumpMessages(UINT count)
{
    for (UINT i = 0; i < count; ++i) {
        if (PumpOneMessage() == 2)
            return;
    }
}

void ShowTopmostMessage(UINT stringId)
{
    CServerManager* manager = GetServerManager();
    if (manager != nullptr && !IsGuiThread()) {
        (void)manager->GetGuiCarrier().Call([stringId] { ShowTopmostMessageNow(stringId); });
        return;
    }
    // On the GUI thread, or without the manager's carrier: the message box layer itself
    // takes a box of another thread to the GUI thread.
    ShowTopmostMessageNow(stringId);
}
