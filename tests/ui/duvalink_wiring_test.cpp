// The Duvalink back-end with the stand-in control really hosted: created by its registered
// class as the hidden, disabled child 1113 of the main window, called by dispatch id, its
// InputChanged event reaching the back-end through the main window's event sink; the version
// checks against real builds of the stand-in.
#include "main_window_fixture.h"

#include "duvalink/duvalink.h"
#include "ui/duvalink_page.h"
#include "duvalink/duvalink_test_util.h"
#include "duvalink_control.h"
#include "win/strings.h"

#include <atomic>
#include <thread>

using namespace duvalink_test;

namespace {

// Runs the back-end inside the full main window, with a real control created from the registered
// build. A test registers a build, calls Init, adds a client or presses the search button, and
// cycles until the state is DS_CONNECTED. Writes travel from WriteItem to the control, and its
// events come back through the window's message loop, so results are awaited with PumpUntil and
// not read at once. TestCall looks into the control itself, which separates what was written to it
// from what it reported back.
class DuvalinkWiring : public MainWindowFixture
{
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // Init creates the control as a child of the main window and gives its message boxes that
        // owner, so the frame has to be set before a test calls Init.
        AfxSetMainWnd(m_frame);
        WriteSimSettings({{3, 3}, {3, 1}});
    }
    void TearDown() override
    {
        // The control's window is a child of the frame, so the back-end lets go of it before the
        // base class takes the main window down.
        m_manager->m_duvalink.Exit();
        RegisterControlFile("");
        RemoveSimSettings();
        MainWindowFixture::TearDown();
    }
    CDuvalinkServer& Server() { return m_manager->m_duvalink; }
    bool CycleUntil(DeviceState wanted)
    {
        // Runs one back-end cycle per attempt and checks the state after it, while messages are
        // pumped in between. The result is false when the state was not reached, so callers assert
        // it.
        return PumpUntil([&] {
            (void)Server().Cycle();
            return Server().GetState() == wanted;
        });
    }
    BYTE ReadByte(const char* item, const char* tag, OpcQuality* quality = nullptr)
    {
        VARIANT v;
        const OpcQuality q = Server().ReadItem(item, tag, &v);
        if (quality)
            *quality = q;
        // Narrows the value to its low byte. The quality is handed out when asked for and
        // otherwise ignored.
        return static_cast<BYTE>(v.llVal());
    }
    long TestCall(DISPID id, short device)
    {
        // InvokeHelper takes variable arguments and knows their types from this string alone, so
        // it must describe exactly what is passed: here one short, the device number counted from
        // 1.
        const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2);
        long result = 0;
        Server().GetControl()->InvokeHelper(id, DISPATCH_METHOD, VT_I4, &result, params, device);
        return result;
    }

    CMessageBoxRecorder boxes;
};

TEST_F(DuvalinkWiring, TheControlIsAHiddenDisabledChildOfTheMainWindow)
{
    RegisterControlFile(STANDIN_21);
    ASSERT_EQ(Server().Init(), 1);
    EXPECT_EQ(Server().GetState(), DS_DISCONNECTED);
    EXPECT_EQ(Server().GetVersionText(), " (V2.1)");
    CDuvalink* control = Server().GetControl();
    ASSERT_NE(control, nullptr);
    ASSERT_NE(control->GetSafeHwnd(), nullptr);
    EXPECT_EQ(control->GetDlgCtrlID(), 1113);
    EXPECT_EQ(control->GetParent(), m_frame);
    EXPECT_FALSE(control->IsWindowVisible());
    EXPECT_FALSE(control->IsWindowEnabled());
    EXPECT_EQ(boxes.Count(), 0u);
    // The overview's driver column: "Installed", a blank, and the version text.
    CString driver;
    // The version text begins with a blank of its own, which gives two blanks after "Installed".
    // The column is polled because it need not be up to date when Init returns.
    EXPECT_TRUE(PumpUntil([&] {
        m_overview->GetDlgItemText(1084, driver);
        return std::string(driver.Str()) == "Installed  (V2.1)";
    })) << driver.Str();
}

// message is a string resource id; the test loads its text and compares it with the recorded box.
struct VersionBuild
{
    const char* name;
    const char* plugin;
    UINT message;
};

class DuvalinkWiringVersions : public DuvalinkWiring, public ::testing::WithParamInterface<VersionBuild>
{
};

// Version 2.0 is reported as the wrong version, and a build with no version information as not
// installed. Either way Init returns 0 and leaves no control window behind.
TEST_P(DuvalinkWiringVersions, StandInBuildsWithoutVersionTwoOneAreRefused)
{
    RegisterControlFile(GetParam().plugin);
    EXPECT_EQ(Server().Init(), 0);
    EXPECT_EQ(Server().GetState(), DS_NOT_AVAILABLE);
    EXPECT_FALSE(Server().HasControlWindow());
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Records()[0].text, LoadStringText(GetParam().message));
    EXPECT_EQ(boxes.Records()[0].owner, m_frame->GetSafeHwnd()) << "the main window owns the box";
}

INSTANTIATE_TEST_SUITE_P(Table, DuvalinkWiringVersions,
                         ::testing::Values(VersionBuild{"Version20", STANDIN_20, IDS_DUVALINK_WRONG_VERSION},
                                           VersionBuild{"NoVersionInformation", STANDIN_NONE,
                                                        IDS_DUVALINK_NOT_INSTALLED}),
                         [](const ::testing::TestParamInfo<VersionBuild>& info) { return std::string(info.param.name); });

TEST_F(DuvalinkWiring, NoControlRegisteredLeavesNotAvailableWithoutMessage)
{
    // With an empty path no control can be created. Unlike the refused builds above, this must
    // stay silent.
    RegisterControlFile("");
    EXPECT_EQ(Server().Init(), 0);
    EXPECT_EQ(Server().GetState(), DS_NOT_AVAILABLE);
    EXPECT_EQ(boxes.Count(), 0u) << "a control that cannot be created gives no message";
}

TEST_F(DuvalinkWiring, AWrittenOutputComesBackThroughTheEventSink)
{
    RegisterControlFile(STANDIN_21);
    ASSERT_EQ(Server().Init(), 1);
    Server().AddClient("A", 1);
    ASSERT_TRUE(CycleUntil(DS_CONNECTED));
    WORD ports[4];
    SHORT models[4];
    Server().GetPortsAndModels(ports, models);
    // The arrays count from 0, so index 1 is the second device of the settings, {3, 1}.
    EXPECT_EQ(ports[1], 3);
    EXPECT_EQ(models[1], 1);

    EXPECT_EQ(Server().WriteItem("Duvalink1.OutputPort2", "OutputPort2", Variant(BYTE{0x81})), OPCQ_GOOD);
    // Port 2 is the high byte of the device's output word and port 1 is still 0, so writing 0x81
    // gives 0x8100.
    EXPECT_EQ(TestCall(duvalink_control::TEST_OUTPUT_WORD, 1), 0x8100);
    ASSERT_TRUE(PumpUntil([&] { return ReadByte("Duvalink1.InputPort2", "InputPort2") == 0x81; }))
        << "the loop-back event reaches OnInputChanged through the frame";

    // The test interface sets an input as wiring would.
    const BYTE* params = reinterpret_cast<const BYTE*>(VTS_I2 VTS_I2 VTS_I4);
    long ok = 0;
    // Device 2, index 0, word 0x0033: the low byte is port 1, so InputPort1 must read 0x33. The
    // three arguments match the type string above.
    Server().GetControl()->InvokeHelper(duvalink_control::TEST_SET_INPUT, DISPATCH_METHOD, VT_I4, &ok, params, 2, 0,
                                        0x0033);
    EXPECT_EQ(ok, 1);
    ASSERT_TRUE(PumpUntil([&] { return ReadByte("Duvalink2.InputPort1", "InputPort1") == 0x33; }));
}

TEST_F(DuvalinkWiring, AWriteFromAClientThreadReachesTheControlOnTheGuiThread)
{
    RegisterControlFile(STANDIN_21);
    ASSERT_EQ(Server().Init(), 1);
    Server().AddClient("A", 1);
    ASSERT_TRUE(CycleUntil(DS_CONNECTED));
    std::atomic<OpcQuality> quality{0};
    std::thread writer([&] { quality = Server().WriteItem("Duvalink2.OutputPort1", "OutputPort1", Variant(BYTE{0x0F})); });
    // The GUI thread is blocked in join and dispatches nothing, so WriteItem must return without
    // waiting for it. A write that waited would hang here.
    writer.join();
    EXPECT_EQ(quality.load(), OPCQ_GOOD);
    // OPCQ_GOOD means that the write was accepted; it reaches the control once this thread pumps
    // again.
    ASSERT_TRUE(PumpUntil([&] { return TestCall(duvalink_control::TEST_OUTPUT_WORD, 2) == 0x0F; }));
    ASSERT_TRUE(PumpUntil([&] { return ReadByte("Duvalink2.InputPort1", "InputPort1") == 0x0F; }));
}

TEST_F(DuvalinkWiring, ThePageSearchesAndShowsTheSimulatedBoxesLive)
{
    // Replaces the two devices from SetUp, which works because Init has not run yet.
    WriteSimSettings({{3, 3}, {3, 1}, {4, 2}});
    RegisterControlFile(STANDIN_21);
    ASSERT_EQ(Server().Init(), 1);
    Server().m_useAnalog[0] = 1;
    // Activating the page makes the sheet create its window, which the check on m_hWnd below
    // relies on.
    ASSERT_TRUE(m_sheet->SetActivePage(2));
    CDuvalinkPage* page = m_sheet->GetDuvalinkPage();
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->m_hWnd, nullptr);
    // No client is added in this test; the search alone has to start the connection.
    Click(page->GetDlgItem(IDC_DEFINE_RANGE));
    ASSERT_TRUE(CycleUntil(DS_CONNECTED));
    EXPECT_EQ(Server().WriteItem("Duvalink1.OutputPort1", "OutputPort1", Variant(BYTE{0x3C})), OPCQ_GOOD);
    // Cycling is part of the condition, so the back-end keeps running while the page waits for the
    // looped-back 0x3C and for the third device's model 2.
    ASSERT_TRUE(PumpUntil([&] {
        (void)Server().Cycle();
        return page->GetByteControl(0).GetInputs() == 0x3C && page->GetModel(2) == 2;
    }));
    PumpFor(400); // the analog inputs move and are posted every 30 cycles
    // Sixty cycles span two rounds of analog posting, and the short pumping after each cycle lets
    // the page show them before the screenshot.
    for (int i = 0; i < 60; ++i) {
        (void)Server().Cycle();
        PumpFor(5);
    }
    CString label;
    page->GetDlgItemText(IDC_COM_LABEL0, label);
    EXPECT_EQ(std::string(label.Str()), "USB (COM3)");
    EXPECT_EQ(page->GetChainCount(), 1);
    SaveScreenshot(*m_frame, "duvalink_page_live");
}

}  // namespace
