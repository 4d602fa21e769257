// The Duvalink page over the back-end with simulated devices: the boxes, port labels and the
// chain, the enabled ports and check boxes, the value fields, the notices, the search and the
// analog options. Checked through the page's own state; screenshots of the main states.
#include "ui/duvalink_page.h"
#include "ui_test_util.h"

#include "duvalink/duvalink_test_util.h"
#include "resource.h"
#include "win/msgbox.h"
#include "win/msgqueue.h"

#include <QAbstractButton>
#include <QApplication>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace duvalink_test;

namespace {

// Puts the page in a property sheet over a test back-end whose devices come from a settings file,
// then reads the page's controls back. A test normally calls Connect to write the settings and
// cycle the back-end to DS_CONNECTED, then Show to attach the back-end and create the sheet.
// Notices posted to the page wait in the message queue until Pump dispatches them, so fields are
// compared after it. The server is declared before the page and the sheet, hence destroyed after
// them, which keeps the page's pointer to it valid.
class DuvalinkPage : public ::testing::Test
{
protected:
    void SetUp() override { RegisterControlFile(VERSION_21); }
    // Takes back the control registration and the settings file, so the next test does not start
    // with this one's devices.
    void TearDown() override
    {
        RegisterControlFile("");
        RemoveSimSettings();
    }

    // Connects the back-end to the simulated devices, with the analog settings given.
    void Connect(std::initializer_list<duvalink_sim::DeviceSpec> devices, LONG useAnalog = 0)
    {
        // The settings must be on disk before Init and the connecting cycles, which work on the
        // devices described there.
        WriteSimSettings(devices);
        ASSERT_EQ(server.Init(), 1);
        // Sets the flag for all four device places, including devices without analog channels; a
        // test can then show that the page greys those anyway.
        for (int i = 0; i < 4; ++i)
            server.m_useAnalog[i] = useAnalog;
        // Init alone leaves the devices unopened. With a client added, the cycles that follow
        // bring the state to DS_CONNECTED.
        server.AddClient("A", 1);
        ASSERT_TRUE(server.CycleUntil(DS_CONNECTED));
    }
    void Show()
    {
        page.Construct(IDD_DUVALINK_PAGE, IDS_CAPTION_DUVALINK);
        // The server is attached before the sheet is created, so the page has its data when its
        // window first fills the fields.
        page.SetServer(&server);
        sheet.AddPage(&page);
        ASSERT_TRUE(sheet.Create());
        sheet.ShowWindow(SW_SHOW);
        QApplication::processEvents();
        ASSERT_NE(page.m_hWnd, nullptr);
    }
    // Dispatches what waits for the GUI thread (notices, carried writes).
    void Pump()
    {
        MSG m;
        // The null window takes messages for any window of this thread. The limit of 1000 ends the
        // loop even if handlers keep posting new messages.
        for (int i = 0; i < 1000 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++i)
            DispatchMessage(&m);
        QApplication::processEvents();
    }
    std::string Text(int id)
    {
        CString s;
        page.GetDlgItemText(id, s);
        return s.Str();
    }
    bool Enabled(int id) { return page.GetDlgItem(id)->IsWindowEnabled() != FALSE; }
    bool Checked(int id) { return page.IsDlgButtonChecked(id) != 0; }
    void Click(int id)
    {
        // QAbstractButton::click() does nothing on a disabled button, so clicking a greyed control
        // shows up as a missing effect, not as an error here.
        qobject_cast<QAbstractButton*>(page.GetDlgItem(id)->GetWidget())->click();
        QApplication::processEvents();
    }

    CMessageBoxRecorder boxes;
    CTestDuvalinkServer server;
    CDuvalinkPage page;
    CPropertySheet sheet;
};

TEST_F(DuvalinkPage, ChainOfTwoNoxOnCom3AndAVexOnCom5)
{
    Connect({{3, 1}, {3, 1}, {5, 3}});
    Show();
    EXPECT_EQ(page.GetChainCount(), 1);
    EXPECT_EQ(page.GetChainPicture().GetSelected(), 1);
    EXPECT_EQ(Text(IDC_COM_LABEL0), "COM3");
    EXPECT_EQ(Text(IDC_COM_LABEL0 + 1), "") << "the chained device has no label of its own";
    EXPECT_EQ(Text(IDC_COM_LABEL0 + 2), "USB (COM5)");
    EXPECT_EQ(Text(IDC_COM_LABEL0 + 3), "");
    // Device d, counted from 0, owns byte controls 2d and 2d + 1. Three devices light 0 to 5, and
    // the empty fourth place leaves 6 and 7 off.
    const int enabled[8] = {1, 1, 1, 1, 1, 1, 0, 0};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(page.GetByteControl(k).IsEnabledFlag(), enabled[k]) << "byte control " << k;
    // Fields are laid out by device, four analog inputs and two analog outputs apiece. Both
    // devices of model 1 must show dashes and a greyed check box.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(Enabled(IDC_ANALOG_ACTIVE0 + i));
        EXPECT_EQ(Text(IDC_DL_AIN0 + 4 * i), "---");
        EXPECT_EQ(Text(IDC_DL_AOUT0 + 2 * i + 1), "---");
    }
    EXPECT_TRUE(Enabled(IDC_ANALOG_ACTIVE0 + 2));
    EXPECT_TRUE(Enabled(IDC_IN_RANGE0 + 2));
    EXPECT_TRUE(Enabled(IDC_OUT_RANGE0 + 2));
    // Offset 8 = 4 * 2 is the first input of the third device. It shows a number, not dashes,
    // although its analog use is switched off.
    EXPECT_EQ(Text(IDC_DL_AIN0 + 8), "0");
    EXPECT_FALSE(Enabled(IDC_OUT_RANGE0 + 3));
    EXPECT_EQ(Text(IDC_STATE_TEXT), "Connected to 3 Duvalink(s)");
    SaveScreenshot(sheet, "duvalink_page_chain");
}

// chain counts the devices that follow the first one without a break on its port, so four on one
// port give 3. labels needs four entries, because the test reads one per device place.
struct ChainCase
{
    const char* name;
    std::vector<duvalink_sim::DeviceSpec> devices;
    int chain;
    std::vector<std::string> labels;
};

class DuvalinkChains : public DuvalinkPage, public ::testing::WithParamInterface<ChainCase>
{
};

TEST_P(DuvalinkChains, LabelsFollowTheChain)
{
    const ChainCase& c = GetParam();
    WriteSimSettings({});
    duvalink_sim::Settings s;
    // Connect takes an initializer_list, which cannot be made from the row's vector, so the
    // settings are filled here. Places beyond the vector keep their defaults.
    for (size_t d = 0; d < c.devices.size(); ++d)
        s.devices[d] = c.devices[d];
    {
        // The temporary stream closes at the end of this statement, so the text is completely
        // written before Init runs.
        std::ofstream(SimSettingsPath(), std::ios::trunc) << duvalink_sim::FormatSettings(s);
    }
    ASSERT_EQ(server.Init(), 1);
    server.AddClient("A", 1);
    ASSERT_TRUE(server.CycleUntil(DS_CONNECTED));
    Show();
    EXPECT_EQ(page.GetChainCount(), c.chain);
    EXPECT_EQ(page.GetChainPicture().GetSelected(), c.chain);
    for (int d = 0; d < 4; ++d)
        EXPECT_EQ(Text(IDC_COM_LABEL0 + d), c.labels[d]) << "device " << d + 1;
}

// Ports 3, 4, 3 give chain 0: the second device breaks it, and the third keeps its own label
// although it shares port 3. Ports 2, 2, 9, 2 give 1, and the fourth shows COM2 again. With port 0
// in first place there is no chain, so both devices on port 7 are labelled.
INSTANTIATE_TEST_SUITE_P(
    Table, DuvalinkChains,
    ::testing::Values(
        ChainCase{"OneAndThreeOnOnePortTwoElsewhere", {{3, 1}, {4, 1}, {3, 1}}, 0, {"COM3", "COM4", "COM3", ""}},
        ChainCase{"FourInAChain", {{6, 5}, {6, 1}, {6, 2}, {6, 3}}, 3, {"USB (COM6)", "", "", ""}},
        ChainCase{"ChainStopsAtTheFirstOtherPort", {{2, 2}, {2, 2}, {9, 2}, {2, 2}}, 1, {"COM2", "", "COM9", "COM2"}},
        ChainCase{"NoFirstDeviceNoChain", {{0, 0}, {7, 3}, {7, 3}}, 0, {"", "USB (COM7)", "USB (COM7)", ""}}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST_F(DuvalinkPage, NoxaShowsPort1ValuesAndOptionsNoxShowsBothPortsAndDashes)
{
    Connect({{3, 2}, {4, 1}}, 1);
    // Both values are set before the page exists, so the page has to fetch them from the back-end
    // when it opens. Index 2 of device 1 belongs in field IDC_DL_AIN0 + 1.
    server.OnInputChanged(1, 2, 1234);
    server.WriteAnalog(IOAREA_ANALOG_OUT, 1, 40000);
    Show();
    EXPECT_EQ(page.GetByteControl(0).IsEnabledFlag(), 1);
    EXPECT_EQ(page.GetByteControl(1).IsEnabledFlag(), 0) << "a Noxa has no port 2";
    EXPECT_EQ(page.GetByteControl(2).IsEnabledFlag(), 1);
    EXPECT_EQ(page.GetByteControl(3).IsEnabledFlag(), 1);
    EXPECT_EQ(Text(IDC_DL_AIN0 + 1), "1234");
    EXPECT_EQ(Text(IDC_DL_AOUT0 + 1), "40000");
    EXPECT_TRUE(Checked(IDC_ANALOG_ACTIVE0));
    EXPECT_TRUE(Enabled(IDC_IN_RANGE0));
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(Text(IDC_DL_AIN0 + 4 + n), "---");
    for (int n = 0; n < 2; ++n)
        EXPECT_EQ(Text(IDC_DL_AOUT0 + 2 + n), "---");
    // Connect switched analog use on for this device too, yet its boxes must stay greyed and
    // unchecked.
    for (int id : {IDC_ANALOG_ACTIVE0 + 1, IDC_IN_RANGE0 + 1, IDC_OUT_RANGE0 + 1}) {
        EXPECT_FALSE(Enabled(id));
        EXPECT_FALSE(Checked(id));
    }
}

TEST_F(DuvalinkPage, NoticesReachTheFieldsAndLedsOfTheirDevice)
{
    Connect({{3, 3}, {3, 3}}, 1);
    Show();
    // Index 5 is device 5 / 4 = 1 from 0 and input 5 % 4 = 1 from 0. 0xFFFE read as a signed
    // 16-bit value is -2.
    page.PostMessage(WM_DEVICE_NOTIFY, NOTIFY_ANALOG_IN, MakeNotifyParam(0, 5, 0xFFFE));
    // A byte notice carries a word: at index 2 the low byte 0x34 goes to control 2 and the high
    // byte 0x12 to control 3.
    page.PostMessage(WM_DEVICE_NOTIFY, NOTIFY_INPUT_BYTE, MakeNotifyParam(0, 2, 0x1234));
    page.PostMessage(WM_DEVICE_NOTIFY, NOTIFY_OUTPUT_BYTE, MakeNotifyParam(2, 2, 0x0180));
    // The high byte would need control 8, one past the last, so the whole notice is dropped and
    // control 7 stays 0.
    page.PostMessage(WM_DEVICE_NOTIFY, NOTIFY_INPUT_BYTE, MakeNotifyParam(0, 7, 0xFFFF));
    // Output fields run from 0 to 7, so index 8 has no field to go to.
    page.PostMessage(WM_DEVICE_NOTIFY, NOTIFY_ANALOG_OUT, MakeNotifyParam(0, 8, 7));
    Pump();
    EXPECT_EQ(Text(IDC_DL_AIN0 + 5), "-2") << "field 1123: device 2, input 2, shown signed";
    EXPECT_EQ(page.GetByteControl(2).GetInputs(), 0x34u);
    EXPECT_EQ(page.GetByteControl(3).GetInputs(), 0x12u);
    EXPECT_EQ(page.GetByteControl(2).GetOutputs(), 0x80u);
    EXPECT_EQ(page.GetByteControl(3).GetOutputs(), 0x01u);
    EXPECT_EQ(page.GetByteControl(7).GetInputs(), 0u) << "index 7 has no second control";
}

TEST_F(DuvalinkPage, WithoutAControlTheSearchIsGreyed)
{
    CTestDuvalinkServer none(false);
    (void)none.Init();
    // Repeats the steps of Show by hand, because Show would attach the fixture's server and not
    // this one.
    page.Construct(IDD_DUVALINK_PAGE, IDS_CAPTION_DUVALINK);
    page.SetServer(&none);
    sheet.AddPage(&page);
    ASSERT_TRUE(sheet.Create());
    sheet.ShowWindow(SW_SHOW);
    QApplication::processEvents();
    EXPECT_FALSE(Enabled(IDC_DEFINE_RANGE));
    EXPECT_EQ(Text(IDC_STATE_TEXT), "Not available");
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(Text(IDC_COM_LABEL0 + d), "");
        EXPECT_EQ(page.GetByteControl(2 * d).IsEnabledFlag(), 0);
    }
    // Called directly, since a click on the greyed button would never reach it. The state must not
    // move.
    page.OnSearch();
    EXPECT_EQ(none.GetState(), DS_NOT_AVAILABLE);
    SaveScreenshot(sheet, "duvalink_page_no_control");
    // The page and the sheet outlive the local server, so the window is destroyed and the pointer
    // cleared before it goes out of scope.
    sheet.DestroyWindow();
    page.SetServer(nullptr);
}

TEST_F(DuvalinkPage, SearchOpensTheDevicesAgainAndTheOptionsReachTheBackEnd)
{
    WriteSimSettings({{3, 3}});
    ASSERT_EQ(server.Init(), 1);
    Show();
    EXPECT_TRUE(Enabled(IDC_DEFINE_RANGE));
    EXPECT_EQ(Text(IDC_COM_LABEL0), "");
    Click(IDC_DEFINE_RANGE);
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
    ASSERT_TRUE(server.CycleUntil(DS_CONNECTED));
    Pump();
    EXPECT_EQ(Text(IDC_COM_LABEL0), "USB (COM3)") << "the refresh notice redraws the boxes";
    EXPECT_TRUE(Enabled(IDC_ANALOG_ACTIVE0));

    // Drops the calls recorded while connecting, because the comparison below expects exactly the
    // two caused by the clicks.
    server.devices.ClearCalls();
    Click(IDC_ANALOG_ACTIVE0);
    Click(IDC_OUT_RANGE0);
    EXPECT_EQ(server.IsAnalogActivated(0), 1);
    // The back-end counts devices from 0 and the device calls count from 1, so index 0 here and
    // device 1 in the recorded calls are the same box.
    EXPECT_TRUE(server.GetRangeFlag(0, 1));
    EXPECT_EQ(server.devices.Calls(),
              (std::vector<duvalink_sim::Call>{{"EnableAnalogInputs", 1, 15, 0}, {"SetAnalogRange", 1, 1, 1}}));
}

TEST_F(DuvalinkPage, FourDevicesWithAnalogValues)
{
    Connect({{3, 3}, {3, 2}, {4, 1}, {5, 5}}, 1);
    server.devices.Advance(1500);
    server.DeliverEvents();
    server.WriteAnalog(IOAREA_ANALOG_OUT, 0, 12000);
    server.WriteAnalog(IOAREA_ANALOG_OUT, 3, 30000);
    // The byte written at offset 0 is expected in control 0 both as outputs and, looped back, as
    // inputs.
    server.WriteDigital(IOAREA_INPUT, 0, 0xA5);
    server.WriteDigital(IOAREA_INPUT, 4, 0x0F);
    server.DeliverEvents();
    server.m_inRange[0] = 1;
    Show();
    for (int i = 0; i < 30; ++i) {
        server.Cycle();
        server.DeliverEvents();
    }
    Pump();
    EXPECT_EQ(Text(IDC_DL_AOUT0), "12000");
    EXPECT_EQ(Text(IDC_DL_AIN0), "12000") << "analog output 0 wired back to input 0";
    // This input changes by itself with simulated time, so the test asks merely for a value other
    // than 0.
    EXPECT_NE(Text(IDC_DL_AIN0 + 2), "0") << "an activated input moves";
    EXPECT_EQ(page.GetByteControl(0).GetOutputs(), 0xA5u);
    EXPECT_EQ(page.GetByteControl(0).GetInputs(), 0xA5u);
    EXPECT_EQ(page.GetChainCount(), 1);
    EXPECT_EQ(Text(IDC_COM_LABEL0 + 3), "USB (COM5)");
    EXPECT_TRUE(Checked(IDC_IN_RANGE0));
    SaveScreenshot(sheet, "duvalink_page_analog");
}

}  // namespace
