/*
 * Shows four devices in fixed boxes, each with two LED bytes, four analog inputs and two analog
 * outputs, in place of the base page's scrolling cells. TakePortsAndModels copies ports and model
 * codes from the server, and these copies decide which LED bytes, options, values and connection
 * lines appear. RefreshValues takes that copy first, repaints, and then fills in the values;
 * notices update single fields in between. Clicks on the option boxes go straight to the server.
 */
#include "ui/duvalink_page.h"

#include "duvalink/duvalink_server.h"
#include "win/strings.h"

#include "resource.h"

namespace {

// Background of a device box.
constexpr COLORREF BOX_FILL = RGB(239, 239, 239);

bool IsAnalogModel(SHORT model) { return HasAnalogChannels(model); }

// The name of a model; empty for a code without one.
CString ModelName(SHORT model)
{
    switch (model) {
    case DUVALINK_NONE: return CString(LoadStringText(IDS_DUVALINK_MODEL0));
    case DUVALINK_DIGITAL_NOX: return CString(LoadStringText(IDS_DUVALINK_MODEL1));
    case DUVALINK_ANALOG_NOXA: return CString(LoadStringText(IDS_DUVALINK_MODEL2));
    case DUVALINK_ANALOG_VEX: return CString(LoadStringText(IDS_DUVALINK_MODEL3));
    case DUVALINK_DIGITAL_PIM: return CString(LoadStringText(IDS_DUVALINK_MODEL5));
    default: return CString();
    }
}

}  // namespace

BEGIN_MESSAGE_MAP(CDuvalinkPage, CDevicePage)
    ON_CONTROL_RANGE(BN_CLICKED, IDC_ANALOG_ACTIVE0, IDC_ANALOG_ACTIVE0 + 3, &CDuvalinkPage::OnActivatedClicked)
    ON_CONTROL_RANGE(BN_CLICKED, IDC_IN_RANGE0, IDC_OUT_RANGE0 + 3, &CDuvalinkPage::OnRangeClicked)
END_MESSAGE_MAP()

CDuvalinkPage::CDuvalinkPage()
{
    m_start = IoTriple{0, 0, 0};
    // Four devices with two digital bytes, four analog inputs and two analog outputs each.
    m_count = IoTriple{8, 16, 8};
    m_firstShown = IoTriple{0, 0, 0};
    m_lastShown = IoTriple{7, 7, 7};
}

void CDuvalinkPage::SetServer(CDeviceServer* server)
{
    CDevicePage::SetServer(server);
    // Null for a server of another kind: values still come through m_pServer, but ports, models
    // and options stay without a source.
    m_pDuvalinkServer = dynamic_cast<CDuvalinkServer*>(server);
}

void CDuvalinkPage::TakePortsAndModels()
{
    if (m_pDuvalinkServer != nullptr)
        m_pDuvalinkServer->GetPortsAndModels(m_comPort, m_model);
}

BOOL CDuvalinkPage::OnInitDialog()
{
    // Only the dialog's own initialisation: the layout is this page's.
    CPropertyPage::OnInitDialog();
    if (m_pServer != nullptr) {
        RegisterNotifyWindow(true);
        // Without a usable control the search can never succeed.
        if (m_pServer->GetState() == DS_NOT_AVAILABLE) {
            if (CWnd* search = GetDlgItem(IDC_DEFINE_RANGE))
                search->EnableWindow(FALSE);
        }
    }
    // Models are needed before ShowOptions and the first painting, which both depend on m_model.
    TakePortsAndModels();

    CRect one;
    CDLByte::DefaultRect(&one);
    const int w = one.Width();
    const int h = one.Height();
    for (int d = 0; d < DEVICES; ++d) {
        CRect frame;
        if (CWnd* f = GetDlgItem(IDC_DEVICE_FRAME0 + d))
            f->GetWindowRect(&frame);
        ScreenToClient(&frame);
        CRect first(frame.left + 10, frame.bottom - 10 - h, frame.left + 10 + w, frame.bottom - 10);
        m_byte[2 * d].Create(nullptr, "", WS_CHILD, first, this, static_cast<UINT>(IDC_IOBYTE0 + 2 * d));
        CRect second = first;
        // Puts the second control 10 pixels from the right edge: in a frame from 20 to 180 with
        // controls 50 wide, the first covers 30 to 80 and the second, moved by 90, 120 to 170.
        second.OffsetRect(frame.Width() - w - 20, 0);
        m_byte[2 * d + 1].Create(nullptr, "", WS_CHILD, second, this, static_cast<UINT>(IDC_IOBYTE0 + 2 * d + 1));
    }

    m_chain.SubclassDlgItem(IDC_DUVALINK_FLOW, this);
    m_chain.SetStyle(2, 3);
    // Position 0 draws no boxes; OnPaint later passes the real chain count.
    m_chain.SetPosition(0);

    for (int i = 0; i < DEVICES; ++i)
        ShowOptions(i);
    UpdateDisplay(IOGROUP_ALL);
    // Needed as a call of its own, because this page's UpdateDisplay only shows or hides LED
    // controls and reads no values.
    RefreshValues(IOGROUP_ALL);
    return TRUE;
}

void CDuvalinkPage::ShowOptions(int i)
{
    const int ids[3] = {IDC_ANALOG_ACTIVE0 + i, IDC_IN_RANGE0 + i, IDC_OUT_RANGE0 + i};
    const bool analog = IsAnalogModel(m_model[i]) && m_pDuvalinkServer != nullptr;
    // The test of analog comes first in each line and also covers the null server, so the server
    // is asked only when it exists. Other models get three cleared, disabled boxes.
    const UINT checks[3] = {
        analog && m_pDuvalinkServer->IsAnalogActivated(i) != 0 ? 1u : 0u,
        analog && m_pDuvalinkServer->GetRangeFlag(i, 0) ? 1u : 0u,
        analog && m_pDuvalinkServer->GetRangeFlag(i, 1) ? 1u : 0u,
    };
    for (int k = 0; k < 3; ++k) {
        if (CWnd* box = GetDlgItem(ids[k]))
            box->EnableWindow(analog ? TRUE : FALSE);
        // Setting the check by code sends no BN_CLICKED, so this does not run back into the click
        // handlers.
        CheckDlgButton(ids[k], checks[k]);
    }
}

// Models without analog channels get the placeholder text, whatever value the server holds.
CString CDuvalinkPage::ValueText(int i, int value) const
{
    if (!IsAnalogModel(m_model[i]))
        return CString(LoadStringText(IDS_DUVALINK_NO_VALUE));
    CString text;
    text.Format("%d", value);
    return text;
}

void CDuvalinkPage::UpdateDisplay(int)
{
    for (int k = 0; k < CELLS; ++k) {
        if (m_byte[k].m_hWnd == nullptr)
            continue;
        const bool shown = m_firstShown[IOGROUP_DIGITAL] + k <= m_start[IOGROUP_DIGITAL] + m_count[IOGROUP_DIGITAL] - 1;
        m_byte[k].ShowWindow(shown ? SW_SHOW : SW_HIDE);
    }
}

// Counts the devices directly after the first that share its port, stopping at the first
// difference: ports 3, 3, 3, 5 give 2. Without a valid first port the result is 0, so that equal
// empty entries do not count as a chain.
int CDuvalinkPage::GetChainCount() const
{
    const SHORT port = static_cast<SHORT>(m_comPort[0]);
    if (port < 1)
        return 0;
    int chain = 0;
    for (int d = 1; d < DEVICES && m_comPort[d] == m_comPort[0]; ++d)
        ++chain;
    return chain;
}

// Draws in two passes, first the filled boxes and then lines and texts on top of them. It also
// brings the port labels, the enabled state of the LED controls and the chain display into line
// with the copied models and ports.
void CDuvalinkPage::OnPaint()
{
    CPaintDC dc(this);
    for (int d = 0; d < DEVICES; ++d) {
        CRect frame;
        if (CWnd* f = GetDlgItem(IDC_DEVICE_FRAME0 + d))
            f->GetWindowRect(&frame);
        ScreenToClient(&frame);
        CBrush fill(BOX_FILL);
        CBrush* oldBrush = dc.SelectObject(&fill);
        dc.RoundRect(frame.left, frame.top, frame.right, frame.bottom, 7, 7);
        dc.SelectObject(oldBrush);
    }

    CFont font;
    font.CreatePointFont(80, "MS Sans Serif", &dc);
    CFont* oldFont = dc.SelectObject(&font);
    const int h = dc.GetTextExtent(CString("Duvalink 4")).cy;
    const int chain = GetChainCount();
    CPen pen(PS_SOLID, 2, RGB(0, 0, 0));
    CPen* oldPen = dc.SelectObject(&pen);
    dc.SetBkMode(TRANSPARENT);

    for (int d = 1; d <= DEVICES; ++d) {
        const int i = d - 1;
        CRect frame;
        if (CWnd* f = GetDlgItem(IDC_DEVICE_FRAME0 + i))
            f->GetWindowRect(&frame);
        ScreenToClient(&frame);
        CRect first;
        if (m_byte[2 * i].m_hWnd != nullptr) {
            m_byte[2 * i].GetWindowRect(&first);
            ScreenToClient(&first);
        }
        const int x = first.left;
        const SHORT port = static_cast<SHORT>(m_comPort[i]);

        CString label;
        // Devices chained to the first share its connection and get no line of their own. With a
        // chain of 2, devices 2 and 3 are skipped, while device 4 passes because 3 > 2.
        if (port >= 1 && (d == 1 || d - 1 > chain)) {
            const int middle = (frame.left + frame.right) / 2;
            dc.MoveTo(middle, frame.top);
            dc.LineTo(middle, frame.top - 30);
            if (m_model[i] == DUVALINK_ANALOG_VEX || m_model[i] == DUVALINK_DIGITAL_PIM)
                label.Format("USB (COM%d)", static_cast<int>(port));
            else
                label.Format("COM%d", static_cast<int>(port));
        }
        // Set in every case: the empty label removes the text of a port that is gone or has become
        // part of the chain.
        SetDlgItemText(IDC_COM_LABEL0 + i, label);

        CString name;
        name.Format("Duvalink %d", d);
        dc.TextOut(x, frame.top + 5, name);
        const CString model = ModelName(m_model[i]);
        if (!model.IsEmpty())
            dc.TextOut(x, frame.top + h + 5, model);

        // The first LED byte is used by any model other than DUVALINK_NONE, the second only by
        // models with an odd code.
        const bool ports[2] = {m_model[i] != DUVALINK_NONE, (m_model[i] % 2) != 0};
        for (int p = 0; p < 2; ++p) {
            CDLByte& byte = m_byte[2 * i + p];
            if (byte.m_hWnd == nullptr)
                continue;
            // Does nothing when the flag is unchanged, so repeated painting does not keep
            // invalidating the control; SetPosition below behaves the same way.
            byte.SetEnabled(ports[p] ? TRUE : FALSE);
            if (ports[p]) {
                CRect r;
                byte.GetWindowRect(&r);
                ScreenToClient(&r);
                CString text;
                text.Format("Port %d", p + 1);
                dc.TextOut(r.left, r.top - h, text);
            }
        }
    }
    dc.SelectObject(oldPen);
    dc.SelectObject(oldFont);
    m_chain.SetPosition(chain);
}

void CDuvalinkPage::RefreshValues(int group)
{
    TakePortsAndModels();
    if (m_hWnd == nullptr)
        return;
    // Marks the whole page before the direct call, because the paint DC is clipped to the invalid
    // region.
    Invalidate(TRUE);
    // Painting at once also updates the enabled flags of the LED controls, and the setters below
    // draw only on enabled ones.
    OnPaint();
    if (m_pServer != nullptr && (group == IOGROUP_ALL || group == IOGROUP_DIGITAL)) {
        // The address serves directly as the cell index here, hence the extra limit of CELLS.
        for (LONG a = m_firstShown[IOGROUP_DIGITAL]; a <= m_lastShown[IOGROUP_DIGITAL] && a < CELLS; ++a) {
            DWORD in = 0;
            DWORD out = 0;
            (void)m_pServer->GetValue(IOAREA_INPUT, a, &in);
            (void)m_pServer->GetValue(IOAREA_OUTPUT, a, &out);
            m_byte[a].SetInputs(in);
            m_byte[a].SetOutputs(out);
        }
    }
    for (int i = 0; i < DEVICES; ++i) {
        ShowOptions(i);
        if (group == IOGROUP_ALL || group == IOGROUP_ANALOG_IN) {
            for (int n = 0; n < 4; ++n) {
                DWORD v = 0;
                if (m_pServer != nullptr)
                    (void)m_pServer->GetValue(IOAREA_ANALOG_IN, 4 * i + n, &v);
                // Inputs are numbered through all devices, four each: device index 2 with n = 1 is
                // address 9. The control ids must be consecutive in the same order; the outputs
                // below do this with two per device.
                SetDlgItemText(IDC_DL_AIN0 + 4 * i + n, ValueText(i, static_cast<int>(static_cast<LONG>(v))));
            }
        }
        if (group == IOGROUP_ALL || group == IOGROUP_ANALOG_OUT) {
            for (int n = 0; n < 2; ++n) {
                DWORD v = 0;
                if (m_pServer != nullptr)
                    (void)m_pServer->GetValue(IOAREA_ANALOG_OUT, 2 * i + n, &v);
                SetDlgItemText(IDC_DL_AOUT0 + 2 * i + n, ValueText(i, static_cast<int>(static_cast<LONG>(v))));
            }
        }
    }
    ShowStateText();
}

// One notice carries two neighbouring bytes, low byte first: address 2 with value 0x0105 sets
// control 2 to 0x05 and control 3 to 0x01. Addresses above 6 are dropped because the second
// control would lie beyond the last one.
void CDuvalinkPage::OnDigitalChanged(NotifyCode code, BYTE, BYTE low, WORD value)
{
    const int k = low;
    if (k > 6)
        return;
    if (code == NOTIFY_INPUT_BYTE) {
        m_byte[k].SetInputs(LOBYTE(value));
        m_byte[k + 1].SetInputs(HIBYTE(value));
    } else if (code == NOTIFY_OUTPUT_BYTE) {
        m_byte[k].SetOutputs(LOBYTE(value));
        m_byte[k + 1].SetOutputs(HIBYTE(value));
    }
}

void CDuvalinkPage::OnAnalogChanged(NotifyCode code, BYTE, BYTE low, int value)
{
    const int i = low;
    // Only the low 16 bits count, taken as signed, so 65535 is shown as -1.
    const int shown = static_cast<SHORT>(static_cast<WORD>(value));
    // Dividing the address by the channels per device gives the device whose model decides the
    // text: input 9 belongs to device index 2, and so does output 5 below.
    if (code == NOTIFY_ANALOG_IN && i < 16)
        SetDlgItemText(IDC_DL_AIN0 + i, ValueText(i / 4, shown));
    else if (code == NOTIFY_ANALOG_OUT && i < 8)
        SetDlgItemText(IDC_DL_AOUT0 + i, ValueText(i / 2, shown));
}

void CDuvalinkPage::OnSearch()
{
    if (m_pDuvalinkServer != nullptr && m_pDuvalinkServer->HasControlWindow())
        m_pDuvalinkServer->Rescan();
}

// The button id gives the device index, and the check state is read after the click has already
// changed it.
void CDuvalinkPage::OnActivatedClicked(UINT id)
{
    const int i = static_cast<int>(id) - IDC_ANALOG_ACTIVE0;
    if (m_pDuvalinkServer != nullptr && i >= 0 && i < DEVICES)
        (void)m_pDuvalinkServer->SetAnalogActivated(i, IsDlgButtonChecked(static_cast<int>(id)) != 0 ? 1 : 0);
}

void CDuvalinkPage::OnRangeClicked(UINT id)
{
    if (m_pDuvalinkServer == nullptr)
        return;
    const int n = static_cast<int>(id);
    const LONG flag = IsDlgButtonChecked(n) != 0 ? 1 : 0;
    // The message map covers the whole span from the first input box to the last output box, so
    // ids between the two blocks are sorted out here. The second argument is 0 for input and 1 for
    // output, as in ShowOptions.
    if (n >= IDC_IN_RANGE0 && n < IDC_IN_RANGE0 + DEVICES)
        (void)m_pDuvalinkServer->SetRangeFlag(n - IDC_IN_RANGE0, 0, flag);
    else if (n >= IDC_OUT_RANGE0 && n < IDC_OUT_RANGE0 + DEVICES)
        (void)m_pDuvalinkServer->SetRangeFlag(n - IDC_OUT_RANGE0, 1, flag);
}
