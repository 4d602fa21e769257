/*
 * Shows the version flag as two buttons and closes itself on a change, leaving the caller to apply
 * the new value and show the dialog again.
 */
#include "ui/codesys_dlg.h"

#include "resource.h"

BEGIN_MESSAGE_MAP(CCoDeSysDlg, CDialog)
    ON_BN_CLICKED(IDC_CODESYS_V2, &CCoDeSysDlg::OnVersion2)
    ON_BN_CLICKED(IDC_CODESYS_V3, &CCoDeSysDlg::OnVersion3)
END_MESSAGE_MAP()

CCoDeSysDlg::CCoDeSysDlg(CWnd* pParent) : CDialog(IDD_CODESYS_SETTINGS, pParent) {}

BOOL CCoDeSysDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    if (m_version == 0)
        CheckDlgButton(IDC_CODESYS_V2, 1);
    else if (m_version == 1)
        CheckDlgButton(IDC_CODESYS_V3, 1);
    return TRUE;
}

void CCoDeSysDlg::OnVersion2()
{
    // A click on the version already in force leaves the dialog open, so it causes no reconnect.
    if (m_version == 0)
        return;
    m_version = 0;
    EndDialog(ID_VERSION_CHANGED);
}

void CCoDeSysDlg::OnVersion3()
{
    if (m_version == 1)
        return;
    m_version = 1;
    EndDialog(ID_VERSION_CHANGED);
}
