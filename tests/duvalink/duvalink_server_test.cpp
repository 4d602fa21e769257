// CDuvalinkServer with the simulated devices: the control's version check, the connection
// state machine with the rescan and the busy guard, the analog settings, the state text and
// the input events.
#include "duvalink_test_util.h"

#include "device/device_server.h"
#include "win/msgbox.h"
#include "win/msgqueue.h"
#include "win/strings.h"

#include "resource.h"

#include <gtest/gtest.h>

#include <string>

using namespace duvalink_test;
using duvalink_sim::Call;

namespace {

// A page window that collects WM_DEVICE_NOTIFY.
class CNotifyWindow : public CMessageTarget
{
public:
    // The handle ties this object to the message queue, so it is given back in the destructor
    // before the object is gone.
    CNotifyWindow() : hwnd(RegisterWindowHandle(this)) {}
    ~CNotifyWindow() override { UnregisterWindowHandle(hwnd); }
    LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }

    struct Notice
    {
        int code;
        int high;
        int low;
        int value;
        // Lets the tests compare a whole notice with EXPECT_EQ instead of field by field.
        friend bool operator==(const Notice&, const Notice&) = default;
    };
    std::vector<Notice> Take()
    {
        std::vector<Notice> out;
        MSG m;
        // Takes the waiting device notices in the order they were posted and empties the queue of
        // them. A second call therefore reports only what came since the first, and tests also
        // call it just to discard old notices.
        while (PeekMessage(&m, hwnd, WM_DEVICE_NOTIFY, WM_DEVICE_NOTIFY, PM_REMOVE))
            out.push_back({static_cast<int>(m.wParam), static_cast<int>((static_cast<DWORD>(m.lParam) >> 24) & 0xFF),
                           static_cast<int>((static_cast<DWORD>(m.lParam) >> 16) & 0xFF),
                           static_cast<int>(m.lParam & 0xFFFF)});
        return out;
    }
    HWND hwnd;
};

// The expected texts come from the same string resources as the program's, so a changed wording
// does not break the tests.
std::string Text(UINT id) { return LoadStringText(id); }

// ---- the control's installation and version --------------------------------------------------

struct VersionCase
{
    const char* name;
    // Only the pointer is kept, so the text behind it has to outlive the table.
    const char* file;     // registered path; "" no registration
    DeviceState state;    // after Init
    UINT message;         // box shown, 0 none
    const char* version;  // version text
};

class VersionCheck : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P(VersionCheck, InitAcceptsVersionTwoOneAndLater)
{
    const VersionCase& c = GetParam();
    RegisterControlFile(c.file);
    // Has to exist before Init, which shows the message box while it runs.
    CMessageBoxRecorder boxes;
    CTestDuvalinkServer server;

    // Init gives 1 only when the control is usable, and the back-end then waits in DS_DISCONNECTED
    // for its first client.
    EXPECT_EQ(server.Init(), c.state == DS_DISCONNECTED ? 1 : 0);

    EXPECT_EQ(server.GetState(), c.state);
    EXPECT_EQ(server.GetVersionText(), c.version);
    EXPECT_EQ(server.HasControlWindow(), c.state == DS_DISCONNECTED) << "a refused control loses its window";
    const auto records = boxes.Records();
    if (c.message == 0) {
        EXPECT_TRUE(records.empty());
    } else {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, Text(c.message));
        // The type also holds the button bits, so they are masked out before the icon is compared.
        EXPECT_EQ(records[0].type & MB_ICONMASK, MB_ICONEXCLAMATION);
    }
    EXPECT_TRUE(server.devices.Calls().empty()) << "no method is called for the version";
    RegisterControlFile("");
}

// 301 characters. Kept at namespace scope because the table below stores only its c_str pointer.
const std::string kLongPath = "/" + std::string(300, 'x');

// Version 2.1 is the lowest accepted. A version that can be read but is too old gives the
// wrong-version message. Whatever prevents reading one, be it no version resource, a missing file,
// no registration or a path that is too long, gives the not-installed message. The version text is
// filled only for an accepted control.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionCheck,
    ::testing::Values(VersionCase{"V21Passes", VERSION_21, DS_DISCONNECTED, 0, " (V2.1)"},
                      VersionCase{"V30Passes", VERSION_30, DS_DISCONNECTED, 0, " (V3.0)"},
                      VersionCase{"V20IsWrong", VERSION_20, DS_NOT_AVAILABLE, IDS_DUVALINK_WRONG_VERSION, ""},
                      VersionCase{"V19IsWrong", VERSION_19, DS_NOT_AVAILABLE, IDS_DUVALINK_WRONG_VERSION, ""},
                      VersionCase{"NoVersionResourceIsNotInstalled", VERSION_NONE, DS_NOT_AVAILABLE,
                                  IDS_DUVALINK_NOT_INSTALLED, ""},
                      VersionCase{"MissingFileIsNotInstalled", "/nonexistent/duvalink.so", DS_NOT_AVAILABLE,
                                  IDS_DUVALINK_NOT_INSTALLED, ""},
                      VersionCase{"NoRegistrationIsNotInstalled", "", DS_NOT_AVAILABLE, IDS_DUVALINK_NOT_INSTALLED, ""},
                      VersionCase{"PathThatDoesNotFitIsNotInstalled", kLongPath.c_str(), DS_NOT_AVAILABLE,
                                  IDS_DUVALINK_NOT_INSTALLED, ""}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

TEST(DuvalinkInit, ControlThatCannotBeCreatedLeavesNotAvailableWithoutMessageOrCalls)
{
    RegisterControlFile(VERSION_21);
    CMessageBoxRecorder boxes;
    // With false the simulated control cannot be created, although the registered version is good.
    // This separates the failed creation from the failed version check, which does show a message.
    CTestDuvalinkServer server(false);
    EXPECT_EQ(server.Init(), 0);
    EXPECT_EQ(server.GetState(), DS_NOT_AVAILABLE);
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_NE(server.GetControl(), nullptr) << "the wrapper stays without a window";
    EXPECT_EQ(server.Connect(), 0);
    // The client is still accepted, but neither it nor the cycle moves the back-end out of
    // DS_NOT_AVAILABLE. Every later call has to cope with the control missing.
    EXPECT_EQ(server.AddClient("A", 1), 1);
    EXPECT_EQ(server.Cycle(), 0);
    EXPECT_EQ(server.GetState(), DS_NOT_AVAILABLE);
    VARIANT v;
    EXPECT_EQ(server.ReadItem("Duvalink1.InputPort1", "InputPort1", &v), OPCQ_NOT_CONNECTED);
    EXPECT_TRUE(server.devices.Calls().empty());
    RegisterControlFile("");
}

// ---- the connection state machine ------------------------------------------------------------

class DuvalinkStates : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterControlFile(VERSION_21);
        WriteSimSettings({{3, 3}});
        ASSERT_EQ(server.Init(), 1);
        // Set after Init, so the page receives only notices from this point on.
        server.SetNotifyWindow(page.hwnd);
    }
    void TearDown() override
    {
        RegisterControlFile("");
        RemoveSimSettings();
    }

    CMessageBoxRecorder boxes;
    CTestDuvalinkServer server;
    CNotifyWindow page;
};

TEST_F(DuvalinkStates, FirstClientConnectsOnTheNextCycleAndTheLastClientCloses)
{
    EXPECT_EQ(server.AddClient("A", 1), 1);
    EXPECT_EQ(server.GetState(), DS_CONNECTING) << "Connect only changes the state";
    EXPECT_TRUE(server.devices.Calls().empty());
    // The work happens here: the cycle opens the devices and reads their ports and models, while
    // AddClient only asked for it.
    EXPECT_EQ(server.Cycle(), 1);
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
    WORD ports[4];
    SHORT models[4];
    // The arrays are indexed from 0, so element 0 is device 1. A model of 0 marks an empty
    // position.
    server.GetPortsAndModels(ports, models);
    EXPECT_EQ(ports[0], 3);
    EXPECT_EQ(models[0], 3);
    EXPECT_EQ(models[1], 0);
    EXPECT_EQ(server.devices.Calls().front(), Call{"OpenDevices"});

    // Puts data into both images, so the zeros checked after the disconnect mean something. The
    // input word 0x3456 is split into 0x56 at index 0 and 0x34 at index 1.
    server.SetValue(IOAREA_OUTPUT, 0, 0x12);
    server.OnInputChanged(1, 0, 0x3456);
    EXPECT_EQ(server.RemoveClient("A", 1), 0);
    // Leaving works like connecting: the client call changes the state, and the next cycle closes
    // the devices and clears the images.
    EXPECT_EQ(server.GetState(), DS_DISCONNECTING);
    EXPECT_EQ(server.Cycle(), 1);
    EXPECT_EQ(server.GetState(), DS_DISCONNECTED);
    EXPECT_EQ(server.devices.Calls().back(), Call{"CloseDevices"});
    // Starts at 1, so a GetValue that wrote nothing would not pass for a cleared image.
    DWORD v = 1;
    (void)server.GetValue(IOAREA_OUTPUT, 0, &v);
    EXPECT_EQ(v, 0u) << "the images are cleared";
    (void)server.GetValue(IOAREA_INPUT, 1, &v);
    EXPECT_EQ(v, 0u);
    server.GetPortsAndModels(ports, models);
    EXPECT_EQ(models[0], 0);
    EXPECT_EQ(boxes.Count(), 0u);
}

TEST_F(DuvalinkStates, NoDeviceAnsweringShowsTheMessageAndEndsDisconnected)
{
    // Replaces the fixture's settings with an empty list, so that OpenDevices finds no box.
    WriteSimSettings({});
    server.AddClient("A", 1);
    // The cycle is busy while the box is open: a nested cycle returns at once.
    LONG nested = -1;
    // Runs while the message box is open, that is inside the outer Cycle. The start value -1 shows
    // whether it ran at all, and the 0 expected below is the busy guard's answer. Without the
    // guard the nested cycle would try to connect again from within the first one.
    boxes.SetAnswerFunction([&](const MessageBoxRecord&) {
        nested = server.Cycle();
        return IDOK;
    });
    server.Cycle();
    EXPECT_EQ(nested, 0);
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Records()[0].text, Text(IDS_DUVALINK_NO_CONNECTION));
    // A failed connection goes through DS_DISCONNECTING as well, and the following cycle finishes
    // it.
    EXPECT_EQ(server.GetState(), DS_DISCONNECTING);
    // After a failed open the ports and models are not asked for.
    EXPECT_EQ(server.CallsNamed("GetComPort").size(), 0u);
    server.Cycle();
    EXPECT_EQ(server.GetState(), DS_DISCONNECTED);
    // The state and the client count are independent: the back-end is disconnected although a
    // client is still registered, and reads report not connected.
    EXPECT_EQ(server.GetClientCount(), 1) << "the client stays connected";
    VARIANT v;
    EXPECT_EQ(server.ReadItem("Duvalink1.InputPort1", "InputPort1", &v), OPCQ_NOT_CONNECTED);
}

TEST_F(DuvalinkStates, LastClientLeavingWhileConnectingLeavesItConnectedUntilAClientComesAndGoes)
{
    server.AddClient("A", 1);
    EXPECT_EQ(server.RemoveClient("A", 1), 0);
    EXPECT_EQ(server.GetState(), DS_CONNECTING) << "Disconnect does nothing while connecting";
    // The cycle completes the pending connection without looking at the client count, and later
    // cycles do not look at it either. Only another RemoveClient that takes the last client away
    // starts the disconnect, so B has to come and go.
    server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
    server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTED) << "connected without clients";
    server.AddClient("B", 1);
    server.RemoveClient("B", 1);
    server.Cycle();
    EXPECT_EQ(server.GetState(), DS_DISCONNECTED);
}

TEST_F(DuvalinkStates, RescanWithoutClientsConnectsAndSkipsTheStateNotice)
{
    int stateNotices = 0;
    int refreshNotices = 0;
    server.Rescan();
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
    // Take empties the queue, so both kinds of notice are counted in a single pass.
    for (const auto& n : page.Take()) {
        stateNotices += n.code == NOTIFY_STATE ? 1 : 0;
        refreshNotices += n.code == NOTIFY_REFRESH_ALL ? 1 : 0;
    }
    EXPECT_EQ(stateNotices, 0) << "the rescan stores the state without a notice";
    EXPECT_EQ(refreshNotices, 1);
    // The rescan closes the devices first, even though nothing was open in this test.
    EXPECT_EQ(server.devices.Calls().front(), Call{"CloseDevices"});
    server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
    // The rescan adds no client, so the connection it makes has none to end it.
    EXPECT_EQ(server.GetClientCount(), 0);
}

TEST_F(DuvalinkStates, RescanWhileConnectedClosesClearsAndOpensAgain)
{
    server.AddClient("A", 1);
    ASSERT_TRUE(server.CycleUntil(DS_CONNECTED));
    // A leftover input from before the rescan, which must be gone afterwards.
    server.SetValue(IOAREA_INPUT, 0, 0x77);
    server.devices.ClearCalls();
    // The rescan's wait dispatches the cycle timer: cycles then find the back-end busy.
    server.Rescan();
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
    DWORD v = 1;
    (void)server.GetValue(IOAREA_INPUT, 0, &v);
    EXPECT_EQ(v, 0u);
    // The rescan itself only closes; opening is left to the next cycle, which is why OpenDevices
    // is counted after it.
    EXPECT_EQ(server.devices.Calls(), (std::vector<Call>{{"CloseDevices"}}));
    server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
    EXPECT_EQ(server.CallsNamed("OpenDevices").size(), 1u);
}

TEST_F(DuvalinkStates, ExitEndsNotAvailableWithoutClosingTheDevices)
{
    server.AddClient("A", 1);
    ASSERT_TRUE(server.CycleUntil(DS_CONNECTED));
    server.devices.ClearCalls();
    // Disconnect only requests the closing, which a cycle would carry out. Exit comes before any
    // cycle, so CloseDevices is never called, and the cycle after it does nothing.
    server.Disconnect();
    EXPECT_EQ(server.Exit(), 1);
    EXPECT_EQ(server.GetState(), DS_NOT_AVAILABLE);
    EXPECT_FALSE(server.HasControlWindow());
    EXPECT_TRUE(server.CallsNamed("CloseDevices").empty());
    EXPECT_EQ(server.Cycle(), 0);
}

// ---- analog settings -------------------------------------------------------------------------

TEST_F(DuvalinkStates, ConnectionSetUpSendsTheStoredAnalogSettingsOnlyToAnalogModels)
{
    // Device 1 has the digital model 1, devices 2 and 3 have the analog models 3 and 2, and
    // position 4 is empty. The arrays below count from 0, so index 1 is device 2.
    WriteSimSettings({{3, 1}, {4, 3}, {5, 2}});
    for (int i = 0; i < 4; ++i)
        server.m_useAnalog[i] = 1;
    server.m_inRange[0] = 1;
    server.m_inRange[1] = 1;
    server.m_outRange[2] = 1;
    server.AddClient("A", 1);
    server.Cycle();
    ASSERT_EQ(server.GetState(), DS_CONNECTED);
    // The arguments are the device, 0 for the inputs or 1 for the outputs, and the range flag.
    // Device 2 has m_inRange 1 and m_outRange 0, which gives (2, 0, 1) and (2, 1, 0); device 3 has
    // the opposite.
    EXPECT_EQ(server.CallsNamed("SetAnalogRange"),
              (std::vector<Call>{{"SetAnalogRange", 2, 0, 1}, {"SetAnalogRange", 2, 1, 0},
                                 {"SetAnalogRange", 3, 0, 0}, {"SetAnalogRange", 3, 1, 1}}));
    // 15 is binary 1111, one bit for each of the four analog inputs. Switching a device off sends
    // 0 in its place.
    EXPECT_EQ(server.CallsNamed("EnableAnalogInputs"),
              (std::vector<Call>{{"EnableAnalogInputs", 2, 15, 0}, {"EnableAnalogInputs", 3, 15, 0}}));
    EXPECT_EQ(server.m_useAnalog[0], 0) << "a digital model's activation is cleared";
    EXPECT_EQ(server.m_useAnalog[3], 0) << "so is that of an empty position";
    EXPECT_EQ(server.m_inRange[0], 1) << "a digital model's range flags stay as they were";
    EXPECT_TRUE(server.IsAnalogActivated(1));
    EXPECT_TRUE(server.GetRangeFlag(1, 0));
    EXPECT_FALSE(server.GetRangeFlag(1, 1));
    // Only 0 and 1 name a range; another number answers false, and setting it below is ignored.
    EXPECT_FALSE(server.GetRangeFlag(1, 2));

    // The page's switches.
    server.devices.ClearCalls();
    // Both setters return the value now in force. The 7 is stored and sent as 1, so the control
    // only ever gets 0 or 1 for a range.
    EXPECT_EQ(server.SetAnalogActivated(1, 0), 0);
    EXPECT_EQ(server.SetRangeFlag(1, 1, 7), 1);
    EXPECT_EQ(server.m_outRange[1], 1);
    EXPECT_EQ(server.SetRangeFlag(1, 2, 1), 0);
    // Device 1 is a digital model, so the attempt to clear its flag is refused: the stored 1
    // remains and no call goes out.
    EXPECT_EQ(server.SetRangeFlag(0, 0, 0), 0);
    EXPECT_EQ(server.m_inRange[0], 1);
    EXPECT_EQ(server.devices.Calls(),
              (std::vector<Call>{{"EnableAnalogInputs", 2, 0, 0}, {"SetAnalogRange", 2, 1, 1}}));
}

TEST_F(DuvalinkStates, ActivatedAnalogInputsArePostedOnTheFirstConnectedCycleAndEveryThirtieth)
{
    WriteSimSettings({{3, 3}, {3, 2}});
    // Index 1, so only device 2 is activated; its inputs are elements 4 to 7 of the analog image.
    server.m_useAnalog[1] = 1;
    server.AddClient("A", 1);
    server.Cycle();
    // Delivers the events that opening caused, so they cannot overwrite the values set next.
    server.DeliverEvents();
    server.OnInputChanged(1, 1, 1111); // device 1's inputs are not activated: stored, never posted
    // Ports 1 to 4 are the analog inputs 0 to 3. Port 3 of device 2 is thus input 2, at index (2 -
    // 1) * 4 + 2 = 6, the low byte expected in the third notice.
    server.OnInputChanged(2, 3, 4242);
    (void)page.Take();
    // Empties the queue but keeps only the analog input notices; everything else waiting is
    // dropped.
    auto analogNotices = [&] {
        std::vector<CNotifyWindow::Notice> out;
        for (const auto& n : page.Take())
            if (n.code == NOTIFY_ANALOG_IN)
                out.push_back(n);
        return out;
    };
    // The first cycle in the connected state, as the one before only made the connection. It posts
    // one notice for each of device 2's four inputs.
    server.Cycle();
    auto first = analogNotices();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].low, 4);
    EXPECT_EQ(first[2], (CNotifyWindow::Notice{NOTIFY_ANALOG_IN, 0, 6, 4242}));
    DWORD v = 0;
    (void)server.GetValue(IOAREA_ANALOG_IN, 0, &v);
    EXPECT_EQ(v, 1111u);
    // The posting cycle is followed by 29 silent ones, and the thirtieth after it posts again.
    for (int i = 0; i < 29; ++i)
        server.Cycle();
    EXPECT_TRUE(analogNotices().empty());
    server.Cycle();
    EXPECT_EQ(analogNotices().size(), 4u);
}

// ---- state text ------------------------------------------------------------------------------

TEST_F(DuvalinkStates, StateTextCountsTheDevicesFound)
{
    // The pairs {0, 0} keep positions 2 and 3 empty, so the devices found are 1 and 4.
    WriteSimSettings({{3, 1}, {0, 0}, {0, 0}, {7, 4}});
    server.AddClient("A", 1);
    server.Cycle();
    std::string text;
    server.GetStateText(text);
    EXPECT_EQ(text, "Connected to 2 Duvalink(s)");
    // The state stays connected while the models are cleared, which shows that the text counts the
    // models and not the settings or the open calls.
    for (int i = 0; i < 4; ++i)
        server.PutModel(i, 0);
    server.GetStateText(text);
    EXPECT_EQ(text, "No Duvalinks found");
    // In the other states the models play no part, and the text names the state alone.
    server.RemoveClient("A", 1);
    server.GetStateText(text);
    EXPECT_EQ(text, "Disconnecting...");
}

// ---- input events ----------------------------------------------------------------------------

struct InputCase
{
    const char* name;
    SHORT device;
    SHORT port;
    WORD value;
    // An IoArea value, kept as int so that -1 can stand for no area.
    int area;   // -1: nothing changes
    LONG index; // first changed element
    DWORD first;
    DWORD second; // the next byte for port 0
    // Digital words are reported at once. Analog values are only stored, and the cycle posts them
    // for activated devices.
    bool notice;
};

// The fixture is initialised but has no client, so every event arrives while the back-end is
// disconnected and is stored nevertheless.
class InputEvents : public DuvalinkStates, public ::testing::WithParamInterface<InputCase>
{
};

TEST_P(InputEvents, StoreTheValueWhateverTheState)
{
    const InputCase& c = GetParam();
    (void)page.Take();
    server.OnInputChanged(c.device, c.port, c.value);
    const auto notices = page.Take();
    if (c.area < 0) {
        // Eight elements are the whole digital input image, two bytes for each of four devices. An
        // ignored event must leave all of them at 0.
        for (int a = 0; a < 8; ++a) {
            DWORD v = 1;
            (void)server.GetValue(IOAREA_INPUT, a, &v);
            EXPECT_EQ(v, 0u);
        }
        EXPECT_TRUE(notices.empty());
        return;
    }
    DWORD v = 0;
    (void)server.GetValue(static_cast<IoArea>(c.area), c.index, &v);
    EXPECT_EQ(v, c.first);
    // A digital word fills two elements: its low byte goes to index and its high byte to the one
    // after.
    if (c.area == IOAREA_INPUT) {
        (void)server.GetValue(IOAREA_INPUT, c.index + 1, &v);
        EXPECT_EQ(v, c.second);
    }
    if (c.notice) {
        ASSERT_EQ(notices.size(), 1u);
        // The low field is the index of the word's first byte, while the value holds both bytes.
        EXPECT_EQ(notices[0], (CNotifyWindow::Notice{NOTIFY_INPUT_BYTE, 0, static_cast<int>(c.index), c.value}));
    } else {
        EXPECT_TRUE(notices.empty());
    }
}

// Port 0 of device 3 starts at (3 - 1) * 2 = 4, and 0x1234 is stored there as 0x34 and then 0x12.
// Port 3 of device 2 is analog input 2 at (2 - 1) * 4 + 2 = 6; 0xFFFE stays 65534 and is not taken
// as a negative number. The ignored cases lie just outside devices 1 to 4 and ports 0 to 4.
INSTANTIATE_TEST_SUITE_P(
    Table, InputEvents,
    ::testing::Values(InputCase{"DigitalWordOfDevice3", 3, 0, 0x1234, IOAREA_INPUT, 4, 0x34, 0x12, true},
                      InputCase{"AnalogInput2OfDevice2", 2, 3, 0xFFFE, IOAREA_ANALOG_IN, 6, 0xFFFE, 0, false},
                      InputCase{"DeviceZeroIgnored", 0, 0, 0x1234, -1, 0, 0, 0, false},
                      InputCase{"DeviceFiveIgnored", 5, 0, 0x1234, -1, 0, 0, 0, false},
                      InputCase{"PortFiveIgnored", 1, 5, 0x1234, -1, 0, 0, 0, false},
                      InputCase{"NegativePortIgnored", 1, -1, 0x1234, -1, 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

}  // namespace
