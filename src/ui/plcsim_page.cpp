/*
 * Prepares the device page for PLCSIM. The constructor sets row steps, labels and provisional
 * windows; OnInitDialog then reads the server's Advanced flag and adapts check box and labels.
 * OnSpecialOption only stores the flag, so the labels of the open page stay as they are.
 */
#include "ui/plcsim_page.h"

#include "plcsim/plcsim_server.h"
#include "win/msgbox.h"

CPLCSIMPage::CPLCSIMPage()
{
    // The analog rows show word addresses: one word every second byte address.
    m_step = IoTriple{1, 2, 2};
    m_labelFormat[IOGROUP_ANALOG_IN] = "PEW %d";
    m_labelFormat[IOGROUP_ANALOG_OUT] = "PAW %d";
    // Replaced by the server's windows when the page starts.
    m_start = IoTriple{0, 256, 256};
    m_count = IoTriple{8, 8, 8};
}

// Null without a server or with one of another type; the flag then counts as 0.
CPLCSIMServer* CPLCSIMPage::GetPLCSIMServer() const { return dynamic_cast<CPLCSIMServer*>(GetServer()); }

BOOL CPLCSIMPage::OnInitDialog()
{
    const BOOL result = CDevicePage::OnInitDialog();
    const CPLCSIMServer* server = GetPLCSIMServer();
    const LONG flag = server != nullptr ? server->GetAdvancedFlag() : 0;

    CRect buttonRect;
    if (CWnd* button = GetDlgItem(IDC_SPECIAL_FUNCTION)) {
        button->GetWindowRect(&buttonRect);
        // MoveWindow below takes client coordinates of the page, while GetWindowRect answers in
        // screen coordinates.
        ScreenToClient(&buttonRect);
    }
    if (CWnd* option = GetDlgItem(IDC_SPECIAL_OPTION)) {
        CString text;
        (void)text.LoadString(IDS_PLCSIM_ADVANCED);
        option->SetWindowText(text);
        CheckDlgButton(IDC_SPECIAL_OPTION, flag != 0 ? BST_CHECKED : BST_UNCHECKED);
        CRect optionRect;
        option->GetWindowRect(&optionRect);
        option->MoveWindow(buttonRect.left, buttonRect.top, optionRect.Width(), optionRect.Height());
        option->ShowWindow(SW_SHOW);
    }
    // The formats change after the base page's start, so both analog groups are displayed again.
    if (flag == 1) {
        m_labelFormat[IOGROUP_ANALOG_IN] = "EW %d";
        m_labelFormat[IOGROUP_ANALOG_OUT] = "AW %d";
        UpdateDisplay(IOGROUP_ANALOG_IN);
        UpdateDisplay(IOGROUP_ANALOG_OUT);
    }
    return result;
}

void CPLCSIMPage::OnSpecialOption()
{
    if (CPLCSIMServer* server = GetPLCSIMServer())
        server->SetAdvancedFlag(IsDlgButtonChecked(IDC_SPECIAL_OPTION) == BST_CHECKED ? 1 : 0);
    AfxMessageBox(IDS_PLCSIM_RESTART, MB_ICONEXCLAMATION | MB_OK);
}
