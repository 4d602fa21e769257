/*
 * Completes the About box as it opens: OnInitDialog sends the icon to the window, then adds the
 * version numbers to a text control.
 */
#include "app/about_dlg.h"

#include "afx/ctrls.h"
#include "app/version_info.h"
#include "resource.h"

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // The program's icon as the box's big icon.
    (void)SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(AfxLoadIcon(IDR_MAINFRAME)));
    WORD major = 0;
    WORD minor = 0;
    WORD build = 0;
    GetOwnVersion(&major, &minor, &build);
    CString version;
    // %u reads an unsigned int, hence the casts; 5, 8 and 0 give "5.8, Build 0".
    version.Format("%u.%u, Build %u", static_cast<unsigned>(major), static_cast<unsigned>(minor),
                   static_cast<unsigned>(build));
    if (CWnd* text = GetDlgItem(IDC_ABOUT_VERSION)) {
        CString current;
        text->GetWindowText(current);
        text->SetWindowText(current + version);
    }
    return TRUE;
}
