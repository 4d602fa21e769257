/*
 * Maps eight cells per I/O group onto a movable part of the address window configured in the
 * device server. m_start and m_count copy the server's windows, m_firstShown and m_lastShown hold
 * the part on screen, and changes to them are followed by UpdateDisplay, which clamps, relabels
 * and then calls RefreshValues. Single changes arrive as notices and touch one cell through
 * OnDigitalChanged or OnAnalogChanged. Notices can be missed while the page is not registered, so
 * activation compares the windows again and reads the values afresh.
 */
#include "ui/device_page.h"

#include "ui/dl_setup.h"
#include "win/msgbox.h"

#include <algorithm>
#include <string>

namespace {

// Every step in use is 1 or 2; a step below 1 is taken as 1 so that no loop or division over
// the cells can run away.
LONG StepOf(const IoTriple& step, int group) { return std::max<LONG>(1, step[group]); }

// The label control of cell k of a group, and the value static of an analog cell.
int LabelId(int group, int k)
{
    // Indexed by group, so the order must stay digital, analog in, analog out, and the eight
    // control ids of a group must be consecutive.
    static const int first[3] = {IDC_IOBYTE0, IDC_AIN_LABEL0, IDC_AOUT_LABEL0};
    return first[group] + k;
}
int AnalogValueId(int group, int k) { return (group == IOGROUP_ANALOG_IN ? IDC_AIN_VALUE0 : IDC_AOUT_VALUE0) + k; }

} // namespace

BEGIN_MESSAGE_MAP(CDevicePage, CPropertyPage)
    ON_BN_CLICKED(IDC_DEFINE_RANGE, &CDevicePage::OnDefineRange)
    ON_BN_CLICKED(IDC_FORWARD_DIGITAL, &CDevicePage::OnForwardDigital)
    ON_BN_CLICKED(IDC_FORWARD_AIN, &CDevicePage::OnForwardAnalogIn)
    ON_BN_CLICKED(IDC_FORWARD_AOUT, &CDevicePage::OnForwardAnalogOut)
    ON_BN_CLICKED(IDC_BACK_DIGITAL, &CDevicePage::OnBackDigital)
    ON_BN_CLICKED(IDC_BACK_AIN, &CDevicePage::OnBackAnalogIn)
    ON_BN_CLICKED(IDC_BACK_AOUT, &CDevicePage::OnBackAnalogOut)
    ON_BN_CLICKED(IDC_SPECIAL_FUNCTION, &CDevicePage::OnSpecialFunction)
    ON_BN_CLICKED(IDC_SPECIAL_OPTION, &CDevicePage::OnSpecialOption)
    ON_WM_PAINT()
    ON_MESSAGE(WM_DEVICE_NOTIFY, &CDevicePage::OnDeviceNotify)
    ON_MESSAGE(WM_RANGES_CHANGED, &CDevicePage::OnRangesChanged)
    ON_MESSAGE(WM_NOTIFY_ENABLE, &CDevicePage::OnNotifyEnable)
END_MESSAGE_MAP()

CDevicePage::CDevicePage()
{
    m_labelFormat[IOGROUP_DIGITAL] = "EB %d\nAB %d";
    m_labelFormat[IOGROUP_ANALOG_IN] = "ANIN %d";
    m_labelFormat[IOGROUP_ANALOG_OUT] = "ANOUT %d";
}

// The registered window is compared first, so that a registration since taken over by another
// window is left alone.
CDevicePage::~CDevicePage()
{
    // The server must not post to a window that is going away.
    if (m_pServer && m_hWnd && m_pServer->GetNotifyWindow() == m_hWnd)
        m_pServer->SetNotifyWindow(nullptr);
}

void CDevicePage::DoDataExchange(CDataExchange*) {}

// Start 10, count 8 and step 2 give 24. A count of 0 gives an address below the start, and
// UpdateDisplay then hides all cells of the group.
LONG CDevicePage::LastConfigured(int group) const
{
    return m_start[group] + (m_count[group] - 1) * StepOf(m_step, group);
}

void CDevicePage::RegisterNotifyWindow(bool on)
{
    if (m_pServer)
        m_pServer->SetNotifyWindow(on ? m_hWnd : nullptr);
}

void CDevicePage::SetServer(CDeviceServer* server)
{
    m_pServer = server;
    if (m_pServer)
        m_pServer->SetNotifyWindow(m_hWnd); // none while the page has no window
}

BOOL CDevicePage::OnInitDialog()
{
    CPropertyPage::OnInitDialog();

    if (m_pServer) {
        RegisterNotifyWindow(true);
        // The windows must be copied before UpdateDisplay below, which clamps and labels from
        // m_start and m_count.
        m_pServer->GetRanges(m_start, m_count);
    }

    // The eight LED controls fill the byte area with 5 pixels free at each end and seven
    // equal gaps between them.
    CRect one;
    CDLByte::DefaultRect(&one);
    const int w = one.Width();
    const int h = one.Height();
    CRect area;
    if (CWnd* byteArea = GetDlgItem(IDC_BYTE_AREA))
        byteArea->GetWindowRect(&area);
    const int left = area.left + 5;
    // Both edges are still screen coordinates here. An area from 0 to 480 with controls 50 wide
    // gives (480 - 400 - 5 - 5) / 7 = 10, so the last control runs from 425 to 475.
    const int gap = (area.right - CELLS * w - left - 5) / 7;
    const int pitch = w + gap;
    CRect rect(left, area.top, left + w, area.top + h);
    ScreenToClient(&rect);
    for (int k = 0; k < CELLS; ++k) {
        // Created without WS_VISIBLE; UpdateDisplay shows the cells that lie inside the configured
        // window.
        m_byte[k].Create(nullptr, "", WS_CHILD, rect, this, static_cast<UINT>(IDC_IOBYTE0 + k));
        rect.OffsetRect(pitch, 0);
    }

    UpdateDisplay(IOGROUP_ALL);
    return TRUE;
}

BOOL CDevicePage::OnSetActive()
{
    if (m_pServer)
        RegisterNotifyWindow(true);
    // Moved windows already lead to a full redraw with fresh values. Otherwise the values are read
    // here, because changes made while the page was inactive sent it no notice.
    if (!TakeMovedWindows())
        RefreshValues(IOGROUP_ALL);
    return CPropertyPage::OnSetActive();
}

bool CDevicePage::TakeMovedWindows()
{
    if (!m_pServer || !m_hWnd)
        return false;
    IoTriple start;
    IoTriple count;
    m_pServer->GetRanges(start, count);
    if (start == m_start && count == m_count)
        return false;
    (void)OnRangesChanged(0, 0);
    return true;
}

BOOL CDevicePage::OnKillActive()
{
    if (m_pServer)
        RegisterNotifyWindow(false);
    return CPropertyPage::OnKillActive();
}

LRESULT CDevicePage::OnNotifyEnable(WPARAM enable, LPARAM)
{
    if (m_pServer)
        RegisterNotifyWindow(enable != 0);
    // Restored: the values stay as they are until the next notices, but windows the server
    // moved meanwhile are taken at once.
    if (enable != 0)
        (void)TakeMovedWindows();
    return 1;
}

// The low word of wParam is the code; lParam packs the address into its upper two bytes and the
// value into its low word. For example 0x010500FF is address 1 * 256 + 5 = 261 with value 255.
LRESULT CDevicePage::OnDeviceNotify(WPARAM wParam, LPARAM lParam)
{
    // Every notice already waiting for this page is handled in this one dispatch, in the order
    // of posting, so a burst of changes costs one pass through the message loop.
    for (;;) {
        const int code = static_cast<int>(wParam & 0xFFFF);
        const DWORD param = static_cast<DWORD>(lParam);
        const BYTE high = static_cast<BYTE>(param >> 24);
        const BYTE low = static_cast<BYTE>(param >> 16);
        const WORD value = static_cast<WORD>(param & 0xFFFF);
        switch (code) {
        case NOTIFY_REFRESH_ALL:
            RefreshValues(IOGROUP_ALL);
            break;
        case NOTIFY_STATE:
            ShowStateText();
            break;
        case NOTIFY_INPUT_BYTE:
        case NOTIFY_OUTPUT_BYTE:
            OnDigitalChanged(static_cast<NotifyCode>(code), high, low, value);
            break;
        case NOTIFY_ANALOG_IN:
        case NOTIFY_ANALOG_OUT:
            // The cast to SHORT restores the sign: 0xFFFF arrives as 65535 and is passed on as -1.
            OnAnalogChanged(static_cast<NotifyCode>(code), high, low, static_cast<SHORT>(value));
            break;
        default:
            break;
        }
        MSG next;
        // The window is tested again after each handler, since PeekMessage with a null handle
        // would take messages of the thread's other windows. The filter lets only this one message
        // out of the queue; input and painting keep their place.
        if (!m_hWnd || !PeekMessage(&next, m_hWnd, WM_DEVICE_NOTIFY, WM_DEVICE_NOTIFY, PM_REMOVE | PM_NOYIELD))
            return 1;
        wParam = next.wParam;
        lParam = next.lParam;
    }
}

LRESULT CDevicePage::OnRangesChanged(WPARAM, LPARAM)
{
    if (m_pServer) {
        // Copied before GetRanges overwrites m_start, as the loop needs the old value. With the
        // start moving from 10 to 0, a group shown from 10 moves to 0, while one scrolled to 18
        // stays there unless UpdateDisplay finds it out of range.
        const IoTriple oldStart = m_start;
        m_pServer->GetRanges(m_start, m_count);
        // A group shown from its start keeps being shown from its start when the start moves,
        // so the version mode's switch back to 0 shows the labels from 0 again.
        for (int g = IOGROUP_DIGITAL; g <= IOGROUP_ANALOG_OUT; ++g)
            if (m_firstShown[g] == oldStart[g])
                m_firstShown[g] = m_start[g];
    }
    UpdateDisplay(IOGROUP_ALL);
    return 1;
}

// A negative group runs the function once for each of the three groups, through the virtual call,
// so an override sees the single groups too.
void CDevicePage::UpdateDisplay(int group)
{
    if (group < 0) {
        for (int g = IOGROUP_DIGITAL; g <= IOGROUP_ANALOG_OUT; ++g)
            UpdateDisplay(g);
        return;
    }
    if (group > IOGROUP_ANALOG_OUT)
        return;
    const int g = group;
    const LONG step = StepOf(m_step, g);
    const LONG last = LastConfigured(g);
    // A first address outside the configured window falls back to the start, not to the nearest
    // valid address.
    if (m_firstShown[g] < m_start[g] || m_firstShown[g] > last)
        m_firstShown[g] = m_start[g];
    // The last page may be short: start 0, count 20 and first address 16 give min(23, 19) = 19, so
    // cells 0 to 3 are shown and the other four hidden.
    m_lastShown[g] = std::min(m_firstShown[g] + 7 * step, last);

    for (int k = 0; k < CELLS; ++k) {
        const LONG a = m_firstShown[g] + k * step;
        CString label;
        if (g == IOGROUP_DIGITAL)
            label.Format(m_labelFormat[g], static_cast<int>(a), static_cast<int>(a));
        else
            label.Format(m_labelFormat[g], static_cast<int>(a));
        CWnd* labelWnd = GetDlgItem(LabelId(g, k));
        if (labelWnd)
            labelWnd->SetWindowText(label);
        const int show = a <= last ? SW_SHOW : SW_HIDE;
        if (labelWnd)
            labelWnd->ShowWindow(show);
        if (g == IOGROUP_DIGITAL) {
            if (m_byte[k].m_hWnd)
                m_byte[k].ShowWindow(show);
        } else if (CWnd* valueWnd = GetDlgItem(AnalogValueId(g, k))) {
            valueWnd->ShowWindow(show);
        }
    }

    // The button ids must follow the group order. Disabling them at the ends is what keeps the
    // user from scrolling past the window, since ScrollForward does not check the end itself.
    if (CWnd* back = GetDlgItem(IDC_BACK_DIGITAL + g))
        back->EnableWindow(m_firstShown[g] > m_start[g]);
    if (CWnd* forward = GetDlgItem(IDC_FORWARD_DIGITAL + g))
        forward->EnableWindow(m_lastShown[g] < last);

    RefreshValues(g);
}

void CDevicePage::RefreshValues(int group)
{
    if (m_pServer) {
        // True for the digital group and for the negative value that stands for all groups.
        if (group <= IOGROUP_DIGITAL) {
            for (LONG a = m_firstShown[IOGROUP_DIGITAL]; a <= m_lastShown[IOGROUP_DIGITAL]; ++a) {
                // The cell index is the plain distance between addresses, which fits a digital
                // step of 1; OnDigitalChanged counts the same way.
                const LONG k = a - m_firstShown[IOGROUP_DIGITAL];
                if (k < 0 || k >= CELLS)
                    break;
                // Preset to 0 because the results of GetValue are dropped: an address that
                // delivers nothing shows as 0.
                DWORD in = 0;
                DWORD out = 0;
                (void)m_pServer->GetValue(IOAREA_INPUT, a, &in);
                (void)m_pServer->GetValue(IOAREA_OUTPUT, a, &out);
                m_byte[k].SetInputs(in);
                m_byte[k].SetOutputs(out);
            }
        }
        for (int g = IOGROUP_ANALOG_IN; g <= IOGROUP_ANALOG_OUT; ++g) {
            if (group >= 0 && group != g)
                continue;
            const IoArea area = g == IOGROUP_ANALOG_IN ? IOAREA_ANALOG_IN : IOAREA_ANALOG_OUT;
            const LONG step = StepOf(m_step, g);
            for (LONG a = m_firstShown[g]; a <= m_lastShown[g]; a += step) {
                // With step 2 and first address 0, address 14 belongs to cell 7.
                const LONG k = (a - m_firstShown[g]) / step;
                if (k >= CELLS)
                    break;
                DWORD value = 0;
                (void)m_pServer->GetValue(area, a, &value);
                CString text;
                // Through LONG, so that 0xFFFFFFFF is printed as -1.
                text.Format("%d", static_cast<int>(static_cast<LONG>(value)));
                SetDlgItemText(AnalogValueId(g, static_cast<int>(k)), text);
            }
        }
    }
    ShowStateText();
}

void CDevicePage::ShowStateText()
{
    if (!m_pServer)
        return;
    std::string text;
    m_pServer->GetStateText(text);
    SetDlgItemText(IDC_STATE_TEXT, text.c_str());
}

// Updates a single LED column without asking the server. An address outside the eight cells is
// dropped; its value is read when scrolling brings it into view.
void CDevicePage::OnDigitalChanged(NotifyCode code, BYTE high, BYTE low, WORD value)
{
    const LONG a = high * 256 + low;
    const LONG k = a - m_firstShown[IOGROUP_DIGITAL];
    if (k < 0 || k >= CELLS)
        return;
    if (code == NOTIFY_INPUT_BYTE)
        m_byte[k].SetInputs(value);
    else if (code == NOTIFY_OUTPUT_BYTE)
        m_byte[k].SetOutputs(value);
}

void CDevicePage::OnAnalogChanged(NotifyCode code, BYTE high, BYTE low, int value)
{
    int g;
    if (code == NOTIFY_ANALOG_IN)
        g = IOGROUP_ANALOG_IN;
    else if (code == NOTIFY_ANALOG_OUT)
        g = IOGROUP_ANALOG_OUT;
    else
        return;
    const LONG a = high * 256 + low;
    const LONG step = StepOf(m_step, g);
    const LONG offset = a - m_firstShown[g];
    // Only an address that one of the cells shows: below the first one, or between two cells
    // of a step-2 row, the notice is dropped.
    if (offset < 0 || offset % step != 0)
        return;
    // With first address 0 and step 2, address 6 lands in cell 3, while 7 was dropped above.
    const LONG k = offset / step;
    if (k >= CELLS)
        return;
    CString text;
    text.Format("%d", value);
    SetDlgItemText(AnalogValueId(g, static_cast<int>(k)), text);
}

// Passes the page's copy through the dialog and on to the server. The limits have to be filled in
// before DoModal, since the dialog validates against them; on Cancel neither the page nor the
// server changes.
void CDevicePage::OnDefineRange()
{
    if (!m_pServer)
        return;
    CDLSetup dlg(nullptr); // modal to the main window
    m_pServer->GetLimits(dlg.m_lowest, dlg.m_highest);
    dlg.m_start = m_start;
    dlg.m_count = m_count;
    dlg.m_step = m_step;
    if (dlg.DoModal() != IDOK)
        return;
    m_start = dlg.m_start;
    m_count = dlg.m_count;
    // The dialog knows no steps: a count that would reach past the highest address with the
    // page's step is shortened before it reaches the server.
    for (int g = IOGROUP_DIGITAL; g <= IOGROUP_ANALOG_OUT; ++g) {
        const LONG step = StepOf(m_step, g);
        // Start 100, count 20, step 2 and highest address 127 would end at 138; the count becomes
        // 28 / 2 = 14 and the last address 126.
        if (m_start[g] + (m_count[g] - 1) * step > dlg.m_highest[g])
            m_count[g] = (dlg.m_highest[g] - m_start[g] + 1) / step;
    }
    // The server gets the new windows first, because UpdateDisplay ends by reading the values from
    // it.
    m_pServer->SetRanges(m_start, m_count);
    UpdateDisplay(IOGROUP_ALL);
}

void CDevicePage::OnSpecialFunction()
{
    if (m_pServer)
        m_pServer->SpecialFunction();
}

void CDevicePage::OnSpecialOption() {}

void CDevicePage::OnPaint()
{
    // Constructing the paint DC also validates the update region; without it Windows would send
    // WM_PAINT again and again.
    CPaintDC dc(this); // the page draws nothing beyond its controls
}

// Moves by eight cells, which is 16 addresses at step 2. UpdateDisplay then recomputes the last
// shown address, so a count of 20 from 0 is shown from 0, 8 and 16.
void CDevicePage::ScrollForward(int group)
{
    if (group < IOGROUP_DIGITAL || group > IOGROUP_ANALOG_OUT)
        return;
    const LONG d = 8 * StepOf(m_step, group);
    m_firstShown[group] += d;
    m_lastShown[group] = std::min(m_lastShown[group] + d, LastConfigured(group));
    RegisterNotifyWindow(true);
    UpdateDisplay(group);
}

void CDevicePage::ScrollBack(int group)
{
    if (group < IOGROUP_DIGITAL || group > IOGROUP_ANALOG_OUT)
        return;
    const LONG d = 8 * StepOf(m_step, group);
    // A scroll back stops at the start: with start 5 and first address 10 the result is max(2, 5)
    // = 5.
    m_firstShown[group] = std::max(m_firstShown[group] - d, m_start[group]);
    m_lastShown[group] = std::min(m_lastShown[group] - d, LastConfigured(group));
    RegisterNotifyWindow(true);
    UpdateDisplay(group);
}

void CDevicePage::OnForwardDigital() { ScrollForward(IOGROUP_DIGITAL); }
void CDevicePage::OnForwardAnalogIn() { ScrollForward(IOGROUP_ANALOG_IN); }
void CDevicePage::OnForwardAnalogOut() { ScrollForward(IOGROUP_ANALOG_OUT); }
void CDevicePage::OnBackDigital() { ScrollBack(IOGROUP_DIGITAL); }
void CDevicePage::OnBackAnalogIn() { ScrollBack(IOGROUP_ANALOG_IN); }
void CDevicePage::OnBackAnalogOut() { ScrollBack(IOGROUP_ANALOG_OUT); }
