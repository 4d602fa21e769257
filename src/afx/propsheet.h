// CPropertyPage and CPropertySheet: a row of tabs over a page area. A page's window is made
// from its template when the page is first shown; switching pages asks the old page
// (OnKillActive) before the new one is shown (OnSetActive).
#pragma once

#include "afx/ctrls.h"
#include "afx/dialog.h"

#include <vector>

class CPropertySheet;

class CPropertyPage : public CDialog
{
public:
    CPropertyPage();
    explicit CPropertyPage(UINT nIDTemplate, UINT nIDCaption = 0);
    // Template and caption (string id; 0: the template's caption).
    void Construct(UINT nIDTemplate, UINT nIDCaption = 0);

    // Called when the page becomes the active one; TRUE lets it.
    virtual BOOL OnSetActive();
    // Called before another page becomes active; FALSE keeps this page (validation failed).
    virtual BOOL OnKillActive();

    [[nodiscard]] CString GetCaption() const;
    [[nodiscard]] CPropertySheet* GetSheet() const { return m_pSheet; }

    // Framework internals: makes the page's window inside the sheet.
    BOOL CreatePage(CPropertySheet* pSheet, const RECT& rect);

protected:
    UINT m_nIDCaption = 0;
    CPropertySheet* m_pSheet = nullptr;
    friend class CPropertySheet;
};

class CPropertySheet : public CWnd
{
public:
    CPropertySheet();
    ~CPropertySheet() override;

    void AddPage(CPropertyPage* pPage);
    // A modeless sheet; style -1: WS_CHILD | WS_VISIBLE | DS_CONTEXTHELP | DS_SETFONT | DS_3DLOOK.
    virtual BOOL Create(CWnd* pParentWnd = nullptr, DWORD dwStyle = static_cast<DWORD>(-1), DWORD dwExStyle = 0);
    using CWnd::Create;
    // Runs when the sheet's window is made; the base makes the tabs and shows the start page.
    virtual BOOL OnInitDialog();

    [[nodiscard]] int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    [[nodiscard]] CPropertyPage* GetPage(int nPage) const;
    [[nodiscard]] int GetPageIndex(CPropertyPage* pPage) const;
    [[nodiscard]] CPropertyPage* GetActivePage() const;
    [[nodiscard]] int GetActiveIndex() const;
    BOOL SetActivePage(int nPage);
    BOOL SetActivePage(CPropertyPage* pPage) { return SetActivePage(GetPageIndex(pPage)); }
    [[nodiscard]] CTabCtrl* GetTabControl() const { return m_pTab.get(); }

    BOOL DestroyWindow() override;

protected:
    std::vector<CPropertyPage*> m_pages;
    int m_nCurPage = 0;
    CRect m_pageRect;
    std::unique_ptr<CTabCtrl> m_pTab;
};
