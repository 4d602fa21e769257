// CWnd: a window of the framework. Its pixels and input are a Qt widget's; its handle comes
// from the win window table, so posted messages reach WindowProc and through it the
// message map. Controls are found by id (GetDlgItem), as MFC does.
#pragma once

#include "afx/afxstr.h"
#include "afx/geometry.h"
#include "afx/msgmap.h"
#include "afx/occ.h"
#include "win/msgqueue.h"
#include "win/types.h"

#include <cstdint>
#include <vector>

class QWidget;
class CFile;
class COleControlSite;

using INT_PTR = std::intptr_t;
class CAfxHost;
class CDC;

// Window styles.
inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
inline constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
inline constexpr DWORD WS_MAXIMIZE = 0x01000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_DLGFRAME = 0x00400000;
inline constexpr DWORD WS_VSCROLL = 0x00200000;
inline constexpr DWORD WS_HSCROLL = 0x00100000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr DWORD WS_GROUP = 0x00020000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200;
inline constexpr DWORD WS_EX_CONTROLPARENT = 0x00010000;
inline constexpr DWORD DS_SETFONT = 0x40;
inline constexpr DWORD DS_MODALFRAME = 0x80;
inline constexpr DWORD DS_3DLOOK = 0x0004;
inline constexpr DWORD DS_CONTEXTHELP = 0x2000;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;

// SetWindowPos flags and z-order places.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;

// Button check states.
inline constexpr UINT BST_UNCHECKED = 0;
inline constexpr UINT BST_CHECKED = 1;

struct CREATESTRUCT
{
    void* lpCreateParams = nullptr;
    HWND hwndParent = nullptr;
    int cy = 0, cx = 0, y = 0, x = 0;
    LONG style = 0;
    const char* lpszName = nullptr;
    const char* lpszClass = nullptr;
    DWORD dwExStyle = 0;
};
using LPCREATESTRUCT = CREATESTRUCT*;

// Root of the framework's objects that the document template creates by run-time class.
class CObject
{
public:
    virtual ~CObject() = default;
};

// Run-time classes: what the document template creates by name.
struct CRuntimeClass
{
    const char* m_lpszClassName;
    CObject* (*m_pfnCreateObject)();
    [[nodiscard]] CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
};

#define RUNTIME_CLASS(className) (&className::class##className)
#define DECLARE_DYNAMIC(className)                                                                 \
public:                                                                                            \
    static const CRuntimeClass class##className;
#define IMPLEMENT_DYNAMIC(className, baseClass)                                                     \
    const CRuntimeClass className::class##className = {#className, nullptr};
#define DECLARE_DYNCREATE(className)                                                               \
public:                                                                                            \
    static const CRuntimeClass class##className;                                                   \
    static CObject* CreateObject();
#define IMPLEMENT_DYNCREATE(className, baseClass)                                                   \
    CObject* className::CreateObject() { return new className; }                                   \
    const CRuntimeClass className::class##className = {#className, &className::CreateObject};

class CWnd : public CObject, public CMessageTarget
{
public:
    CWnd();
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // The window's handle, null while it has no window.
    HWND m_hWnd = nullptr;

    [[nodiscard]] HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return GetSafeHwnd(); }
    // The framework window of a live handle, else null.
    static CWnd* FromHandle(HWND hWnd);
    // The widget that shows the window; null while it has no window. For tests and the
    // framework's own classes.
    [[nodiscard]] QWidget* GetWidget() const { return m_pWidget; }

    // A plain child window (the class name is ignored: there is one window class). Shown
    // only with WS_VISIBLE.
    virtual BOOL Create(LPCTSTR lpszClassName, LPCTSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                        CWnd* pParentWnd, UINT nID);
    virtual BOOL DestroyWindow();

    [[nodiscard]] int GetDlgCtrlID() const;
    [[nodiscard]] CWnd* GetDlgItem(int nID) const;
    [[nodiscard]] CWnd* GetParent() const;
    [[nodiscard]] DWORD GetStyle() const;
    // Takes over control nID of pParent: its messages (WM_PAINT included) come to this object.
    BOOL SubclassDlgItem(UINT nID, CWnd* pParent);

    BOOL EnableWindow(BOOL bEnable = TRUE); // nonzero when it was disabled before
    [[nodiscard]] BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int nCmdShow);          // nonzero when it was visible before
    [[nodiscard]] BOOL IsWindowVisible() const;
    [[nodiscard]] BOOL IsIconic() const;

    void SetWindowText(LPCTSTR lpszString);
    int GetWindowText(LPTSTR lpszString, int nMaxCount) const;
    void GetWindowText(CString& rString) const;
    [[nodiscard]] int GetWindowTextLength() const;
    void SetDlgItemText(int nID, LPCTSTR lpszString);
    int GetDlgItemText(int nID, CString& rString) const;
    void CheckDlgButton(int nIDButton, UINT nCheck);
    [[nodiscard]] UINT IsDlgButtonChecked(int nIDButton) const;

    void MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint = TRUE);
    void MoveWindow(LPCRECT lpRect, BOOL bRepaint = TRUE);
    // pWndInsertAfter: &wndTopMost or &wndNoTopMost change a top-level window's top-most
    // state; &wndTop (or null) raises it; &wndBottom lowers it.
    BOOL SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags);
    static const CWnd wndTop;
    static const CWnd wndBottom;
    static const CWnd wndTopMost;
    static const CWnd wndNoTopMost;
    void GetClientRect(LPRECT lpRect) const;
    void GetWindowRect(LPRECT lpRect) const;
    void ScreenToClient(LPRECT lpRect) const;
    void ScreenToClient(LPPOINT lpPoint) const;
    void ClientToScreen(LPRECT lpRect) const;
    void ClientToScreen(LPPOINT lpPoint) const;

    // Marks the whole window for a WM_PAINT; bErase fills it with the background first.
    void Invalidate(BOOL bErase = TRUE);
    void InvalidateRect(LPCRECT lpRect, BOOL bErase = TRUE);
    // Paints at once when the window waits for a WM_PAINT.
    void UpdateWindow();
    // Drops a waiting WM_PAINT.
    void ValidateRect(LPCRECT lpRect);

    CWnd* SetFocus();
    static CWnd* GetFocus();

    // The window's big (TRUE) or small icon, through WM_SETICON; the previous one. A window of
    // its own shows it in its title bar.
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    [[nodiscard]] HICON GetIcon(BOOL bBigIcon) const;

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // Messages: WindowProc -> OnWndMsg (message map) -> DefWindowProc.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    // Routes a command (nCode CN_COMMAND or a control notification) or a command-update
    // request (CN_UPDATE_COMMAND_UI, pExtra the CCmdUI) to the message map. TRUE when handled.
    virtual BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // After the window is gone.
    virtual void PostNcDestroy() {}

    // Whether this object's map (below CWnd) handles the message.
    [[nodiscard]] BOOL HasHandler(UINT message) const;

    // ---- ActiveX controls (afx/occ.h) ----
    // Creates the registered control clsid and this window for it (a child of pParentWnd with
    // id nID; shown only with WS_VISIBLE). FALSE when the control cannot be created or has no
    // IDispatch; then there is no window. pPersist, bStorage and bstrLicKey are not used.
    BOOL CreateControl(REFCLSID clsid, LPCTSTR pszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                       UINT nID, CFile* pPersist = nullptr, BOOL bStorage = FALSE, const char* bstrLicKey = nullptr);
    // Calls the control's member dwDispID (wFlags: DISPATCH_METHOD, _PROPERTYGET or _PROPERTYPUT)
    // with the arguments that pbParamInfo (VTS_*) describes, and stores its result converted to
    // vtRet in *pvRet (VT_EMPTY: none; VT_I2 SHORT, VT_I4 LONG, VT_UI1 BYTE, VT_R4 float,
    // VT_R8 double, VT_BOOL BOOL, VT_BSTR CString, VT_VARIANT VARIANT). Any thread.
    // A call that fails (no control, a failed Invoke, a result that does not convert) is an
    // error line in the trace with the dispatch id and HRESULT, and the result is zero or
    // empty; AfxGetLastInvokeResult tells the HRESULT.
    void InvokeHelper(DISPID dwDispID, WORD wFlags, VARTYPE vtRet, void* pvRet, const BYTE* pbParamInfo, ...);
    // Puts a property; the one argument after vtProp is passed as for InvokeHelper.
    void SetProperty(DISPID dwDispID, VARTYPE vtProp, ...);
    // Gets a property into *pvProp (as InvokeHelper's result).
    void GetProperty(DISPID dwDispID, VARTYPE vtProp, void* pvProp) const;
    // The hosted control (not counted for the caller), null when there is none.
    [[nodiscard]] IUnknown* GetControlUnknown() const;
    // An event of child control idCtrl: the event sink map's handler for it, if any.
    // TRUE when a handler took it. GUI thread.
    virtual BOOL OnEvent(UINT idCtrl, DISPID dispid, std::vector<Variant>& args);

    // Framework internals: binding to the widget that shows the window.
    void AttachHost(CAfxHost* host);
    void DetachHost();
    [[nodiscard]] CAfxHost* GetHost() const { return m_pHost; }
    // Binds a new widget as this window under pParentWnd and sends WM_CREATE.
    BOOL CreateHostWidget(CAfxHost* host, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID,
                          LPCTSTR lpszWindowName);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
    static const AFX_MSGMAP* GetBaseMessageMapNone() { return nullptr; }

    // Finds the first entry of the map chain for a message (WM_COMMAND: code and id).
    [[nodiscard]] const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id) const;

    static const AFX_EVENTSINKMAP* GetThisEventSinkMap();
    virtual const AFX_EVENTSINKMAP* GetEventSinkMap() const;

    // WM_DESTROY's default: nothing beyond the framework's own teardown of the window, which
    // runs whatever the handler does. A handler of a derived window calls it first.
    void OnDestroy() {}

    CAfxHost* m_pHost = nullptr;
    QWidget* m_pWidget = nullptr;

private:
    friend class COleControlSite;
    void InvokeHelperV(DISPID dwDispID, WORD wFlags, VARTYPE vtRet, void* pvRet, const BYTE* pbParamInfo,
                       va_list args);
    // Releases the hosted control, once; the window stays.
    void ReleaseControlSite();

    COleControlSite* m_pCtrlSite = nullptr; // guarded by the site lock (occ.cpp)
};

// The application's main window (null: none); boxes of AfxMessageBox belong to it.
CWnd* AfxGetMainWnd();
void AfxSetMainWnd(CWnd* pWnd);
