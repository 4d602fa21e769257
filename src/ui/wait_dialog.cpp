/*
 * Blocks the main window while a notice is up: OnInitDialog disables it and Close enables it
 * again, so a shown box must end through Close.
 */
#include "ui/wait_dialog.h"

#include "resource.h"

#include <cstring>

namespace {

template <std::size_t N>
void CopyCut(char (&field)[N], const char* text)
{
    // Leaves room for the terminator: at most 254 characters of the caption and 255 of the text.
    const std::size_t n = text ? strnlen(text, N - 1) : 0;
    if (n)
        std::memcpy(field, text, n);
    field[n] = '\0';
}

} // namespace

IMPLEMENT_DYNAMIC(CWaitDialog, CDialog)

CWaitDialog::CWaitDialog(CWnd* pParent, const char* caption, const char* text) : CDialog(IDD_WAIT, pParent)
{
    CopyCut(m_caption, caption);
    CopyCut(m_text, text);
}

BOOL CWaitDialog::Create(CWnd* pParentWnd) { return CDialog::Create(IDD_WAIT, pParentWnd); }

BOOL CWaitDialog::OnInitDialog()
{
    CDialog::OnInitDialog();
    if (CWnd* main = AfxGetMainWnd())
        main->EnableWindow(FALSE);
    SetWindowText(m_caption);
    SetDlgItemText(IDC_WAIT_TEXT, m_text);
    return TRUE;
}

void CWaitDialog::Close()
{
    if (!m_hWnd)
        return;
    // Enabled before the box goes, so that Windows can activate it next.
    if (CWnd* main = AfxGetMainWnd())
        main->EnableWindow(TRUE);
    DestroyWindow();
}
