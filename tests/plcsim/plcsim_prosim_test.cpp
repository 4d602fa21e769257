// CIProsim: which access mode opens for each install state, and the COM object's mode against
// the stand-in plugin and a simulator's memory in this process (reads, writes, words, failing
// reads, the busy answer of a write, a simulator that ends).
#include "adv_test_util.h"

#include "afx/afx.h"
#include "plcsim/iprosim.h"
#include "plcsim/s7prosim.h"
#include "resource.h"
#include "plcsim/plcsim_advanced_api.h"
#include "plcsim/plcsim_memory.h"
#include "plcsim/plcsim_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using plcsim::Memory;

namespace {

// Holds one CIProsim with what it needs around it. The registrations and the runtime path apply to
// the whole process, not to this object, so each test sets up its own install state and the
// teardown clears it.
class Prosim : public ::testing::Test
{
protected:
    // The control's parent: the application's main window.
    void SetUp() override
    {
        ASSERT_TRUE(mainWnd.Create(nullptr, "main", WS_VISIBLE, RECT{0, 0, 200, 100}, nullptr, 0));
        AfxSetMainWnd(&mainWnd);
    }
    void TearDown() override
    {
        // Close comes first, while the main window still exists, because the control's window is a
        // child of it.
        prosim.Close();
        AfxSetMainWnd(nullptr);
        mainWnd.DestroyWindow();
        plcsim_test::RegisterComObject(false);
        plcsim_test::RegisterControl(false);
        plcsim_test::SetRuntimePath(nullptr);
    }
    // The default of 1024 bytes matters to the tests that use words from 752 up and the area's end
    // at 1023.
    void StartSimulator(std::uint32_t size = 1024)
    {
        std::string error;
        sim = Memory::Create("Prosim", size, &error);
        ASSERT_TRUE(sim) << error;
    }

    CWnd mainWnd;
    CIProsim prosim;
    std::unique_ptr<Memory> sim;
};

struct InstallCase
{
    const char* name;
    bool comObject;
    bool control;
    bool runtime;
    // What the caller asks for; the three flags before it say what is installed.
    bool useAdvanced;
    ProsimMode mode;
    const char* text;
};

class ProsimInstall : public Prosim, public ::testing::WithParamInterface<InstallCase>
{
};

TEST_P(ProsimInstall, OpensTheModeThatIsThere)
{
    const InstallCase& c = GetParam();
    plcsim_test::RegisterComObject(c.comObject);
    plcsim_test::RegisterControl(c.control);
    if (c.runtime)
        plcsim_test::SetRuntimePath(BEXOR_PLCSIM_ADV_ROOT);
    // With both registered, the COM object is chosen before the control. The control gets its turn
    // only when the COM object is missing.
    EXPECT_EQ(prosim.Open(c.useAdvanced), c.mode);
    EXPECT_EQ(prosim.GetMode(), c.mode);
    EXPECT_STREQ(prosim.GetModeText(), c.text);
    EXPECT_EQ(prosim.GetAdvancedApi() != nullptr, c.mode == PROSIM_ADVANCED);
    // Only the control's mode has a window, the hidden, disabled child 4096 of the main window.
    EXPECT_EQ(mainWnd.GetDlgItem(IDC_PROSIM_CONTROL) != nullptr, c.mode == PROSIM_CONTROL);
    EXPECT_EQ(prosim.GetControl() != nullptr, c.mode == PROSIM_CONTROL);
    if (c.mode == PROSIM_NONE) {
        // The values start at 7 so that the checks for 0 prove that a failing read writes to its
        // output instead of leaving the old value there.
        BYTE b = 7;
        LONG w = 7;
        CString name("kept");
        EXPECT_EQ(prosim.Connect(), E_FAIL);
        EXPECT_EQ(prosim.Disconnect(), E_FAIL);
        EXPECT_EQ(prosim.GetInstanceName(&name), E_FAIL);
        EXPECT_EQ(prosim.ReadByte(0, b), E_FAIL);
        EXPECT_EQ(b, 0);
        EXPECT_EQ(prosim.ReadWord(0, w), E_FAIL);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(prosim.WriteByte(0, 1), E_FAIL);
        EXPECT_EQ(prosim.WriteWord(0, 1), E_FAIL);
    }
    // The teardown calls Close again, so closing an object that is already closed has to do no
    // harm.
    prosim.Close();
    EXPECT_EQ(prosim.GetMode(), PROSIM_NONE);
    EXPECT_STREQ(prosim.GetModeText(), "");
    EXPECT_EQ(mainWnd.GetDlgItem(IDC_PROSIM_CONTROL), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProsimInstall,
    ::testing::Values(InstallCase{"ComObjectRegistered", true, true, false, false, PROSIM_COM, "(COM)"},
                      InstallCase{"NothingRegistered", false, false, false, false, PROSIM_NONE, ""},
                      InstallCase{"OnlyTheControl", false, true, false, false, PROSIM_CONTROL, "(OCX)"},
                      InstallCase{"AdvancedWithTheRuntime", true, true, true, true, PROSIM_ADVANCED, "(ADV V2.0)"},
                      // No way back to the COM object or the control when the runtime is missing.
                      InstallCase{"AdvancedWithoutTheRuntime", true, true, false, true, PROSIM_NONE, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Prosim, OpenAgainClosesFirst)
{
    plcsim_test::RegisterComObject(true);
    plcsim_test::SetRuntimePath(BEXOR_PLCSIM_ADV_ROOT);
    ASSERT_EQ(prosim.Open(false), PROSIM_COM);
    ASSERT_EQ(prosim.Open(true), PROSIM_ADVANCED);
    ASSERT_EQ(prosim.Open(false), PROSIM_COM);
    // Going back to the COM object must also unload the advanced runtime, not just change the
    // mode.
    EXPECT_EQ(CPLCSIMAdvancedApi::GetModule(), nullptr);
}

TEST_F(Prosim, TheComObjectAttachesOnlyWhileASimulatorRuns)
{
    plcsim_test::RegisterComObject(true);
    ASSERT_EQ(prosim.Open(false), PROSIM_COM);
    // A failed Connect leaves the mode open: the same object connects below, once a simulator
    // runs, without another Open.
    EXPECT_EQ(prosim.Connect(), E_FAIL);
    StartSimulator();
    EXPECT_EQ(prosim.Connect(), S_OK);
    // This mode has no instance name to give. The call still succeeds and leaves the string as it
    // was, so a caller must set it beforehand.
    CString name("kept");
    EXPECT_EQ(prosim.GetInstanceName(&name), S_OK);
    EXPECT_STREQ(name, "kept");
    EXPECT_EQ(prosim.Disconnect(), S_OK);
}

TEST_F(Prosim, TheComObjectReadsOutputsAndWritesInputs)
{
    plcsim_test::RegisterComObject(true);
    StartSimulator();
    ASSERT_EQ(prosim.Open(false), PROSIM_COM);
    ASSERT_EQ(prosim.Connect(), S_OK);

    // The first byte goes to offset 10, the other two form the word at 752. FF FE, high byte
    // first, is 0xFFFE, which is read as a signed 16-bit value: -2, not 65534.
    const std::uint8_t out[3] = {0x9C, 0xFF, 0xFE};
    ASSERT_TRUE(sim->Write(3, 10, out, 1));
    ASSERT_TRUE(sim->Write(3, 752, out + 1, 2));
    BYTE b = 0;
    LONG w = 0;
    EXPECT_EQ(prosim.ReadByte(10, b), S_OK);
    EXPECT_EQ(b, 0x9C);
    EXPECT_EQ(prosim.ReadWord(752, w), S_OK);
    EXPECT_EQ(w, -2);

    EXPECT_EQ(prosim.WriteByte(4, 0x81), S_OK);
    EXPECT_EQ(prosim.WriteWord(760, 0x1234), S_OK);
    std::uint8_t in[2] = {};
    ASSERT_TRUE(sim->Read(1, 4, in, 1));
    EXPECT_EQ(in[0], 0x81);
    ASSERT_TRUE(sim->Read(1, 760, in, 2));
    EXPECT_EQ(in[0], 0x12);
    EXPECT_EQ(in[1], 0x34);

    // A failing read hands back its result and the value 0.
    sim->SetFailReadAt(10);
    b = 0x55;
    EXPECT_EQ(prosim.ReadByte(10, b), E_FAIL);
    EXPECT_EQ(b, 0);
    // No offset is -1, so this switches the failing read off again.
    sim->SetFailReadAt(-1);
    // A word that would pass the area's end.
    w = 5;
    // A word at 1023 would need bytes 1023 and 1024, but the area ends at 1023. The result differs
    // from the E_FAIL of a read that the simulator fails.
    EXPECT_EQ(prosim.ReadWord(1023, w), E_INVALIDARG);
    EXPECT_EQ(w, 0);

    sim->SetFaults(plcsim::kFaultBusyWrites);
    // Busy does not mean that the write was lost: the value is in the simulator's memory all the
    // same, as the next lines check.
    EXPECT_EQ(prosim.WriteByte(5, 0x42), PLCSIM_WRITE_BUSY);
    ASSERT_TRUE(sim->Read(1, 5, in, 1));
    EXPECT_EQ(in[0], 0x42);

    // The object is still connected at this point, so reads and writes have to find out for
    // themselves that the simulator has ended.
    sim.reset();
    EXPECT_EQ(prosim.ReadByte(10, b), E_FAIL);
    EXPECT_EQ(prosim.WriteByte(4, 1), E_FAIL);
}

// ---- the control -------------------------------------------------------------------------------

TEST_F(Prosim, TheControlIsAHiddenDisabledChildWithItsOptionsSet)
{
    plcsim_test::RegisterControl(true);
    ASSERT_EQ(prosim.Open(false), PROSIM_CONTROL);
    CWnd* window = mainWnd.GetDlgItem(IDC_PROSIM_CONTROL);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window, prosim.GetControl());
    EXPECT_FALSE(window->IsWindowEnabled());
    EXPECT_FALSE(window->IsWindowVisible());
    // These are properties of the control, separate from the state of its window: its Enabled
    // property is true although the window is disabled.
    EXPECT_FALSE(prosim.GetControl()->GetBoolOption());
    EXPECT_TRUE(prosim.GetControl()->GetEnabled());
    CString name("kept");
    EXPECT_EQ(prosim.GetInstanceName(&name), S_OK);
    EXPECT_STREQ(name, "kept");
}

TEST_F(Prosim, TheControlSetsTheAttachOptionOnlyAfterAnAttach)
{
    plcsim_test::RegisterControl(true);
    ASSERT_EQ(prosim.Open(false), PROSIM_CONTROL);
    const HRESULT refused = prosim.Connect();
    // The exact error code is left open; what counts is that the attach failed and the option
    // stayed at 0.
    EXPECT_NE(refused, S_OK);
    EXPECT_EQ(prosim.GetControl()->GetAttachOption(), 0);
    StartSimulator();
    EXPECT_EQ(prosim.Connect(), S_OK);
    EXPECT_EQ(prosim.GetControl()->GetAttachOption(), 1);
    EXPECT_EQ(prosim.GetControl()->IsAttached(), 1);
    prosim.Close();
    EXPECT_EQ(mainWnd.GetDlgItem(IDC_PROSIM_CONTROL), nullptr);
    EXPECT_EQ(prosim.GetControl(), nullptr);
}

TEST_F(Prosim, TheControlReadsOutputsAndWritesInputs)
{
    plcsim_test::RegisterControl(true);
    StartSimulator();
    ASSERT_EQ(prosim.Open(false), PROSIM_CONTROL);
    ASSERT_EQ(prosim.Connect(), S_OK);
    const std::uint8_t out[3] = {0x3C, 0xFF, 0xFE};
    ASSERT_TRUE(sim->Write(3, 7, out, 1));
    ASSERT_TRUE(sim->Write(3, 754, out + 1, 2));
    BYTE b = 0;
    LONG w = 0;
    EXPECT_EQ(prosim.ReadByte(7, b), S_OK);
    EXPECT_EQ(b, 0x3C);
    EXPECT_EQ(prosim.ReadWord(754, w), S_OK);
    EXPECT_EQ(w, -2);
    EXPECT_EQ(prosim.WriteByte(2, 0x77), S_OK);
    // 0xABCD is above the signed 16-bit range but is passed as a LONG, and its 16 bits arrive
    // unchanged, AB first and CD second.
    EXPECT_EQ(prosim.WriteWord(770, 0xABCD), S_OK);
    std::uint8_t in[2] = {};
    ASSERT_TRUE(sim->Read(1, 2, in, 1));
    EXPECT_EQ(in[0], 0x77);
    ASSERT_TRUE(sim->Read(1, 770, in, 2));
    EXPECT_EQ(in[0], 0xAB);
    EXPECT_EQ(in[1], 0xCD);

    sim->SetFaults(plcsim::kFaultBusyWrites);
    EXPECT_EQ(prosim.WriteByte(2, 0x78), PLCSIM_WRITE_BUSY);
    sim->SetFailReadAt(7);
    b = 9;
    EXPECT_NE(prosim.ReadByte(7, b), S_OK);
    EXPECT_EQ(b, 0);

    // Without its window the control is not there any more.
    ASSERT_TRUE(prosim.GetControl()->DestroyWindow());
    EXPECT_EQ(prosim.Connect(), E_FAIL);
    EXPECT_EQ(prosim.ReadWord(754, w), E_FAIL);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(prosim.WriteByte(2, 1), E_FAIL);
    EXPECT_EQ(prosim.Disconnect(), E_FAIL);
}

TEST_F(Prosim, TheControlsOtherMembersAnswerThroughTheirDispatchIds)
{
    plcsim_test::RegisterControl(true);
    // A size other than the fixture's default shows that the sizes below come from the simulator
    // and are not fixed in the control.
    StartSimulator(512);
    ASSERT_EQ(prosim.Open(false), PROSIM_CONTROL);
    CS7ProSim* control = prosim.GetControl();
    EXPECT_EQ(control->IsAttached(), 0);
    // The running simulators are counted before any attach, so this call needs no connection.
    EXPECT_EQ(control->Simulators(), 1);
    ASSERT_EQ(prosim.Connect(), S_OK);
    EXPECT_EQ(control->IsAttached(), 1);
    EXPECT_EQ(control->InputSize(1), 512);
    EXPECT_EQ(control->OutputSize(3), 512);
    const std::uint8_t in = 0x5D;
    ASSERT_TRUE(sim->Write(1, 9, &in, 1));
    // Starts at 0 so that the comparison with 0x5D can succeed only if the call filled it in.
    Variant v(static_cast<BYTE>(0));
    EXPECT_EQ(control->PeekInputs(9, 0, 2, &v), 0);
    EXPECT_EQ(v, Variant(static_cast<BYTE>(0x5D)));
    // Outputs cannot be set through the control, even while it is attached.
    EXPECT_EQ(control->PokeOutputs(9, Variant(static_cast<BYTE>(1))), E_NOTIMPL);
    // No simulator program runs in this test, so the scan is counted by hand.
    sim->CountScan();
    EXPECT_EQ(control->ScanCount(), 1);
    EXPECT_FALSE(control->GetValue());
    control->SetValue(TRUE);
    EXPECT_TRUE(control->GetValue());
    control->SetBoolOption(TRUE);
    EXPECT_TRUE(control->GetBoolOption());
    control->SetEnabled(FALSE);
    EXPECT_FALSE(control->GetEnabled());
    control->AboutBox();
    // AboutBox returns nothing, so the result of the last dispatch call is the only sign that it
    // got through.
    EXPECT_EQ(AfxGetLastInvokeResult(), S_OK);
}

// ---- the back-end in the COM object's mode ----------------------------------------------------------

// The COM object's mode (true) or the control's (false).
class ProsimBackEnd : public Prosim, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ProsimBackEnd, CountsABusyWriteAsWrittenAndStaysConnected)
{
    plcsim_test::RegisterComObject(GetParam());
    // The control is registered in both runs. With the COM object there too, that one wins;
    // without it the control is used, so the parameter alone decides the mode.
    plcsim_test::RegisterControl(true);
    StartSimulator();
    CPLCSIMServer server;
    server.StoreWindows(IoTriple{0, 752, 752}, IoTriple{8, 8, 4});
    ASSERT_EQ(server.Init(), 1);
    EXPECT_STREQ(server.GetModeText(), GetParam() ? "(COM)" : "(OCX)");
    EXPECT_EQ(server.AddClient("test", 1), 1);
    (void)server.Cycle();
    ASSERT_EQ(server.GetState(), DS_CONNECTED);
    std::string text;
    server.GetStateText(text);
    // The brackets stay empty because neither mode supplies an instance name.
    EXPECT_EQ(text, "Connected ()");

    sim->SetFaults(plcsim::kFaultBusyWrites);
    // Good here means that the value was accepted, not that it was delivered; the next Cycle
    // carries it to the simulator.
    EXPECT_EQ(server.WriteItem("", "EB1", Variant(static_cast<BYTE>(5))), OPCQ_GOOD);
    EXPECT_EQ(server.WriteItem("", "EW754", Variant(static_cast<SHORT>(-3))), OPCQ_GOOD);
    (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
    std::uint8_t in[2] = {};
    ASSERT_TRUE(sim->Read(1, 1, in, 1));
    EXPECT_EQ(in[0], 5);
    ASSERT_TRUE(sim->Read(1, 754, in, 2));
    // -3 as a 16-bit value is 0xFFFD, stored high byte first as FF FD.
    EXPECT_EQ(in[0], 0xFF);
    EXPECT_EQ(in[1], 0xFD);
    // The busy answer clears the mark of a pending write just as success does; otherwise the same
    // byte would be sent again in later cycles.
    EXPECT_EQ(server.IsInputDirty(1), 0);

    // In these modes an ended simulator shows in the failing word reads.
    sim.reset();
    (void)server.Cycle();
    // The client is still registered, so the server goes back to trying to connect instead of
    // ending the connection for good.
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
    (void)server.Exit();
}

INSTANTIATE_TEST_SUITE_P(Modes, ProsimBackEnd, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "ComObject" : "Control"); });

}  // namespace
