// The "PLCSIM" branch in the kit: one branch object in both server instances with every tag,
// the tags' types and rights as a client sees them, and a client's write of an input reaching
// the simulator and its output coming back through the cycle (the manager's own back-end, the
// stand-in runtime and a simulator's memory).
#include "adv_test_util.h"

#include "opc/opc_test_util.h"
#include "plcsim/plcsim_memory.h"
#include "win/msgbox.h"

#include <gtest/gtest.h>

namespace {

// The fixture borrows the manager's own server object instead of making one, because that is the
// object whose tags the clients of both server instances reach. It must not be deleted here.
class PlcsimKit : public KitTest
{
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        m_plcsim = &GetServerManager()->m_plcsim;
        // With the tags built here, a test can browse or add items without calling Init; only the
        // cycle test goes on to Init.
        ASSERT_EQ(m_plcsim->BuildAddressSpace(), 1);
    }
    // This also runs after a failed assertion, so a test that called Init needs no cleanup of its
    // own. Exit comes before the base class's teardown, while the server object is still in use.
    void TearDown() override
    {
        (void)m_plcsim->Exit();
        plcsim_test::SetRuntimePath(nullptr);
        KitTest::TearDown();
    }
    // Adds to the counters without clearing them, so the caller starts both at 0. The element
    // passed in is not counted as a branch, only those below it.
    static void Collect(SOCmnElement* element, size_t& leaves, size_t& branches)
    {
        leaves += element->leaves().size();
        for (const SOCmnPointer<SOCmnElement>& branch : element->branches()) {
            ++branches;
            Collect(branch.get(), leaves, branches);
        }
    }

    CMessageBoxRecorder m_boxes;
    CPLCSIMServer* m_plcsim = nullptr;
};

TEST_F(PlcsimKit, BothInstancesBrowseOneBranchWithEveryTag)
{
    SOCmnPointer<SODaSNameSpaceRoot> root0(m_entry->addressSpaceRoot(0));
    SOCmnPointer<SODaSNameSpaceRoot> root1(m_entry->addressSpaceRoot(1));
    SOCmnPointer<SOCmnElement> plc0(root0->findBranch("PLCSIM"));
    SOCmnPointer<SOCmnElement> plc1(root1->findBranch("PLCSIM"));
    ASSERT_TRUE(plc0);
    EXPECT_EQ(plc0.get(), plc1.get());
    size_t leaves = 0;
    size_t branches = 0;
    Collect(plc0.get(), leaves, branches);
    EXPECT_EQ(branches, 2u);
    // The 1024 are the leaves of Analog, checked on their own below; the 4608 are those directly
    // under PLCSIM together with those under Bits.
    EXPECT_EQ(leaves, 4608u + 1024u);
    SOCmnPointer<SOCmnElement> analog(plc0->findBranch("Analog"));
    ASSERT_TRUE(analog);
    EXPECT_EQ(analog->leaves().size(), 1024u);
}

struct TagCase
{
    const char* itemId;
    VARTYPE type;
    // OPC access rights are bits: 1 is readable, 2 is writable. The outputs (AB, AW) expect 1, the
    // inputs (EB, EW, PEW) 3.
    DWORD rights;
};

class PlcsimKitTags : public PlcsimKit, public ::testing::WithParamInterface<TagCase>
{
};

TEST_P(PlcsimKitTags, HaveTheirTypeAndRights)
{
    for (BYTE instance : {0, 1}) {
        auto client = Connect(instance);
        const DWORD group = AddGroup(*client);
        opcda::ItemDef def;
        def.itemId = GetParam().itemId;
        std::vector<opcda::ItemResult> results;
        (void)client->AddItems(group, {def}, &results);
        // The size is asserted because the lines below index the first result.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].error, S_OK);
        EXPECT_EQ(results[0].canonicalDataType, GetParam().type);
        EXPECT_EQ(results[0].accessRights, GetParam().rights);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PlcsimKitTags,
                         ::testing::Values(TagCase{"PLCSIM.EB0", VT_UI1, 3}, TagCase{"PLCSIM.AB255", VT_UI1, 1},
                                           TagCase{"PLCSIM.Bits.EB7Bit07", VT_BOOL, 3},
                                           TagCase{"PLCSIM.Bits.AB0Bit00", VT_BOOL, 1},
                                           TagCase{"PLCSIM.Analog.EW0", VT_I2, 3},
                                           TagCase{"PLCSIM.Analog.AW1022", VT_I2, 1},
                                           TagCase{"PLCSIM.Analog.PEW752", VT_I2, 3}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, so "PLCSIM.EB0" becomes "PLCSIM_EB0".
                             std::string n = info.param.itemId;
                             for (char& c : n)
                                 if (c == '.')
                                     c = '_';
                             return n;
                         });

TEST_F(PlcsimKit, AClientsInputWriteReachesTheSimulatorAndItsOutputComesBack)
{
    plcsim_test::SetRuntimePath(BEXOR_PLCSIM_ADV_ROOT);
    m_plcsim->SetAdvancedFlag(1);
    ASSERT_EQ(m_plcsim->Init(), 1);
    std::string error;
    auto sim = plcsim::Memory::Create("KitSim", 1024, &error);
    ASSERT_TRUE(sim) << error;

    auto client = Connect(0);
    const DWORD group = AddGroup(*client);
    const DWORD eb0 = AddItem(*client, group, "PLCSIM.EB0");
    const DWORD ab0 = AddItem(*client, group, "PLCSIM.AB0");
    const DWORD aw = AddItem(*client, group, "PLCSIM.Analog.AW752");
    ASSERT_NE(ab0, 0u);
    // The count goes by items, not by connections: one client with three items gives 3. Adding
    // them only asks for a connection; the next Cycle makes it.
    EXPECT_EQ(m_plcsim->GetClientCount(), 3);
    EXPECT_EQ(m_plcsim->GetState(), DS_CONNECTING);
    (void)m_plcsim->Cycle();
    ASSERT_EQ(m_plcsim->GetState(), DS_CONNECTED);

    std::vector<HRESULT> errors;
    EXPECT_EQ(client->SyncWrite(group, {eb0}, {Variant(static_cast<BYTE>(42))}, &errors), S_OK);
    HRESULT refused = S_OK;
    // S_FALSE means that the call went through but an item failed; the item's own reason is in
    // errors.
    EXPECT_EQ(client->SyncWrite(group, {ab0}, {Variant(static_cast<BYTE>(1))}, &errors), S_FALSE);
    if (!errors.empty())
        refused = errors[0];
    EXPECT_EQ(refused, OPC_E_BADRIGHTS);

    (void)m_plcsim->Cycle(); // writes EB0
    // ScanFollow stands in for the simulator's program and lets the outputs follow the inputs. It
    // has to come after the cycle that delivers EB0, and before the word is put into the outputs,
    // which a later scan could replace.
    sim->ScanFollow();
    // Words lie high byte first: 01 00 reads as 256, while swapped bytes would give 1.
    const std::uint8_t word[2] = {0x01, 0x00};
    ASSERT_TRUE(sim->Write(3, 752, word, 2));
    (void)m_plcsim->Cycle(); // reads AB0 and AW752
    std::vector<opcda::ItemValue> values;
    ASSERT_EQ(client->SyncRead(group, OPC_DS_DEVICE, {ab0, aw}, &values), S_OK);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].value, Variant(static_cast<BYTE>(42)));
    EXPECT_EQ(values[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(values[1].value, Variant(static_cast<SHORT>(256)));

    (void)client->RemoveGroup(group, TRUE);
    // Removing the group releases its three items, so the count drops from 3 to 0. The state
    // changes at once, but the disconnect itself waits for the next Cycle.
    EXPECT_EQ(m_plcsim->GetClientCount(), 0);
    EXPECT_EQ(m_plcsim->GetState(), DS_DISCONNECTING);
    (void)m_plcsim->Cycle();
    EXPECT_EQ(m_plcsim->GetState(), DS_DISCONNECTED);
}

}  // namespace
