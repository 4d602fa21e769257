/*
 * Edits start and count of three I/O groups on working copies that the caller fills in and reads
 * back after IDOK. OnInitDialog sets up the spin buttons, and OnOK runs DoDataExchange, which
 * moves the texts into the fields and then checks them. The spin ranges are fixed, whereas typed
 * entries are checked against m_lowest and m_highest.
 */
#include "ui/dl_setup.h"

#include "afx/ctrls.h"
#include "resource.h"
#include "win/msgbox.h"

#include <algorithm>

CDLSetup::CDLSetup(CWnd* pParent) : CDialog(IDD_DEFINE_RANGE, pParent) {}

BOOL CDLSetup::OnInitDialog()
{
    CDialog::OnInitDialog();

    struct SpinSetup
    {
        int spin;
        int lower;
        int upper;
        int step; // group whose step accelerates a start control, -1 for a count
    };
    const SpinSetup spins[] = {
        {IDC_DIG_START_SPIN, 0, 255, IOGROUP_DIGITAL},   {IDC_DIG_COUNT_SPIN, 1, 16, -1},
        {IDC_AIN_START_SPIN, 0, 1023, IOGROUP_ANALOG_IN}, {IDC_AIN_COUNT_SPIN, 1, 64, -1},
        {IDC_AOUT_START_SPIN, 0, 1023, IOGROUP_ANALOG_OUT}, {IDC_AOUT_COUNT_SPIN, 1, 64, -1},
    };
    for (const SpinSetup& s : spins) {
        auto* spin = dynamic_cast<CSpinButtonCtrl*>(GetDlgItem(s.spin));
        if (!spin)
            continue;
        spin->SetRange32(s.lower, s.upper);
        if (s.step >= 0) {
            // From the first moment on the start moves by the page's step.
            UDACCEL accel;
            accel.nSec = 0;
            // At least 1, since an increment of 0 would leave the arrows without effect.
            accel.nInc = static_cast<UINT>(std::max<LONG>(1, m_step[s.step]));
            spin->SetAccel(1, &accel);
        }
    }
    if (CWnd* edit = GetDlgItem(IDC_DIG_START))
        edit->SetFocus();
    // FALSE tells the dialog manager to leave the focus where it was just set.
    return FALSE;
}

void CDLSetup::OnOK()
{
    // Saved first because DDX_Text writes the fields before the range checks can refuse them.
    const IoTriple start = m_start;
    const IoTriple count = m_count;
    if (UpdateData(TRUE)) {
        EndDialog(IDOK);
        return;
    }
    // A refused entry leaves the page's values in place, so Cancel hands them back unchanged.
    m_start = start;
    m_count = count;
}

void CDLSetup::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_DIG_START, m_start[IOGROUP_DIGITAL]);
    DDX_Text(pDX, IDC_DIG_COUNT, m_count[IOGROUP_DIGITAL]);
    DDX_Text(pDX, IDC_AIN_START, m_start[IOGROUP_ANALOG_IN]);
    DDX_Text(pDX, IDC_AIN_COUNT, m_count[IOGROUP_ANALOG_IN]);
    DDX_Text(pDX, IDC_AOUT_START, m_start[IOGROUP_ANALOG_OUT]);
    DDX_Text(pDX, IDC_AOUT_COUNT, m_count[IOGROUP_ANALOG_OUT]);
    // The checks below apply only when reading from the controls, not when filling them.
    if (!pDX->m_bSaveAndValidate)
        return;
    // Each count is checked against the start just entered, before that start itself.
    DDV_MinMaxInt(pDX, m_count[IOGROUP_DIGITAL], 1, m_highest[IOGROUP_DIGITAL] - m_start[IOGROUP_DIGITAL] + 1);
    DDV_MinMaxInt(pDX, m_start[IOGROUP_DIGITAL], m_lowest[IOGROUP_DIGITAL], m_highest[IOGROUP_DIGITAL]);
    // The count is limited by the addresses left and by 64: start 1000 with highest address 1023
    // allows 24, start 0 allows 64. The digital count has no such fixed cap here.
    DDV_MinMaxInt(pDX, m_count[IOGROUP_ANALOG_IN], 1,
                  std::min(m_highest[IOGROUP_ANALOG_IN] - m_start[IOGROUP_ANALOG_IN] + 1, 64));
    DDV_MinMaxInt(pDX, m_start[IOGROUP_ANALOG_IN], m_lowest[IOGROUP_ANALOG_IN], m_highest[IOGROUP_ANALOG_IN]);
    DDV_MinMaxInt(pDX, m_count[IOGROUP_ANALOG_OUT], 1,
                  std::min(m_highest[IOGROUP_ANALOG_OUT] - m_start[IOGROUP_ANALOG_OUT] + 1, 64));
    DDV_MinMaxInt(pDX, m_start[IOGROUP_ANALOG_OUT], m_lowest[IOGROUP_ANALOG_OUT], m_highest[IOGROUP_ANALOG_OUT]);
}
