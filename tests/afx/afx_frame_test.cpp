// The single-document window: template, frame, form view, menu updates, command routing,
// minimise notices; the property sheet with lazily made pages and tab images.
#include "afx/afx.h"
#include "afx/frame.h"
#include "afx/propsheet.h"
#include "resource.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QTabBar>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes a document template and a property sheet through their life, from creation to closing, and
// checks what each step leaves behind. In the frame test the template builds document, frame and
// view from their runtime classes; commands then arrive by message, shortcut and menu, and the
// handlers count them. In the sheet test the pages and the sheet append to the shared g_log, so
// its contents give the exact order of the calls. The log is cleared before each phase, so a
// comparison sees the calls of that phase alone.
std::vector<std::string> g_log;

/* XPM */
const char* const kTabsXpm[] = {
    "8 4 3 1", "  c #FF00FF", ". c #000000", "x c #FF0000",
    "..  xx  ", "..  xx  ", "..  xx  ", "..  xx  ",
};

class CLogPage : public CPropertyPage
{
public:
    CLogPage(UINT id, const char* name) : CPropertyPage(id), m_name(name) {}
    BOOL OnInitDialog() override
    {
        g_log.push_back(m_name + ".init");
        return CPropertyPage::OnInitDialog();
    }
    BOOL OnSetActive() override
    {
        g_log.push_back(m_name + ".set");
        return TRUE;
    }
    // The return value decides whether the sheet may leave the page; with m_allowLeave FALSE the
    // page stays active.
    BOOL OnKillActive() override
    {
        g_log.push_back(m_name + ".kill");
        return m_allowLeave;
    }
    std::string m_name;
    BOOL m_allowLeave = TRUE;
};

class CTestSheet : public CPropertySheet
{
public:
    CTestSheet() : m_a(IDD_DEFINE_RANGE, "a"), m_b(IDD_WAIT, "b")
    {
        // The order of the calls fixes the indexes: m_a becomes page 0 and m_b page 1. The sheet
        // gets pointers to its own members, so the pages live as long as it does.
        AddPage(&m_a);
        AddPage(&m_b);
    }
    BOOL OnInitDialog() override
    {
        // The base call comes first because it makes the first page, which is why "a.init" and
        // "a.set" stand before "sheet.init" in the log.
        const BOOL result = CPropertySheet::OnInitDialog();
        g_log.push_back("sheet.init");
        // The bitmap is 8 pixels wide and cut into images of 4, which gives two. The mask colour
        // equals the #FF00FF of the XPM's blank pixels.
        m_images.Create(IDR_MAINFRAME, 4, 0, RGB(255, 0, 255));
        GetTabControl()->SetImageList(&m_images);
        for (int i = 0; i < 2; ++i) {
            TCITEM item;
            // The rest of item is uninitialised, so the mask names the image alone and the other
            // fields are not to be read.
            item.mask = TCIF_IMAGE;
            item.iImage = i;
            GetTabControl()->SetItem(i, &item);
        }
        return result;
    }
    CLogPage m_a;
    CLogPage m_b;
    CImageList m_images;
};

class CTestDoc : public CDocument
{
    DECLARE_DYNCREATE(CTestDoc)
public:
    BOOL OnNewDocument() override
    {
        if (!CDocument::OnNewDocument())
            return FALSE;
        // The frame appends this title to its own, which gives the " - V5.0" at the end of the
        // caption.
        SetTitle("V5.0");
        return TRUE;
    }
};
IMPLEMENT_DYNCREATE(CTestDoc, CDocument)

class CTestView : public CFormView
{
    DECLARE_DYNCREATE(CTestView)
public:
    CTestView() : CFormView(IDD_WAIT) {}
    int m_helpOn = 0;
    void OnHelpOn() { ++m_helpOn; }
    // Runs when the menu is updated, not when it is built; until then the item keeps the "%" text
    // of the resource.
    void OnUpdateHelpOn(CCmdUI* pCmdUI)
    {
        pCmdUI->SetText("Help on \"Overview\"");
        pCmdUI->Enable(TRUE);
    }
    DECLARE_MESSAGE_MAP()
};
IMPLEMENT_DYNCREATE(CTestView, CFormView)
BEGIN_MESSAGE_MAP(CTestView, CFormView)
    ON_COMMAND(ID_HELP_ON, &CTestView::OnHelpOn)
    ON_UPDATE_COMMAND_UI(ID_HELP_ON, &CTestView::OnUpdateHelpOn)
END_MESSAGE_MAP()

class CTestFrame : public CFrameWnd
{
    DECLARE_DYNCREATE(CTestFrame)
public:
    std::vector<WPARAM> m_sizes;
    int m_closes = 0;
    BOOL PreCreateWindow(CREATESTRUCT& cs) override
    {
        // Set before the base call so that it works with these styles. Without WS_MAXIMIZEBOX the
        // window must lack a maximise button, and FWS_ADDTOTITLE puts the document's title into
        // the caption.
        cs.style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | FWS_ADDTOTITLE;
        return CFrameWnd::PreCreateWindow(cs);
    }
    void OnSize(UINT type, int, int) { m_sizes.push_back(type); }
    // Counts the request and does not call the base class, so the frame stays open for the
    // minimise and restore steps that follow the Exit command.
    void OnClose() { ++m_closes; }
    DECLARE_MESSAGE_MAP()
};
IMPLEMENT_DYNCREATE(CTestFrame, CFrameWnd)
BEGIN_MESSAGE_MAP(CTestFrame, CFrameWnd)
    ON_WM_SIZE()
    ON_WM_CLOSE()
END_MESSAGE_MAP()

TEST(AfxFrame, TemplateMakesDocumentFrameAndViewWithTitle)
{
    CSingleDocTemplate tmpl(IDR_MAINFRAME, RUNTIME_CLASS(CTestDoc), RUNTIME_CLASS(CTestFrame), RUNTIME_CLASS(CTestView));
    // A null path asks for a new document, so this goes through CTestDoc::OnNewDocument.
    CDocument* doc = tmpl.OpenDocumentFile(nullptr);
    ASSERT_NE(doc, nullptr);
    auto* frame = dynamic_cast<CTestFrame*>(tmpl.GetFrame());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(AfxGetMainWnd(), frame);
    auto* view = dynamic_cast<CTestView*>(frame->GetActiveView());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetDocument(), doc);
    EXPECT_EQ(view->GetParent(), frame);
    CString title;
    frame->GetWindowText(title);
    EXPECT_EQ(title, "Marlo Sorvanic Bexor - V5.0");
    EXPECT_FALSE(frame->GetWidget()->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(frame->GetWidget()->windowFlags() & Qt::WindowMinimizeButtonHint);

    // Commands reach the view first; the menu's update handler sets the item's text.
    frame->SendMessage(WM_COMMAND, ID_HELP_ON, 0);
    EXPECT_EQ(view->m_helpOn, 1);
    QMenuBar* bar = frame->GetMenuBarWidget();
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->actions().size(), 2);
    EXPECT_EQ(bar->actions()[0]->text(), "&Exit");
    QMenu* help = bar->actions()[1]->menu();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->actions()[0]->text(), "Help on \"%\"");
    // The argument is the position of the popup in the menu bar, where 0 is Exit and 1 is the help
    // menu.
    frame->UpdateMenu(1);
    EXPECT_EQ(help->actions()[0]->text(), "Help on \"Overview\"");
    EXPECT_EQ(help->actions().size(), 6);
    EXPECT_TRUE(help->actions()[1]->isSeparator());

    // F1 gives the help command.
    const QList<QShortcut*> keys = frame->GetWidget()->findChildren<QShortcut*>();
    ASSERT_EQ(keys.size(), 1);
    EXPECT_EQ(keys[0]->key(), QKeySequence(Qt::Key_F1));
    // Emitting the signal directly spares the test a real key press, which would need the window
    // to have the focus.
    emit keys[0]->activated();
    EXPECT_EQ(view->m_helpOn, 2);

    // Exit asks the frame to close, as its close box does.
    bar->actions()[0]->trigger();
    MSG msg;
    // Empties the message queue first, so that a close request which was posted, not sent, is
    // counted too.
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
    EXPECT_EQ(frame->m_closes, 1);

    frame->ShowWindow(SW_MINIMIZE);
    frame->ShowWindow(SW_RESTORE);
    // Creation may have recorded sizes already, so only the last two entries are compared.
    ASSERT_GE(frame->m_sizes.size(), 2u);
    EXPECT_EQ(frame->m_sizes[frame->m_sizes.size() - 2], SIZE_MINIMIZED);
    EXPECT_EQ(frame->m_sizes.back(), SIZE_RESTORED);
    tmpl.CloseAllDocuments();
    EXPECT_EQ(AfxGetMainWnd(), nullptr);
}

TEST(AfxSheet, PagesAreMadeWhenFirstShownAndAskedBeforeLeaving)
{
    // Has to precede the creation of the sheet, whose OnInitDialog builds the image list from this
    // id.
    AfxRegisterBitmap(IDR_MAINFRAME, kTabsXpm);
    g_log.clear();
    CWnd parent;
    ASSERT_TRUE(parent.Create(nullptr, "", WS_VISIBLE, CRect(0, 0, 10, 10), nullptr, 0));
    CTestSheet sheet;
    ASSERT_TRUE(sheet.Create(&parent));
    EXPECT_EQ(g_log, (std::vector<std::string>{"a.init", "a.set", "sheet.init"}));
    EXPECT_NE(sheet.m_a.m_hWnd, nullptr);
    EXPECT_EQ(sheet.m_b.m_hWnd, nullptr);
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    EXPECT_EQ(sheet.GetActivePage(), &sheet.m_a);
    EXPECT_EQ(sheet.GetTabControl()->GetItemCount(), 2);
    EXPECT_EQ(sheet.GetTabControl()->GetItemImage(1), 1);
    EXPECT_EQ(sheet.m_images.GetImageCount(), 2);

    // The sheet holds the largest page.
    CRect sheetRect, pageRect;
    sheet.GetClientRect(&sheetRect);
    sheet.m_a.GetClientRect(&pageRect);
    EXPECT_GT(sheetRect.Width(), pageRect.Width());
    EXPECT_GT(sheetRect.Height(), pageRect.Height());

    g_log.clear();
    auto* bar = qobject_cast<QTabBar*>(sheet.GetTabControl()->GetWidget());
    // Changing the index makes the tab bar emit the same signal as a click does, so the sheet
    // reacts as it would to a user.
    bar->setCurrentIndex(1); // the user clicks the second tab
    EXPECT_EQ(g_log, (std::vector<std::string>{"a.kill", "b.init", "b.set"}));
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    EXPECT_FALSE(sheet.m_a.IsWindowVisible());
    EXPECT_TRUE(sheet.m_b.IsWindowVisible());

    g_log.clear();
    sheet.m_b.m_allowLeave = FALSE;
    bar->setCurrentIndex(0);
    EXPECT_EQ(g_log, (std::vector<std::string>{"b.kill"}));
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    // QTabBar has already moved to tab 0 when it signals the change, so after the page's refusal
    // the sheet must set it back to 1.
    EXPECT_EQ(bar->currentIndex(), 1);

    QDir().mkpath(QStringLiteral(BEXOR_SCREENSHOT_DIR));
    EXPECT_TRUE(sheet.GetWidget()->grab().save(QStringLiteral(BEXOR_SCREENSHOT_DIR "/sheet_two_pages.png")));
    // Takes the windows of both pages down as well; the page objects are members of the sheet and
    // can still be asked for their handles.
    sheet.DestroyWindow();
    EXPECT_EQ(sheet.m_a.m_hWnd, nullptr);
    EXPECT_EQ(sheet.m_b.m_hWnd, nullptr);
}

} // namespace
