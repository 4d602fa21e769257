/*
 * Builds a tabbed sheet of dialog pages on Qt widgets. AddPage collects the pages; Create measures
 * their templates, lays out a tab bar above a framed page area and activates the starting page.
 * Page changes, by a tab click or from code, go through SetActivePage, which asks the old page to
 * let go, creates the new page's window when it is first needed and keeps m_nCurPage and the tab
 * bar in step. The sheet holds plain pointers, so a page must live as long as the sheet uses it.
 */
#include "afx/propsheet.h"

#include "afx/dlgtemplate.h"
#include "afx/host_p.h"
#include "win/strings.h"

#include <QFrame>
#include <QTabBar>

#include <algorithm>

namespace {

constexpr int kMargin = 7;

// The page area's size in pixels from a page's template.
CSize PageSize(UINT nIDTemplate)
{
    // Dialog units are quarters of the base width and eighths of the base height: with a base of 6
    // by 13, a template of 200 by 80 gives 300 by 130 pixels. A missing template counts as 0 by 0.
    const CDialogTemplate* t = AfxFindDialogTemplate(nIDTemplate);
    if (!t)
        return CSize(0, 0);
    const CSize base = AfxGetDialogBaseUnits(AfxMakeFont(t->face, t->pointSize));
    return CSize(MulDiv(t->cx, base.cx, 4), MulDiv(t->cy, base.cy, 8));
}

} // namespace

// ---- CPropertyPage --------------------------------------------------------------------------

CPropertyPage::CPropertyPage() = default;

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT nIDCaption) { Construct(nIDTemplate, nIDCaption); }

void CPropertyPage::Construct(UINT nIDTemplate, UINT nIDCaption)
{
    m_nIDTemplate = nIDTemplate;
    m_nIDCaption = nIDCaption;
}

BOOL CPropertyPage::OnSetActive() { return TRUE; }

// Moves the controls' values into the page's members; when that fails, the FALSE keeps
// SetActivePage on this page.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }

CString CPropertyPage::GetCaption() const
{
    if (m_nIDCaption != 0)
        return CString(LoadStringText(m_nIDCaption));
    const CDialogTemplate* t = AfxFindDialogTemplate(m_nIDTemplate);
    return CString(t ? t->caption : std::string());
}

BOOL CPropertyPage::CreatePage(CPropertySheet* pSheet, const RECT& rect)
{
    m_pSheet = pSheet;
    if (!CreateFromTemplate(m_nIDTemplate, pSheet, true))
        return FALSE;
    MoveWindow(&rect);
    return TRUE;
}

// ---- CPropertySheet --------------------------------------------------------------------------

CPropertySheet::CPropertySheet() = default;

CPropertySheet::~CPropertySheet()
{
    if (m_pHost)
        CPropertySheet::DestroyWindow();
}

BOOL CPropertySheet::DestroyWindow()
{
    const BOOL result = CWnd::DestroyWindow();
    m_pTab.reset();
    return result;
}

void CPropertySheet::AddPage(CPropertyPage* pPage)
{
    if (!pPage)
        return;
    pPage->m_pSheet = this;
    m_pages.push_back(pPage);
    // Before Create the page is just listed, and Create adds its tab; afterwards the tab is added
    // here.
    if (m_pTab && m_pTab->GetWidget())
        qobject_cast<QTabBar*>(m_pTab->GetWidget())->addTab(QString::fromStdString(pPage->GetCaption().Str()));
}

CPropertyPage* CPropertySheet::GetPage(int nPage) const
{
    return nPage >= 0 && nPage < GetPageCount() ? m_pages[static_cast<std::size_t>(nPage)] : nullptr;
}

int CPropertySheet::GetPageIndex(CPropertyPage* pPage) const
{
    const auto it = std::find(m_pages.begin(), m_pages.end(), pPage);
    return it == m_pages.end() ? -1 : static_cast<int>(it - m_pages.begin());
}

CPropertyPage* CPropertySheet::GetActivePage() const { return m_pHost ? GetPage(m_nCurPage) : nullptr; }

int CPropertySheet::GetActiveIndex() const { return m_pHost ? m_nCurPage : -1; }

BOOL CPropertySheet::Create(CWnd* pParentWnd, DWORD dwStyle, DWORD dwExStyle)
{
    if (m_pHost)
        return FALSE;
    if (dwStyle == static_cast<DWORD>(-1))
        dwStyle = WS_CHILD | WS_VISIBLE | DS_CONTEXTHELP | DS_SETFONT | DS_3DLOOK;
    // The sheet takes the font and size of its largest page.
    CSize page(0, 0);
    QFont font = AfxMakeFont("MS Sans Serif", 8);
    // The size is the largest width and the largest height, taken separately; the font comes from
    // the first page.
    for (CPropertyPage* p : m_pages) {
        const CSize s = PageSize(p->m_nIDTemplate);
        page.cx = std::max(page.cx, s.cx);
        page.cy = std::max(page.cy, s.cy);
    }
    if (!m_pages.empty()) {
        if (const CDialogTemplate* t = AfxFindDialogTemplate(m_pages.front()->m_nIDTemplate))
            font = AfxMakeFont(t->face, t->pointSize);
    }
    auto* host = new AfxHost<QWidget>(AfxParentWidget(pParentWnd));
    host->Widget()->setFont(font);
    host->m_exStyle = dwExStyle | WS_EX_CONTROLPARENT;
    auto* bar = new AfxHost<QTabBar>(host->Widget());
    bar->setDrawBase(true);
    bar->setExpanding(false);
    bar->setFocusPolicy(Qt::TabFocus);
    for (CPropertyPage* p : m_pages)
        bar->addTab(QString::fromStdString(p->GetCaption().Str()));
    const int tabHeight = bar->sizeHint().height();
    // With a tab height of 20 and a page of 300 by 200, the page area runs from (8, 28) to (308,
    // 228), the frame is one pixel larger on each side and the sheet is 316 by 236.
    m_pageRect = CRect(kMargin + 1, kMargin + tabHeight + 1, kMargin + 1 + page.cx, kMargin + tabHeight + 1 + page.cy);
    const CRect rect(0, 0, m_pageRect.right + 1 + kMargin, m_pageRect.bottom + 1 + kMargin);
    if (!CreateHostWidget(host, dwStyle & ~WS_VISIBLE, rect, pParentWnd, 0, ""))
        return FALSE;
    // The frame around the page area.
    auto* frame = new QFrame(host->Widget());
    frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    frame->setGeometry(kMargin, kMargin + tabHeight, page.cx + 2, page.cy + 2);
    frame->lower();
    m_pTab = std::make_unique<CTabCtrl>();
    m_pTab->CreateHostWidget(bar, WS_CHILD | WS_VISIBLE | WS_TABSTOP, CRect(kMargin, kMargin, kMargin + page.cx, kMargin + tabHeight),
                             this, 0x3020, "");
    // Connected after the tabs are in, so adding them activates no page. When SetActivePage
    // refuses, the bar goes back to the current tab with its signals blocked, so that the
    // correction does not count as another change.
    QObject::connect(bar, &QTabBar::currentChanged, bar, [this, bar](int index) {
        if (index != m_nCurPage && !SetActivePage(index)) {
            const QSignalBlocker block(bar);
            bar->setCurrentIndex(m_nCurPage);
        }
    });
    OnInitDialog();
    if (m_pWidget && (dwStyle & WS_VISIBLE))
        ShowWindow(SW_SHOW);
    return m_pWidget != nullptr;
}

BOOL CPropertySheet::OnInitDialog()
{
    if (m_pages.empty())
        return TRUE;
    const int start = std::clamp(m_nCurPage, 0, GetPageCount() - 1);
    // With -1, SetActivePage sees a change and no old page; left as it was, the index could equal
    // start and the call would return without creating the page. A start index of 5 with three
    // pages has become 2 above.
    m_nCurPage = -1;
    return SetActivePage(start);
}

BOOL CPropertySheet::SetActivePage(int nPage)
{
    CPropertyPage* next = GetPage(nPage);
    if (!next || !m_pHost)
        return FALSE;
    if (nPage == m_nCurPage)
        return TRUE;
    if (CPropertyPage* old = GetPage(m_nCurPage); old && old->m_hWnd) {
        if (!old->OnKillActive())
            return FALSE;
        old->ShowWindow(SW_HIDE);
    }
    if (!next->m_hWnd && !next->CreatePage(this, m_pageRect))
        return FALSE;
    // Set before OnSetActive, so that the page finds itself active there; it is shown afterwards,
    // once OnSetActive has prepared it.
    m_nCurPage = nPage;
    if (auto* bar = m_pTab ? qobject_cast<QTabBar*>(m_pTab->GetWidget()) : nullptr) {
        const QSignalBlocker block(bar);
        bar->setCurrentIndex(nPage);
    }
    next->OnSetActive();
    next->ShowWindow(SW_SHOW);
    return TRUE;
}
