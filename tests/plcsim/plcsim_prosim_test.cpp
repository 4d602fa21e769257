// CIProsim: which access mode opens for each install state, and the COM object's mode against
// the stand-in plugin and a simulator's memory in this process (reads, writes, words, failing
// reads, the busy answer of a write, a simulator that ends).
#include "adv_test_util.h"

#include "plcsim/iprosim.h"
#include "plcsim/plcsim_advanced_api.h"
#include "plcsim/plcsim_memory.h"
#include "plcsim/plcsim_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using plcsim::Memory;

namespace {

class Prosim : public ::testing::Test
{
protected:
    void TearDown() override
    {
        prosim.Close();
        plcsim_test::RegisterComObject(false);
        plcsim_test::RegisterControl(false);
        plcsim_test::SetRuntimePath(nullptr);
    }
    void StartSimulator(std::uint32_t size = 1024)
    {
        std::string error;
        sim = Memory::Create("Prosim", size, &error);
        ASSERT_TRUE(sim) << error;
    }

    CIProsim prosim;
    std::unique_ptr<Memory> sim;
};

struct InstallCase
{
    const char* name;
    bool comObject;
    bool control;
    bool runtime;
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
    EXPECT_EQ(prosim.Open(c.useAdvanced), c.mode);
    EXPECT_EQ(prosim.GetMode(), c.mode);
    EXPECT_STREQ(prosim.GetModeText(), c.text);
    EXPECT_EQ(prosim.GetAdvancedApi() != nullptr, c.mode == PROSIM_ADVANCED);
    if (c.mode == PROSIM_NONE) {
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
    prosim.Close();
    EXPECT_EQ(prosim.GetMode(), PROSIM_NONE);
    EXPECT_STREQ(prosim.GetModeText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProsimInstall,
    ::testing::Values(InstallCase{"ComObjectRegistered", true, true, false, false, PROSIM_COM, "(COM)"},
                      InstallCase{"NothingRegistered", false, false, false, false, PROSIM_NONE, ""},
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
    EXPECT_EQ(CPLCSIMAdvancedApi::GetModule(), nullptr);
}

TEST_F(Prosim, TheComObjectAttachesOnlyWhileASimulatorRuns)
{
    plcsim_test::RegisterComObject(true);
    ASSERT_EQ(prosim.Open(false), PROSIM_COM);
    EXPECT_EQ(prosim.Connect(), E_FAIL);
    StartSimulator();
    EXPECT_EQ(prosim.Connect(), S_OK);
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
    sim->SetFailReadAt(-1);
    // A word that would pass the area's end.
    w = 5;
    EXPECT_EQ(prosim.ReadWord(1023, w), E_INVALIDARG);
    EXPECT_EQ(w, 0);

    sim->SetFaults(plcsim::kFaultBusyWrites);
    EXPECT_EQ(prosim.WriteByte(5, 0x42), PLCSIM_WRITE_BUSY);
    ASSERT_TRUE(sim->Read(1, 5, in, 1));
    EXPECT_EQ(in[0], 0x42);

    sim.reset();
    EXPECT_EQ(prosim.ReadByte(10, b), E_FAIL);
    EXPECT_EQ(prosim.WriteByte(4, 1), E_FAIL);
}

// ---- the back-end in the COM object's mode ----------------------------------------------------------

TEST_F(Prosim, TheBackEndCountsABusyWriteAsWrittenAndStaysConnected)
{
    plcsim_test::RegisterComObject(true);
    StartSimulator();
    CPLCSIMServer server;
    server.StoreWindows(IoTriple{0, 752, 752}, IoTriple{8, 8, 4});
    ASSERT_EQ(server.Init(), 1);
    EXPECT_STREQ(server.GetModeText(), "(COM)");
    EXPECT_EQ(server.AddClient("test", 1), 1);
    (void)server.Cycle();
    ASSERT_EQ(server.GetState(), DS_CONNECTED);
    std::string text;
    server.GetStateText(text);
    EXPECT_EQ(text, "Connected ()");

    sim->SetFaults(plcsim::kFaultBusyWrites);
    EXPECT_EQ(server.WriteItem("", "EB1", Variant(static_cast<BYTE>(5))), OPCQ_GOOD);
    EXPECT_EQ(server.WriteItem("", "EW754", Variant(static_cast<SHORT>(-3))), OPCQ_GOOD);
    (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
    std::uint8_t in[2] = {};
    ASSERT_TRUE(sim->Read(1, 1, in, 1));
    EXPECT_EQ(in[0], 5);
    ASSERT_TRUE(sim->Read(1, 754, in, 2));
    EXPECT_EQ(in[0], 0xFF);
    EXPECT_EQ(in[1], 0xFD);
    EXPECT_EQ(server.IsInputDirty(1), 0);

    // In this mode an ended simulator shows in the failing word reads.
    sim.reset();
    (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTING);
    (void)server.Exit();
}

}  // namespace
