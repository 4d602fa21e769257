/*
 * Builds dialogs from parsed templates, runs them modally or modelessly, and moves data between
 * their controls and C++ fields. DoModal and Create both go through CreateFromTemplate, which
 * makes the host widget and the controls and then calls OnInitDialog. Qt's accept, reject and
 * close events are turned into window messages, so the message map leads them to OnOK or OnCancel,
 * and both finish in EndDialog. UpdateData runs DoDataExchange with one CDataExchange, whose
 * failure flag makes the remaining DDX and DDV steps do nothing.
 */
#include "afx/dialog.h"

#include "afx/ctrls.h"
#include "afx/dlgtemplate.h"
#include "afx/host_p.h"

#include "resource.h"
#include "win/msgbox.h"
#include "win/strings.h"

#include <QCloseEvent>
#include <QDialog>
#include <QLineEdit>
#include <QWindow>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

class AfxDialogWidget : public AfxHost<QDialog>
{
public:
    using AfxHost<QDialog>::AfxHost;

    // Qt's own ends (Escape, the close box) become the dialog's commands.
    void reject() override { SendCommand(IDCANCEL); }
    // Neither override calls QDialog's version, so Qt does not hide the dialog itself; it stays
    // open until a command handler calls EndDialog.
    void accept() override { SendCommand(IDOK); }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // Ignoring the event keeps Qt from closing the window; the WM_CLOSE handling decides what
        // happens.
        event->ignore();
        if (Owner())
            Owner()->SendMessage(WM_CLOSE);
    }

private:
    void SendCommand(int id)
    {
        if (Owner())
            Owner()->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
    }
};

// The printf-style text of a string id with two integers.
std::string FormatTwoInts(UINT id, int a, int b)
{
    const std::string format = LoadStringText(id);
    char buf[512];
    // The text must contain conversions for exactly these two ints, in this order; a result over
    // 511 characters is cut.
    std::snprintf(buf, sizeof buf, format.c_str(), a, b);
    return buf;
}

} // namespace

// ---- CDataExchange, DDX, DDV ----------------------------------------------------------------

CDataExchange::CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
    : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd)
{
}

CWnd* CDataExchange::PrepareCtrl(int nIDC)
{
    // Remembered even when the dialog lacks the control, so a later Fail(0) refers to this id.
    m_idLastControl = nIDC;
    return m_pDlgWnd ? m_pDlgWnd->GetDlgItem(nIDC) : nullptr;
}

CWnd* CDataExchange::PrepareEditCtrl(int nIDC) { return PrepareCtrl(nIDC); }

void CDataExchange::Fail(int nIDC)
{
    // Set before the lookup, so the exchange ends even when there is no control to focus.
    m_failed = true;
    CWnd* ctrl = m_pDlgWnd ? m_pDlgWnd->GetDlgItem(nIDC ? nIDC : m_idLastControl) : nullptr;
    if (!ctrl)
        return;
    ctrl->SetFocus();
    if (auto* edit = qobject_cast<QLineEdit*>(ctrl->GetWidget()))
        edit->selectAll();
}

int CDataExchange::ControlOfField(const void* field) const
{
    // Searched from the newest note back, so a field exchanged twice gives its latest control. The
    // result 0 makes Fail fall back to the last control.
    for (auto it = m_fields.rbegin(); it != m_fields.rend(); ++it) {
        if (it->first == field)
            return it->second;
    }
    return 0;
}

void DDX_Text(CDataExchange* pDX, int nIDC, int& value)
{
    if (pDX->Failed())
        return;
    CWnd* ctrl = pDX->PrepareEditCtrl(nIDC);
    pDX->NoteField(&value, nIDC);
    if (!ctrl)
        return;
    if (!pDX->m_bSaveAndValidate) {
        ctrl->SetWindowText(std::to_string(value).c_str());
        return;
    }
    // The text is scanned by hand because strtoll alone would accept trailing characters. For "
    // -42 " start is 1, digits 2, end 4 and i reaches 5, the size, so "-42" is converted.
    CString text;
    ctrl->GetWindowText(text);
    const std::string& s = text.Str();
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    const std::size_t start = i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        ++i;
    const std::size_t digits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
        ++i;
    const std::size_t end = i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    long long v = 0;
    // At least one digit is needed and nothing but blanks may follow. The limit of 11 digits keeps
    // strtoll from overflowing, and it counts leading zeros too.
    bool ok = end > digits && i == s.size() && end - digits <= 11;
    if (ok) {
        v = std::strtoll(s.substr(start, end - start).c_str(), nullptr, 10);
        // Eleven digits can still exceed an int: 2147483648 passes the length test and is refused
        // here.
        ok = v >= INT_MIN && v <= INT_MAX;
    }
    // On failure the field keeps its old value, since value is assigned only after this block.
    if (!ok) {
        AfxMessageBox(AFX_IDP_PARSE_INT, MB_OK);
        pDX->Fail(nIDC);
        return;
    }
    value = static_cast<int>(v);
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value)
{
    if (pDX->Failed())
        return;
    CWnd* ctrl = pDX->PrepareEditCtrl(nIDC);
    pDX->NoteField(&value, nIDC);
    if (!ctrl)
        return;
    // Text needs no parsing, so this overload never fails the exchange itself.
    if (pDX->m_bSaveAndValidate)
        ctrl->GetWindowText(value);
    else
        ctrl->SetWindowText(value);
}

// Call this after the DDX_Text of the same variable: the control is found by the address of value,
// so a copy would not be matched. Both bounds are allowed values.
void DDV_MinMaxInt(CDataExchange* pDX, const int& value, int minVal, int maxVal)
{
    if (pDX->Failed() || !pDX->m_bSaveAndValidate)
        return;
    if (value >= minVal && value <= maxVal)
        return;
    AfxMessageBox(FormatTwoInts(AFX_IDP_PARSE_INT_RANGE, minVal, maxVal), MB_ICONEXCLAMATION);
    pDX->Fail(pDX->ControlOfField(&value));
}

// ---- CDialog --------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog() = default;

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

// The window is torn down here only if one still exists. The qualified call names the version that
// runs, as overrides in derived classes are already gone at this point.
CDialog::~CDialog()
{
    if (m_pHost)
        CDialog::DestroyWindow();
}

BOOL CDialog::DestroyWindow()
{
    // The window goes first and the control objects after it, so they still exist while it is
    // being destroyed.
    const BOOL result = CWnd::DestroyWindow();
    m_controls.clear();
    return result;
}

void CDialog::MapDialogRect(LPRECT r) const
{
    if (!r)
        return;
    // A horizontal unit is a quarter of the base width, a vertical one an eighth of the base
    // height. With base units 6 x 16, a size of 50 x 14 becomes 75 x 28 pixels.
    r->left = MulDiv(r->left, m_baseUnits.cx, 4);
    r->right = MulDiv(r->right, m_baseUnits.cx, 4);
    r->top = MulDiv(r->top, m_baseUnits.cy, 8);
    r->bottom = MulDiv(r->bottom, m_baseUnits.cy, 8);
}

BOOL CDialog::CreateFromTemplate(UINT nIDTemplate, CWnd* pParentWnd, bool child)
{
    // One object holds one window at a time; DestroyWindow must come before a second creation.
    if (m_pHost)
        return FALSE;
    const CDialogTemplate* t = AfxFindDialogTemplate(nIDTemplate);
    if (!t)
        return FALSE;
    m_nIDTemplate = nIDTemplate;
    m_pParentWnd = pParentWnd;
    // Cleared before OnInitDialog, which may call EndDialog; DoModal tests the flag afterwards.
    m_bEnded = false;
    const QFont font = AfxMakeFont(t->face, t->pointSize);
    // Must be set before MapDialogRect below, which scales by it.
    m_baseUnits = AfxGetDialogBaseUnits(font);

    CAfxHost* host = nullptr;
    if (child) {
        host = new AfxHost<QWidget>(AfxParentWidget(pParentWnd));
    } else {
        auto* dlg = new AfxDialogWidget(nullptr);
        // CustomizeWindowHint drops Qt's default title bar buttons, so a close box appears only
        // with WS_SYSMENU.
        Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        if (t->style & WS_SYSMENU)
            flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (t->exStyle & WS_EX_TOPMOST)
            flags |= Qt::WindowStaysOnTopHint;
        dlg->setWindowFlags(flags);
        dlg->setSizeGripEnabled(false);
        if (pParentWnd)
            dlg->setProperty("afxOwnerHwnd", QVariant::fromValue(reinterpret_cast<quintptr>(pParentWnd->m_hWnd)));
        host = dlg;
    }
    QWidget* w = host->Widget();
    w->setFont(font);
    host->m_exStyle = t->exStyle;
    RECT size{0, 0, t->cx, t->cy};
    MapDialogRect(&size);
    const RECT rect{0, 0, size.right, size.bottom};
    // WS_VISIBLE is held back so that the window does not appear before its controls exist and
    // OnInitDialog has run.
    DWORD style = t->style & ~WS_VISIBLE;
    if (child)
        style = (style & ~WS_POPUP) | WS_CHILD;
    if (!CreateHostWidget(host, style, rect, pParentWnd, 0, t->caption.c_str()))
        return FALSE;
    if (!child) {
        w->setFixedSize(size.right, size.bottom);
        // Stacked above and centred over the window it belongs to.
        if (QWidget* owner = pParentWnd && pParentWnd->GetWidget() ? pParentWnd->GetWidget()->window() : nullptr) {
            // Asking for the id forces the native window into being; without it windowHandle()
            // could be null for a widget not yet shown.
            w->winId();
            if (w->windowHandle() && owner->windowHandle())
                w->windowHandle()->setTransientParent(owner->windowHandle());
            const QPoint centre = owner->mapToGlobal(owner->rect().center());
            // With the owner's centre at (500, 400) and a size of 300 x 200, the dialog moves to
            // (350, 300).
            w->move(centre.x() - size.right / 2, centre.y() - size.bottom / 2);
        }
    }

    AfxCreateTemplateControls(*t, m_baseUnits, this, &m_controls);

    // An OnInitDialog that returns FALSE keeps the focus it chose. The widget is tested again
    // because the handler may have destroyed the window.
    if (OnInitDialog() && m_pWidget) {
        // The first control that takes the tab key gets the focus.
        for (const std::unique_ptr<CWnd>& c : m_controls) {
            QWidget* cw = c->GetWidget();
            // isHidden() is used since isVisible() would be false for every control while the
            // dialog itself is not shown.
            if (cw && !cw->isHidden() && cw->isEnabled() && cw->focusPolicy() & Qt::TabFocus) {
                cw->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    // A modal dialog is left for exec() to show.
    if (m_pWidget && (t->style & WS_VISIBLE) && !m_bModal)
        ShowWindow(SW_SHOW);
    return m_pWidget != nullptr;
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd)
{
    m_bModal = false;
    // Without an argument the parent given to the constructor is used.
    return CreateFromTemplate(nIDTemplate, pParentWnd ? pParentWnd : m_pParentWnd, false);
}

INT_PTR CDialog::DoModal()
{
    CWnd* parent = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
    m_bModal = true;
    // The result stays -1 unless EndDialog is called.
    m_nModalResult = -1;
    if (!CreateFromTemplate(m_nIDTemplate, parent, false)) {
        m_bModal = false;
        return -1;
    }
    auto* dlg = qobject_cast<QDialog*>(m_pWidget);
    // If OnInitDialog already ended the dialog, the loop is skipped and the result it gave is
    // returned.
    if (dlg && !m_bEnded) {
        dlg->setWindowModality(Qt::ApplicationModal);
        dlg->exec();
    }
    const INT_PTR result = m_nModalResult;
    DestroyWindow();
    m_bModal = false;
    return result;
}

void CDialog::EndDialog(int nResult)
{
    m_nModalResult = nResult;
    m_bEnded = true;
    if (auto* dlg = qobject_cast<QDialog*>(m_pWidget)) {
        if (m_bModal) {
            // This hides the dialog and makes exec() in DoModal return; DoModal then destroys the
            // window.
            dlg->QDialog::done(nResult);
            return;
        }
    }
    // A modeless dialog is only hidden here; its window and controls remain until DestroyWindow.
    ShowWindow(SW_HIDE);
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return dx.Failed() ? FALSE : TRUE;
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // A failed exchange keeps the dialog open, with the focus on the control at fault.
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::DoDataExchange(CDataExchange*) {}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // The close box of a dialog is its Cancel.
    if (message == WM_CLOSE) {
        // Sent as a command instead of calling OnCancel directly, so a handler for IDCANCEL in a
        // derived message map also sees the close box.
        SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(IDCANCEL), 0), 0);
        return 0;
    }
    return CWnd::DefWindowProc(message, wParam, lParam);
}
