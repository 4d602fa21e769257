/*
 * Builds the five pages in the constructor, gives them tab images and back-ends once the window
 * exists, and frees them when it goes. Pages are made only in the constructor, while OnDestroy
 * deletes them, so one sheet object serves one window. The tab position ties things together:
 * pages, tab images and the view's help table must keep the same order. Enable notices arrive at
 * the sheet and are posted on to the active page alone.
 */
#include "ui/bexor_sheet.h"

#include "afx/dlgtemplate.h"
#include "app/server_manager.h"
#include "device/device_server.h"
#include "resource.h"
#include "ui/codesys_page.h"
#include "ui/duvalink_page.h"
#include "ui/overview_page.h"
#include "ui/plcsim_page.h"
#include "ui/virtualplc_page.h"

namespace {

// The tab images, drawn for this program:
// overview (a window with rows), Virtual Controller (a chip), Duvalink (an I/O box with its
// cable), S7-PLCSIM (a module rack), CoDeSys (a gear).
// 80 x 16 pixels, five images of 16 x 16; magenta is transparent.
const char* const kTabImages[] = {
    "80 16 8 1",
    ". c #FF00FF",
    "b c #000080",
    "c c #808080",
    "g c #00A000",
    "k c #000000",
    "r c #D00000",
    "w c #FFFFFF",
    "y c #E0C000",
    "................................................................................",
    ".....................k.k.k.............................................rr.......",
    ".kkkkkkkkkkkkkk......k.k.k...................kk.......................rrrr......",
    ".kbbbbbbbbbbbbk......k.k.k...................kk..kkkkkkkkkkkkkk....rrrrrrrrrr...",
    ".kbbbbbbbbbbbbk.....kkkkkkkk.................kk..kgg.cc.cc.cc.k....rrrrrrrrrr...",
    ".k............k..kkkkkkkkkkkkkk..bbbbbbbbbb..kk..kgg.cc.cc.cc.k....rrr....rrr...",
    ".k.gg.kkkkkkk.k.....kkrrrrkk.....bwwwwwwwwb..kk..kgg.cc.cc.cc.k...rrr.kkkk.rrr..",
    ".k............k..kkkkkrrrrkkkkk..bwbbbbbbwb..kk..kgg.cc.cc.cc.k..rrrr.kkkk.rrrr.",
    ".k............k.....kkrrrrkk.....bwybybybybkkkk..kgg.cc.cc.cc.k..rrrr.kkkk.rrrr.",
    ".k.gg.kkkkkkk.k..kkkkkrrrrkkkkk..bwbbbbbbwbkkkk..kgg.cc.cc.cc.k...rrr.kkkk.rrr..",
    ".k............k.....kkkkkkkk.....bwgbgbgbgb......kgg.cc.cc.cc.k....rrr....rrr...",
    ".k............k.....kkkkkkkk.....bwbbbbbbwb......kgg.cc.cc.cc.k....rrrrrrrrrr...",
    ".k.gg.kkkkkkk.k......k.k.k.......bwwwwwwwwb......kgg.cc.cc.cc.k....rrrrrrrrrr...",
    ".kkkkkkkkkkkkkk......k.k.k.......bbbbbbbbbb......kkkkkkkkkkkkkk.......rrrr......",
    ".....................k.k.k.............................................rr.......",
    "................................................................................",
};

// Must equal the number of 16-pixel images in the strip above: 80 / 16 = 5.
constexpr int kTabImageCount = 5;

// The Duvalink page's own template; until it exists the page is a plain device page.
constexpr UINT kDuvalinkTemplate = 156;
// The look-up runs when a sheet is constructed, so a template registered later does not change the
// page of an existing sheet.
UINT DuvalinkTemplate()
{
    return AfxFindDialogTemplate(kDuvalinkTemplate) != nullptr ? kDuvalinkTemplate : IDD_DEVICE_PAGE;
}
// The same colour as the "." entry of the image table, #FF00FF; if one changes, the other must
// follow, or the background shows up on the tabs.
constexpr COLORREF kTabMask = RGB(255, 0, 255);

} // namespace

BEGIN_MESSAGE_MAP(CBexorSheet, CPropertySheet)
    ON_WM_DESTROY()
    ON_MESSAGE(WM_NOTIFY_ENABLE, &CBexorSheet::OnNotifyEnable)
END_MESSAGE_MAP()

CBexorSheet::CBexorSheet() { AddPages(); }

CBexorSheet::~CBexorSheet()
{
    // The window goes while this class's handlers can still run.
    if (m_hWnd != nullptr)
        DestroyWindow();
    // If the window existed, its OnDestroy has already deleted the pages and this call finds null
    // pointers. It does the real work for a sheet whose window was never created.
    DeletePages();
}

void CBexorSheet::AddPages()
{
    // Each page gets its template and caption here; no window is needed yet. The members are
    // declared in another order than the tabs, so only the AddPage calls below decide the tab
    // positions.
    m_pOverview = new COverviewPage;
    m_pOverview->Construct(IDD_OVERVIEW, IDS_CAPTION_OVERVIEW);
    m_pVirtualPLC = new CVirtualPLCPage;
    m_pVirtualPLC->Construct(IDD_DEVICE_PAGE, IDS_CAPTION_VIRTUALPLC);
    m_pDuvalink = new CDuvalinkPage;
    m_pDuvalink->Construct(DuvalinkTemplate(), IDS_CAPTION_DUVALINK);
    m_pPLCSIM = new CPLCSIMPage;
    m_pPLCSIM->Construct(IDD_DEVICE_PAGE, IDS_CAPTION_PLCSIM);
    m_pCoDeSys = new CCoDeSysPage;
    m_pCoDeSys->Construct(IDD_DEVICE_PAGE, IDS_CAPTION_CODESYS);

    AddPage(m_pOverview);
    AddPage(m_pVirtualPLC);
    AddPage(m_pDuvalink);
    AddPage(m_pPLCSIM);
    AddPage(m_pCoDeSys);
}

void CBexorSheet::DeletePages()
{
    // The base class's list goes first so that it never holds pointers to deleted pages. Resetting
    // each member to null makes a second call harmless, which matters because both OnDestroy and
    // the destructor come here.
    m_pages.clear();
    delete m_pOverview;
    m_pOverview = nullptr;
    delete m_pVirtualPLC;
    m_pVirtualPLC = nullptr;
    delete m_pDuvalink;
    m_pDuvalink = nullptr;
    delete m_pPLCSIM;
    m_pPLCSIM = nullptr;
    delete m_pCoDeSys;
    m_pCoDeSys = nullptr;
}

BOOL CBexorSheet::Create(CWnd* pParentWnd, DWORD dwStyle, DWORD dwExStyle)
{
    // WS_EX_CONTROLPARENT lets keyboard navigation go into the child pages; it is added to
    // whatever the caller asks for.
    return CPropertySheet::Create(pParentWnd, dwStyle, dwExStyle | WS_EX_CONTROLPARENT);
}

BOOL CBexorSheet::OnInitDialog()
{
    const BOOL result = CPropertySheet::OnInitDialog();

    // The bitmap is built from the text table, so it has to be registered before the image list
    // can load it by its id.
    AfxRegisterBitmap(IDB_TABS, kTabImages);
    if (m_tabImages.Create(IDB_TABS, 16, 0, kTabMask)) {
        if (CTabCtrl* tabs = GetTabControl()) {
            tabs->SetImageList(&m_tabImages);
            // Both limits apply, so neither a missing image nor a missing tab is addressed. Image
            // i belongs to tab i.
            for (int i = 0; i < kTabImageCount && i < GetPageCount(); ++i) {
                TCITEM item;
                // Only the image is marked as valid, so SetItem leaves the tab's caption as it is.
                item.mask = TCIF_IMAGE;
                item.iImage = i;
                tabs->SetItem(i, &item);
            }
        }
    }

    // The device pages learn their back-ends before any of them is shown.
    if (CServerManager* manager = GetServerManager()) {
        m_pDuvalink->SetServer(&manager->m_duvalink);
        m_pPLCSIM->SetServer(&manager->m_plcsim);
        m_pVirtualPLC->SetServer(&manager->m_virtualPLC);
        m_pCoDeSys->SetServer(&manager->m_codesys);
    }
    return result;
}

IOverviewPage* CBexorSheet::GetOverviewPage() { return m_pOverview; }

LRESULT CBexorSheet::OnNotifyEnable(WPARAM enable, LPARAM)
{
    // A page's window may not exist yet, hence the second test. The value is passed on unchanged:
    // 0 for minimised, 1 otherwise.
    if (CPropertyPage* page = GetActivePage(); page != nullptr && page->m_hWnd != nullptr)
        ::PostMessage(page->m_hWnd, WM_NOTIFY_ENABLE, enable, 0);
    return 1;
}

void CBexorSheet::OnDestroy()
{
    CPropertySheet::OnDestroy();
    // Clears the global pointer only if it still names this sheet, so a different sheet registered
    // there is left alone. This comes before the pages are deleted, so that nobody reaches the
    // overview page through it afterwards.
    if (g_pSheet == this)
        g_pSheet = nullptr;
    (void)m_tabImages.DeleteImageList();
    DeletePages();
}
