// The single-document window: document, frame window with menu bar and accelerators, form
// view, the document template that makes the three, and command updates (CCmdUI).
#pragma once

#include "afx/dialog.h"
#include "afx/wnd.h"

#include <memory>

class CDocument;
class CFrameWnd;
class CView;
class QMenuBar;

// Frame styles.
inline constexpr DWORD FWS_ADDTOTITLE = 0x00008000;
inline constexpr DWORD FWS_PREFIXTITLE = 0x00004000;

// Framework command ids.
inline constexpr UINT AFX_IDW_PANE_FIRST = 0xE900;

// The command-update request for one menu item.
class CCmdUI
{
public:
    UINT m_nID = 0;
    UINT m_nIndex = 0;
    BOOL m_bEnableChanged = FALSE;
    BOOL m_bContinueRouting = FALSE;

    virtual ~CCmdUI() = default;
    virtual void Enable(BOOL bOn = TRUE);
    virtual void SetCheck(int nCheck = 1);
    virtual void SetText(LPCTSTR lpszText);

    // Asks pTarget's command routing for an update; without a handler the item is disabled
    // when bDisableIfNoHandler and nothing carries the command.
    BOOL DoUpdate(CWnd* pTarget, BOOL bDisableIfNoHandler);

    // Framework internals: the menu action being updated.
    void* m_pAction = nullptr;
};

struct CCreateContext
{
    const CRuntimeClass* m_pNewViewClass = nullptr;
    CDocument* m_pCurrentDoc = nullptr;
};

class CDocument : public CObject
{
public:
    CDocument();
    ~CDocument() override;

    virtual BOOL OnNewDocument();
    virtual void OnCloseDocument();
    void SetTitle(LPCTSTR lpszTitle);
    [[nodiscard]] const CString& GetTitle() const { return m_strTitle; }
    // The frames of the document's views show the new title.
    void UpdateFrameTitles();

    CView* m_pView = nullptr;

protected:
    CString m_strTitle;
};

class CView : public CWnd
{
public:
    [[nodiscard]] CDocument* GetDocument() const { return m_pDocument; }
    virtual void OnInitialUpdate() {}

    CDocument* m_pDocument = nullptr;
};

// A view laid out from a dialog template.
class CFormView : public CView
{
public:
    explicit CFormView(UINT nIDTemplate);
    ~CFormView() override;
    virtual BOOL Create(LPCTSTR lpszClassName, LPCTSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                        CWnd* pParentWnd, UINT nID, CCreateContext* pContext = nullptr);
    BOOL DestroyWindow() override;

protected:
    UINT m_nIDTemplate;
    CSize m_baseUnits;
    std::vector<std::unique_ptr<CWnd>> m_controls;
};

class CFrameWnd : public CWnd
{
public:
    CFrameWnd();
    ~CFrameWnd() override;

    virtual BOOL PreCreateWindow(CREATESTRUCT& cs);
    // Makes the frame with the menu, accelerators and title of nIDResource and, through
    // pContext, its view.
    virtual BOOL LoadFrame(UINT nIDResource, DWORD dwDefaultStyle = WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE,
                           CWnd* pParentWnd = nullptr, CCreateContext* pContext = nullptr);
    [[nodiscard]] CView* GetActiveView() const { return m_pViewActive; }
    void SetActiveView(CView* pView) { m_pViewActive = pView; }
    [[nodiscard]] CDocument* GetActiveDocument() const;
    void InitialUpdateFrame(CDocument* pDoc, BOOL bMakeVisible);
    // Title: the application title, and " - " and the document title with FWS_ADDTOTITLE.
    virtual void OnUpdateFrameTitle(BOOL bAddToTitle);

    // Commands go to the active view first, then to the frame.
    BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra) override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // Runs the command-update handlers of every item of a drop-down menu (index on the bar),
    // as opening it does.
    void UpdateMenu(int nIndex);
    [[nodiscard]] QMenuBar* GetMenuBarWidget() const { return m_pMenuBar; }
    // The client area below the menu bar, in frame coordinates.
    void GetClientAreaRect(LPRECT lpRect) const;
    // Sizes the frame so that its client area is cx by cy below the menu bar.
    void SetClientSize(int cx, int cy);
    // Lays the menu bar and the active view out in the frame: the view fills the client area
    // below the menu bar.
    void RecalcLayout();

    BOOL DestroyWindow() override;

    // WM_CREATE: makes the view of the creation context.
    int OnCreate(LPCREATESTRUCT lpCreateStruct);

protected:
    virtual CView* CreateView(CCreateContext* pContext);
    void OnClose();
    void OnDestroy();
    // WM_SIZE: the layout again, unless the frame was minimised.
    void OnSize(UINT nType, int cx, int cy);

    CCreateContext* m_pCreateContext = nullptr;

    UINT m_nIDHelp = 0;
    DWORD m_dwFrameStyle = 0;
    CView* m_pViewActive = nullptr;
    std::unique_ptr<CView> m_pOwnedView;
    QMenuBar* m_pMenuBar = nullptr;
    CString m_strTitle;

    DECLARE_MESSAGE_MAP()
};

// Commands that no window handles go here (the application object's commands).
using AfxAppCommandHandler = BOOL (*)(UINT nID, int nCode, void* pExtra);
void AfxSetAppCommandHandler(AfxAppCommandHandler handler);
BOOL AfxRouteAppCommand(UINT nID, int nCode, void* pExtra);

// Makes the document, its frame and its view for a single-document program.
class CSingleDocTemplate
{
public:
    CSingleDocTemplate(UINT nIDResource, const CRuntimeClass* pDocClass, const CRuntimeClass* pFrameClass,
                       const CRuntimeClass* pViewClass);
    ~CSingleDocTemplate();

    // Creates the document, then the frame (LoadFrame with the view), OnNewDocument, the
    // view's OnInitialUpdate, and shows the frame when bMakeVisible. Null on failure.
    CDocument* OpenDocumentFile(LPCTSTR lpszPathName, BOOL bMakeVisible = TRUE);
    [[nodiscard]] CDocument* GetDocument() const { return m_pOnlyDoc.get(); }
    [[nodiscard]] CFrameWnd* GetFrame() const { return m_pFrame.get(); }
    // Destroys frame, view and document.
    void CloseAllDocuments();

private:
    UINT m_nIDResource;
    const CRuntimeClass* m_pDocClass;
    const CRuntimeClass* m_pFrameClass;
    const CRuntimeClass* m_pViewClass;
    std::unique_ptr<CDocument> m_pOnlyDoc;
    std::unique_ptr<CFrameWnd> m_pFrame;
};
