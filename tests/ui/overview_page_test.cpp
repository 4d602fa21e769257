// The overview page inside the real main window: the data-flow buttons with their greying and
// pictures, the state rows and the client line filled through g_pSheet by the server manager.
#include "plcsim/adv_test_util.h"
#include "main_window_fixture.h"

#include <QImage>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr COLORREF kRed = RGB(255, 0, 0);

// The tick of a data-flow picture drawn red, as the picture shows now: its index, -1 when no
// tick is red, -2 when more than one is.
int RedTick(CConnection& picture)
{
    // Any pending repaint is done first, so the grab shows the current selection.
    picture.UpdateWindow();
    const QImage img = picture.GetWidget()->grab().toImage();
    const int w = img.width();
    const int h = img.height();
    const int positions = picture.GetPositions();
    // Ticks stand at both ends, so n positions have n - 1 gaps, and fewer than two positions would
    // divide by zero. With a width of 100 and 3 positions dx is 50, and the ticks are looked for
    // at 0, 50 and 100.
    const int dx = w / (positions - 1);
    // Style 0 draws its ticks in the upper half, style 1 in the lower half.
    const int y = picture.GetStyleValue() == 0 ? h / 4 : (3 * h) / 4;
    int found = -1;
    for (int i = 0; i < positions; ++i) {
        bool red = false;
        // One pixel to each side is included because dx is rounded down and a tick may lie
        // slightly off. At the ends part of this range falls outside the image and is skipped:
        // around 100 in a width of 100 only 99 is read.
        for (int x = i * dx - 1; x <= i * dx + 1; ++x) {
            if (x < 0 || x >= w)
                continue;
            const QColor c = img.pixelColor(x, y);
            // Compared as pure red without tolerance, so a blended pixel does not count.
            red = red || RGB(c.red(), c.green(), c.blue()) == kRed;
        }
        // The first red tick stores its index; any further one turns the result into -2, which
        // then stays.
        if (red)
            found = found == -1 ? i : -2;
    }
    return found;
}

// The darkest grey level drawn on a control: its caption's ink.
int DarkestInk(CWnd* ctrl)
{
    const QImage img = ctrl->GetWidget()->grab().toImage();
    // Starts at white, so a control with nothing drawn gives 255. The scan covers the whole
    // widget, borders included. The selection test wants more than 128 for a greyed button and
    // less than 64 for an enabled one, so a grey in between passes as neither.
    int darkest = 255;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            darkest = std::min(darkest, qGray(img.pixel(x, y)));
    return darkest;
}

struct SelectionRow
{
    const char* name;
    int process;
    int controller;
    std::vector<int> checked;  // of 1051..1058
    std::vector<int> disabled; // of 1051..1058
    // Position of the red tick from the left, as RedTick returns it; it is not the process number.
    int processTick;           // -1: none
    int controllerTick;
};

// Process 1, 2, 3 means button 1051, 1052, 1053 and tick 0, 1, 2. The controller side does not run
// in order: 4, 5, 3, 2 means button 1055, 1056, 1057, 1058 and tick 0, 1, 2, 3. Button 1054 is
// checked in every row. Choosing a device on one side greys its button on the other; when settings
// name it on both sides, both buttons are checked and greyed.
const SelectionRow kSelectionRows[] = {
    {"KantoWithPlcsim", 1, 4, {1051, 1054, 1055}, {}, 0, 0},
    {"TavrolexWithCodesys", 2, 5, {1052, 1054, 1056}, {1058}, 1, 1},
    {"DuvalinkProcessGreysDuvalinkPlc", 3, 4, {1053, 1054, 1055}, {1057}, 2, 0},
    {"DuvalinkPlcGreysDuvalinkProcess", 1, 3, {1051, 1054, 1057}, {1053}, 0, 2},
    {"TavrolexControllerGreysTavrolexProcess", 1, 2, {1051, 1054, 1058}, {1052}, 0, 3},
    {"BothTavrolexFromSettings", 2, 2, {1052, 1054, 1058}, {1052, 1058}, 1, 3},
    {"NothingChosenYet", 0, 0, {1054}, {}, -1, -1},
    {"OutOfRangeFromSettings", 7, 9, {1054}, {}, -1, -1},
};

class OverviewSelectionTest : public MainWindowFixture, public testing::WithParamInterface<SelectionRow>
{
};

TEST_P(OverviewSelectionTest, ButtonsGreyingAndPictures)
{
    const SelectionRow& row = GetParam();
    // A different choice first, so that every row changes what is shown.
    m_overview->ApplySelection(3, 3);
    m_overview->ApplySelection(row.process, row.controller);

    const std::set<int> checked(row.checked.begin(), row.checked.end());
    const std::set<int> disabled(row.disabled.begin(), row.disabled.end());
    // Relies on the eight button ids being consecutive.
    for (int id = IDC_PROCESS_KANTO; id <= IDC_CONTROLLER_TAVROLEX; ++id) {
        // Compares both ways, so a button that is checked but not listed fails as well.
        EXPECT_EQ(m_overview->IsDlgButtonChecked(id) == BST_CHECKED, checked.count(id) == 1) << "button " << id;
        EXPECT_EQ(Ctrl(id)->IsWindowEnabled() == FALSE, disabled.count(id) == 1) << "button " << id;
        // A greyed button draws its caption in light grey, an enabled one in black.
        if (disabled.count(id) == 1)
            EXPECT_GT(DarkestInk(Ctrl(id)), 128) << "button " << id;
        else
            EXPECT_LT(DarkestInk(Ctrl(id)), 64) << "button " << id;
    }
    EXPECT_EQ(RedTick(m_overview->GetProcessPicture()), row.processTick);
    EXPECT_EQ(RedTick(m_overview->GetControllerPicture()), row.controllerTick);
}

INSTANTIATE_TEST_SUITE_P(Rows, OverviewSelectionTest, testing::ValuesIn(kSelectionRows),
                         [](const testing::TestParamInfo<SelectionRow>& info) { return info.param.name; });

using OverviewPageTest = MainWindowFixture;

TEST_F(OverviewPageTest, PicturesAndButtonsSitWhereTheTemplatePutsThem)
{
    const CSize base = m_overview->GetDialogBaseUnits();
    // Dialog units to pixels: a quarter of the base width across, an eighth of the base height
    // down. With a base of 8 by 16, (103, 49) becomes (206, 98). MulDiv rounds to the nearest
    // pixel, so a plain integer division could be off by one.
    auto px = [&](int x, int y) { return QPoint(MulDiv(x, base.cx, 4), MulDiv(y, base.cy, 8)); };
    EXPECT_EQ(m_overview->GetProcessPicture().GetWidget()->pos(), px(103, 49));
    EXPECT_EQ(m_overview->GetControllerPicture().GetWidget()->pos(), px(61, 89));
    // One position for each button on that side: three processes, four controllers.
    EXPECT_EQ(m_overview->GetProcessPicture().GetPositions(), 3);
    EXPECT_EQ(m_overview->GetControllerPicture().GetPositions(), 4);
    EXPECT_EQ(Ctrl(IDC_PROCESS_DUVALINK)->GetWidget()->pos(), px(233, 24));
    EXPECT_EQ(Ctrl(IDC_CONTROLLER_TAVROLEX)->GetWidget()->pos(), px(276, 104));
    EXPECT_EQ(Ctrl(1091)->GetWidget()->pos(), px(246, 243));
}

TEST_F(OverviewPageTest, ClicksPassTheCheckedPairAndGreyTheOtherSide)
{
    CVirtualPLCServer& vplc = m_manager->m_virtualPLC;
    // Server and page start from the same pair, so that every later difference comes from a click.
    vplc.LoadDataFlow(PROCESS_SIMULATION, CONTROLLER_PLCSIM);
    m_overview->ApplySelection(PROCESS_SIMULATION, CONTROLLER_PLCSIM);
    LONG process = 0;
    LONG controller = 0;

    // Process via Duvalink greys the Duvalink PLC and moves the process picture to 2.
    Click(Ctrl(IDC_PROCESS_DUVALINK));
    // Reads the pair back from the server, which shows that the click got past the page.
    vplc.GetDataFlow(process, controller);
    EXPECT_EQ(process, PROCESS_DUVALINK);
    EXPECT_EQ(controller, CONTROLLER_PLCSIM);
    EXPECT_FALSE(Ctrl(IDC_CONTROLLER_DUVALINK)->IsWindowEnabled());
    EXPECT_EQ(RedTick(m_overview->GetProcessPicture()), 2);

    // The Tavrolex controller greys the Tavrolex process, which then takes no click.
    Click(Ctrl(IDC_CONTROLLER_TAVROLEX));
    EXPECT_FALSE(Ctrl(IDC_PROCESS_TAVROLEX)->IsWindowEnabled());
    EXPECT_EQ(RedTick(m_overview->GetControllerPicture()), 3);
    Click(Ctrl(IDC_PROCESS_TAVROLEX));
    // The pair is still the one from the two clicks before, since the greyed button took nothing.
    vplc.GetDataFlow(process, controller);
    EXPECT_EQ(process, PROCESS_DUVALINK);
    EXPECT_EQ(controller, CONTROLLER_TAVROLEX);
    EXPECT_EQ(m_overview->IsDlgButtonChecked(IDC_PROCESS_TAVROLEX), BST_UNCHECKED);

    // S7-PLCSIM makes it clickable again and moves the controller picture to 0.
    Click(Ctrl(IDC_CONTROLLER_PLCSIM));
    EXPECT_TRUE(Ctrl(IDC_PROCESS_TAVROLEX)->IsWindowEnabled());
    EXPECT_EQ(RedTick(m_overview->GetControllerPicture()), 0);
    // The same click that had no effect before now counts, so only the greying had held it back.
    Click(Ctrl(IDC_PROCESS_TAVROLEX));
    vplc.GetDataFlow(process, controller);
    EXPECT_EQ(process, PROCESS_TAVROLEX);
    EXPECT_EQ(controller, CONTROLLER_PLCSIM);
    EXPECT_EQ(RedTick(m_overview->GetProcessPicture()), 1);

    // The Virtual Controller button stays checked and changes nothing.
    Click(Ctrl(IDC_VIRTUAL_CONTROLLER));
    EXPECT_EQ(m_overview->IsDlgButtonChecked(IDC_VIRTUAL_CONTROLLER), BST_CHECKED);
    vplc.GetDataFlow(process, controller);
    EXPECT_EQ(process, PROCESS_TAVROLEX);
    EXPECT_EQ(controller, CONTROLLER_PLCSIM);
}

TEST_F(OverviewPageTest, ClickOnTheCheckedButtonLeavesTheVirtualControllerAlone)
{
    CVirtualPLCServer& vplc = m_manager->m_virtualPLC;
    vplc.LoadDataFlow(PROCESS_SIMULATION, CONTROLLER_CODESYS);
    m_overview->ApplySelection(PROCESS_SIMULATION, CONTROLLER_CODESYS);
    // Taken after the set-up and just before the click, so that the comparison covers the click
    // alone.
    const LONG stateBefore = static_cast<LONG>(vplc.GetState());
    Click(Ctrl(IDC_PROCESS_KANTO));
    // An unchanged pair does not re-couple, so the state is not even suspended for a moment.
    EXPECT_EQ(static_cast<LONG>(vplc.GetState()), stateBefore);
    // A controller is chosen but no device is attached, so the click has not coupled one.
    EXPECT_EQ(vplc.GetControllerDevice(), nullptr);
}

TEST_F(OverviewPageTest, StartShowsTheTemplateRowsAndNoClients)
{
    // Controls 1083 to 1087 are the driver column, 1088 to 1091 the state column and 1092 the
    // client line. A device's state control is its driver control plus 5; 1087 has no state beside
    // it and reads "Installed" from the start.
    EXPECT_EQ(Text(1087), "Installed");
    EXPECT_EQ(Text(1092), "0 Client(s) connected");
    for (int id = 1083; id <= 1086; ++id)
        EXPECT_EQ(Text(id), "Not installed") << id;
    for (int id = 1088; id <= 1091; ++id)
        EXPECT_EQ(Text(id), "Not available") << id;
}

struct DriverRow
{
    const char* name;
    int deviceId;
    // Tells in the rows for device 5: 1 adds "(V3)", 0 adds "(V2.3)", and 4 adds nothing.
    LONG codesysFlag;
    int driverControl;
    int stateControl;
    const char* driverShown;
};

// The blank at the end of "Installed " is part of what the page shows when there is no access mode
// to name, and the comparison is exact, so do not trim it.
const DriverRow kDriverRows[] = {
    {"CoDeSysV3", 5, 1, 1086, 1091, "Installed (V3)"},
    {"CoDeSysV23", 5, 0, 1086, 1091, "Installed (V2.3)"},
    {"CoDeSysOtherFlag", 5, 4, 1086, 1091, "Installed"},
    {"VirtualController", 6, 0, 1083, 1088, "Installed"},
    {"PlcsimWithoutAccessMode", 4, 0, 1085, 1090, "Installed "},
    {"Duvalink", 3, 0, 1084, 1089, "Installed "},
};

class OverviewRowTest : public MainWindowFixture, public testing::WithParamInterface<DriverRow>
{
};

// The manager's rows reach the page from a client thread through the GUI thread.
TEST_P(OverviewRowTest, StateRowFromAnotherThread)
{
    const DriverRow& row = GetParam();
    // Set before the row is sent, because the driver text depends on it.
    m_manager->m_codesys.SetVersionFlag(row.codesysFlag);
    std::thread client([&] { m_manager->ShowDeviceState(row.deviceId, "Installed", "Connected"); });
    // Joining before any pumping works only because ShowDeviceState does not wait for the GUI
    // thread; a blocking call would hang here.
    client.join();
    // Waits on the state text and then reads the driver text once, so the driver text must be in
    // place no later than the state.
    ASSERT_TRUE(PumpUntil([&] { return Text(row.stateControl) == "Connected"; }));
    EXPECT_EQ(Text(row.driverControl), row.driverShown);
}

INSTANTIATE_TEST_SUITE_P(Rows, OverviewRowTest, testing::ValuesIn(kDriverRows),
                         [](const testing::TestParamInfo<DriverRow>& info) { return info.param.name; });

// The S7-PLCSIM row names the access mode its back-end opened at Init.
TEST_F(OverviewPageTest, PlcsimDriverColumnShowsTheAccessMode)
{
    plcsim_test::SetRuntimePath(BEXOR_PLCSIM_ADV_ROOT);
    // The flag has to be set before Init, which picks the access mode from it.
    m_manager->m_plcsim.SetAdvancedFlag(1);
    EXPECT_EQ(m_manager->m_plcsim.Init(), 1);
    EXPECT_TRUE(PumpUntil([&] { return Text(1090) == "Disconnected"; }));
    EXPECT_EQ(Text(1085), "Installed (ADV V2.0)");
    EXPECT_EQ(m_manager->m_plcsim.Exit(), 1);
    EXPECT_TRUE(PumpUntil([&] { return Text(1090) == "Not available"; }));
    // After Exit the text keeps a trailing blank, unlike the "Not installed" that the template
    // shows at start.
    EXPECT_EQ(Text(1085), "Not installed ");
    // The path lives outside the fixture, so it is put back for the tests that follow.
    plcsim_test::SetRuntimePath(nullptr);
}

TEST_F(OverviewPageTest, UnknownDeviceIdChangesNoRow)
{
    std::vector<std::string> before;
    // Entry 0 belongs to control 1083 and entry 9 to 1092, hence the id - 1083 below.
    for (int id = 1083; id <= 1092; ++id)
        before.push_back(Text(id).Str());
    // Tries the unknown id both ways: straight on the page, then through the manager.
    m_overview->SetDriverText(7, "Installed");
    m_overview->SetStateText(7, "Connected");
    m_manager->ShowDeviceState(7, "Installed", "Connected");
    // Nothing is expected to happen, so there is no condition to wait for; a fixed time gives a
    // wrong update the chance to show.
    PumpFor(30);
    for (int id = 1083; id <= 1092; ++id)
        EXPECT_EQ(Text(id).Str(), before[static_cast<size_t>(id - 1083)]) << id;
}

TEST_F(OverviewPageTest, ClientLineFollowsTheCountersFromClientThreads)
{
    std::thread connect([&] {
        (void)m_manager->ChangeServerCounter(TRUE, 0);
        (void)m_manager->ChangeServerCounter(TRUE, 0);
    });
    connect.join();
    // The line may pass through "1 Client(s) connected" on the way, which is why the final text is
    // waited for.
    ASSERT_TRUE(PumpUntil([&] { return Text(1092) == "2 Client(s) connected"; }));
    EXPECT_EQ(Text(1087), "Installed");

    std::thread disconnect([&] {
        (void)m_manager->ChangeServerCounter(FALSE, 0);
        (void)m_manager->ChangeServerCounter(FALSE, 0);
    });
    disconnect.join();
    ASSERT_TRUE(PumpUntil([&] { return Text(1092) == "0 Client(s) connected"; }));
}

TEST_F(OverviewPageTest, UpdatesWithoutThePageWindowAreDropped)
{
    // A page object that was never created as a window. The calls below must return without
    // touching any control, and the check is mainly that they do.
    COverviewPage page;
    EXPECT_FALSE(page.IsPageWindow());
    page.SetDriverText(6, "Installed");
    page.SetStateText(6, "Connected");
    page.ShowClientCount(3);
    page.ApplySelection(1, 4);
    EXPECT_EQ(page.GetDlgItem(1088), nullptr);
}

} // namespace
