#include "duvalink/duvalink.h"

IMPLEMENT_DYNCREATE(CDuvalink, CWnd)

CDuvalink::CDuvalink() = default;

CDuvalink::~CDuvalink() = default;

BOOL CDuvalink::Create(LPCTSTR, LPCTSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID,
                       void*)
{
    (void)lpszWindowName;
    (void)dwStyle;
    (void)rect;
    (void)pParentWnd;
    (void)nID;
    // Controls are hosted once the component layer is in the program.
    return FALSE;
}

BOOL CDuvalink::CreateControlWindow(CWnd* pParent)
{
    return Create(nullptr, nullptr, WS_DISABLED, RECT{0, 0, 0, 0}, pParent, IDC_DUVALINK_CONTROL_ID, nullptr);
}

short CDuvalink::OpenDevices() { return 0; }
void CDuvalink::CloseDevices() {}
short CDuvalink::GetComPort(short) { return 0; }
short CDuvalink::GetDeviceType(short) { return 0; }
void CDuvalink::WriteOutput(short, short, long) {}
void CDuvalink::SetAnalogRange(short, short, short) {}
void CDuvalink::EnableAnalogInputs(short, short) {}
