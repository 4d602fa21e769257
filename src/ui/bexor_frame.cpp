/*
 * Routes what reaches the main window to its owners: closing to the server manager, size changes
 * to the sheet, callback requests to the kit and control events to the Duvalink back-end. The
 * handlers fetch the manager or the sheet anew at each call and skip that work when there is none.
 */
#include "ui/bexor_frame.h"

#include "app/server_manager.h"
#include "app/sheet_link.h"
#include "device/device_server.h"
#include "kit/entry.h"
#include "resource.h"
#include "win/msgbox.h"
#include "win/strings.h"

IMPLEMENT_DYNCREATE(CBexorFrame, CFrameWnd)

// The kit's request to run pending client-side callbacks on the GUI thread.
static const UINT s_dispatchCallbacksMessage = RegisterWindowMessage("DISPATCHCALLBACKS");

BEGIN_MESSAGE_MAP(CBexorFrame, CFrameWnd)
    ON_WM_CLOSE()
    ON_WM_SIZE()
    ON_COMMAND(ID_SET_UPDATE_RATE_ALL, &CBexorFrame::OnSetUpdateRateAll)
    ON_REGISTERED_MESSAGE(s_dispatchCallbacksMessage, &CBexorFrame::OnDispatchCallbacks)
END_MESSAGE_MAP()

// The Duvalink control's one event: input changed (short device, short port, long value).
BEGIN_EVENTSINK_MAP(CBexorFrame, CFrameWnd)
    ON_EVENT(CBexorFrame, IDC_DUVALINK_CONTROL, 1, OnDuvalinkInput, VTS_I2 VTS_I2 VTS_I4)
END_EVENTSINK_MAP()

BOOL CBexorFrame::PreCreateWindow(CREATESTRUCT& cs)
{
    if (!CFrameWnd::PreCreateWindow(cs))
        return FALSE;
    cs.dwExStyle &= ~WS_EX_CLIENTEDGE;
    // The style is replaced as a whole, which drops a sizing border set by the base class.
    // FWS_ADDTOTITLE lets the framework put the document's title into the caption.
    cs.style = static_cast<LONG>(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | FWS_ADDTOTITLE);
    return TRUE;
}

void CBexorFrame::OnClose()
{
    CServerManager* manager = GetServerManager();
    // Without a manager there is nobody to wait for, so the count is taken as 0 and the window may
    // close.
    const LONG clients = manager != nullptr ? manager->GetServerCounter(-1) : 0;
    if (clients != 0) {
        CString text;
        text.Format(CString(LoadStringText(IDS_CLIENTS_STILL_CONNECTED)), static_cast<unsigned>(clients));
        AfxMessageBox(text.Str(), MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    // Reached only with a count of 0. The server and the devices go down before the base handler,
    // which destroys the window.
    if (manager != nullptr) {
        manager->Shutdown();
        manager->ExitDevices();
    }
    CFrameWnd::OnClose();
}

void CBexorFrame::OnSize(UINT nType, int cx, int cy)
{
    CFrameWnd::OnSize(nType, cx, cy);
    // Pages stop taking device notices while the window is minimised.
    if (IBexorSheet* sheet = g_pSheet)
        ::PostMessage(sheet->GetSheetWindow(), WM_NOTIFY_ENABLE, nType == SIZE_MINIMIZED ? 0 : 1, 0);
}

LRESULT CBexorFrame::OnDispatchCallbacks(WPARAM, LPARAM)
{
    runPendingClientCallbacks();
    return 0;
}

void CBexorFrame::OnSetUpdateRateAll()
{
    if (CServerManager* manager = GetServerManager())
        (void)manager->SetUpdateRateOfAllGroups(2000);
}

void CBexorFrame::OnDuvalinkInput(short device, short port, long value)
{
    // Only the low 16 bits go on: 65541 arrives as 5, and -1 as 65535.
    if (CServerManager* manager = GetServerManager())
        manager->m_duvalink.OnInputChanged(device, port, static_cast<WORD>(static_cast<DWORD>(value) & 0xFFFF));
}
