/*
 * Runs the main window of a single-document program on Qt widgets. The document template creates
 * document and frame, LoadFrame builds the widget with its menu and shortcuts, and the WM_CREATE
 * handler makes the view from a context that is held only while LoadFrame runs. Menu items and
 * shortcuts send WM_COMMAND to the frame's handle; OnCmdMsg offers a command to the active view,
 * the frame, then the application's handler. The template owns document and frame and the frame
 * owns the view, while view and document point at each other without owning, so the frame has to
 * go before the document.
 */
#include "afx/frame.h"

#include "afx/ctrls.h"
#include "afx/dlgtemplate.h"
#include "afx/host_p.h"
#include "win/strings.h"

#include <QAction>
#include <QCloseEvent>
#include <QEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>

namespace {

constexpr UINT kAppTitleId = 57344;
constexpr UINT kAppExitId = 57665;

// The frame's window: minimising and restoring become WM_SIZE, the close box WM_CLOSE.
class AfxFrameWidget : public AfxHost<QWidget>
{
public:
    using AfxHost<QWidget>::AfxHost;

protected:
    void changeEvent(QEvent* event) override
    {
        AfxHost<QWidget>::changeEvent(event);
        if (event->type() != QEvent::WindowStateChange || !Owner())
            return;
        const bool minimized = windowState().testFlag(Qt::WindowMinimized);
        // Minimised is tested first because Qt can report the minimised and maximised flags
        // together.
        const WPARAM type = minimized ? SIZE_MINIMIZED : windowState().testFlag(Qt::WindowMaximized) ? SIZE_MAXIMIZED
                                                                                                       : SIZE_RESTORED;
        Owner()->SendMessage(WM_SIZE, type,
                             MAKELPARAM(static_cast<WORD>(minimized ? 0 : width()), static_cast<WORD>(minimized ? 0 : height())));
    }

    void closeEvent(QCloseEvent* event) override
    {
        // Ignoring the event stops Qt from closing the widget itself; whether the window goes is
        // left to the owner's WM_CLOSE handler.
        event->ignore();
        if (Owner())
            Owner()->SendMessage(WM_CLOSE);
    }
};

} // namespace

// ---- CCmdUI -------------------------------------------------------------------------------

void CCmdUI::Enable(BOOL bOn)
{
    if (auto* action = static_cast<QAction*>(m_pAction))
        action->setEnabled(bOn != FALSE);
    // Set even when there is no action, so the caller can tell that a handler decided the state;
    // DoUpdate clears it before routing.
    m_bEnableChanged = TRUE;
}

void CCmdUI::SetCheck(int nCheck)
{
    if (auto* action = static_cast<QAction*>(m_pAction)) {
        // An action shows a check mark only while it is checkable, so that comes first. It stays
        // checkable after SetCheck(0), and any nonzero value, 2 for instance, gives a plain check.
        action->setCheckable(true);
        action->setChecked(nCheck != 0);
    }
}

void CCmdUI::SetText(LPCTSTR lpszText)
{
    if (auto* action = static_cast<QAction*>(m_pAction))
        action->setText(QString::fromUtf8(lpszText ? lpszText : ""));
}

BOOL CCmdUI::DoUpdate(CWnd* pTarget, BOOL)
{
    // Items without an update handler keep their state: commands carried out by the
    // application itself have no handler in the window's routing.
    m_bEnableChanged = FALSE;
    // The request travels as the extra pointer, which AfxThunkCmdUI casts back to CCmdUI. Without
    // a target nothing is asked and the result is FALSE.
    return pTarget ? pTarget->OnCmdMsg(m_nID, static_cast<int>(CN_UPDATE_COMMAND_UI), this) : FALSE;
}

// ---- CDocument ---------------------------------------------------------------------------------

CDocument::CDocument() = default;
CDocument::~CDocument() = default;

// An override that returns FALSE makes OpenDocumentFile close everything again and return null.
BOOL CDocument::OnNewDocument() { return TRUE; }

// Called by CloseAllDocuments before the frame object is deleted.
void CDocument::OnCloseDocument() {}

void CDocument::SetTitle(LPCTSTR lpszTitle)
{
    m_strTitle = lpszTitle;
    UpdateFrameTitles();
}

void CDocument::UpdateFrameTitles()
{
    // The frame is found as the parent of the view, so a title set before the view exists is only
    // stored; InitialUpdateFrame shows it later.
    if (m_pView) {
        if (auto* frame = dynamic_cast<CFrameWnd*>(m_pView->GetParent()))
            frame->OnUpdateFrameTitle(TRUE);
    }
}

// ---- CFormView ------------------------------------------------------------------------------------

CFormView::CFormView(UINT nIDTemplate) : m_nIDTemplate(nIDTemplate) {}

CFormView::~CFormView()
{
    // The window has to go while this class is still intact: once the base destructor runs, a
    // virtual call no longer reaches this override.
    if (m_pHost)
        CFormView::DestroyWindow();
}

BOOL CFormView::DestroyWindow()
{
    const BOOL result = CWnd::DestroyWindow();
    // The control objects are released only after the window is destroyed, so they still exist
    // while it is being torn down.
    m_controls.clear();
    return result;
}

BOOL CFormView::Create(LPCTSTR, LPCTSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID,
                       CCreateContext* pContext)
{
    const CDialogTemplate* t = AfxFindDialogTemplate(m_nIDTemplate);
    // Fails for an unknown template id and for a view that already has its window.
    if (!t || m_pHost)
        return FALSE;
    if (pContext && pContext->m_pCurrentDoc)
        m_pDocument = pContext->m_pCurrentDoc;
    const QFont font = AfxMakeFont(t->face, t->pointSize);
    // The units are measured with the same font the widget gets, so the controls' template
    // coordinates scale with the text they hold.
    m_baseUnits = AfxGetDialogBaseUnits(font);
    auto* host = new AfxHost<QWidget>(AfxParentWidget(pParentWnd));
    host->Widget()->setFont(font);
    if (!CreateHostWidget(host, dwStyle, rect, pParentWnd, nID, lpszWindowName))
        return FALSE;
    AfxCreateTemplateControls(*t, m_baseUnits, this, &m_controls);
    return TRUE;
}

// ---- CFrameWnd ------------------------------------------------------------------------------------

namespace {
// Null until AfxSetAppCommandHandler is called; application commands then count as not handled.
AfxAppCommandHandler g_appCommands = nullptr;
} // namespace

void AfxSetAppCommandHandler(AfxAppCommandHandler handler) { g_appCommands = handler; }

BOOL AfxRouteAppCommand(UINT nID, int nCode, void* pExtra)
{
    return g_appCommands ? g_appCommands(nID, nCode, pExtra) : FALSE;
}

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
    ON_WM_CREATE()
    ON_WM_CLOSE()
    ON_WM_DESTROY()
    ON_WM_SIZE()
END_MESSAGE_MAP()

CFrameWnd::CFrameWnd() = default;

CFrameWnd::~CFrameWnd()
{
    if (m_pHost)
        CFrameWnd::DestroyWindow();
}

BOOL CFrameWnd::DestroyWindow()
{
    const BOOL result = CWnd::DestroyWindow();
    // The menu bar is a Qt child of the frame's widget and is deleted by it, so only the pointer
    // is dropped. The active view pointer is cleared before the object it may refer to is deleted.
    m_pMenuBar = nullptr;
    m_pViewActive = nullptr;
    m_pOwnedView.reset();
    return result;
}

// An override may change the styles in the structure, which LoadFrame reads back, or return FALSE
// to stop before any widget is made.
BOOL CFrameWnd::PreCreateWindow(CREATESTRUCT&) { return TRUE; }

CDocument* CFrameWnd::GetActiveDocument() const { return m_pViewActive ? m_pViewActive->GetDocument() : nullptr; }

BOOL CFrameWnd::LoadFrame(UINT nIDResource, DWORD dwDefaultStyle, CWnd* pParentWnd, CCreateContext* pContext)
{
    if (m_pHost)
        return FALSE;
    m_nIDHelp = nIDResource;
    CREATESTRUCT cs;
    cs.style = static_cast<LONG>(dwDefaultStyle);
    cs.dwExStyle = WS_EX_CLIENTEDGE;
    cs.hwndParent = pParentWnd ? pParentWnd->m_hWnd : nullptr;
    if (!PreCreateWindow(cs))
        return FALSE;
    const DWORD style = static_cast<DWORD>(cs.style);
    // Only the two title bits are kept; OnUpdateFrameTitle reads them each time it composes the
    // caption.
    m_dwFrameStyle = style & (FWS_ADDTOTITLE | FWS_PREFIXTITLE);

    // The title: the first part of the resource string, else the application's title.
    std::string title = LoadStringText(nIDResource);
    // "Pad\nText" gives "Pad". Without a newline find returns npos and substr keeps the whole
    // string.
    title = title.substr(0, title.find('\n'));
    if (title.empty())
        title = LoadStringText(kAppTitleId);
    m_strTitle = title.c_str();

    auto* host = new AfxFrameWidget(nullptr);
    host->m_exStyle = cs.dwExStyle;
    QWidget* w = host->Widget();
    // CustomizeWindowHint turns off Qt's default decorations, so each button appears only if its
    // style bit adds it below.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if (style & WS_CAPTION)
        flags |= Qt::WindowTitleHint;
    if (style & WS_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (style & WS_MINIMIZEBOX)
        flags |= Qt::WindowMinimizeButtonHint;
    if ((style & WS_MAXIMIZEBOX) && (style & WS_THICKFRAME))
        flags |= Qt::WindowMaximizeButtonHint;
    w->setWindowFlags(flags);

    if (const CMenuTemplate* menu = AfxFindMenuTemplate(nIDResource)) {
        m_pMenuBar = new QMenuBar(w);
        // Keeps the bar inside the window on platforms with a global menu bar; the layout reserves
        // its height at the top of the frame.
        m_pMenuBar->setNativeMenuBar(false);
        const HWND frame = host->Handle();
        auto addAction = [frame](QWidget* into, const CMenuItemTemplate& item) {
            auto* action = new QAction(QString::fromStdString(item.text), into);
            // UpdateMenu reads the command id back from here.
            action->setData(item.id);
            // The lambda holds the handle and id by value. The high word is 0 for a menu item and
            // 1 for the accelerators below, as Windows does it.
            QObject::connect(action, &QAction::triggered, action, [frame, id = item.id] {
                ::SendMessage(frame, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0);
            });
            into->addAction(action);
        };
        int index = 0;
        for (const CMenuItemTemplate& item : menu->items) {
            if (item.popup) {
                QMenu* drop = m_pMenuBar->addMenu(QString::fromStdString(item.text));
                for (const CMenuItemTemplate& child : item.children) {
                    if (child.id == 0 && child.text.empty())
                        drop->addSeparator();
                    else
                        addAction(drop, child);
                }
                // The index is captured by value because the loop goes on changing it. The signal
                // comes before the menu is shown, so the items are up to date when they appear.
                QObject::connect(drop, &QMenu::aboutToShow, drop, [this, index] { UpdateMenu(index); });
            } else if (item.id == 0 && item.text.empty()) {
                m_pMenuBar->addSeparator();
            } else {
                addAction(m_pMenuBar, item);
            }
            // Each branch puts exactly one action on the bar, separators included, so index
            // matches the position in actions() that UpdateMenu uses.
            ++index;
        }
    }
    if (const CAccelTemplate* accel = AfxFindAccelerators(nIDResource)) {
        const HWND frame = host->Handle();
        for (const CAccelEntry& e : accel->entries) {
            auto* shortcut = new QShortcut(QKeySequence(e.key | e.modifiers), w);
            // The shortcut also works while the focus is in a child of the frame, such as a
            // control of the view.
            shortcut->setContext(Qt::WindowShortcut);
            QObject::connect(shortcut, &QShortcut::activated, shortcut, [frame, id = e.command] {
                ::SendMessage(frame, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 1), 0);
            });
        }
    }

    struct ContextScope
    {
        CCreateContext*& slot;
        // Clears the pointer on every return path: the context belongs to the caller, and
        // OpenDocumentFile keeps it on its stack.
        ~ContextScope() { slot = nullptr; }
    };
    m_pCreateContext = pContext;
    ContextScope scope{m_pCreateContext};
    const int menuHeight = m_pMenuBar ? m_pMenuBar->sizeHint().height() : 0;
    // The bar's height is added to the default client height: a bar of 22 gives a frame of 400 by
    // 322 with 300 left for the view.
    const RECT rect{0, 0, 400, 300 + menuHeight};
    // WS_VISIBLE is masked out so that the frame stays hidden until InitialUpdateFrame has let the
    // view fill itself.
    if (!CreateHostWidget(host, style & ~WS_VISIBLE, rect, pParentWnd, 0, m_strTitle))
        return FALSE;
    if (m_pMenuBar)
        m_pMenuBar->setGeometry(0, 0, w->width(), menuHeight);
    // The frame's icon is the icon of its resource id, when there is one.
    if (HICON icon = AfxLoadIcon(nIDResource))
        (void)SetIcon(icon, TRUE);
    return TRUE;
}

int CFrameWnd::OnCreate(LPCREATESTRUCT)
{
    // A context without a view class is valid and gives a frame without a view; only a view that
    // could not be made yields -1, which reports failure to WM_CREATE.
    if (m_pCreateContext && m_pCreateContext->m_pNewViewClass && !CreateView(m_pCreateContext))
        return -1;
    return 0;
}

CView* CFrameWnd::CreateView(CCreateContext* pContext)
{
    CObject* object = pContext->m_pNewViewClass->CreateObject();
    auto* view = dynamic_cast<CView*>(object);
    // The class may create something that is not a view; that object is deleted here because
    // nobody else owns it.
    if (!view) {
        delete object;
        return nullptr;
    }
    m_pOwnedView.reset(view);
    // Document and view are linked before the window is created, so handlers that run during
    // creation can already reach the document.
    view->m_pDocument = pContext->m_pCurrentDoc;
    if (pContext->m_pCurrentDoc)
        pContext->m_pCurrentDoc->m_pView = view;
    RECT client;
    GetClientAreaRect(&client);
    BOOL ok = FALSE;
    // The form's Create has an extra context parameter and is a separate virtual from the one
    // called below, so a form must be called through its own type.
    if (auto* form = dynamic_cast<CFormView*>(view))
        ok = form->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, client, this, AFX_IDW_PANE_FIRST, pContext);
    else
        ok = view->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, client, this, AFX_IDW_PANE_FIRST);
    if (!ok) {
        m_pOwnedView.reset();
        return nullptr;
    }
    // Set only after Create succeeded, so this view gets no commands or layout before it has a
    // window.
    m_pViewActive = view;
    return view;
}

void CFrameWnd::GetClientAreaRect(LPRECT lpRect) const
{
    if (!lpRect)
        return;
    GetClientRect(lpRect);
    // Only the top moves: a 400 by 322 client with a bar of 22 becomes 0, 22, 400, 322, which is
    // 300 high.
    if (m_pMenuBar)
        lpRect->top = m_pMenuBar->sizeHint().height();
}

void CFrameWnd::SetClientSize(int cx, int cy)
{
    if (!m_pWidget)
        return;
    const int menuHeight = m_pMenuBar ? m_pMenuBar->sizeHint().height() : 0;
    // A fixed size also sets the minimum and maximum, so the user can no longer resize the frame.
    m_pWidget->setFixedSize(cx, cy + menuHeight);
    if (m_pMenuBar)
        m_pMenuBar->setGeometry(0, 0, cx, menuHeight);
}

void CFrameWnd::RecalcLayout()
{
    if (!m_pWidget)
        return;
    const int menuHeight = m_pMenuBar ? m_pMenuBar->sizeHint().height() : 0;
    if (m_pMenuBar)
        m_pMenuBar->setGeometry(0, 0, m_pWidget->width(), menuHeight);
    if (m_pViewActive && m_pViewActive->GetWidget()) {
        CRect client;
        GetClientAreaRect(&client);
        m_pViewActive->GetWidget()->setGeometry(client.left, client.top, client.Width(), client.Height());
    }
}

void CFrameWnd::OnSize(UINT nType, int, int)
{
    // The size arguments are not needed because RecalcLayout reads the widget. A minimised frame
    // reports 0 by 0 and keeps its layout.
    if (nType != SIZE_MINIMIZED)
        RecalcLayout();
}

void CFrameWnd::InitialUpdateFrame(CDocument* pDoc, BOOL bMakeVisible)
{
    (void)pDoc;
    // The view fills itself and the title is composed before the window is shown.
    if (m_pViewActive)
        m_pViewActive->OnInitialUpdate();
    OnUpdateFrameTitle(TRUE);
    if (bMakeVisible)
        ShowWindow(SW_SHOW);
}

void CFrameWnd::OnUpdateFrameTitle(BOOL bAddToTitle)
{
    // Built from the unchanged m_strTitle each time, so repeated calls do not pile up titles.
    // "Pad" with document "a.txt" gives "Pad - a.txt", or "a.txt - Pad" with FWS_PREFIXTITLE.
    CString title = m_strTitle;
    CDocument* doc = GetActiveDocument();
    if (bAddToTitle && (m_dwFrameStyle & FWS_ADDTOTITLE) && doc && !doc->GetTitle().IsEmpty()) {
        if (m_dwFrameStyle & FWS_PREFIXTITLE)
            title = doc->GetTitle() + " - " + m_strTitle;
        else
            title = m_strTitle + " - " + doc->GetTitle();
    }
    SetWindowText(title);
}

BOOL CFrameWnd::OnCmdMsg(UINT nID, int nCode, void* pExtra)
{
    if (m_pViewActive && m_pViewActive->OnCmdMsg(nID, nCode, pExtra))
        return TRUE;
    if (CWnd::OnCmdMsg(nID, nCode, pExtra))
        return TRUE;
    if (AfxRouteAppCommand(nID, nCode, pExtra))
        return TRUE;
    // Exit closes the main window the way its close box does.
    if (nID == kAppExitId && nCode == static_cast<int>(CN_COMMAND)) {
        // Posted rather than sent, so the command finishes its routing before the window is
        // destroyed.
        PostMessage(WM_CLOSE);
        return TRUE;
    }
    return FALSE;
}

void CFrameWnd::UpdateMenu(int nIndex)
{
    if (!m_pMenuBar)
        return;
    const QList<QAction*> top = m_pMenuBar->actions();
    // An entry placed directly on the bar has no drop-down and nothing to update.
    if (nIndex < 0 || nIndex >= top.size() || !top[nIndex]->menu())
        return;
    UINT i = 0;
    for (QAction* action : top[nIndex]->menu()->actions()) {
        if (!action->isSeparator()) {
            CCmdUI ui;
            ui.m_nID = action->data().toUInt();
            ui.m_nIndex = i;
            ui.m_pAction = action;
            ui.DoUpdate(this, TRUE);
        }
        // Separators count too, so m_nIndex is the position in the menu: in New, separator, Exit
        // the last has index 2.
        ++i;
    }
}

void CFrameWnd::OnClose()
{
    DestroyWindow();
}

void CFrameWnd::OnDestroy()
{
    CWnd::OnDestroy();
    // Only the frame that is the main window clears the pointer; another frame closing must leave
    // it alone.
    if (AfxGetMainWnd() == this)
        AfxSetMainWnd(nullptr);
}

LRESULT CFrameWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return CWnd::DefWindowProc(message, wParam, lParam);
}

// ---- CSingleDocTemplate ------------------------------------------------------------------------

CSingleDocTemplate::CSingleDocTemplate(UINT nIDResource, const CRuntimeClass* pDocClass, const CRuntimeClass* pFrameClass,
                                       const CRuntimeClass* pViewClass)
    : m_nIDResource(nIDResource), m_pDocClass(pDocClass), m_pFrameClass(pFrameClass), m_pViewClass(pViewClass)
{
}

CSingleDocTemplate::~CSingleDocTemplate() { CloseAllDocuments(); }

CDocument* CSingleDocTemplate::OpenDocumentFile(LPCTSTR, BOOL bMakeVisible)
{
    // One document at a time: a further call returns the existing one and makes no second frame.
    if (m_pOnlyDoc)
        return m_pOnlyDoc.get();
    std::unique_ptr<CObject> docObject(m_pDocClass ? m_pDocClass->CreateObject() : nullptr);
    std::unique_ptr<CObject> frameObject(m_pFrameClass ? m_pFrameClass->CreateObject() : nullptr);
    auto* doc = dynamic_cast<CDocument*>(docObject.get());
    auto* frame = dynamic_cast<CFrameWnd*>(frameObject.get());
    if (!doc || !frame)
        return nullptr;
    // Ownership moves only after both casts succeeded; until then the unique_ptrs delete whatever
    // was created.
    docObject.release();
    frameObject.release();
    m_pOnlyDoc.reset(doc);
    m_pFrame.reset(frame);
    CCreateContext context;
    context.m_pNewViewClass = m_pViewClass;
    context.m_pCurrentDoc = doc;
    if (!frame->LoadFrame(m_nIDResource, WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE, nullptr, &context)) {
        m_pFrame.reset();
        m_pOnlyDoc.reset();
        return nullptr;
    }
    if (!AfxGetMainWnd())
        AfxSetMainWnd(frame);
    // Runs after LoadFrame, so the document can already reach its view and set the title.
    if (!doc->OnNewDocument()) {
        CloseAllDocuments();
        return nullptr;
    }
    frame->InitialUpdateFrame(doc, bMakeVisible);
    return doc;
}

void CSingleDocTemplate::CloseAllDocuments()
{
    if (m_pOnlyDoc)
        m_pOnlyDoc->OnCloseDocument();
    if (m_pFrame && AfxGetMainWnd() == m_pFrame.get())
        AfxSetMainWnd(nullptr);
    // The frame goes first because its view still points at the document.
    m_pFrame.reset();
    m_pOnlyDoc.reset();
}
