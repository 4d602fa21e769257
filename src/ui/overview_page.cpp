/*
 * Turns clicks on the two radio groups into a process and controller pair for the Virtual
 * Controller, and writes status texts into the rows. On a click, OnCommand reads both groups back
 * from the buttons, has ApplySelection redraw them and then calls SetDataFlow. Texts given by
 * device id find their controls through kRows and end in SetTextIfOther. The methods that draw
 * return at once while the page has no window, so a text or choice given before that is dropped,
 * not kept for later.
 */
#include "ui/overview_page.h"

#include "app/server_manager.h"
#include "resource.h"
#include "win/msgqueue.h"
#include "win/strings.h"

namespace {

// Driver and state column of each row, by device id.
struct OverviewRow
{
    int deviceId;
    int driverControl;
    int stateControl;
};

// The control ids do not follow one device order (DEVID_VIRTUALPLC has the lowest pair, 1083 and
// 1088), so rows are searched by device id and not computed.
constexpr OverviewRow kRows[] = {
    {DEVID_DUVALINK, 1084, 1089},
    {DEVID_PLCSIM, 1085, 1090},
    {DEVID_CODESYS, 1086, 1091},
    {DEVID_VIRTUALPLC, 1083, 1088},
    {DEVID_OPC, 1087, 1092},
};

// Null for an id without a row; SetDriverText and SetStateText then change nothing.
const OverviewRow* FindRow(int deviceId)
{
    for (const OverviewRow& row : kRows) {
        if (row.deviceId == deviceId)
            return &row;
    }
    return nullptr;
}

// The radio button of a process selection (1 to 3), 0 for none.
int ProcessRadio(int process)
{
    switch (process) {
    case PROCESS_SIMULATION: return IDC_PROCESS_KANTO;
    case PROCESS_TAVROLEX: return IDC_PROCESS_TAVROLEX;
    case PROCESS_DUVALINK: return IDC_PROCESS_DUVALINK;
    default: return 0;
    }
}

// The radio button of a controller selection (2 to 5), 0 for none.
int ControllerRadio(int controller)
{
    switch (controller) {
    case CONTROLLER_TAVROLEX: return IDC_CONTROLLER_TAVROLEX;
    case CONTROLLER_DUVALINK: return IDC_CONTROLLER_DUVALINK;
    case CONTROLLER_PLCSIM: return IDC_CONTROLLER_PLCSIM;
    case CONTROLLER_CODESYS: return IDC_CONTROLLER_CODESYS;
    default: return 0;
    }
}

// OnCommand pairs these entries by index with kProcessValue, so both arrays must keep the same
// order.
constexpr int kProcessRadios[] = {IDC_PROCESS_KANTO, IDC_PROCESS_TAVROLEX, IDC_PROCESS_DUVALINK};
// Paired in the same way with kControllerValue: index 2 is Duvalink in both.
constexpr int kControllerRadios[] = {IDC_CONTROLLER_PLCSIM, IDC_CONTROLLER_CODESYS, IDC_CONTROLLER_DUVALINK,
                                     IDC_CONTROLLER_TAVROLEX};

bool IsChoiceButton(UINT id)
{
    // The range tests need the button ids of a group to be consecutive, as do the subtractions in
    // ApplySelection; a foreign id between them would count as a choice.
    return (id >= IDC_PROCESS_KANTO && id <= IDC_PROCESS_DUVALINK) ||
           (id >= IDC_CONTROLLER_PLCSIM && id <= IDC_CONTROLLER_TAVROLEX);
}

} // namespace

BEGIN_MESSAGE_MAP(COverviewPage, CPropertyPage)
    ON_WM_PAINT()
END_MESSAGE_MAP()

COverviewPage::COverviewPage() : CPropertyPage(IDD_OVERVIEW) {}

BOOL COverviewPage::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    CServerManager* manager = GetServerManager();
    ShowClientCount(manager != nullptr ? static_cast<int>(manager->GetServerCounter(-1)) : 0);
    // Subclassing needs the template's control windows, so it is done here and not in the
    // constructor.
    m_processFlow.SubclassDlgItem(IDC_FLOW_PROCESS, this);
    // The second argument matches the number of buttons in the group: three here, four for the
    // controller side.
    m_processFlow.SetStyle(0, 3);
    m_controllerFlow.SubclassDlgItem(IDC_FLOW_CONTROLLER, this);
    m_controllerFlow.SetStyle(1, 4);
    return TRUE;
}

// Validating the whole client area ends the paint request; without it Windows would keep sending
// WM_PAINT.
void COverviewPage::OnPaint()
{
    // The controls paint themselves; the page only takes the paint request.
    ValidateRect(nullptr);
}

BOOL COverviewPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const UINT code = HIWORD(static_cast<DWORD>(wParam));
    const UINT id = LOWORD(static_cast<DWORD>(wParam));
    if (code != BN_CLICKED || !IsChoiceButton(id))
        return CPropertyPage::OnCommand(wParam, lParam);

    CServerManager* manager = GetServerManager();
    LONG process = 0;
    LONG controller = 0;
    // The pair in force is the fallback for a group with no checked button, so a click in one
    // group does not reset the other.
    if (manager != nullptr)
        manager->m_virtualPLC.GetDataFlow(process, controller);

    static constexpr LONG kProcessValue[] = {PROCESS_SIMULATION, PROCESS_TAVROLEX, PROCESS_DUVALINK};
    // The check states count, not the clicked id: a click in either group reads both.
    for (int i = 0; i < 3; ++i) {
        if (IsDlgButtonChecked(kProcessRadios[i]) == BST_CHECKED) {
            process = kProcessValue[i];
            break;
        }
    }
    static constexpr LONG kControllerValue[] = {CONTROLLER_PLCSIM, CONTROLLER_CODESYS, CONTROLLER_DUVALINK,
                                                CONTROLLER_TAVROLEX};
    for (int i = 0; i < 4; ++i) {
        if (IsDlgButtonChecked(kControllerRadios[i]) == BST_CHECKED) {
            controller = kControllerValue[i];
            break;
        }
    }

    // A pair with 0 on one side is still shown here, but the unforced SetDataFlow below ignores
    // it.
    ApplySelection(static_cast<int>(process), static_cast<int>(controller));
    // The Virtual Controller acts only on a pair that differs from the one it holds.
    if (manager != nullptr)
        manager->m_virtualPLC.SetDataFlow(process, controller, FALSE);
    return FALSE;
}

// Checks at most one button per group and greys the same device on the opposite side. A value
// without a button maps to id 0, which equals no button id, so its whole group is cleared.
void COverviewPage::ApplySelection(int process, int controller)
{
    if (m_hWnd == nullptr)
        return;
    const int processRadio = ProcessRadio(process);
    for (int id : kProcessRadios)
        CheckDlgButton(id, id == processRadio ? BST_CHECKED : BST_UNCHECKED);
    // One Duvalink device or one Tavrolex simulation cannot be both sides at once.
    if (CWnd* w = GetDlgItem(IDC_CONTROLLER_DUVALINK))
        w->EnableWindow(processRadio != IDC_PROCESS_DUVALINK);
    if (CWnd* w = GetDlgItem(IDC_CONTROLLER_TAVROLEX))
        w->EnableWindow(processRadio != IDC_PROCESS_TAVROLEX);
    // A value outside the ranges shows no selected position.
    m_processFlow.SetPosition(processRadio != 0 ? processRadio - IDC_PROCESS_KANTO : -1);

    CheckDlgButton(IDC_VIRTUAL_CONTROLLER, BST_CHECKED);

    const int controllerRadio = ControllerRadio(controller);
    for (int id : kControllerRadios)
        CheckDlgButton(id, id == controllerRadio ? BST_CHECKED : BST_UNCHECKED);
    // The exclusion also works from the controller side: CONTROLLER_DUVALINK greys the process
    // button of Duvalink, and any other choice enables it again.
    if (CWnd* w = GetDlgItem(IDC_PROCESS_TAVROLEX))
        w->EnableWindow(controllerRadio != IDC_CONTROLLER_TAVROLEX);
    if (CWnd* w = GetDlgItem(IDC_PROCESS_DUVALINK))
        w->EnableWindow(controllerRadio != IDC_CONTROLLER_DUVALINK);
    // The position is the distance from the group's first id: the PLCSIM button gives 0.
    m_controllerFlow.SetPosition(controllerRadio != 0 ? controllerRadio - IDC_CONTROLLER_PLCSIM : -1);
}

// Version and mode are asked from the servers at the moment of the call, so a later change there
// shows only with the next call for that row.
void COverviewPage::SetDriverText(int deviceId, const char* text)
{
    if (m_hWnd == nullptr)
        return;
    const OverviewRow* row = FindRow(deviceId);
    if (row == nullptr)
        return;
    const char* given = text != nullptr ? text : "";
    CServerManager* manager = GetServerManager();
    CString shown;
    switch (deviceId) {
    case DEVID_DUVALINK:
        // The control's version text begins with a blank: "Installed  (V2.1)".
        shown.Format("%s %s", given, manager != nullptr ? manager->m_duvalink.GetVersionText().c_str() : "");
        break;
    case DEVID_PLCSIM: {
        // Without a manager the mode is empty and only the given text with its blank remains.
        const CString mode = manager != nullptr ? manager->m_plcsim.GetModeText() : CString();
        shown.Format("%s %s", given, mode.GetString());
        break;
    }
    case DEVID_CODESYS: {
        // The -1 for a missing manager, like any flag other than 0 and 1, leaves the text without
        // a version.
        const LONG flag = manager != nullptr ? manager->m_codesys.GetVersionFlag() : -1;
        if (flag == 0)
            shown.Format("%s (V2.3)", given);
        else if (flag == 1)
            shown.Format("%s (V3)", given);
        else
            shown = given;
        break;
    }
    default: shown = given; break;
    }
    SetTextIfOther(row->driverControl, shown);
}

void COverviewPage::SetStateText(int deviceId, const char* text)
{
    if (m_hWnd == nullptr)
        return;
    if (const OverviewRow* row = FindRow(deviceId))
        SetTextIfOther(row->stateControl, text != nullptr ? text : "");
}

// Expects a text that is not null; the callers replace null by an empty text first.
void COverviewPage::SetTextIfOther(int controlId, const char* text)
{
    // The same text again would only cost a repaint (the client line is shown on every tick
    // in which a client came or went).
    CString shown;
    GetDlgItemText(controlId, shown);
    if (shown != text)
        SetDlgItemText(controlId, text);
}

void COverviewPage::ShowClientCount(int count)
{
    SetDriverText(DEVID_OPC, CString(LoadStringText(IDS_INSTALLED)));
    CString line;
    // The resource string is itself the format, so it must take exactly one int.
    line.Format(CString(LoadStringText(IDS_CLIENTS_CONNECTED)), count);
    SetStateText(DEVID_OPC, line);
}
