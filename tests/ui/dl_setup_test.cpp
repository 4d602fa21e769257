// The "Define IO range" dialog: its validation order, the platform's messages and the
// up-down controls.
#include "ui/dl_setup.h"
#include "ui_test_util.h"

#include "resource.h"
#include "win/msgbox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Drives the dialog in two ways: modally through DoModal for the results of OK and Cancel, and
// modeless through Create for the up-down controls. Prepare puts start values, limits and steps
// into the dialog's public fields before either call. The modal tests hand their typing and
// clicking to RunModal, which runs it inside the dialog's own event loop, so whatever depends on
// the open dialog is read there and the result code is checked afterwards. Refusals are read back
// from a message box recorder, while accepted values are read from m_start and m_count.
const char kInteger[] = "Please enter an integer.";

// An IoTriple holds digital, analog input and analog output in that order; OkStoresTheSixValues
// shows it with {40, 1000, 3}. Call this before DoModal or Create, because the edits take their
// first texts from these fields.
void Prepare(CDLSetup& dlg, IoTriple start, IoTriple count, IoTriple lowest = {0, 0, 0},
             IoTriple highest = {255, 1023, 1023}, IoTriple step = {1, 1, 1})
{
    dlg.m_start = start;
    dlg.m_count = count;
    dlg.m_lowest = lowest;
    dlg.m_highest = highest;
    dlg.m_step = step;
}

// Presses the button through its Qt widget, so the click is handled before this returns. The
// ASSERT_NE on an unknown id leaves this helper alone; the calling test goes on.
void Click(CDialog& dlg, int id)
{
    CWnd* b = dlg.GetDlgItem(id);
    ASSERT_NE(b, nullptr);
    qobject_cast<QAbstractButton*>(b->GetWidget())->click();
}

// Runs the dialog modally; while it is open, act() runs once (and may close it). A dialog
// still open afterwards is cancelled, so the test never hangs.
INT_PTR RunModal(CDLSetup& dlg, const std::function<void()>& act)
{
    // A zero timer fires once an event loop runs, here the one inside DoModal, so act() meets an
    // open dialog. Capturing by reference works because act and dlg belong to the caller, who
    // waits in DoModal meanwhile. The handle and the visibility are tested first because act() may
    // already have closed the dialog with OK, and then there is nothing left to cancel.
    QTimer::singleShot(0, [&] {
        act();
        if (dlg.m_hWnd && dlg.GetWidget()->isVisible())
            Click(dlg, IDCANCEL);
    });
    return dlg.DoModal();
}

// One row of typed texts with the expected verdict. The limits are part of the row because the
// range named in a message is computed from them.
struct ValidationCase
{
    const char* name;
    IoTriple lowest, highest;
    // Texts typed into the six edits: digital start, digital count, ain start, ain count,
    // aout start, aout count.
    const char* texts[6];
    const char* message; // null: OK passes
    int focus;           // the control that gets the focus on refusal
};

class DLSetupValidation : public testing::TestWithParam<ValidationCase>
{
};

// A refused row must keep the dialog open, show a single box and move the focus to the offending
// edit. An accepted row must end with IDOK and no box.
TEST_P(DLSetupValidation, RefusesWithThePlatformMessage)
{
    const ValidationCase& c = GetParam();
    CMessageBoxRecorder boxes;
    CDLSetup dlg;
    Prepare(dlg, {0, 0, 0}, {8, 8, 8}, c.lowest, c.highest);
    // Same order as the texts of a ValidationCase, since the loop below pairs the two arrays by
    // index.
    const int edits[6] = {IDC_DIG_START, IDC_DIG_COUNT, IDC_AIN_START, IDC_AIN_COUNT, IDC_AOUT_START, IDC_AOUT_COUNT};
    bool stayedOpen = false;
    bool focusOnField = false;
    const INT_PTR result = RunModal(dlg, [&] {
        for (int i = 0; i < 6; ++i)
            dlg.SetDlgItemText(edits[i], c.texts[i]);
        Click(dlg, IDOK);
        // Has to be read inside the modal loop: when this lambda ends, RunModal cancels a dialog
        // that is still open, and both its visibility and its focus are gone.
        stayedOpen = dlg.GetWidget()->isVisible();
        if (c.focus)
            focusOnField = dlg.GetWidget()->focusWidget() == dlg.GetDlgItem(c.focus)->GetWidget();
    });
    if (!c.message) {
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(boxes.Count(), 0u);
        return;
    }
    EXPECT_TRUE(stayedOpen);
    // IDCANCEL stems from RunModal's own click on Cancel, after the refused OK left the dialog
    // open.
    EXPECT_EQ(result, IDCANCEL);
    ASSERT_EQ(boxes.Count(), 1u); // the first failing check alone speaks
    const MessageBoxRecord box = boxes.Records()[0];
    EXPECT_EQ(box.text, c.message);
    EXPECT_EQ(box.type & MB_ICONMASK, MB_ICONEXCLAMATION);
    EXPECT_TRUE(focusOnField);
    // Cancel leaves the fields as the page set them.
    EXPECT_EQ(dlg.m_start, (IoTriple{0, 0, 0}));
    EXPECT_EQ(dlg.m_count, (IoTriple{8, 8, 8}));
}

const IoTriple kLow{0, 0, 0};
const IoTriple kHigh{255, 1023, 1023};

// A count may reach highest - start + 1, and an analog count no more than 64: start 250 allows 255
// - 250 + 1 = 6, start 1000 allows 24, start 10 would allow 1014 but stops at 64. A typed digital
// count is not held to the 16 of its up-down control, so 20 passes. Start 300 gives the limit -44,
// and the count is refused ahead of its start. In the "abc" row the later 999 goes unreported,
// because the first unreadable edit ends the exchange.
INSTANTIATE_TEST_SUITE_P(
    Cases, DLSetupValidation,
    testing::Values(
        ValidationCase{"DigitalCountPastHighest", kLow, kHigh, {"250", "10", "0", "8", "0", "8"},
                       "Please enter an integer between 1 and 6.", IDC_DIG_COUNT},
        ValidationCase{"DigitalCountFits", kLow, kHigh, {"250", "6", "0", "8", "0", "8"}, nullptr, 0},
        ValidationCase{"DigitalCountAboveSpinRangeTyped", kLow, kHigh, {"0", "20", "0", "8", "0", "8"}, nullptr, 0},
        ValidationCase{"AnalogInCountPastHighest", kLow, kHigh, {"0", "8", "1000", "30", "0", "8"},
                       "Please enter an integer between 1 and 24.", IDC_AIN_COUNT},
        ValidationCase{"AnalogInCountAboveImage", kLow, kHigh, {"0", "8", "10", "65", "0", "8"},
                       "Please enter an integer between 1 and 64.", IDC_AIN_COUNT},
        ValidationCase{"AnalogOutCountAboveImage", kLow, kHigh, {"0", "8", "0", "8", "10", "65"},
                       "Please enter an integer between 1 and 64.", IDC_AOUT_COUNT},
        ValidationCase{"DigitalStartBelowLowest", IoTriple{10, 0, 0}, kHigh, {"5", "1", "0", "8", "0", "8"},
                       "Please enter an integer between 10 and 255.", IDC_DIG_START},
        ValidationCase{"CountCheckedBeforeItsStart", kLow, kHigh, {"300", "1", "0", "8", "0", "8"},
                       "Please enter an integer between 1 and -44.", IDC_DIG_COUNT},
        ValidationCase{"AnalogOutStartBelowLowest", IoTriple{0, 0, 4}, kHigh, {"0", "8", "0", "8", "2", "8"},
                       "Please enter an integer between 4 and 1023.", IDC_AOUT_START},
        ValidationCase{"NotANumberStopsTheExchange", kLow, kHigh, {"0", "abc", "0", "999", "0", "8"}, kInteger,
                       IDC_DIG_COUNT},
        ValidationCase{"EmptyIsNotANumber", kLow, kHigh, {"", "8", "0", "8", "0", "8"}, kInteger, IDC_DIG_START},
        ValidationCase{"BeyondThirtyTwoBits", kLow, kHigh, {"0", "8", "0", "8", "99999999999", "8"}, kInteger,
                       IDC_AOUT_START},
        ValidationCase{"BlanksAroundANumberPass", kLow, kHigh, {" 12 ", "8", "0", "8", "0", "8"}, nullptr, 0}),
    [](const testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

// The values sit at the edge of what OK accepts: analog input 1000 with count 24 ends at 1000 + 24
// - 1 = 1023, the highest address, and 64 is the largest analog count.
TEST(DLSetup, OkStoresTheSixValues)
{
    CDLSetup dlg;
    Prepare(dlg, {0, 0, 0}, {8, 8, 8});
    const INT_PTR result = RunModal(dlg, [&] {
        CString text;
        dlg.GetDlgItemText(IDC_AIN_COUNT, text);
        EXPECT_EQ(text, "8"); // the fields reach the edits at start
        dlg.SetDlgItemText(IDC_DIG_START, "40");
        dlg.SetDlgItemText(IDC_DIG_COUNT, "16");
        dlg.SetDlgItemText(IDC_AIN_START, "1000");
        dlg.SetDlgItemText(IDC_AIN_COUNT, "24");
        dlg.SetDlgItemText(IDC_AOUT_START, "3");
        dlg.SetDlgItemText(IDC_AOUT_COUNT, "64");
        SaveScreenshot(dlg, "dlsetup_define_io_range");
        Click(dlg, IDOK);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dlg.m_start, (IoTriple{40, 1000, 3}));
    EXPECT_EQ(dlg.m_count, (IoTriple{16, 24, 64}));
}

TEST(DLSetup, FocusStartsOnDigitalStart)
{
    CDLSetup dlg;
    Prepare(dlg, {0, 0, 0}, {8, 8, 8});
    bool focus = false;
    RunModal(dlg, [&] { focus = dlg.GetWidget()->focusWidget() == dlg.GetDlgItem(IDC_DIG_START)->GetWidget(); });
    EXPECT_TRUE(focus);
}

// Creates the dialog modeless, so the up-down controls can be stepped directly from the test body
// without a modal loop.
class DLSetupSpin : public testing::Test
{
protected:
    void SetUp() override
    {
        // Digital count 15 is one below the end of its range, so two steps are enough to test the
        // stop. Steps of 2 for the analog starts tell the page's step apart from the plain step of
        // 1.
        Prepare(m_dlg, {0, 1000, 752}, {15, 8, 8}, {0, 0, 0}, {255, 1023, 1023}, {1, 2, 2});
        ASSERT_TRUE(m_dlg.Create(IDD_DEFINE_RANGE, nullptr));
    }
    // Gives null when the id is unknown or names another kind of control. RangesAndBuddies checks
    // for that; the other tests use the result directly.
    CSpinButtonCtrl* Spin(int id) { return dynamic_cast<CSpinButtonCtrl*>(m_dlg.GetDlgItem(id)); }
    std::string Text(int id)
    {
        CString t;
        m_dlg.GetDlgItemText(id, t);
        return t.Str();
    }
    CDLSetup m_dlg;
};

// The start ranges follow m_lowest and m_highest, while the counts have fixed ends that ignore the
// start: with analog input start 1000 the control still runs to 64, although OK would accept at
// most 24.
TEST_F(DLSetupSpin, RangesAndBuddies)
{
    struct Expect
    {
        int spin, edit, lower, upper;
    };
    for (const Expect& e : {Expect{IDC_DIG_START_SPIN, IDC_DIG_START, 0, 255}, Expect{IDC_DIG_COUNT_SPIN, IDC_DIG_COUNT, 1, 16},
                            Expect{IDC_AIN_START_SPIN, IDC_AIN_START, 0, 1023}, Expect{IDC_AIN_COUNT_SPIN, IDC_AIN_COUNT, 1, 64},
                            Expect{IDC_AOUT_START_SPIN, IDC_AOUT_START, 0, 1023},
                            Expect{IDC_AOUT_COUNT_SPIN, IDC_AOUT_COUNT, 1, 64}}) {
        CSpinButtonCtrl* spin = Spin(e.spin);
        ASSERT_NE(spin, nullptr) << e.spin;
        int lo = 0, hi = 0;
        spin->GetRange32(lo, hi);
        EXPECT_EQ(lo, e.lower) << e.spin;
        EXPECT_EQ(hi, e.upper) << e.spin;
        EXPECT_EQ(spin->GetBuddy(), m_dlg.GetDlgItem(e.edit)) << e.spin;
    }
}

// From 15 the first step gives 16 and the second is held there without wrapping to 1. The step
// back gives 15 at once, so the held step has left no excess behind.
TEST_F(DLSetupSpin, DigitalCountStopsAtSixteen)
{
    Spin(IDC_DIG_COUNT_SPIN)->Step(1);
    EXPECT_EQ(Text(IDC_DIG_COUNT), "16");
    Spin(IDC_DIG_COUNT_SPIN)->Step(1);
    EXPECT_EQ(Text(IDC_DIG_COUNT), "16");
    Spin(IDC_DIG_COUNT_SPIN)->Step(-1);
    EXPECT_EQ(Text(IDC_DIG_COUNT), "15");
}

// The results must be bare digits: 1000 + 2 reads "1002", with no thousands separator.
TEST_F(DLSetupSpin, AnalogStartsStepByThePageStepInPlainDigits)
{
    Spin(IDC_AIN_START_SPIN)->Step(1);
    EXPECT_EQ(Text(IDC_AIN_START), "1002");
    // The second argument must not enlarge the step: 752 - 2 = 750.
    Spin(IDC_AOUT_START_SPIN)->Step(-1, 5000);
    EXPECT_EQ(Text(IDC_AOUT_START), "750");
    Spin(IDC_DIG_START_SPIN)->Step(1);
    EXPECT_EQ(Text(IDC_DIG_START), "1");
    // Counts step by one.
    Spin(IDC_AIN_COUNT_SPIN)->Step(1);
    EXPECT_EQ(Text(IDC_AIN_COUNT), "9");
}

TEST_F(DLSetupSpin, ClickOnTheArrowsMovesTheBuddy)
{
    QWidget* spin = Spin(IDC_DIG_COUNT_SPIN)->GetWidget();
    // Sends a full press and release at x 2 and the given height, in the widget's own coordinates.
    // sendEvent delivers before it returns, so the buddy's text can be checked right after a
    // click.
    auto click = [&](int y) {
        const QPointF p(2, y);
        QMouseEvent press(QEvent::MouseButtonPress, p, spin->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, p, spin->mapToGlobal(p), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(spin, &press);
        QApplication::sendEvent(spin, &release);
    };
    click(spin->height() - 2); // lower arrow
    EXPECT_EQ(Text(IDC_DIG_COUNT), "14");
    // Two clicks, 14 to 15 to 16, show that the arrow responds again after a release.
    click(1); // upper arrow
    click(1);
    EXPECT_EQ(Text(IDC_DIG_COUNT), "16");
    SaveScreenshot(m_dlg, "dlsetup_modeless");
}

TEST_F(DLSetupSpin, ArrowKeysInTheEditMoveIt)
{
    QWidget* edit = m_dlg.GetDlgItem(IDC_AIN_START)->GetWidget();
    // The key goes to the edit, not to the up-down control, and must still move the value by the
    // page's step of 2.
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QApplication::sendEvent(edit, &up);
    EXPECT_EQ(Text(IDC_AIN_START), "1002");
}

} // namespace
