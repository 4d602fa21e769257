// The Duvalink back-end inside the kit: its branches in both server instances and the tags'
// names, types and access rights; a client's reads while no control is there.
#include "app/server_manager.h"
#include "opc/address_space_builder.h"
#include "opc/opc_test_util.h"
#include "win/msgbox.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

class DuvalinkKit : public KitTest
{
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        // Building the address space needs no control. Init is not called on the back-end here, so
        // the tags exist while it stays unavailable, a condition the client test relies on.
        ASSERT_EQ(GetServerManager()->m_duvalink.BuildAddressSpace(), 1);
    }
    // Looks below the root of the given server instance and returns a null pointer if the branch
    // is not there, which the tests use for devices 0 and 5.
    SOCmnPointer<SOCmnElement> Device(BYTE instance, int d)
    {
        SOCmnPointer<SODaSNameSpaceRoot> root(m_entry->addressSpaceRoot(instance));
        return root->findBranch(FormatTagName("Duvalink%i", d).c_str());
    }
    CMessageBoxRecorder m_boxes;
};

TEST_F(DuvalinkKit, FourDeviceBranchesSharedByBothInstancesWith42TagsEach)
{
    for (int d = 1; d <= 4; ++d) {
        SOCmnPointer<SOCmnElement> device0(Device(0, d));
        SOCmnPointer<SOCmnElement> device1(Device(1, d));
        ASSERT_TRUE(device0) << d;
        // Compares the objects and not just the names: a tag reached through either instance is
        // the same tag.
        EXPECT_EQ(device0.get(), device1.get()) << "one branch object under both roots";
        // Ten leaves are two input ports, two output ports, four analog inputs and two analog
        // outputs. The Bits branch adds 4 ports * 8 bits = 32, which makes the 42.
        EXPECT_EQ(device0->leafCount(), 10u);
        SOCmnPointer<SOCmnElement> bits(device0->findBranch("Bits"));
        ASSERT_TRUE(bits);
        EXPECT_EQ(bits->leafCount(), 32u);
        for (const char* name : {"InputPort1", "OutputPort2", "AnalogIn0", "AnalogIn3", "AnalogOut0", "AnalogOut1"})
            EXPECT_TRUE(device0->findLeaf(name)) << name;
        for (const char* name : {"InputPort1Bit00", "OutputPort2Bit07"})
            EXPECT_TRUE(bits->findLeaf(name)) << name;
    }
    // Devices are numbered 1 to 4, so the numbers on both sides of that range must find nothing.
    EXPECT_FALSE(Device(0, 5));
    EXPECT_FALSE(Device(0, 0));
}

TEST_F(DuvalinkKit, InputsAreReadOnlyOutputsReadWriteWithTheirTypes)
{
    struct Row
    {
        const char* itemId;
        VARTYPE type;
        DWORD access;
    };
    const Row rows[] = {{"Duvalink1.InputPort1", VT_UI1, TAG_READ_ONLY},
                        {"Duvalink2.OutputPort2", VT_UI1, TAG_READ_WRITE},
                        {"Duvalink3.Bits.InputPort2Bit05", VT_BOOL, TAG_READ_ONLY},
                        {"Duvalink4.Bits.OutputPort1Bit07", VT_BOOL, TAG_READ_WRITE},
                        {"Duvalink2.AnalogIn3", VT_I2, TAG_READ_ONLY},
                        {"Duvalink4.AnalogOut1", VT_I2, TAG_READ_WRITE}};
    std::unique_ptr<opcda::Connection> client = Connect(1);
    const DWORD group = AddGroup(*client);
    for (const Row& row : rows) {
        opcda::ItemDef def;
        def.itemId = row.itemId;
        std::vector<opcda::ItemResult> results;
        (void)client->AddItems(group, {def}, &results);
        // Fatal, because results[0] is read next and would be out of bounds if AddItems gave no
        // result.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].error, S_OK) << row.itemId;
        EXPECT_EQ(results[0].canonicalDataType, row.type) << row.itemId;
        EXPECT_EQ(results[0].accessRights, row.access) << row.itemId;
    }
    // Without a control the back-end stays "Not available": reads are bad, not connected.
    const DWORD item = AddItem(*client, group, "Duvalink1.InputPort1");
    std::vector<opcda::ItemValue> values;
    // The call as a whole succeeds even without a control; the failure shows only in the quality
    // of the single value.
    EXPECT_EQ(client->SyncRead(group, OPC_DS_DEVICE, {item}, &values), S_OK);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].quality, 0x08);
    // Reading must not move the back-end out of its state: a client's request does not bring it to
    // life.
    EXPECT_EQ(GetServerManager()->m_duvalink.GetState(), DS_NOT_AVAILABLE);
}

}  // namespace
