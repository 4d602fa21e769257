// CBexorSheet: the main window's property sheet with the pages "Overview", "Virtual
// Controller", "Duvalink", "S7-PLCSIM" and "CoDeSys", in this tab order, each with its tab
// image. It owns the five pages, attaches the back-ends to the device pages and passes
// WM_NOTIFY_ENABLE on to its active page. While its window exists it is g_pSheet, through
// which the rest of the program reaches the overview page. GUI thread only.
#pragma once

#include "afx/ctrls.h"
#include "afx/propsheet.h"
#include "app/sheet_link.h"

class COverviewPage;
class CVirtualPLCPage;
class CDuvalinkPage;
class CPLCSIMPage;
class CCoDeSysPage;

class CBexorSheet : public CPropertySheet, public IBexorSheet
{
public:
    CBexorSheet();
    ~CBexorSheet() override;

    // A modeless sheet, always with WS_EX_CONTROLPARENT.
    BOOL Create(CWnd* pParentWnd = nullptr, DWORD dwStyle = static_cast<DWORD>(-1), DWORD dwExStyle = 0) override;
    // The base, then the tab images and the device pages' servers.
    BOOL OnInitDialog() override;

    // IBexorSheet
    [[nodiscard]] HWND GetSheetWindow() const override { return m_hWnd; }
    [[nodiscard]] IOverviewPage* GetOverviewPage() override;

    [[nodiscard]] COverviewPage* GetOverview() const { return m_pOverview; }
    [[nodiscard]] CVirtualPLCPage* GetVirtualPLCPage() const { return m_pVirtualPLC; }
    [[nodiscard]] CDuvalinkPage* GetDuvalinkPage() const { return m_pDuvalink; }
    [[nodiscard]] CPLCSIMPage* GetPLCSIMPage() const { return m_pPLCSIM; }
    [[nodiscard]] CCoDeSysPage* GetCoDeSysPage() const { return m_pCoDeSys; }
    [[nodiscard]] CImageList& GetTabImages() { return m_tabImages; }

    LRESULT OnNotifyEnable(WPARAM enable, LPARAM lParam);

protected:
    void AddPages();
    void DeletePages();
    void OnDestroy();

    CImageList m_tabImages;
    // The pages, made on the heap and owned by the sheet.
    COverviewPage* m_pOverview = nullptr;
    CDuvalinkPage* m_pDuvalink = nullptr;
    CPLCSIMPage* m_pPLCSIM = nullptr;
    CVirtualPLCPage* m_pVirtualPLC = nullptr;
    CCoDeSysPage* m_pCoDeSys = nullptr;

    DECLARE_MESSAGE_MAP()
};
