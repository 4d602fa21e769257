// CDialog: modal and modeless dialogs built from a template of res/dialogs.txt, with dialog
// data exchange and validation. A modal dialog runs a nested Qt loop, so the GUI thread's
// message queue and timers keep being dispatched while it is open.
#pragma once

#include "afx/wnd.h"

#include <memory>
#include <utility>
#include <vector>

struct CDialogTemplate;

// One exchange between a dialog's controls and its fields. A failed step (text that is not a
// number, a value out of range) shows the platform's message, puts the focus on the control
// and ends the exchange: every later DDX_/DDV_ call does nothing.
class CDataExchange
{
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate);

    BOOL m_bSaveAndValidate; // TRUE: controls to fields (and validation)
    CWnd* m_pDlgWnd;
    int m_idLastControl = 0; // the control of the last exchange

    [[nodiscard]] bool Failed() const { return m_failed; }
    // The control nIDC, remembered as the last one; null when the dialog has none.
    CWnd* PrepareCtrl(int nIDC);
    CWnd* PrepareEditCtrl(int nIDC);
    // Ends the exchange; focus goes to nIDC (0: the last control), whose text is selected.
    void Fail(int nIDC = 0);
    // Which control a field was exchanged with, so a range check can point at it.
    void NoteField(const void* field, int nIDC) { m_fields.emplace_back(field, nIDC); }
    [[nodiscard]] int ControlOfField(const void* field) const;

private:
    bool m_failed = false;
    std::vector<std::pair<const void*, int>> m_fields;
};

// A signed integer field: written as decimal; read as an optional sign and digits, blanks
// around them allowed, within 32 bits, else the platform's integer message.
void DDX_Text(CDataExchange* pDX, int nIDC, int& value);
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
// When reading: value outside minVal..maxVal shows the platform's range message naming both
// bounds; the focus goes to the control the value came from.
void DDV_MinMaxInt(CDataExchange* pDX, const int& value, int minVal, int maxVal);

class CDialog : public CWnd
{
public:
    CDialog();
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Runs the dialog modally; IDOK, IDCANCEL, whatever EndDialog was given, or -1 when the
    // template is missing.
    virtual INT_PTR DoModal();
    // Creates the dialog modelessly; shown at once when the template says visible.
    virtual BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    using CWnd::Create;
    void EndDialog(int nResult);
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange* pDX);

    // Dialog units to pixels with the template font's base units.
    void MapDialogRect(LPRECT lpRect) const;
    [[nodiscard]] CSize GetDialogBaseUnits() const { return m_baseUnits; }
    [[nodiscard]] UINT GetTemplateId() const { return m_nIDTemplate; }
    [[nodiscard]] BOOL IsModal() const { return m_bModal ? TRUE : FALSE; }

    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL DestroyWindow() override;

    UINT m_nIDHelp = 0;

protected:
    // Builds the window and its controls from the template: a top-level dialog, or a child
    // window of pParentWnd (a property page). Then OnInitDialog.
    BOOL CreateFromTemplate(UINT nIDTemplate, CWnd* pParentWnd, bool child);

    UINT m_nIDTemplate = 0;
    CWnd* m_pParentWnd = nullptr;
    int m_nModalResult = -1;
    bool m_bModal = false;
    bool m_bEnded = false;
    CSize m_baseUnits;
    std::vector<std::unique_ptr<CWnd>> m_controls;

    DECLARE_MESSAGE_MAP()
};
