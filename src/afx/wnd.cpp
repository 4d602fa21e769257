/*
 * Gives CWnd objects real windows made of Qt widgets. A CAfxHost ties one widget to a window
 * handle and to the CWnd that owns it; CWnd keeps copies of host, widget and handle, set and
 * cleared together. Messages enter at WindowProc, are looked up in the message maps by FindEntry
 * and fall back to DefWindowProc, while WM_COMMAND takes the way through OnCommand and OnCmdMsg.
 * Windows with a WM_PAINT handler draw into the host's image, which is then copied to the widget.
 * Handlers may destroy their own window, so code that runs after one must check its pointers again
 * or use locals.
 */
#include "afx/wnd.h"

#include "afx/ctrls.h"
#include "afx/host_p.h"
#include "afx/occ_p.h"

#include "win/msgbox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QLineEdit>
#include <QPainter>
#include <QWindow>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
// Numbers the hosts in the order of creation, which GetDlgItem needs when ids repeat.
unsigned g_nextSerial = 1;
CWnd* g_pMainWnd = nullptr;
} // namespace

CWnd* AfxGetMainWnd() { return g_pMainWnd; }

void AfxSetMainWnd(CWnd* pWnd)
{
    // The static's initializer runs on the first call alone and connects the message boxes to the
    // windows. The second lambda reads g_pMainWnd when it is called, so later changes of the main
    // window count without registering again.
    static bool once = [] {
        SetMessageBoxOwnerResolver([](HWND h) -> QWidget* {
            CWnd* w = CWnd::FromHandle(h);
            return w ? w->GetWidget() : nullptr;
        });
        SetAfxMessageBoxContext({}, [] { return g_pMainWnd ? g_pMainWnd->m_hWnd : nullptr; });
        return true;
    }();
    (void)once;
    g_pMainWnd = pWnd;
}

// ---- CAfxHost -------------------------------------------------------------------------------

CAfxHost::CAfxHost(QWidget* self) : m_self(self)
{
    // The handle exists before there is an owner; until AttachHost, WindowProc answers messages
    // with 0.
    m_hWnd = RegisterWindowHandle(this);
    m_serial = g_nextSerial++;
    // Lets Of find the host from a bare QWidget. The pointer is stored as a CAfxHost* turned into
    // void*, and must be cast back to exactly that type, as a derived object may start at another
    // address.
    m_self->setProperty("afxHost", QVariant::fromValue(static_cast<void*>(this)));
}

// Covers widgets that Qt deletes without DestroyWindow, for instance along with their parent.
CAfxHost::~CAfxHost() { Teardown(); }

void CAfxHost::Teardown()
{
    // DestroyWindow, a parent's teardown and the destructor can all come here for one host. The
    // flag is set before any message is sent, so a handler that destroys the window again does not
    // start a second round.
    if (m_tornDown)
        return;
    m_tornDown = true;
    if (m_owner) {
        CWnd* owner = m_owner;
        owner->WindowProc(WM_DESTROY, 0, 0);
        // Children go after their parent, as Windows destroys them.
        for (QWidget* child : m_self->findChildren<QWidget*>()) {
            if (CAfxHost* h = Of(child))
                h->Teardown();
        }
        owner->WindowProc(WM_NCDESTROY, 0, 0);
        // A handler may have given the host another owner; the old one is then left alone.
        // DetachHost comes before PostNcDestroy because an override of that may delete the CWnd,
        // which is not touched afterwards.
        if (m_owner == owner) {
            owner->DetachHost();
            m_owner = nullptr;
            owner->PostNcDestroy();
        }
    } else {
        // A host without an owner gets no messages itself, but its children may have owners that
        // need theirs.
        for (QWidget* child : m_self->findChildren<QWidget*>()) {
            if (CAfxHost* h = Of(child))
                h->Teardown();
        }
    }
    // Comes last, so the handle is still registered while WM_DESTROY and WM_NCDESTROY are handled.
    UnregisterWindowHandle(m_hWnd);
}

LRESULT CAfxHost::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return m_owner ? m_owner->WindowProc(message, wParam, lParam) : 0;
}

CAfxHost* CAfxHost::Of(QWidget* widget)
{
    if (!widget)
        return nullptr;
    const QVariant v = widget->property("afxHost");
    return v.isValid() ? static_cast<CAfxHost*>(v.value<void*>()) : nullptr;
}

CAfxHost* CAfxHost::ParentOf(QWidget* widget)
{
    // Passes over plain Qt widgets that lie between a control and the window that hosts it.
    for (QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (CAfxHost* h = Of(w))
            return h;
    }
    return nullptr;
}

void CAfxHost::SetText(const std::string& text)
{
    const QString q = QString::fromStdString(text);
    if (auto* b = qobject_cast<QAbstractButton*>(m_self))
        b->setText(q);
    else if (auto* e = qobject_cast<QLineEdit*>(m_self))
        e->setText(q);
    else if (auto* g = qobject_cast<QGroupBox*>(m_self))
        g->setTitle(q);
    else if (m_self->isWindow())
        m_self->setWindowTitle(q);
    // Kept for widgets that have no caption of their own; Text falls back to it.
    m_text = text;
    m_self->update();
}

std::string CAfxHost::Text() const
{
    // Asks the widget and not m_text, since the user may have typed into an edit field since
    // SetText.
    if (auto* b = qobject_cast<QAbstractButton*>(m_self))
        return b->text().toStdString();
    if (auto* e = qobject_cast<QLineEdit*>(m_self))
        return e->text().toStdString();
    if (auto* g = qobject_cast<QGroupBox*>(m_self))
        return g->title().toStdString();
    if (m_self->isWindow())
        return m_self->windowTitle().toStdString();
    return m_text;
}

void CAfxHost::Invalidate(bool erase)
{
    m_dirty = true;
    // An erase that was asked for earlier is not cancelled by a later call without one.
    m_erase = m_erase || erase;
    m_self->update();
}

QImage& CAfxHost::Surface()
{
    // At least 1 x 1, because a QImage without area is null and cannot be painted on.
    const QSize size = m_self->size().expandedTo(QSize(1, 1));
    if (m_surface.size() != size) {
        QImage fresh(size, QImage::Format_RGB32);
        fresh.fill(m_self->palette().color(m_self->backgroundRole()));
        // The old picture stays at the top left: growing from 100 to 120 pixels in width keeps the
        // first 100 columns and shows background in the other 20. The dirty mark then asks the
        // owner to draw again at the new size.
        if (!m_surface.isNull()) {
            QPainter p(&fresh);
            p.drawImage(0, 0, m_surface);
        }
        m_surface = fresh;
        m_dirty = true;
    }
    return m_surface;
}

bool CAfxHost::PaintThroughOwner(QPaintEvent*)
{
    // False tells the caller that the owner does not paint this widget itself.
    if (!m_owner || !m_owner->HasHandler(WM_PAINT))
        return false;
    m_owner->UpdateWindow();
    QPainter p(m_self);
    p.drawImage(0, 0, Surface());
    return true;
}

void CAfxHost::NotifyParent(UINT code)
{
    // The id goes in the low word and the code in the high word: id 100 with code 1 gives
    // 0x00010064. The handle in lParam lets OnCommand tell a control from a menu. Ids are cut to
    // 16 bits here.
    CAfxHost* parent = ParentOf(m_self);
    if (parent && parent->Owner())
        parent->Owner()->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(m_id), static_cast<WORD>(code)),
                                     reinterpret_cast<LPARAM>(m_hWnd));
}

QWidget* AfxParentWidget(CWnd* pParentWnd) { return pParentWnd ? pParentWnd->GetWidget() : nullptr; }

// ---- CWnd -----------------------------------------------------------------------------------

CWnd::CWnd() = default;

CWnd::~CWnd()
{
    if (g_pMainWnd == this)
        g_pMainWnd = nullptr;
    // By now the derived parts are gone, so WM_DESTROY reaches the handlers of CWnd alone. A class
    // that handles it must have its window destroyed before its destructor ends.
    if (m_pHost)
        DestroyWindow();
}

const AFX_MSGMAP* CWnd::GetThisMessageMap()
{
    // The single entry with a null function is the end mark at which FindEntry leaves a map.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CWnd::GetBaseMessageMapNone, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

CWnd* CWnd::FromHandle(HWND hWnd)
{
    // The cast gives null for an unknown handle and for a message target that is not a window
    // host.
    auto* host = dynamic_cast<CAfxHost*>(GetMessageTarget(hWnd));
    return host ? host->Owner() : nullptr;
}

void CWnd::AttachHost(CAfxHost* host)
{
    m_pHost = host;
    m_pWidget = host->Widget();
    m_hWnd = host->Handle();
    host->SetOwner(this);
}

// Clears this side alone; the host still names its old owner until the caller resets it (Teardown)
// or attaches another (SubclassDlgItem).
void CWnd::DetachHost()
{
    m_pHost = nullptr;
    m_pWidget = nullptr;
    m_hWnd = nullptr;
}

BOOL CWnd::CreateHostWidget(CAfxHost* host, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID,
                            LPCTSTR lpszWindowName)
{
    QWidget* w = host->Widget();
    host->m_id = nID;
    host->m_style = dwStyle;
    // Attached before the text and WM_CREATE, so handlers already find a valid m_hWnd, id and
    // style.
    AttachHost(host);
    if (lpszWindowName)
        host->SetText(lpszWindowName);
    // A rectangle with right left of left gives width 0 here, while the WM_CREATE data keeps the
    // negative number.
    w->setGeometry(rect.left, rect.top, std::max<LONG>(0, rect.right - rect.left),
                   std::max<LONG>(0, rect.bottom - rect.top));
    w->setEnabled((dwStyle & WS_DISABLED) == 0);
    CREATESTRUCT cs;
    cs.hwndParent = pParentWnd ? pParentWnd->m_hWnd : nullptr;
    cs.x = rect.left, cs.y = rect.top, cs.cx = rect.right - rect.left, cs.cy = rect.bottom - rect.top;
    cs.style = static_cast<LONG>(dwStyle);
    cs.lpszName = lpszWindowName;
    // A handler refuses the window by returning -1; what was attached is then taken down again.
    if (WindowProc(WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow();
        return FALSE;
    }
    // The WM_CREATE handler may have destroyed the window, hence the tests of m_pWidget. The
    // explicit hide matters: Qt would otherwise show a child together with its parent.
    if (m_pWidget && (dwStyle & WS_VISIBLE))
        m_pWidget->show();
    else if (m_pWidget)
        m_pWidget->hide();
    return m_pWidget != nullptr;
}

BOOL CWnd::Create(LPCTSTR, LPCTSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID)
{
    // One CWnd holds one window; a second Create fails and leaves the first as it is. The class
    // name is ignored.
    if (m_pHost)
        return FALSE;
    auto* host = new AfxHost<QWidget>(AfxParentWidget(pParentWnd));
    return CreateHostWidget(host, dwStyle, rect, pParentWnd, nID, lpszWindowName);
}

BOOL CWnd::DestroyWindow()
{
    // Teardown clears m_pHost and may even delete this object through PostNcDestroy, so after it
    // only the two locals are used.
    CAfxHost* host = m_pHost;
    if (!host)
        return FALSE;
    ReleaseControlSite();
    QWidget* w = host->Widget();
    // WM_DESTROY and the handle go now; the widget itself after the current Qt event, since
    // a window may destroy itself from one of its own handlers.
    host->Teardown();
    w->hide();
    w->deleteLater();
    return TRUE;
}

int CWnd::GetDlgCtrlID() const { return m_pHost ? static_cast<int>(m_pHost->m_id) : 0; }

CWnd* CWnd::GetDlgItem(int nID) const
{
    if (!m_pWidget)
        return nullptr;
    CAfxHost* best = nullptr;
    // Direct children only, so controls inside a nested window are not found. If an id occurs
    // twice, the control created first wins: of serials 12 and 15 it is 12. The order of Qt's
    // child list would not do, as raise and lower change it.
    for (QWidget* child : m_pWidget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        CAfxHost* h = CAfxHost::Of(child);
        if (h && h->Owner() && static_cast<int>(h->m_id) == nID && (!best || h->m_serial < best->m_serial))
            best = h;
    }
    return best ? best->Owner() : nullptr;
}

CWnd* CWnd::GetParent() const
{
    if (!m_pWidget)
        return nullptr;
    if (CAfxHost* h = CAfxHost::ParentOf(m_pWidget))
        return h->Owner();
    // A top-level window has no parent host; its owner's handle may be stored as a property and is
    // looked up afresh each time.
    const QVariant v = m_pWidget->property("afxOwnerHwnd");
    return v.isValid() ? FromHandle(reinterpret_cast<HWND>(v.value<quintptr>())) : nullptr;
}

DWORD CWnd::GetStyle() const
{
    if (!m_pHost)
        return 0;
    // Both bits are read from the widget, since ShowWindow and EnableWindow do not update m_style.
    // isHidden and WA_ForceDisabled reflect the window's own state, so a hidden or disabled parent
    // does not alter the result.
    DWORD style = m_pHost->m_style & ~(WS_VISIBLE | WS_DISABLED);
    if (!m_pWidget->isHidden())
        style |= WS_VISIBLE;
    if (m_pWidget->testAttribute(Qt::WA_ForceDisabled))
        style |= WS_DISABLED;
    return style;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent)
{
    if (!pParent || m_pHost)
        return FALSE;
    CWnd* old = pParent->GetDlgItem(static_cast<int>(nID));
    if (!old)
        return FALSE;
    // The host changes hands: widget, handle, id and style stay, and the former CWnd is left
    // without a window. It must let go first, so that two objects do not hold one host.
    CAfxHost* host = old->m_pHost;
    old->DetachHost();
    AttachHost(host);
    // The new owner may paint differently, so the whole window is drawn again.
    host->Invalidate(true);
    return TRUE;
}

BOOL CWnd::EnableWindow(BOOL bEnable)
{
    if (!m_pWidget)
        return FALSE;
    const BOOL wasDisabled = m_pWidget->testAttribute(Qt::WA_ForceDisabled) ? TRUE : FALSE;
    m_pWidget->setEnabled(bEnable != FALSE);
    // WM_ENABLE is sent on a real change alone: enabling an enabled window compares FALSE with
    // FALSE and sends nothing. The result tells whether the window was disabled before.
    if (wasDisabled != (bEnable ? FALSE : TRUE))
        WindowProc(WM_ENABLE, bEnable ? 1 : 0, 0);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const
{
    return m_pWidget && !m_pWidget->testAttribute(Qt::WA_ForceDisabled) ? TRUE : FALSE;
}

BOOL CWnd::ShowWindow(int nCmdShow)
{
    if (!m_pWidget)
        return FALSE;
    const BOOL wasVisible = m_pWidget->isHidden() ? FALSE : TRUE;
    switch (nCmdShow) {
    case SW_HIDE: m_pWidget->hide(); break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED: m_pWidget->showMinimized(); break;
    case SW_SHOWMAXIMIZED: m_pWidget->showMaximized(); break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
        if (m_pWidget->isWindow())
            m_pWidget->showNormal();
        else
            m_pWidget->show();
        break;
    default: m_pWidget->show(); break;
    }
    // Content may be out of date after a time out of sight, so a newly shown window is painted in
    // full.
    if (!wasVisible && !m_pWidget->isHidden())
        m_pHost->Invalidate(true);
    return wasVisible;
}

// Unlike WS_VISIBLE in GetStyle, this also needs the parents to be shown.
BOOL CWnd::IsWindowVisible() const { return m_pWidget && m_pWidget->isVisible() ? TRUE : FALSE; }

BOOL CWnd::IsIconic() const
{
    // A child answers for the top-level window that it lies in.
    return m_pWidget && m_pWidget->window()->windowState().testFlag(Qt::WindowMinimized) ? TRUE : FALSE;
}

void CWnd::SetWindowText(LPCTSTR lpszString)
{
    if (m_pHost)
        m_pHost->SetText(lpszString ? lpszString : "");
}

int CWnd::GetWindowText(LPTSTR lpszString, int nMaxCount) const
{
    if (!lpszString || nMaxCount < 1)
        return 0;
    const std::string text = m_pHost ? m_pHost->Text() : std::string();
    // Room is kept for the terminator: "Hello" with nMaxCount 4 gives "Hel" and returns 3. Lengths
    // count bytes, and GetWindowTextLength leaves the terminator out.
    const int n = std::min<int>(static_cast<int>(text.size()), nMaxCount - 1);
    std::memcpy(lpszString, text.data(), static_cast<std::size_t>(n));
    lpszString[n] = '\0';
    return n;
}

void CWnd::GetWindowText(CString& rString) const { rString = CString(m_pHost ? m_pHost->Text() : std::string()); }

int CWnd::GetWindowTextLength() const { return m_pHost ? static_cast<int>(m_pHost->Text().size()) : 0; }

void CWnd::SetDlgItemText(int nID, LPCTSTR lpszString)
{
    if (CWnd* w = GetDlgItem(nID))
        w->SetWindowText(lpszString);
}

int CWnd::GetDlgItemText(int nID, CString& rString) const
{
    // Emptied first, so a missing control gives an empty string and length 0.
    rString.Empty();
    if (CWnd* w = GetDlgItem(nID))
        w->GetWindowText(rString);
    return rString.GetLength();
}

void CWnd::CheckDlgButton(int nIDButton, UINT nCheck)
{
    CWnd* w = GetDlgItem(nIDButton);
    if (!w)
        return;
    if (auto* b = qobject_cast<QAbstractButton*>(w->GetWidget())) {
        const bool ex = b->autoExclusive();
        // Qt will not uncheck the checked button of an exclusive group, so exclusiveness is off
        // during the change. The other buttons of the group are therefore not unchecked; the
        // caller has to do that.
        b->setAutoExclusive(false);
        b->setChecked(nCheck != BST_UNCHECKED);
        b->setAutoExclusive(ex);
    }
}

UINT CWnd::IsDlgButtonChecked(int nIDButton) const
{
    CWnd* w = GetDlgItem(nIDButton);
    auto* b = w ? qobject_cast<QAbstractButton*>(w->GetWidget()) : nullptr;
    return b && b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void CWnd::MoveWindow(int x, int y, int nWidth, int nHeight, BOOL)
{
    if (m_pWidget)
        m_pWidget->setGeometry(x, y, std::max(0, nWidth), std::max(0, nHeight));
}

void CWnd::MoveWindow(LPCRECT lpRect, BOOL bRepaint)
{
    // Right and bottom lie just outside: {10, 20, 110, 70} is 100 wide and 50 high.
    if (lpRect)
        MoveWindow(lpRect->left, lpRect->top, lpRect->right - lpRect->left, lpRect->bottom - lpRect->top, bRepaint);
}

// Markers without a window: SetWindowPos compares their addresses and nothing else.
const CWnd CWnd::wndTop;
const CWnd CWnd::wndBottom;
const CWnd CWnd::wndTopMost;
const CWnd CWnd::wndNoTopMost;

BOOL CWnd::SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags)
{
    if (!m_pWidget)
        return FALSE;
    if (!(nFlags & SWP_NOMOVE))
        m_pWidget->move(x, y);
    if (!(nFlags & SWP_NOSIZE))
        m_pWidget->resize(std::max(0, cx), std::max(0, cy));
    if (!(nFlags & SWP_NOZORDER)) {
        if ((pWndInsertAfter == &wndTopMost || pWndInsertAfter == &wndNoTopMost) && m_pWidget->isWindow()) {
            const bool top = pWndInsertAfter == &wndTopMost;
            // Changing this flag makes Qt hide the window, so it is shown again if it was visible;
            // an unchanged flag skips that.
            if (m_pWidget->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != top) {
                const bool shown = !m_pWidget->isHidden();
                m_pWidget->setWindowFlag(Qt::WindowStaysOnTopHint, top);
                if (shown)
                    m_pWidget->show();
            }
            if (top)
                m_pWidget->raise();
        } else if (pWndInsertAfter == &wndBottom) {
            m_pWidget->lower();
        } else if (pWndInsertAfter == nullptr || pWndInsertAfter == &wndTop) {
            m_pWidget->raise();
        }
    }
    // Shown after size and place are set, so the window does not appear at its old position first.
    if (nFlags & SWP_SHOWWINDOW)
        ShowWindow(SW_SHOW);
    if (nFlags & SWP_HIDEWINDOW)
        ShowWindow(SW_HIDE);
    return TRUE;
}

void CWnd::GetClientRect(LPRECT lpRect) const
{
    if (!lpRect)
        return;
    *lpRect = RECT{};
    if (m_pWidget) {
        lpRect->right = m_pWidget->width();
        lpRect->bottom = m_pWidget->height();
    }
}

void CWnd::GetWindowRect(LPRECT lpRect) const
{
    if (!lpRect)
        return;
    *lpRect = RECT{};
    if (!m_pWidget)
        return;
    if (m_pWidget->isWindow()) {
        // The frame with title bar and borders. Right is computed as left + width because
        // QRect::right() is one less: left 100 and width 200 must give 300, not 299.
        const QRect g = m_pWidget->frameGeometry();
        *lpRect = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
        return;
    }
    const QPoint tl = m_pWidget->mapToGlobal(QPoint(0, 0));
    *lpRect = RECT{tl.x(), tl.y(), tl.x() + m_pWidget->width(), tl.y() + m_pWidget->height()};
}

void CWnd::ScreenToClient(LPPOINT p) const
{
    if (p && m_pWidget) {
        const QPoint q = m_pWidget->mapFromGlobal(QPoint(p->x, p->y));
        p->x = q.x(), p->y = q.y();
    }
}

void CWnd::ScreenToClient(LPRECT r) const
{
    if (!r)
        return;
    // Each corner is converted by itself through the point version; without a window the values
    // stay as they were.
    POINT a{r->left, r->top}, b{r->right, r->bottom};
    ScreenToClient(&a), ScreenToClient(&b);
    *r = RECT{a.x, a.y, b.x, b.y};
}

void CWnd::ClientToScreen(LPPOINT p) const
{
    if (p && m_pWidget) {
        const QPoint q = m_pWidget->mapToGlobal(QPoint(p->x, p->y));
        p->x = q.x(), p->y = q.y();
    }
}

void CWnd::ClientToScreen(LPRECT r) const
{
    if (!r)
        return;
    POINT a{r->left, r->top}, b{r->right, r->bottom};
    ClientToScreen(&a), ClientToScreen(&b);
    *r = RECT{a.x, a.y, b.x, b.y};
}

void CWnd::Invalidate(BOOL bErase)
{
    if (m_pHost)
        m_pHost->Invalidate(bErase != FALSE);
}

// The rectangle is ignored and the whole window is marked.
void CWnd::InvalidateRect(LPCRECT, BOOL bErase) { Invalidate(bErase); }

void CWnd::UpdateWindow()
{
    if (!m_pHost || !m_pHost->NeedsPaint() || !HasHandler(WM_PAINT))
        return;
    // Brings the image to the widget's current size before the handler draws into it.
    m_pHost->Surface();
    WindowProc(WM_PAINT, 0, 0);
    // The handler may have destroyed the window.
    if (m_pHost) {
        m_pHost->Validate();
        m_pWidget->update();
    }
}

void CWnd::ValidateRect(LPCRECT)
{
    if (m_pHost)
        m_pHost->Validate();
}

CWnd* CWnd::SetFocus()
{
    CWnd* old = GetFocus();
    if (m_pWidget)
        m_pWidget->setFocus(Qt::OtherFocusReason);
    return old;
}

CWnd* CWnd::GetFocus()
{
    QWidget* w = QApplication::focusWidget();
    // With no focus widget in the application, the one remembered by the active window is taken.
    // The result is null when the widget in question is not itself a host.
    if (!w && QApplication::activeWindow())
        w = QApplication::activeWindow()->focusWidget();
    CAfxHost* h = CAfxHost::Of(w);
    return h ? h->Owner() : nullptr;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Goes by handle through the global function; without a window the result is 0.
    return m_hWnd ? ::SendMessage(m_hWnd, message, wParam, lParam) : 0;
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return m_hWnd ? ::PostMessage(m_hWnd, message, wParam, lParam) : FALSE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (m_pCtrlSite) {
        // Control events are delivered here and do not reach the message maps.
        if (message == COleControlSite::EventMessage()) {
            m_pCtrlSite->DeliverEvents();
            return 0;
        }
        // A window that goes down with its parent does not pass through DestroyWindow, so the site
        // is released here too, before any handler sees the message.
        if (message == WM_NCDESTROY)
            ReleaseControlSite();
    }
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result))
        result = DefWindowProc(message, wParam, lParam);
    return result;
}

const AFX_MSGMAP_ENTRY* CWnd::FindEntry(UINT message, UINT code, UINT id) const
{
    // Starts at the most derived class and moves to its bases; the first match wins, so a derived
    // entry hides a base entry.
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap()) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
            if (e->nMessage != message)
                continue;
            // A command must match in code and lie in the id range, both ends included: an entry
            // from 100 to 109 takes 105. For other messages code and id play no part, which is why
            // callers pass 0.
            if (message == WM_COMMAND && (e->nCode != code || id < e->nID || id > e->nLastID))
                continue;
            return e;
        }
    }
    return nullptr;
}

BOOL CWnd::HasHandler(UINT message) const { return FindEntry(message, 0, 0) != nullptr ? TRUE : FALSE; }

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    if (message == WM_COMMAND) {
        if (OnCommand(wParam, lParam)) {
            *pResult = 1;
            return TRUE;
        }
        // An unhandled command goes on to DefWindowProc, so the sender gets 0 instead of 1.
        return FALSE;
    }
    const AFX_MSGMAP_ENTRY* e = FindEntry(message, 0, 0);
    if (!e)
        return FALSE;
    *pResult = e->pfn(this, 0, wParam, lParam, nullptr);
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam)
{
    UINT code = HIWORD(static_cast<DWORD>(wParam));
    // Menus (0) and accelerators (1) send no control handle: both are plain commands.
    if (lParam == 0)
        code = CN_COMMAND;
    // An accelerator for id 100 comes as 0x00010064 with lParam 0; its code 1 has been replaced by
    // CN_COMMAND, so one map entry serves menu and accelerator alike.
    return OnCmdMsg(LOWORD(static_cast<DWORD>(wParam)), static_cast<int>(code), nullptr);
}

BOOL CWnd::OnCmdMsg(UINT nID, int nCode, void* pExtra)
{
    const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, static_cast<UINT>(nCode), nID);
    if (!e)
        return FALSE;
    e->pfn(this, nID, 0, 0, pExtra);
    // Finding an entry counts as handled, whatever the handler did.
    return TRUE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A WM_CLOSE handler keeps the window open by not calling this default. The object may be
    // deleted in here; the next test looks at the message first and so reads no member afterwards.
    if (message == WM_CLOSE)
        DestroyWindow();
    // The test of wParam also keeps the index into m_icons in range.
    if ((message == WM_SETICON || message == WM_GETICON) && m_pHost && (wParam == ICON_SMALL || wParam == ICON_BIG)) {
        HICON& slot = m_pHost->m_icons[wParam];
        const HICON old = slot;
        if (message == WM_GETICON)
            return reinterpret_cast<LRESULT>(old);
        slot = reinterpret_cast<HICON>(lParam);
        if (m_pWidget && m_pWidget->isWindow()) {
            QIcon icon;
            // The window's icon is built anew from both sizes, so setting one does not lose the
            // other; handles without an image are skipped.
            for (HICON h : {m_pHost->m_icons[ICON_BIG], m_pHost->m_icons[ICON_SMALL]})
                if (const QImage* image = AfxGetIconImage(h))
                    icon.addPixmap(QPixmap::fromImage(*image));
            m_pWidget->setWindowIcon(icon);
        }
        // The previous icon goes back to the caller and is not freed here.
        return reinterpret_cast<LRESULT>(old);
    }
    return 0;
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon)
{
    // Sent as a message, so a class can handle WM_SETICON itself; the result is the icon set
    // before.
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

HICON CWnd::GetIcon(BOOL bBigIcon) const
{
    // SendMessage is not const, but the default handling of WM_GETICON just reads the stored
    // handle.
    return reinterpret_cast<HICON>(
        const_cast<CWnd*>(this)->SendMessage(WM_GETICON, bBigIcon ? ICON_BIG : ICON_SMALL, 0));
}
