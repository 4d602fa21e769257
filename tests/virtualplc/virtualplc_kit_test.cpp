// The Virtual Controller inside the kit: its two trees, and clients of both server instances
// reading and writing its image through the in-process client interface.
#include "app/server_manager.h"
#include "opc/device_tag.h"
#include "opc/opc_test_util.h"
#include "win/msgbox.h"
#include "win/strings.h"

#include "resource.h"

#include <gmock/gmock.h>

#include <functional>
#include <set>

namespace {

class VplcKitTest : public KitTest
{
protected:
    // The base set-up comes first and the tree is built before any client connects; the tests look
    // up branches and add items by name, which needs a complete tree.
    void SetUp() override
    {
        KitTest::SetUp();
        m_vplc = &GetServerManager()->m_virtualPLC;
        ASSERT_EQ(m_vplc->BuildAddressSpace(), 1);
    }
    void TearDown() override { KitTest::TearDown(); }

    // A null name gives the VirtualPLC branch itself. A branch that does not exist comes back as a
    // null pointer, which the tests use to prove that one is absent.
    SOCmnPointer<SOCmnElement> Branch(BYTE instance, const char* name)
    {
        SOCmnPointer<SODaSNameSpaceRoot> root(m_entry->addressSpaceRoot(instance));
        SOCmnPointer<SOCmnElement> plc(root->findBranch("VirtualPLC"));
        if (name == nullptr || !plc)
            return plc;
        return plc->findBranch(name);
    }
    // Every leaf below an element, and the number of branches on the way.
    static void Collect(SOCmnElement* element, std::vector<SOCmnElement*>& leaves, size_t& branches)
    {
        // The pointers collected hold no reference, so they are good only while the tree keeps its
        // tags.
        for (const SOCmnPointer<SOCmnElement>& leaf : element->leaves())
            leaves.push_back(leaf.get());
        for (const SOCmnPointer<SOCmnElement>& branch : element->branches()) {
            ++branches;
            Collect(branch.get(), leaves, branches);
        }
    }

    // Works through a group of its own that is removed again, so repeated calls leave nothing
    // behind in the client. The value comes from the device, not from the cache, and so shows the
    // image as it is now. If the call returns no values, the result is a default ItemValue.
    opcda::ItemValue Read(opcda::Connection& client, const std::string& itemId)
    {
        const DWORD group = AddGroup(client, ("read " + itemId).c_str());
        const DWORD item = AddItem(client, group, itemId);
        EXPECT_NE(item, 0u) << itemId;
        std::vector<opcda::ItemValue> values;
        EXPECT_EQ(client.SyncRead(group, OPC_DS_DEVICE, {item}, &values), S_OK);
        (void)client.RemoveGroup(group, TRUE);
        return values.empty() ? opcda::ItemValue() : values[0];
    }
    HRESULT Write(opcda::Connection& client, const std::string& itemId, const Variant& value)
    {
        const DWORD group = AddGroup(client, ("write " + itemId).c_str());
        const DWORD item = AddItem(client, group, itemId);
        EXPECT_NE(item, 0u) << itemId;
        std::vector<HRESULT> errors;
        const HRESULT hr = client.SyncWrite(group, {item}, {value}, &errors);
        (void)client.RemoveGroup(group, TRUE);
        // The item's own error counts only when the whole call gave S_OK; otherwise the call's
        // result is returned.
        return hr == S_OK && !errors.empty() ? errors[0] : hr;
    }

    // Records message boxes from before SetUp on, so a test can count the ones that its connects
    // bring up.
    CMessageBoxRecorder m_boxes;
    // Not owned: points at a member of the server manager.
    CVirtualPLCServer* m_vplc = nullptr;
};

TEST_F(VplcKitTest, TreeOfInstanceZeroHoldsEveryTag)
{
    SOCmnPointer<SOCmnElement> plc(Branch(0, nullptr));
    ASSERT_TRUE(plc);
    std::vector<SOCmnElement*> leaves;
    // Starts at 1 for the VirtualPLC branch itself, as Collect counts only the branches below the
    // element it is given.
    size_t branches = 1;
    Collect(plc.get(), leaves, branches);
    EXPECT_EQ(leaves.size(), 4736u);
    EXPECT_EQ(branches, 3u);
    // A set drops duplicates, so the equal size proves that no tag hangs in the tree twice.
    EXPECT_EQ(std::set<SOCmnElement*>(leaves.begin(), leaves.end()).size(), 4736u);
    // The three parts make up the total: 512 bytes, their 512 * 8 = 4096 bits and 128 analog words
    // give 4736.
    EXPECT_EQ(plc->leafCount(), 512u);
    EXPECT_EQ(Branch(0, "Bits")->leafCount(), 4096u);
    EXPECT_EQ(Branch(0, "Analog")->leafCount(), 128u);
}

TEST_F(VplcKitTest, TreeOfInstanceOneLacksByteZeroAndAnalogAndSharesItsTags)
{
    SOCmnPointer<SOCmnElement> plc(Branch(1, nullptr));
    ASSERT_TRUE(plc);
    std::vector<SOCmnElement*> leaves;
    size_t branches = 1;
    Collect(plc.get(), leaves, branches);
    // Of the 4736 tags of instance 0, the 128 analog ones, the two bytes EB0 and AB0 and their 16
    // bits are absent: 4736 - 128 - 2 - 16 = 4590.
    EXPECT_EQ(leaves.size(), 4590u);
    EXPECT_EQ(branches, 2u);
    EXPECT_FALSE(Branch(1, "Analog"));
    // Branches are objects of their own, tags are one object in both trees.
    EXPECT_NE(plc.get(), Branch(0, nullptr).get());
    EXPECT_NE(Branch(1, "Bits").get(), Branch(0, "Bits").get());
    std::vector<SOCmnElement*> leaves0;
    size_t ignored = 0;
    Collect(Branch(0, nullptr).get(), leaves0, ignored);
    const std::set<SOCmnElement*> all0(leaves0.begin(), leaves0.end());
    // Compares addresses: each leaf of this tree must be the very object that hangs in the tree of
    // instance 0.
    for (SOCmnElement* leaf : leaves)
        EXPECT_EQ(all0.count(leaf), 1u) << leaf->currentName();

    for (const char* name : {"EB0", "AB0"})
        EXPECT_FALSE(plc->findLeaf(name)) << name;
    for (int n = 0; n < 8; ++n) {
        EXPECT_FALSE(Branch(1, "Bits")->findLeaf(FormatTagName("EB0Bit%02i", n).c_str()));
        EXPECT_FALSE(Branch(1, "Bits")->findLeaf(FormatTagName("AB0Bit%02i", n).c_str()));
    }
    // The first byte present here and the last bit of the last one stand at the two ends of the
    // shared range.
    EXPECT_EQ(plc->findLeaf("EB1").get(), Branch(0, nullptr)->findLeaf("EB1").get());
    EXPECT_EQ(Branch(1, "Bits")->findLeaf("AB255Bit07").get(), Branch(0, "Bits")->findLeaf("AB255Bit07").get());
}

TEST_F(VplcKitTest, TagsAreReadWriteWithTheirTypesAndServedByTheVirtualController)
{
    struct Row
    {
        const char* itemId;
        VARTYPE type;
    };
    const Row rows[] = {{"VirtualPLC.EB5", VT_UI1},
                        {"VirtualPLC.AB255", VT_UI1},
                        {"VirtualPLC.Bits.AB3Bit07", VT_BOOL},
                        {"VirtualPLC.Analog.ANIN12", VT_I2},
                        {"VirtualPLC.Analog.ANOUT63", VT_I2}};
    std::unique_ptr<opcda::Connection> client = Connect(0);
    const DWORD group = AddGroup(*client);
    for (const Row& row : rows) {
        opcda::ItemDef def;
        def.itemId = row.itemId;
        std::vector<opcda::ItemResult> results;
        (void)client->AddItems(group, {def}, &results);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].error, S_OK) << row.itemId;
        EXPECT_EQ(results[0].canonicalDataType, row.type) << row.itemId;
        EXPECT_EQ(results[0].accessRights, TAG_READ_WRITE) << row.itemId;
    }
    SOCmnPointer<SOCmnElement> tag(Branch(0, "Analog")->findLeaf("ANOUT63"));
    auto* deviceTag = dynamic_cast<CDeviceTag*>(tag.get());
    ASSERT_NE(deviceTag, nullptr);
    EXPECT_EQ(deviceTag->GetDeviceServer(), m_vplc);
    HRESULT error = S_OK;
    // ANOUT63 above is a valid item, while number 64 is past the end of the analog tags: the add
    // must fail, which AddItem reports as handle 0.
    EXPECT_EQ(AddItem(*client, group, "VirtualPLC.Analog.ANIN64", &error), 0u);
}

// Values pass between the clients only through the image. The clients take turns and never
// overlap, because clients of both instances at once lock the controller.
TEST_F(VplcKitTest, BothInstancesReachTheSameByteOfTheImage)
{
    // A version-5 client writes EB5, the first byte counted from 0 being EB0.
    {
        std::unique_ptr<opcda::Connection> v5 = Connect(0);
        EXPECT_EQ(Write(*v5, "VirtualPLC.EB5", Variant(std::uint8_t{0x5A})), S_OK);
        const opcda::ItemValue value = Read(*v5, "VirtualPLC.EB5");
        EXPECT_EQ(value.quality, OPC_QUALITY_GOOD);
        EXPECT_EQ(value.value, Variant(std::uint8_t{0x5A}));
    }
    // A client of instance 0 alone brings up no message box; the one counted below comes from
    // connecting to instance 1.
    EXPECT_EQ(m_boxes.Count(), 0u);
    // A version-4 client counts from 1: the same byte is its EB6, through the same tags.
    std::unique_ptr<opcda::Connection> v4 = Connect(1);
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_EQ(m_boxes.Records()[0].text, LoadStringText(IDS_MODE4_SET));
    opcda::ItemValue value = Read(*v4, "VirtualPLC.EB6");
    EXPECT_EQ(value.quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(value.value, Variant(std::uint8_t{0x5A}));
    // Setting bit 0 turns 0x5A into 0x5B, the value expected at the end. It shows that a bit write
    // of one instance changes just that bit of the byte the other one reads.
    EXPECT_EQ(Write(*v4, "VirtualPLC.Bits.EB6Bit00", Variant(true)), S_OK);
    // Must go before the next connect, or both instances would have a client at the same time.
    v4.reset();

    std::unique_ptr<opcda::Connection> v5 = Connect(0);
    value = Read(*v5, "VirtualPLC.EB5");
    EXPECT_EQ(value.value, Variant(std::uint8_t{0x5B}));
}

// The tree does not shrink with the ranges: an item outside them can still be added, and its read
// succeeds with error S_OK. Only the quality tells the client that there is no data behind it.
TEST_F(VplcKitTest, ItemOutsideTheWindowExistsAndAnswersConfigurationError)
{
    m_vplc->SetRanges(IoTriple{0, 64, 0}, IoTriple{8, 16, 16});
    std::unique_ptr<opcda::Connection> client = Connect(0);
    struct Row
    {
        const char* itemId;
        WORD quality;
    };
    // With these ranges EB7 and ANOUT3 lie inside and EB200 and ANIN3 outside, so bytes and words
    // are each tried on both sides.
    const Row rows[] = {{"VirtualPLC.EB200", OPC_QUALITY_CONFIG_ERROR},
                        {"VirtualPLC.EB7", OPC_QUALITY_GOOD},
                        {"VirtualPLC.Analog.ANIN3", OPC_QUALITY_CONFIG_ERROR},
                        {"VirtualPLC.Analog.ANOUT3", OPC_QUALITY_GOOD}};
    for (const Row& row : rows) {
        const opcda::ItemValue value = Read(*client, row.itemId);
        EXPECT_EQ(value.error, S_OK) << row.itemId;
        EXPECT_EQ(value.quality, row.quality) << row.itemId;
    }
}

// Here v5 stays connected while v4 comes in, unlike in the test of the shared byte. The single box
// is then the refusal, not the notice that the mode was set, and the lock hits both clients: even
// the one that was there first reads a configuration error.
TEST_F(VplcKitTest, ClientsOfBothInstancesLockTheVirtualController)
{
    std::unique_ptr<opcda::Connection> v5 = Connect(0);
    std::unique_ptr<opcda::Connection> v4 = Connect(1);
    ASSERT_EQ(m_boxes.Count(), 1u);
    EXPECT_EQ(m_boxes.Records()[0].text, LoadStringText(IDS_MODE4_REFUSED));
    EXPECT_EQ(m_vplc->GetState(), DS_LOCKED);
    // EB1 exists in both trees, so the bad quality comes from the lock and not from an absent
    // item.
    EXPECT_EQ(Read(*v5, "VirtualPLC.EB1").quality, OPC_QUALITY_CONFIG_ERROR);
    EXPECT_EQ(Read(*v4, "VirtualPLC.EB1").quality, OPC_QUALITY_CONFIG_ERROR);
}

}  // namespace
