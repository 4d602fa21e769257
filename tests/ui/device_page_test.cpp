// The device page: layout of template 139, scrolling and hiding of the cells, the change
// notices (several drained in one dispatch), the analog rows with step 2, the range dialog
// with its shortening, the notify-window rules and the Virtual Controller page. Checked on
// the rendered pixels of the page wherever the page draws.
#include "ui/codesys_page.h"
#include "ui/device_page.h"
#include "ui/dl_setup.h"
#include "ui/plcsim_page.h"
#include "ui/virtualplc_page.h"
#include "ui_test_util.h"

#include "afx/host_p.h"
#include "resource.h"
#include "virtualplc/virtualplc_server.h"
#include "win/msgbox.h"
#include "win/variant.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr COLORREF kInOn = RGB(0, 255, 0);
constexpr COLORREF kInOff = RGB(0, 127, 0);
constexpr COLORREF kOutOn = RGB(255, 255, 0);
constexpr COLORREF kOutOff = RGB(127, 127, 0);

// A back-end without a device whose windows, limits and analog addressing a test chooses.
// It records what the page hands to SetRanges.
class CPageTestServer : public CDataOnlyServer
{
public:
    CPageTestServer(IoTriple start, IoTriple count, IoTriple highest = {255, 63, 63}, int analogUnit = 1)
    {
        m_highest = highest;
        m_analogUnit = analogUnit;
        StoreWindows(start, count);
    }

    LONG SetRanges(const IoTriple& starts, const IoTriple& counts) override
    {
        ++m_setRangesCalls;
        m_givenStarts = starts;
        m_givenCounts = counts;
        return CDataOnlyServer::SetRanges(starts, counts);
    }
    void SpecialFunction() override { ++m_specialCalls; }

    int m_setRangesCalls = 0;
    int m_specialCalls = 0;
    IoTriple m_givenStarts;
    IoTriple m_givenCounts;
};

// A sheet of its own around one or two device pages, shown offscreen.
class PageSheet
{
public:
    void Add(CDevicePage& page, CDeviceServer* server, UINT caption = 0)
    {
        page.Construct(IDD_DEVICE_PAGE, caption);
        page.SetServer(server);
        m_sheet.AddPage(&page);
    }
    void Show()
    {
        ASSERT_TRUE(m_sheet.Create());
        m_sheet.ShowWindow(SW_SHOW);
        QApplication::processEvents();
    }
    CPropertySheet& Sheet() { return m_sheet; }

private:
    CPropertySheet m_sheet;
};

// What the page shows now.
QImage Grab(CWnd& wnd) { return wnd.GetWidget()->grab().toImage(); }

COLORREF At(const QImage& img, int x, int y)
{
    const QColor c = img.pixelColor(x, y);
    return RGB(static_cast<BYTE>(c.red()), static_cast<BYTE>(c.green()), static_cast<BYTE>(c.blue()));
}

// A control's rectangle in the page's client coordinates.
CRect RectIn(CWnd& page, CWnd& control)
{
    CRect r;
    control.GetWindowRect(&r);
    page.ScreenToClient(&r);
    return r;
}

// The colour of one LED of digital cell k, read from the page's pixels.
COLORREF Led(CDevicePage& page, const QImage& img, int k, int column, int bit)
{
    const CRect r = RectIn(page, page.GetByteControl(k));
    const int x = column == 0 ? r.left + 14 : r.right - 14;
    return At(img, x, r.top + 26 + 10 * bit);
}

// Whether digital cell k shows input byte in and output byte out, LED by LED.
::testing::AssertionResult ShowsByte(CDevicePage& page, const QImage& img, int k, UINT in, UINT out)
{
    for (int bit = 0; bit < 8; ++bit) {
        const COLORREF wantIn = (in >> bit) & 1 ? kInOn : kInOff;
        const COLORREF wantOut = (out >> bit) & 1 ? kOutOn : kOutOff;
        if (Led(page, img, k, 0, bit) != wantIn)
            return ::testing::AssertionFailure() << "cell " << k << " input LED " << bit << " is 0x" << std::hex
                                                 << Led(page, img, k, 0, bit);
        if (Led(page, img, k, 1, bit) != wantOut)
            return ::testing::AssertionFailure() << "cell " << k << " output LED " << bit << " is 0x" << std::hex
                                                 << Led(page, img, k, 1, bit);
    }
    return ::testing::AssertionSuccess();
}

// Whether any LED colour is drawn where cell k's LEDs would be.
bool AnyLedAt(CDevicePage& page, const QImage& img, int k)
{
    for (int column = 0; column < 2; ++column)
        for (int bit = 0; bit < 8; ++bit) {
            const COLORREF c = Led(page, img, k, column, bit);
            if (c == kInOn || c == kInOff || c == kOutOn || c == kOutOff)
                return true;
        }
    return false;
}

// Dark pixels (text, lines) inside a control's rectangle on the page.
int InkIn(CWnd& page, const QImage& img, int id)
{
    CWnd* control = page.GetDlgItem(id);
    if (!control)
        return -1;
    const CRect r = RectIn(page, *control);
    int ink = 0;
    for (int y = std::max<LONG>(0, r.top); y < std::min<LONG>(img.height(), r.bottom); ++y)
        for (int x = std::max<LONG>(0, r.left); x < std::min<LONG>(img.width(), r.right); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.red() < 110 && c.green() < 110 && c.blue() < 110)
                ++ink;
        }
    return ink;
}

std::string TextOf(CWnd& page, int id)
{
    CString s;
    page.GetDlgItemText(id, s);
    return s.Str();
}

void Click(CWnd& page, int id)
{
    CWnd* b = page.GetDlgItem(id);
    ASSERT_NE(b, nullptr) << id;
    qobject_cast<QAbstractButton*>(b->GetWidget())->click();
    QApplication::processEvents();
}

// Dispatches every message waiting in the queue (the page's notices among them).
void Pump()
{
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
    QApplication::processEvents();
}

// While the page's modal range dialog is open, act() runs on it; a dialog still open
// afterwards is cancelled, so the test never hangs.
void RunRangeDialog(CDevicePage& page, const std::function<void(CDLSetup&)>& act)
{
    bool seen = false;
    QTimer::singleShot(0, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        CAfxHost* host = modal ? CAfxHost::Of(modal) : nullptr;
        auto* dlg = host ? dynamic_cast<CDLSetup*>(host->Owner()) : nullptr;
        if (!dlg)
            return;
        seen = true;
        act(*dlg);
        if (dlg->m_hWnd && dlg->GetWidget()->isVisible())
            Click(*dlg, IDCANCEL);
    });
    Click(page, IDC_DEFINE_RANGE);
    EXPECT_TRUE(seen) << "the range dialog did not open";
}

void EnterRange(CDLSetup& dlg, int startId, int countId, int start, int count)
{
    CString s;
    s.Format("%d", start);
    dlg.SetDlgItemText(startId, s);
    s.Format("%d", count);
    dlg.SetDlgItemText(countId, s);
    Click(dlg, IDOK);
}

// ---- layout ------------------------------------------------------------------------------------

TEST(DevicePageLayout, LedControlsFillTheByteAreaAndTheTemplateTextsStand)
{
    CPageTestServer server({0, 0, 0}, {16, 16, 16});
    for (int a = 0; a < 8; ++a) {
        (void)server.SetValue(IOAREA_INPUT, a, 1u << a);
        (void)server.SetValue(IOAREA_OUTPUT, a, 0x80u >> a);
        (void)server.SetValue(IOAREA_ANALOG_IN, a, static_cast<DWORD>(-100 * a));
        (void)server.SetValue(IOAREA_ANALOG_OUT, a, static_cast<DWORD>(1000 + a));
    }
    CDevicePage page; // the base page itself
    PageSheet sheet;
    sheet.Add(page, &server, IDS_CAPTION_CODESYS);
    sheet.Show();

    // The eight controls: 50 x 110 pixels, 5 pixels in from each end of the hidden area, seven
    // equal gaps, ids 1000 to 1007.
    CWnd* area = page.GetDlgItem(IDC_BYTE_AREA);
    ASSERT_NE(area, nullptr);
    EXPECT_FALSE(area->IsWindowVisible());
    const CRect r = RectIn(page, *area);
    const int gap = (r.right - 8 * 50 - (r.left + 5) - 5) / 7;
    for (int k = 0; k < 8; ++k) {
        CDLByte& led = page.GetByteControl(k);
        EXPECT_EQ(led.GetDlgCtrlID(), IDC_IOBYTE0 + k);
        EXPECT_TRUE(led.IsWindowVisible());
        EXPECT_EQ(RectIn(page, led), CRect(r.left + 5 + k * (50 + gap), r.top, r.left + 5 + k * (50 + gap) + 50, r.top + 110))
            << k;
    }
    EXPECT_GT(gap, 0);

    const QImage img = Grab(page);
    for (int k = 0; k < 8; ++k)
        EXPECT_TRUE(ShowsByte(page, img, k, 1u << k, 0x80u >> k));

    // Labels and values as the page writes them over the template's placeholders.
    EXPECT_EQ(TextOf(page, IDC_IOBYTE0), "EB 0\nAB 0");
    EXPECT_EQ(TextOf(page, IDC_IOBYTE0 + 7), "EB 7\nAB 7");
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0 + 3), "ANIN 3");
    EXPECT_EQ(TextOf(page, IDC_AOUT_LABEL0 + 5), "ANOUT 5");
    EXPECT_EQ(TextOf(page, IDC_AIN_VALUE0 + 3), "-300");
    EXPECT_EQ(TextOf(page, IDC_AOUT_VALUE0 + 5), "1005");
    EXPECT_EQ(TextOf(page, IDC_STATE_TEXT), "Not available");
    EXPECT_EQ(TextOf(page, IDC_DEFINE_RANGE), "Define IO range ...");
    // The two options of the S7-PLCSIM and CoDeSys pages stay hidden on the base page.
    EXPECT_FALSE(page.GetDlgItem(IDC_SPECIAL_OPTION)->IsWindowVisible());
    EXPECT_FALSE(page.GetDlgItem(IDC_SPECIAL_FUNCTION)->IsWindowVisible());
    EXPECT_EQ(InkIn(page, img, IDC_SPECIAL_FUNCTION), 0);
    EXPECT_GT(InkIn(page, img, IDC_AIN_VALUE0 + 3), 0);

    SaveScreenshot(sheet.Sheet(), "device_page");
}

// ---- scrolling and hiding ----------------------------------------------------------------------

struct ScrollStep
{
    int click;    // button clicked before the check, 0: none
    LONG first;   // address of cell 0
    int visible;  // number of visible cells
    bool back;    // "<<" enabled
    bool forward; // ">>" enabled
};

struct ScrollCase
{
    const char* name;
    int group;
    LONG start;
    LONG count;
    std::vector<ScrollStep> steps;
};

class DevicePageScrolling : public ::testing::TestWithParam<ScrollCase>
{
};

TEST_P(DevicePageScrolling, ShowsHidesAndEnablesAsTheWindowAllows)
{
    const ScrollCase& c = GetParam();
    const int g = c.group;
    IoTriple start{0, 0, 0};
    IoTriple count{8, 8, 8};
    start[g] = c.start;
    count[g] = c.count;
    CPageTestServer server(start, count);
    for (LONG a = 0; a < 64; ++a) {
        (void)server.SetValue(IOAREA_INPUT, a, static_cast<DWORD>(a));
        (void)server.SetValue(IOAREA_ANALOG_IN, a, static_cast<DWORD>(a + 100));
        (void)server.SetValue(IOAREA_ANALOG_OUT, a, static_cast<DWORD>(a + 200));
    }
    CDevicePage page;
    PageSheet sheet;
    sheet.Add(page, &server);
    sheet.Show();

    const int forwardId = IDC_FORWARD_DIGITAL + g;
    const int backId = IDC_BACK_DIGITAL + g;
    const int labelBase[3] = {IDC_IOBYTE0, IDC_AIN_LABEL0, IDC_AOUT_LABEL0};
    const int valueBase[3] = {0, IDC_AIN_VALUE0, IDC_AOUT_VALUE0};
    const char* format[3] = {"EB %d\nAB %d", "ANIN %d", "ANOUT %d"};

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const ScrollStep& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.click)
            Click(page, s.click == 1 ? forwardId : backId);
        EXPECT_EQ(page.GetFirstShown()[g], s.first);
        EXPECT_EQ(page.GetDlgItem(backId)->IsWindowEnabled() != FALSE, s.back);
        EXPECT_EQ(page.GetDlgItem(forwardId)->IsWindowEnabled() != FALSE, s.forward);
        const QImage img = Grab(page);
        for (int k = 0; k < 8; ++k) {
            const LONG a = s.first + k;
            const bool visible = k < s.visible;
            CString label;
            label.Format(format[g], static_cast<int>(a), static_cast<int>(a));
            // Every label is written, visible or not.
            EXPECT_EQ(TextOf(page, labelBase[g] + k), label.Str()) << k;
            EXPECT_EQ(InkIn(page, img, labelBase[g] + k) > 0, visible) << "label of cell " << k;
            if (g == IOGROUP_DIGITAL) {
                if (visible) {
                    EXPECT_TRUE(ShowsByte(page, img, k, static_cast<UINT>(a), 0));
                } else {
                    EXPECT_FALSE(AnyLedAt(page, img, k)) << "hidden cell " << k;
                }
            } else {
                EXPECT_EQ(InkIn(page, img, valueBase[g] + k) > 0, visible) << "value of cell " << k;
                if (visible) {
                    EXPECT_EQ(TextOf(page, valueBase[g] + k), std::to_string(a + (g == 1 ? 100 : 200)));
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, DevicePageScrolling,
    ::testing::Values(
        ScrollCase{"DigitalStart10Count20", IOGROUP_DIGITAL, 10, 20,
                   {{0, 10, 8, false, true}, {1, 18, 8, true, true}, {1, 26, 4, true, false}, {2, 18, 8, true, true}}},
        ScrollCase{"DigitalCount3", IOGROUP_DIGITAL, 0, 3, {{0, 0, 3, false, false}}},
        ScrollCase{"AnalogInCount3", IOGROUP_ANALOG_IN, 0, 3, {{0, 0, 3, false, false}}},
        ScrollCase{"AnalogOutCount0", IOGROUP_ANALOG_OUT, 0, 0, {{0, 0, 0, false, false}}},
        ScrollCase{"DigitalCount0", IOGROUP_DIGITAL, 5, 0, {{0, 5, 0, false, false}}},
        ScrollCase{"AnalogOutStart4Count17", IOGROUP_ANALOG_OUT, 4, 17,
                   {{0, 4, 8, false, true}, {1, 12, 8, true, true}, {1, 20, 1, true, false},
                    {2, 12, 8, true, true}, {2, 4, 8, false, true}}}),
    [](const ::testing::TestParamInfo<ScrollCase>& info) { return std::string(info.param.name); });

// ---- change notices ---------------------------------------------------------------------------

TEST(DevicePageNotices, ThreeWaitingNoticesAreAppliedInOneDispatch)
{
    CPageTestServer server({0, 0, 0}, {8, 8, 8});
    CDevicePage page;
    PageSheet sheet;
    sheet.Add(page, &server);
    sheet.Show();
    Pump();
    ASSERT_EQ(server.GetNotifyWindow(), page.m_hWnd);

    constexpr UINT kOther = WM_USER + 77;
    (void)server.SetValue(IOAREA_INPUT, 5, 0x0F);
    server.Notify(NOTIFY_INPUT_BYTE, 0, 5, 0x0F);
    ASSERT_TRUE(PostMessage(page.m_hWnd, kOther, 0, 0)); // not a notice: stays in the queue
    (void)server.SetValue(IOAREA_INPUT, 5, 0xA5);
    server.Notify(NOTIFY_INPUT_BYTE, 0, 5, 0xA5);
    server.SetState(DS_DISCONNECTED); // the state notice

    MSG msg;
    ASSERT_TRUE(PeekMessage(&msg, page.m_hWnd, WM_DEVICE_NOTIFY, WM_DEVICE_NOTIFY, PM_REMOVE | PM_NOYIELD));
    EXPECT_EQ(msg.wParam, static_cast<WPARAM>(NOTIFY_INPUT_BYTE));
    EXPECT_EQ(DispatchMessage(&msg), 1);

    // The one dispatch took the other two notices; the foreign message waits.
    EXPECT_FALSE(PeekMessage(&msg, page.m_hWnd, WM_DEVICE_NOTIFY, WM_DEVICE_NOTIFY, PM_NOREMOVE | PM_NOYIELD));
    EXPECT_TRUE(PeekMessage(&msg, page.m_hWnd, kOther, kOther, PM_REMOVE | PM_NOYIELD));
    const QImage img = Grab(page);
    EXPECT_TRUE(ShowsByte(page, img, 5, 0xA5, 0));
    EXPECT_EQ(TextOf(page, IDC_STATE_TEXT), "Disconnected");
}

TEST(DevicePageNotices, DigitalNoticesReachOnlyTheShownCells)
{
    CPageTestServer server({0, 0, 0}, {32, 8, 8});
    CDevicePage page;
    PageSheet sheet;
    sheet.Add(page, &server);
    sheet.Show();
    Click(page, IDC_FORWARD_DIGITAL); // 8 to 15
    Pump();

    server.Notify(NOTIFY_OUTPUT_BYTE, 0, 9, 0x81);  // cell 1, output column
    server.Notify(NOTIFY_INPUT_BYTE, 0, 15, 0x100); // cell 7: only the low byte counts
    server.Notify(NOTIFY_INPUT_BYTE, 0, 7, 0xFF);   // before the first shown address: dropped
    server.Notify(NOTIFY_INPUT_BYTE, 1, 8, 0xFF);   // address 264: dropped
    server.Notify(static_cast<NotifyCode>(6), 0, 8, 0xFF); // unknown code: ignored
    Pump();
    const QImage img = Grab(page);
    EXPECT_TRUE(ShowsByte(page, img, 1, 0, 0x81));
    EXPECT_TRUE(ShowsByte(page, img, 7, 0, 0));
    EXPECT_TRUE(ShowsByte(page, img, 0, 0, 0));
}

// ---- analog rows with step 2 ---------------------------------------------------------------

class PLCSIMRows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sheet.Add(page, &server, IDS_CAPTION_PLCSIM);
        sheet.Show();
        Pump();
    }
    std::vector<std::string> AnalogInTexts()
    {
        std::vector<std::string> t;
        for (int k = 0; k < 8; ++k)
            t.push_back(TextOf(page, IDC_AIN_VALUE0 + k));
        return t;
    }

    // Word addresses: highest 1023, analog windows from 256 with 16 words each.
    CPageTestServer server{{0, 256, 256}, {8, 16, 16}, {255, 1023, 1023}, 2};
    CPLCSIMPage page;
    PageSheet sheet;
};

TEST_F(PLCSIMRows, LabelsShowEvenWordAddresses)
{
    EXPECT_EQ(page.GetStep(), (IoTriple{1, 2, 2}));
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0), "PEW 256");
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0 + 7), "PEW 270");
    EXPECT_EQ(TextOf(page, IDC_AOUT_LABEL0 + 1), "PAW 258");
    EXPECT_EQ(TextOf(page, IDC_IOBYTE0 + 1), "EB 1\nAB 1");
    Click(page, IDC_FORWARD_AIN);
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0), "PEW 272");
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0 + 7), "PEW 286");
    EXPECT_FALSE(page.GetDlgItem(IDC_FORWARD_AIN)->IsWindowEnabled());
    EXPECT_TRUE(page.GetDlgItem(IDC_BACK_AIN)->IsWindowEnabled());
    SaveScreenshot(sheet.Sheet(), "plcsim_page");
}

TEST_F(PLCSIMRows, NoticesFindTheirCellByStep)
{
    const std::vector<std::string> before = AnalogInTexts();
    server.Notify(NOTIFY_ANALOG_IN, 1, 4, 1234); // 260: cell 2
    Pump();
    std::vector<std::string> want = before;
    want[2] = "1234";
    EXPECT_EQ(AnalogInTexts(), want);

    // 272 lies past the eight cells; 254 before them; 257 between two cells.
    server.Notify(NOTIFY_ANALOG_IN, 1, 16, 999);
    server.Notify(NOTIFY_ANALOG_IN, 0, 254, 999);
    server.Notify(NOTIFY_ANALOG_IN, 1, 1, 999);
    Pump();
    EXPECT_EQ(AnalogInTexts(), want);

    server.Notify(NOTIFY_ANALOG_OUT, 1, 14, 0xFFFF); // 270: cell 7, sign-extended
    Pump();
    EXPECT_EQ(TextOf(page, IDC_AOUT_VALUE0 + 7), "-1");
    const QImage img = Grab(page);
    EXPECT_GT(InkIn(page, img, IDC_AOUT_VALUE0 + 7), 0);
}

TEST_F(PLCSIMRows, ARefreshShowsTheServersThirtyTwoBitValueSigned)
{
    (void)server.SetValue(IOAREA_ANALOG_IN, 258, 0x80000000u);
    (void)server.SetValue(IOAREA_ANALOG_IN, 260, 70000);
    server.Notify(NOTIFY_REFRESH_ALL, 0, 0, 0);
    Pump();
    EXPECT_EQ(TextOf(page, IDC_AIN_VALUE0 + 1), "-2147483648");
    EXPECT_EQ(TextOf(page, IDC_AIN_VALUE0 + 2), "70000");
}

// ---- the range dialog --------------------------------------------------------------------------

struct ShorteningCase
{
    const char* name;
    int start;
    int count;
    LONG shortened;
};

class DevicePageRangeShortening : public ::testing::TestWithParam<ShorteningCase>
{
};

TEST_P(DevicePageRangeShortening, CountsThatReachPastTheHighestAddressWithTheStepAreShortened)
{
    const ShorteningCase& c = GetParam();
    CMessageBoxRecorder boxes;
    CPageTestServer server({0, 256, 256}, {8, 8, 8}, {255, 1023, 1023}, 2);
    CPLCSIMPage page;
    PageSheet sheet;
    sheet.Add(page, &server);
    sheet.Show();

    RunRangeDialog(page, [&](CDLSetup& dlg) {
        EXPECT_EQ(dlg.m_step, (IoTriple{1, 2, 2}));
        EXPECT_EQ(dlg.m_highest, (IoTriple{255, 1023, 1023}));
        EnterRange(dlg, IDC_AIN_START, IDC_AIN_COUNT, c.start, c.count);
    });
    EXPECT_EQ(boxes.Count(), 0u);
    ASSERT_EQ(server.m_setRangesCalls, 1);
    EXPECT_EQ(server.m_givenStarts[IOGROUP_ANALOG_IN], c.start);
    EXPECT_EQ(server.m_givenCounts[IOGROUP_ANALOG_IN], c.shortened);
    EXPECT_EQ(page.GetCount()[IOGROUP_ANALOG_IN], c.shortened);
    // The page's steps never change, the other groups keep their windows.
    EXPECT_EQ(page.GetStep(), (IoTriple{1, 2, 2}));
    EXPECT_EQ(server.m_givenCounts[IOGROUP_ANALOG_OUT], 8);
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0), "PEW " + std::to_string(c.start));
}

INSTANTIATE_TEST_SUITE_P(Step2, DevicePageRangeShortening,
                         ::testing::Values(ShorteningCase{"Start1000Count16", 1000, 16, 12},
                                           ShorteningCase{"Start1001Count16", 1001, 16, 11},
                                           ShorteningCase{"Start1000Count12Fits", 1000, 12, 12},
                                           ShorteningCase{"Start256Count16Fits", 256, 16, 16}),
                         [](const ::testing::TestParamInfo<ShorteningCase>& info) {
                             return std::string(info.param.name);
                         });

struct MoveCase
{
    const char* name;
    int start;
    int count;
    LONG first;    // first shown address afterwards
    int visible;   // visible digital cells afterwards
    bool back;     // "<<" enabled afterwards
    LONG backFirst; // first shown address after "<<" (when enabled)
};

class DevicePageRangeMove : public ::testing::TestWithParam<MoveCase>
{
};

TEST_P(DevicePageRangeMove, TheShownWindowFollowsTheNewRange)
{
    const MoveCase& c = GetParam();
    CMessageBoxRecorder boxes;
    CPageTestServer server({0, 0, 0}, {16, 8, 8});
    CDevicePage page;
    PageSheet sheet;
    sheet.Add(page, &server);
    sheet.Show();
    Click(page, IDC_FORWARD_DIGITAL);
    ASSERT_EQ(page.GetFirstShown()[IOGROUP_DIGITAL], 8);

    RunRangeDialog(page, [&](CDLSetup& dlg) { EnterRange(dlg, IDC_DIG_START, IDC_DIG_COUNT, c.start, c.count); });
    EXPECT_EQ(page.GetFirstShown()[IOGROUP_DIGITAL], c.first);
    EXPECT_EQ(page.GetDlgItem(IDC_BACK_DIGITAL)->IsWindowEnabled() != FALSE, c.back);
    QImage img = Grab(page);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(AnyLedAt(page, img, k), k < c.visible) << k;
    if (c.back) {
        Click(page, IDC_BACK_DIGITAL);
        EXPECT_EQ(page.GetFirstShown()[IOGROUP_DIGITAL], c.backFirst);
        EXPECT_EQ(TextOf(page, IDC_IOBYTE0), "EB " + std::to_string(c.backFirst) + "\nAB " + std::to_string(c.backFirst));
    }
}

INSTANTIATE_TEST_SUITE_P(Digital, DevicePageRangeMove,
                         ::testing::Values(MoveCase{"Start40Count16", 40, 16, 40, 8, false, 0},
                                           MoveCase{"Start3Count8", 3, 8, 8, 3, true, 3}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

TEST(DevicePageRange, CancelChangesNothing)
{
    CPageTestServer server({0, 0, 0}, {16, 8, 8});
    CDevicePage page;
    PageSheet sheet;
    sheet.Add(page, &server);
    sheet.Show();
    RunRangeDialog(page, [&](CDLSetup& dlg) {
        dlg.SetDlgItemText(IDC_DIG_START, "40");
        Click(dlg, IDCANCEL);
    });
    EXPECT_EQ(server.m_setRangesCalls, 0);
    EXPECT_EQ(page.GetStart(), (IoTriple{0, 0, 0}));
    EXPECT_EQ(page.GetCount(), (IoTriple{16, 8, 8}));
}

// ---- notify-window rules ---------------------------------------------------------------------

TEST(DevicePageNotifyWindow, FollowsActivationMinimiseAndScrolling)
{
    CPageTestServer serverA({0, 0, 0}, {16, 8, 8});
    CPageTestServer serverB({0, 0, 0}, {8, 8, 8});
    CDevicePage pageA;
    CDevicePage pageB;
    PageSheet sheet;
    sheet.Add(pageA, &serverA);
    sheet.Add(pageB, &serverB);
    // Attached before the page has a window: none.
    EXPECT_EQ(serverB.GetNotifyWindow(), nullptr);
    sheet.Show();
    ASSERT_NE(pageA.m_hWnd, nullptr);
    EXPECT_EQ(serverA.GetNotifyWindow(), pageA.m_hWnd);
    EXPECT_EQ(serverB.GetNotifyWindow(), nullptr);

    // Another page shown: A's server stops posting, the page goes stale until it is shown again.
    ASSERT_TRUE(sheet.Sheet().SetActivePage(1));
    EXPECT_EQ(serverA.GetNotifyWindow(), nullptr);
    EXPECT_EQ(serverB.GetNotifyWindow(), pageB.m_hWnd);
    (void)serverA.SetValue(IOAREA_INPUT, 2, 0x3C);
    serverA.Notify(NOTIFY_INPUT_BYTE, 0, 2, 0x3C);
    MSG msg;
    EXPECT_FALSE(PeekMessage(&msg, pageA.m_hWnd, WM_DEVICE_NOTIFY, WM_DEVICE_NOTIFY, PM_NOREMOVE | PM_NOYIELD));
    ASSERT_TRUE(sheet.Sheet().SetActivePage(0));
    EXPECT_EQ(serverA.GetNotifyWindow(), pageA.m_hWnd);
    EXPECT_EQ(serverB.GetNotifyWindow(), nullptr);
    Pump();
    EXPECT_TRUE(ShowsByte(pageA, Grab(pageA), 2, 0x3C, 0)); // activation read the values again

    // Minimised: no notices; restored: registered again, but nothing is redrawn until a notice.
    ASSERT_TRUE(PostMessage(pageA.m_hWnd, WM_NOTIFY_ENABLE, 0, 0));
    Pump();
    EXPECT_EQ(serverA.GetNotifyWindow(), nullptr);
    (void)serverA.SetValue(IOAREA_INPUT, 2, 0xC3);
    serverA.Notify(NOTIFY_INPUT_BYTE, 0, 2, 0xC3);
    Pump();
    EXPECT_TRUE(ShowsByte(pageA, Grab(pageA), 2, 0x3C, 0));
    ASSERT_TRUE(PostMessage(pageA.m_hWnd, WM_NOTIFY_ENABLE, 1, 0));
    Pump();
    EXPECT_EQ(serverA.GetNotifyWindow(), pageA.m_hWnd);
    EXPECT_TRUE(ShowsByte(pageA, Grab(pageA), 2, 0x3C, 0));
    (void)serverA.SetValue(IOAREA_INPUT, 3, 0x01);
    serverA.Notify(NOTIFY_INPUT_BYTE, 0, 3, 0x01);
    Pump();
    const QImage img = Grab(pageA);
    EXPECT_TRUE(ShowsByte(pageA, img, 3, 0x01, 0));
    EXPECT_TRUE(ShowsByte(pageA, img, 2, 0x3C, 0)); // still the old value: no notice came

    // A scroll registers the page again, even while notices were stopped.
    ASSERT_TRUE(PostMessage(pageA.m_hWnd, WM_NOTIFY_ENABLE, 0, 0));
    Pump();
    ASSERT_EQ(serverA.GetNotifyWindow(), nullptr);
    Click(pageA, IDC_FORWARD_DIGITAL);
    EXPECT_EQ(serverA.GetNotifyWindow(), pageA.m_hWnd);
}

// A page of a back-end that fills the slots of the base: the base's message map must reach
// the overrides.
class CSlotProbePage : public CDevicePage
{
public:
    void OnDefineRange() override { ++m_defineRange; }
    void OnSpecialOption() override { ++m_specialOption; }
    void OnDigitalChanged(NotifyCode code, BYTE high, BYTE low, WORD value) override
    {
        m_digital.push_back((code << 24) | (high << 16) | (low << 8) | (value & 0xFF));
    }
    int m_defineRange = 0;
    int m_specialOption = 0;
    std::vector<int> m_digital;
};

TEST(DevicePageButtons, TheMessageMapReachesTheOverridesOfTheSlots)
{
    CPageTestServer server({0, 0, 0}, {8, 8, 8});
    CSlotProbePage page;
    PageSheet sheet;
    sheet.Add(page, &server);
    sheet.Show();
    Pump();
    Click(page, IDC_DEFINE_RANGE); // no range dialog: the override answers
    page.GetDlgItem(IDC_SPECIAL_OPTION)->ShowWindow(SW_SHOW);
    Click(page, IDC_SPECIAL_OPTION);
    server.Notify(NOTIFY_OUTPUT_BYTE, 0, 3, 0x42);
    Pump();
    EXPECT_EQ(page.m_defineRange, 1);
    EXPECT_EQ(page.m_specialOption, 1);
    EXPECT_EQ(page.m_digital, (std::vector<int>{(NOTIFY_OUTPUT_BYTE << 24) | (3 << 8) | 0x42}));
    EXPECT_EQ(server.m_setRangesCalls, 0);
    // The handlers of the page's own messages answer 1.
    EXPECT_EQ(page.SendMessage(WM_NOTIFY_ENABLE, 1, 0), 1);
    EXPECT_EQ(page.SendMessage(WM_RANGES_CHANGED, 0, 0), 1);
}

TEST(DevicePageButtons, SpecialFunctionReachesTheServer)
{
    CPageTestServer server({0, 0, 0}, {8, 8, 8});
    CDevicePage page;
    PageSheet sheet;
    sheet.Add(page, &server);
    sheet.Show();
    page.GetDlgItem(IDC_SPECIAL_FUNCTION)->ShowWindow(SW_SHOW);
    Click(page, IDC_SPECIAL_FUNCTION);
    EXPECT_EQ(server.m_specialCalls, 1);
}

// ---- the Virtual Controller page ---------------------------------------------------------------

TEST(VirtualPLCPage, ShowsTheCurrentWindowsAndRedrawsWhenTheModeMovesTheStart)
{
    CMessageBoxRecorder boxes;
    CVirtualPLCServer server;
    for (int a = 0; a < 9; ++a)
        (void)server.SetValue(IOAREA_INPUT, a, static_cast<DWORD>(a + 1));
    CVirtualPLCPage page;
    PageSheet sheet;
    sheet.Add(page, &server, IDS_CAPTION_VIRTUALPLC);
    sheet.Show();
    Pump();

    EXPECT_EQ(page.GetStart(), (IoTriple{0, 0, 0}));
    EXPECT_EQ(page.GetCount(), (IoTriple{16, 16, 16}));
    EXPECT_EQ(TextOf(page, IDC_IOBYTE0), "EB 0\nAB 0");
    EXPECT_EQ(TextOf(page, IDC_AIN_LABEL0 + 1), "ANIN 1");
    EXPECT_TRUE(ShowsByte(page, Grab(page), 0, 1, 0));
    SaveScreenshot(sheet.Sheet(), "virtualplc_page");

    // Version 4 moves the digital start to 1; the page redraws at once. The image counts from
    // the window's start, so its first byte now stands at address 1.
    ASSERT_EQ(server.SetActMode(1), 1);
    Pump();
    EXPECT_EQ(page.GetStart()[IOGROUP_DIGITAL], 1);
    EXPECT_EQ(page.GetFirstShown()[IOGROUP_DIGITAL], 1);
    EXPECT_EQ(TextOf(page, IDC_IOBYTE0), "EB 1\nAB 1");
    EXPECT_EQ(TextOf(page, IDC_IOBYTE0 + 7), "EB 8\nAB 8");
    EXPECT_FALSE(page.GetDlgItem(IDC_BACK_DIGITAL)->IsWindowEnabled());
    (void)server.SetValue(IOAREA_INPUT, 1, 0x5A);
    server.Notify(NOTIFY_INPUT_BYTE, 0, 1, 0x5A);
    Pump();
    EXPECT_TRUE(ShowsByte(page, Grab(page), 0, 0x5A, 0));

    // And back with version 5.
    ASSERT_EQ(server.SetActMode(0), 1);
    Pump();
    EXPECT_EQ(TextOf(page, IDC_IOBYTE0), "EB 0\nAB 0");
    EXPECT_FALSE(page.GetDlgItem(IDC_BACK_DIGITAL)->IsWindowEnabled());
    EXPECT_TRUE(ShowsByte(page, Grab(page), 0, 0x5A, 0));
    EXPECT_EQ(boxes.Count(), 2u);
}

// How the page stops being the Virtual Controller's notify window and becomes it again: another
// tab and back, or the main window minimised and restored.
struct AwayCase
{
    const char* name;
    std::function<void(PageSheet&, CVirtualPLCPage&)> leave;
    std::function<void(PageSheet&, CVirtualPLCPage&)> comeBack;
};

void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }

class VirtualPLCPageAway : public ::testing::TestWithParam<AwayCase>
{
};

// A version-5 client after a version-4 one moves the start back to 0 while the page takes no
// notices: when it takes them again it shows the moved window, and the range dialog's OK
// without a change keeps it.
TEST_P(VirtualPLCPageAway, TakesTheWindowsTheModeMovedMeanwhile)
{
    const AwayCase& c = GetParam();
    CMessageBoxRecorder boxes;
    CVirtualPLCServer server;
    CPageTestServer other({0, 0, 0}, {8, 8, 8});
    CVirtualPLCPage page;
    CDevicePage otherPage;
    PageSheet sheet;
    sheet.Add(page, &server, IDS_CAPTION_VIRTUALPLC);
    sheet.Add(otherPage, &other);
    sheet.Show();
    Pump();
    ASSERT_EQ(server.SetActMode(1), 1); // a version-4 client
    Pump();
    ASSERT_EQ(TextOf(page, IDC_IOBYTE0), "EB 1\nAB 1");

    c.leave(sheet, page);
    ASSERT_EQ(server.GetNotifyWindow(), nullptr);
    ASSERT_EQ(server.SetActMode(0), 1); // then a version-5 client
    Pump();
    ASSERT_EQ(server.GetNotifyWindow(), nullptr);
    c.comeBack(sheet, page);

    EXPECT_EQ(server.GetNotifyWindow(), page.m_hWnd);
    EXPECT_EQ(page.GetStart()[IOGROUP_DIGITAL], 0);
    EXPECT_EQ(TextOf(page, IDC_IOBYTE0), "EB 0\nAB 0");
    EXPECT_EQ(TextOf(page, IDC_IOBYTE0 + 7), "EB 7\nAB 7");
    EXPECT_FALSE(page.GetDlgItem(IDC_BACK_DIGITAL)->IsWindowEnabled());

    std::string shownStart;
    RunRangeDialog(page, [&](CDLSetup& dlg) {
        shownStart = TextOf(dlg, IDC_DIG_START);
        Click(dlg, IDOK);
    });
    EXPECT_EQ(shownStart, "0");
    IoTriple start;
    IoTriple count;
    server.GetRanges(start, count);
    EXPECT_EQ(start[IOGROUP_DIGITAL], 0);
    Variant value;
    EXPECT_EQ(server.ReadItem("VirtualPLC.EB0", "EB0", &value), OPCQ_GOOD);
}

INSTANTIATE_TEST_SUITE_P(
    Away, VirtualPLCPageAway,
    ::testing::Values(AwayCase{"AnotherTab",
                               [](PageSheet& sheet, CVirtualPLCPage&) { ASSERT_TRUE(sheet.Sheet().SetActivePage(1)); },
                               [](PageSheet& sheet, CVirtualPLCPage&) { ASSERT_TRUE(sheet.Sheet().SetActivePage(0)); }},
                      AwayCase{"Minimised",
                               [](PageSheet&, CVirtualPLCPage& page) {
                                   ASSERT_TRUE(PostMessage(page.m_hWnd, WM_NOTIFY_ENABLE, 0, 0));
                                   Pump();
                               },
                               [](PageSheet&, CVirtualPLCPage& page) {
                                   ASSERT_TRUE(PostMessage(page.m_hWnd, WM_NOTIFY_ENABLE, 1, 0));
                                   Pump();
                               }}),
    [](const ::testing::TestParamInfo<AwayCase>& info) { return std::string(info.param.name); });

} // namespace
