/*
 * Creates the property sheet inside the form view and fits view and frame around it. The sheet's
 * active index then selects a row of the help table, which supplies both the topic to open and the
 * page name in the menu text. The global sheet pointer is set here and taken back if the sheet
 * cannot be created; after that the sheet clears it itself when its window is destroyed.
 */
#include "ui/bexor_view.h"

#include "app/bexor_app.h"
#include "resource.h"
#include "win/strings.h"

#include <iterator>

namespace {

// Per page index: the help topic and the caption string.
struct PageHelp
{
    const char* topic;
    UINT caption;
};

// The row number is the tab index, so the rows must follow the order of the AddPage calls in the
// sheet.
constexpr PageHelp kPageHelp[] = {
    {"Register_Uebersicht", IDS_CAPTION_OVERVIEW},
    {"Register_Virtuelle_Steuerung", IDS_CAPTION_VIRTUALPLC},
    {"Register_Duvalink", IDS_CAPTION_DUVALINK},
    {"Register_S7_PLCSIM", IDS_CAPTION_PLCSIM},
    {"Register_CoDeSys", IDS_CAPTION_CODESYS},
};

const PageHelp* PageHelpOf(int index)
{
    // Index 0 to 4 gives a row; -1 for no active page, or 5 and above, gives null, which the
    // callers test.
    return index >= 0 && index < static_cast<int>(std::size(kPageHelp)) ? &kPageHelp[index] : nullptr;
}

} // namespace

IMPLEMENT_DYNCREATE(CBexorView, CFormView)

BEGIN_MESSAGE_MAP(CBexorView, CFormView)
    ON_COMMAND(ID_HELP_ON, &CBexorView::OnHelpOn)
    ON_UPDATE_COMMAND_UI(ID_HELP_ON, &CBexorView::OnUpdateHelpOn)
    ON_UPDATE_COMMAND_UI(ID_HELP_CONTENTS, &CBexorView::OnUpdateAlwaysEnabled)
    ON_UPDATE_COMMAND_UI(ID_HELP_INDEX, &CBexorView::OnUpdateAlwaysEnabled)
    ON_UPDATE_COMMAND_UI(ID_HELP_SEARCH, &CBexorView::OnUpdateAlwaysEnabled)
END_MESSAGE_MAP()

CBexorView::CBexorView() : CFormView(IDD_FORM_VIEW) {}

CBexorView::~CBexorView()
{
    // The sheet goes first: its pages are children of the view's window.
    m_sheet.DestroyWindow();
}

BOOL CBexorView::Create(LPCTSTR lpszClassName, LPCTSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                        CWnd* pParentWnd, UINT nID, CCreateContext* pContext)
{
    if (!CFormView::Create(lpszClassName, lpszWindowName, dwStyle, rect, pParentWnd, nID, pContext))
        return FALSE;
    // Set before the sheet is created, so that code running during its creation can already find
    // it.
    g_pSheet = &m_sheet;
    if (!m_sheet.Create(this)) {
        // Nothing may keep pointing at a sheet without a window.
        if (g_pSheet == &m_sheet)
            g_pSheet = nullptr;
        DestroyWindow();
        return FALSE;
    }
    m_sheet.SetWindowPos(nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);

    // The view takes the sheet's size and the frame's client area the view's, so the whole
    // sheet shows without scroll bars.
    CRect sheetRect;
    m_sheet.GetWindowRect(&sheetRect);
    SetWindowPos(nullptr, 0, 0, sheetRect.Width(), sheetRect.Height(), SWP_NOMOVE | SWP_NOZORDER);
    // The frame is resized only if the parent really is a frame window; any other parent keeps its
    // size.
    if (auto* frame = dynamic_cast<CFrameWnd*>(pParentWnd))
        frame->SetClientSize(sheetRect.Width(), sheetRect.Height());
    return TRUE;
}

std::string CBexorView::HelpTopicOf(int pageIndex)
{
    const PageHelp* help = PageHelpOf(pageIndex);
    return help != nullptr ? help->topic : "";
}

void CBexorView::OnHelpOn()
{
    if (auto* app = dynamic_cast<CBexorApp*>(AfxGetApp()))
        app->ShowHelpTopic(HelpTopicOf(m_sheet.GetActiveIndex()));
}

void CBexorView::OnUpdateHelpOn(CCmdUI* pCmdUI)
{
    // Stays empty when no page is active; the menu text is then formatted with an empty name.
    CString caption;
    if (const PageHelp* help = PageHelpOf(m_sheet.GetActiveIndex()))
        caption = LoadStringText(help->caption);
    CString text;
    text.Format(CString(LoadStringText(IDS_HELP_ON)), caption.GetString());
    pCmdUI->SetText(text);
    pCmdUI->Enable(TRUE);
}

// Calling Enable in an update handler keeps the framework from greying an item for which it finds
// no command handler.
void CBexorView::OnUpdateAlwaysEnabled(CCmdUI* pCmdUI) { pCmdUI->Enable(TRUE); }
