// CBexorView: the main window's form view. It holds the property sheet, sizes itself and the
// frame to show the whole sheet, and opens the help topic of the active page (menu item and
// F1), whose menu text names that page. GUI thread only.
#pragma once

#include "afx/frame.h"
#include "ui/bexor_sheet.h"

#include <string>

class CBexorView : public CFormView
{
    DECLARE_DYNCREATE(CBexorView)

public:
    CBexorView();
    ~CBexorView() override;

    // Creates the view, then the sheet inside it (g_pSheet set), and sizes view and frame.
    BOOL Create(LPCTSTR lpszClassName, LPCTSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                UINT nID, CCreateContext* pContext = nullptr) override;

    [[nodiscard]] CBexorSheet& GetSheet() { return m_sheet; }

    // The help topic of a page index ("" for none).
    [[nodiscard]] static std::string HelpTopicOf(int pageIndex);

    void OnHelpOn();
    void OnUpdateHelpOn(CCmdUI* pCmdUI);
    void OnUpdateAlwaysEnabled(CCmdUI* pCmdUI);

protected:
    CBexorSheet m_sheet;

    DECLARE_MESSAGE_MAP()
};
