/*
 * Extends the device page with a settings button and with labels that follow the server's version
 * flag. The flag lives in the server: the dialog works on a copy, and this page writes it back,
 * refreshes the labels and reconnects.
 */
#include "ui/codesys_page.h"

#include "codesys/codesys_server.h"
#include "ui/codesys_dlg.h"
#include "win/msgbox.h"
#include "win/strings.h"

#include "resource.h"

CCoDeSysPage::CCoDeSysPage() = default;

// Gives null when no server is attached or when it is of another type, so callers must test it.
CCoDeSysServer* CCoDeSysPage::CoDeSysServer() const { return dynamic_cast<CCoDeSysServer*>(m_pServer); }

BOOL CCoDeSysPage::OnInitDialog()
{
    const BOOL result = CDevicePage::OnInitDialog();
    SetDlgItemText(IDC_SPECIAL_FUNCTION, LoadStringText(IDS_SETTINGS_CODESYS).c_str());
    if (CWnd* button = GetDlgItem(IDC_SPECIAL_FUNCTION))
        button->ShowWindow(SW_SHOW);
    return result;
}

void CCoDeSysPage::UpdateDisplay(int group)
{
    const CCoDeSysServer* server = CoDeSysServer();
    if (server != nullptr && server->GetVersionFlag() != 0) {
        // The doubled percent sign survives formatting as one: with 3 the text becomes "%IB3"
        // above "%QB3". The formats are set before the base class updates the display.
        m_labelFormat[IOGROUP_DIGITAL] = "%%IB%d\n%%QB%d";
        m_labelFormat[IOGROUP_ANALOG_IN] = "%%IW%d";
        m_labelFormat[IOGROUP_ANALOG_OUT] = "%%QW%d";
    } else {
        m_labelFormat[IOGROUP_DIGITAL] = "EB %d\nAB %d";
        m_labelFormat[IOGROUP_ANALOG_IN] = "ANIN %d";
        m_labelFormat[IOGROUP_ANALOG_OUT] = "ANOUT %d";
    }
    CDevicePage::UpdateDisplay(group);
}

void CCoDeSysPage::OnSpecialFunction()
{
    CCoDeSysServer* server = CoDeSysServer();
    if (server == nullptr)
        return;
    // Kept outside the loop, so it stays the version from before the first change. Starting at 0,
    // a click on V3 sets 1 and reopens the dialog; Cancel then finds 1 against 0 and goes back to
    // 0.
    const LONG entry = server->GetVersionFlag();
    for (;;) {
        CCoDeSysDlg dlg(nullptr);
        dlg.m_version = server->GetVersionFlag();
        const INT_PTR result = dlg.DoModal();
        if (result == ID_VERSION_CHANGED) {
            server->SetVersionFlag(dlg.m_version);
            UpdateDisplay(IOGROUP_ALL);
            server->Reconnect();
            continue;
        }
        if (result == IDOK) {
            UpdateDisplay(IOGROUP_ALL);
        } else if (result == IDCANCEL && server->GetVersionFlag() != entry) {
            // Cancel takes back every change of this opening: the flag, the labels and the
            // connection all return to the entry version.
            server->SetVersionFlag(entry);
            UpdateDisplay(IOGROUP_ALL);
            server->Reconnect();
        }
        // Any other result: the dialog could not be shown; the loop ends.
        return;
    }
}
