// The program's OPC objects inside the kit: the read and write roads of a tag, property
// requests, legacy item IDs, and items and server objects counting their clients.
#include "opc/bexor_group.h"
#include "opc/device_node.h"
#include "opc/device_tag.h"
#include "opc/s_item.h"
#include "opc_test_util.h"
#include "win/msgbox.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <set>

using ::testing::ElementsAre;
using ::testing::Field;

namespace {

// ---------------------------------------------------------------------------------------------
// Read and write roads of a tag

class TagRoadTest : public KitTest
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because the tree and the connection are made inside what it
        // prepares; TearDown goes the other way round.
        KitTest::SetUp();
        CAddressSpaceBuilder builder;
        // PLCSIM hangs under both roots, so clients of either server instance find it. Analog
        // hangs under PLCSIM, which makes the item ID of its tag "PLCSIM.Analog.EW4".
        CDeviceNode* plcsim = builder.AddNode("PLCSIM", {builder.Root(0), builder.Root(1)});
        CDeviceNode* analog = builder.AddNode("Analog", {plcsim});
        builder.AddTag(&m_server, "EB0", TAG_READ_WRITE, VT_UI1, {plcsim});
        builder.AddTag(&m_server, "AB0", TAG_READ_ONLY, VT_UI1, {plcsim});
        builder.AddTag(&m_server, "EW4", TAG_READ_WRITE, VT_I2, {analog});
        m_connection = Connect();
        m_group = AddGroup(*m_connection);
    }
    void TearDown() override
    {
        // The client goes before the base tears down, so its group and items are released while
        // their surroundings still exist.
        m_connection.reset();
        KitTest::TearDown();
    }

    // Adds a new item on each call and leaves it in the group, so two calls for one tag read
    // through two items. If the read brings nothing back, a default value is returned, and the
    // caller's checks fail instead of an index running out of range.
    opcda::ItemValue DeviceRead(const std::string& itemId, DWORD source = OPC_DS_DEVICE)
    {
        const DWORD item = AddItem(*m_connection, m_group, itemId);
        // ASSERT cannot be used in a function that returns a value, so a failure is noted and the
        // read still goes ahead.
        EXPECT_NE(item, 0u) << itemId;
        std::vector<opcda::ItemValue> values;
        EXPECT_EQ(m_connection->SyncRead(m_group, source, {item}, &values), S_OK);
        return values.empty() ? opcda::ItemValue() : values[0];
    }

    // The tags refer to this back-end. It is declared before the connection and is therefore
    // destroyed after it.
    CRecordingServer m_server;
    std::unique_ptr<opcda::Connection> m_connection;
    DWORD m_group = 0;
};

TEST_F(TagRoadTest, ReadAsksTheBackEndWithItemIdAndTagNameAndConvertsToTheTagsType)
{
    // Answered as a 32-bit integer on purpose: the tag is VT_UI1, and the client must receive an
    // unsigned byte.
    m_server.Answer(Variant(std::int32_t{7}), OPCQ_GOOD);
    const opcda::ItemValue value = DeviceRead("PLCSIM.EB0");
    EXPECT_EQ(value.error, S_OK);
    EXPECT_EQ(value.quality, OPCQ_GOOD);
    EXPECT_EQ(value.value, Variant(std::uint8_t{7}));
    // The back-end gets the full path and the bare tag name side by side. ElementsAre with one
    // matcher also demands that there was exactly one read.
    EXPECT_THAT(m_server.Reads(), ElementsAre(AllOf(Field(&CRecordingServer::Call::itemId, "PLCSIM.EB0"),
                                                    Field(&CRecordingServer::Call::tagName, "EB0"))));
}

TEST_F(TagRoadTest, EveryDeviceReadReachesTheBackEndNeverTheCache)
{
    m_server.Answer(Variant(std::uint8_t{1}), OPCQ_GOOD);
    (void)DeviceRead("PLCSIM.EB0");
    // The first read has left 1 behind by now. A read served from the cache would return that 1
    // and leave the number of back-end reads at one.
    m_server.Answer(Variant(std::uint8_t{2}), OPCQ_GOOD);
    EXPECT_EQ(DeviceRead("PLCSIM.EB0").value, Variant(std::uint8_t{2}));
    EXPECT_EQ(m_server.Reads().size(), 2u);
}

struct QualityRow
{
    const char* name;
    OpcQuality quality;
    // Expected for the single item. The result of the whole call follows from it: S_OK if it is
    // S_OK, otherwise S_FALSE.
    HRESULT writeResult; // what the writer is told
};

class TagQualityTest : public TagRoadTest, public ::testing::WithParamInterface<QualityRow>
{
protected:
    void SetUp() override { TagRoadTest::SetUp(); }
    void TearDown() override { TagRoadTest::TearDown(); }
};

// A refused device access still finishes with success; only the quality tells.
TEST_P(TagQualityTest, ReadFinishesWithSuccessAndTheBackEndsQuality)
{
    // The answer has no value, only a quality, as a back-end gives it when it could not reach the
    // device.
    m_server.Answer(Variant(), GetParam().quality);
    const opcda::ItemValue value = DeviceRead("PLCSIM.EB0");
    EXPECT_EQ(value.error, S_OK);
    EXPECT_EQ(value.quality, GetParam().quality);
}

// A write the back-end answers with a bad quality is an error for its writer; the cache
// takes the value with the quality either way.
TEST_P(TagQualityTest, WriteAnswersTheBackEndsOutcomeAndLeavesTheValueWithTheQualityInTheCache)
{
    m_server.Answer(Variant(), GetParam().quality);
    const DWORD item = AddItem(*m_connection, m_group, "PLCSIM.Analog.EW4");
    ASSERT_NE(item, 0u);
    std::vector<HRESULT> errors;
    ASSERT_EQ(m_connection->SyncWrite(m_group, {item}, {Variant(std::int32_t{-300})}, &errors),
              GetParam().writeResult == S_OK ? S_OK : S_FALSE);
    EXPECT_THAT(errors, ElementsAre(GetParam().writeResult));
    const auto writes = m_server.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].itemId, "PLCSIM.Analog.EW4");
    EXPECT_EQ(writes[0].tagName, "EW4");
    // The client sent -300 as a 32-bit integer. It reaches the back-end converted to the tag's
    // VT_I2, and the cache below holds the same converted value.
    EXPECT_EQ(writes[0].value, Variant(std::int16_t{-300}));

    // The tag's cache keeps the written value with the back-end's quality.
    SOCmnPointer<SODaSNameSpaceRoot> root(m_entry->addressSpaceRoot(0));
    // Each find returns a reference which the pointer gives back at the end of the test. The raw
    // tag pointer below adds none and stays valid because leaf holds the element.
    SOCmnPointer<SOCmnElement> plcsim(root->findBranch("PLCSIM"));
    SOCmnPointer<SOCmnElement> analog(plcsim->findBranch("Analog"));
    SOCmnPointer<SOCmnElement> leaf(analog->findLeaf("EW4"));
    auto* tag = dynamic_cast<CDeviceTag*>(leaf.get());
    ASSERT_NE(tag, nullptr);
    SOCmnPointer<SODaSCache> cache(tag->cache());
    EXPECT_EQ(cache->value(), Variant(std::int16_t{-300}));
    EXPECT_EQ(cache->quality(), GetParam().quality);
    // The cache was filled by the write itself; the value was not read back from the device.
    EXPECT_TRUE(m_server.Reads().empty());
}

// Configuration error and plain bad become OPC_E_RANGE, the failures and out of service become
// E_FAIL. Not connected is bad too, yet its writer is told S_OK. The 0x01 row sets a limit bit,
// which must not change the outcome.
INSTANTIATE_TEST_SUITE_P(Qualities, TagQualityTest,
                         ::testing::Values(QualityRow{"Good", OPCQ_GOOD, S_OK},
                                           QualityRow{"GoodLocalOverride", OPC_QUALITY_LOCAL_OVERRIDE, S_OK},
                                           QualityRow{"Uncertain", OPCQ_UNCERTAIN, S_OK},
                                           QualityRow{"ConfigError", OPCQ_CONFIG_ERROR, OPC_E_RANGE},
                                           QualityRow{"ConfigErrorWithLimit", OPCQ_CONFIG_ERROR | 0x01, OPC_E_RANGE},
                                           QualityRow{"NotConnected", OPCQ_NOT_CONNECTED, S_OK},
                                           QualityRow{"DeviceFailure", OPC_QUALITY_DEVICE_FAILURE, E_FAIL},
                                           QualityRow{"CommFailure", OPC_QUALITY_COMM_FAILURE, E_FAIL},
                                           QualityRow{"OutOfService", OPC_QUALITY_OUT_OF_SERVICE, E_FAIL},
                                           QualityRow{"Bad", OPCQ_BAD, OPC_E_RANGE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TagRoadTest, WriteToReadOnlyTagIsRefusedBeforeTheBackEnd)
{
    const DWORD item = AddItem(*m_connection, m_group, "PLCSIM.AB0");
    ASSERT_NE(item, 0u);
    std::vector<HRESULT> errors;
    (void)m_connection->SyncWrite(m_group, {item}, {Variant(std::uint8_t{1})}, &errors);
    // The refusal comes from the tag's access rights. An empty write list shows that the device
    // was not touched before the error was given.
    EXPECT_THAT(errors, ElementsAre(OPC_E_BADRIGHTS));
    EXPECT_TRUE(m_server.Writes().empty());
}

TEST_F(TagRoadTest, ClientsSeeTheAccessRightsAndTypesOfTheSetUp)
{
    opcda::ItemDef eb0;
    eb0.itemId = "PLCSIM.EB0";
    opcda::ItemDef ab0;
    ab0.itemId = "PLCSIM.AB0";
    opcda::ItemDef ew4;
    ew4.itemId = "PLCSIM.Analog.EW4";
    std::vector<opcda::ItemResult> results;
    // Validating describes the items without adding them to the group. The results come in the
    // order of the definitions, so index 1 is the read-only tag.
    ASSERT_EQ(m_connection->ValidateItems(m_group, {eb0, ab0, ew4}, FALSE, &results), S_OK);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].accessRights, TAG_READ_WRITE);
    EXPECT_EQ(results[0].canonicalDataType, VT_UI1);
    EXPECT_EQ(results[1].accessRights, TAG_READ_ONLY);
    EXPECT_EQ(results[2].canonicalDataType, VT_I2);
}

TEST_F(TagRoadTest, TagUnderTwoBranchesAnswersThroughTheSameBackEndFromBoth)
{
    CRecordingServer other;
    {
        // The two nodes share a name but hang under different roots, one for each instance. A
        // single tag is added below both, not a copy for each.
        CAddressSpaceBuilder builder;
        CDeviceNode* v5 = builder.AddNode("VirtualPLC", {builder.Root(0)});
        CDeviceNode* v4 = builder.AddNode("VirtualPLC", {builder.Root(1)});
        builder.AddTag(&other, "EB3", TAG_READ_WRITE, VT_UI1, {v5, v4});
    }
    other.Answer(Variant(std::uint8_t{9}), OPCQ_GOOD);
    // This client uses instance 1, while the fixture's m_connection uses instance 0, so the two
    // reads come through different roots.
    std::unique_ptr<opcda::Connection> v4Client = Connect(1);
    const DWORD v4Group = AddGroup(*v4Client);
    const DWORD v4Item = AddItem(*v4Client, v4Group, "VirtualPLC.EB3");
    ASSERT_NE(v4Item, 0u);
    std::vector<opcda::ItemValue> values;
    ASSERT_EQ(v4Client->SyncRead(v4Group, OPC_DS_DEVICE, {v4Item}, &values), S_OK);
    EXPECT_EQ(values[0].value, Variant(std::uint8_t{9}));
    EXPECT_EQ(DeviceRead("VirtualPLC.EB3").value, Variant(std::uint8_t{9}));
    // One read for each client. Sharing the tag does not let the second be answered with what the
    // first one fetched.
    EXPECT_EQ(other.Reads().size(), 2u);
    EXPECT_TRUE(m_server.Reads().empty());
}

// ---------------------------------------------------------------------------------------------
// Property requests the kit leaves to the program

template <class Element>
void ExpectPropertyRequestFinishedUncertain(Element* element)
{
    // Works on the element directly, without a client, and is a template because tags and nodes
    // have to give the same answer.
    SOCmnPointer<SODaSProperty> property(SOCmnNew<SODaSProperty>(5001, "vendor"));
    SOCmnPointer<SODaSRequest> request(SOCmnNew<SODaSRequest>(SODASREQUEST_PROPERTY, element, property.get()));
    EXPECT_TRUE(element->servePropertyRequest(property.get(), request.get()));
    EXPECT_TRUE(request->isFinished());
    EXPECT_EQ(request->result(), S_OK);
    // The element finishes the request without naming a quality, so what quality() reports is the
    // request's uncertain default and not a statement by the element.
    EXPECT_FALSE(request->qualityGiven());
    EXPECT_EQ(request->quality(), OPCQ_UNCERTAIN);
    EXPECT_FALSE(request->forced());
    EXPECT_TRUE(request->cacheUpdate());
    EXPECT_TRUE(request->propertyValue().IsEmpty());
}

// A back-end that holds a call's writes back and, when they land, refuses those to the
// addresses set (as a back-end locked or set up anew in between does).
class CStagingServer : public CRecordingServer
{
public:
    bool ParseItem(const char* tagName, DeviceItemRef& ref) override
    {
        ref.form = 1;
        // Skips the two letters, so "EB5" gives address 5. The name must have at least two
        // characters; all tags in the test below do.
        ref.b = static_cast<LONG>(std::strtol(tagName + 2, nullptr, 10)); // "EB<n>"
        return true;
    }
    OpcQuality StageWriteRef(DeviceWriteBatch& batch, const DeviceItemRef& ref, const char*, const char*,
                             VARIANT value) override
    {
        // The variant is handed over to this method, which must free it. The guard does so on
        // leaving, whichever way that happens.
        CClearOnExit clear(value);
        // Staging answers good although the write may still be refused: at this point it is merely
        // queued. The final word comes from LandWrites.
        batch.writes.push_back({IOAREA_INPUT, ref.b, 0, 0});
        return OPCQ_GOOD;
    }
    void LandWrites(DeviceWriteBatch& batch) override
    {
        // landed must have one entry for each write, in the same order, because the caller matches
        // them by position. It is cleared first so that results of an earlier call do not shift
        // it. -1 marks a refused write.
        batch.landed.clear();
        for (const DeviceWriteBatch::Write& w : batch.writes)
            batch.landed.push_back(refused.count(w.address) != 0 ? -1 : static_cast<LONGLONG>(w.set));
    }
    // Addresses as ParseItem numbers them, so 5 refuses "EB5".
    std::set<LONG> refused;
};

TEST_F(KitTest, AWriteRefusedWhenItsCallLandsIsAnsweredForItsOwnItem)
{
    CStagingServer server;
    // The middle one of three, so a refusal assigned to the wrong neighbour, or spread over the
    // whole call, would be seen on either side.
    server.refused = {5};
    CAddressSpaceBuilder builder;
    CDeviceNode* node = builder.AddNode("Box", {builder.Root(0)});
    std::vector<CDeviceTag*> tags;
    for (const char* tag : {"EB4", "EB5", "EB6"})
        tags.push_back(builder.AddTag(&server, tag, TAG_READ_WRITE, VT_UI1, {node}));
    std::unique_ptr<opcda::Connection> client = Connect();
    const DWORD group = AddGroup(*client);
    std::vector<DWORD> items;
    for (const char* id : {"Box.EB4", "Box.EB5", "Box.EB6"})
        items.push_back(AddItem(*client, group, id));
    const std::vector<Variant> values{Variant(std::uint8_t{4}), Variant(std::uint8_t{5}), Variant(std::uint8_t{6})};
    std::vector<HRESULT> errors;
    // S_FALSE because one item failed while the call as a whole went through. The per-item errors
    // tell which one.
    EXPECT_EQ(client->SyncWrite(group, items, values, &errors), S_FALSE);
    EXPECT_THAT(errors, ElementsAre(S_OK, OPC_E_RANGE, S_OK));
    // The values are put in reverse to go with the reversed item IDs below: vqts[0] takes
    // values[2], which is 6 for Box.EB6.
    std::vector<opcda::ItemVQT> vqts(3);
    for (size_t i = 0; i < 3; ++i)
        vqts[i].value = values[2 - i];
    // In another order: the refusal follows its item.
    EXPECT_EQ(client->WriteVQT({"Box.EB6", "Box.EB5", "Box.EB4"}, vqts, &errors), S_FALSE);
    EXPECT_THAT(errors, ElementsAre(S_OK, OPC_E_RANGE, S_OK));
    // The refused item's cache holds the value with the refusal's quality.
    const WORD qualities[] = {OPC_QUALITY_GOOD, OPCQ_CONFIG_ERROR, OPC_QUALITY_GOOD};
    // tags, values and qualities are all in the order EB4, EB5, EB6, not in that of the last call.
    // A value stored under the wrong item would show here, since each tag has its own number.
    for (size_t i = 0; i < 3; ++i) {
        SOCmnPointer<SODaSCache> cache(tags[i]->cache());
        EXPECT_EQ(cache->quality(), qualities[i]) << i;
        EXPECT_EQ(cache->value(), values[i]) << i;
    }
}

TEST(PropertyRequestTest, TagAndNodeFinishAtOnceWithoutValue)
{
    CRecordingServer server;
    // The objects are made without an address space or a connection, so the answer comes from the
    // tag and the node alone.
    SOCmnPointer<CDeviceTag> tag(SOCmnNew<CDeviceTag>(&server));
    SOCmnPointer<CDeviceNode> node(SOCmnNew<CDeviceNode>("Bits"));
    ExpectPropertyRequestFinishedUncertain(tag.get());
    ExpectPropertyRequestFinishedUncertain(node.get());
    EXPECT_EQ(node->currentName(), "Bits");
}

TEST_F(TagRoadTest, PropertyReadThroughTheClientIsAnsweredWithoutFailing)
{
    {
        CAddressSpaceBuilder builder;
        // A second builder over the tree made in the set-up. It looks up what is there and hangs a
        // property on the existing tag, so the open connection meets it afterwards.
        SOCmnPointer<SOCmnElement> plcsim(builder.Root(0)->findBranch("PLCSIM"));
        ASSERT_TRUE(plcsim);
        SOCmnPointer<SOCmnElement> leaf(plcsim->findLeaf("EB0"));
        SOCmnPointer<SODaSProperty> property(SOCmnNew<SODaSProperty>(5001, "vendor", VT_I4));
        ASSERT_TRUE(leaf->attachAdditional(property.get()));
    }
    std::vector<opcda::ItemProperties> results;
    (void)m_connection->GetProperties({"PLCSIM.EB0"}, TRUE, {5001}, &results);
    // The client asked for values (TRUE). The program has none for this property, and the client
    // sees success with an empty value, not an error on the item or the property.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, S_OK);
    ASSERT_EQ(results[0].properties.size(), 1u);
    EXPECT_EQ(results[0].properties[0].error, S_OK);
    EXPECT_TRUE(results[0].properties[0].value.IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Legacy item IDs

struct LegacyRow
{
    const char* name;
    const char* itemId;
    const char* rewritten;
};

class LegacyItemIdTest : public ::testing::TestWithParam<LegacyRow>
{};

TEST_P(LegacyItemIdTest, Rewrite) { EXPECT_EQ(RewriteLegacyItemId(GetParam().itemId), GetParam().rewritten); }

// Two rules, both sensitive to case: a leading "VirtualPlc." becomes "VirtualPLC.", and the P
// after a leading "PLCSIM.Analog." is dropped. The dot is part of the first prefix, so
// "VirtualPlcEB3" stays. The first rule that fits ends the work, and the P may be all there is,
// which leaves "PLCSIM.Analog." behind.
INSTANTIATE_TEST_SUITE_P(
    Rows, LegacyItemIdTest,
    ::testing::Values(LegacyRow{"VirtualPlcBecomesVirtualPLC", "VirtualPlc.EB3", "VirtualPLC.EB3"},
                      LegacyRow{"VirtualPlcBits", "VirtualPlc.Bits.EB3Bit05", "VirtualPLC.Bits.EB3Bit05"},
                      LegacyRow{"LowerCaseUnchanged", "virtualplc.EB3", "virtualplc.EB3"},
                      LegacyRow{"UpperCaseUnchanged", "VIRTUALPLC.EB3", "VIRTUALPLC.EB3"},
                      LegacyRow{"VirtualPlcWithoutDotUnchanged", "VirtualPlcEB3", "VirtualPlcEB3"},
                      LegacyRow{"PlcsimAnalogLosesP", "PLCSIM.Analog.PEW4", "PLCSIM.Analog.EW4"},
                      LegacyRow{"PlcsimAnalogCurrentUnchanged", "PLCSIM.Analog.EW4", "PLCSIM.Analog.EW4"},
                      LegacyRow{"PlcsimAnalogPAlone", "PLCSIM.Analog.P", "PLCSIM.Analog."},
                      LegacyRow{"PlcsimAnalogLowerCaseUnchanged", "plcsim.analog.PEW4", "plcsim.analog.PEW4"},
                      LegacyRow{"OnlyTheFirstRuleActs", "VirtualPlc.PLCSIM.Analog.PEW4",
                                "VirtualPLC.PLCSIM.Analog.PEW4"},
                      LegacyRow{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A null pointer is taken like the empty ID in the table above and must not be turned into a
// string directly.
TEST(LegacyItemIdTest, NullIsEmpty) { EXPECT_EQ(RewriteLegacyItemId(nullptr), ""); }

class LegacyThroughKitTest : public TagRoadTest
{};

TEST_F(LegacyThroughKitTest, LegacyIdsResolveToTheCurrentTags)
{
    CRecordingServer vplc;
    {
        // The branch is added after the fixture has connected, so the client must find tags that
        // came into the tree later.
        CAddressSpaceBuilder builder;
        CDeviceNode* node = builder.AddNode("VirtualPLC", {builder.Root(0)});
        builder.AddTag(&vplc, "EB3", TAG_READ_WRITE, VT_UI1, {node});
    }
    const DWORD item = AddItem(*m_connection, m_group, "VirtualPlc.EB3");
    ASSERT_NE(item, 0u);
    std::vector<opcda::ItemValue> values;
    ASSERT_EQ(m_connection->SyncRead(m_group, OPC_DS_DEVICE, {item}, &values), S_OK);
    ASSERT_EQ(vplc.Reads().size(), 1u);
    // The client used the old spelling, but the back-end is given the current one. It therefore
    // needs no knowledge of legacy IDs.
    EXPECT_EQ(vplc.Reads()[0].itemId, "VirtualPLC.EB3");

    EXPECT_NE(AddItem(*m_connection, m_group, "PLCSIM.Analog.PEW4"), 0u);
    HRESULT error = S_OK;
    // Rewritten to "PLCSIM.Analog.", which names no tag. The item is refused like an unknown one;
    // the rewriting itself does not fail.
    EXPECT_EQ(AddItem(*m_connection, m_group, "PLCSIM.Analog.P", &error), 0u);
    EXPECT_TRUE(FAILED(error));
    // Validation takes the same road.
    opcda::ItemDef def;
    def.itemId = "PLCSIM.Analog.PEW4";
    std::vector<opcda::ItemResult> results;
    EXPECT_EQ(m_connection->ValidateItems(m_group, {def}, FALSE, &results), S_OK);
}

// ---------------------------------------------------------------------------------------------
// Items and server objects counting clients

class ClientCountTest : public KitTest
{
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        m_manager = GetServerManager();
        // Stops the set-up here, because the lines below take the addresses of the manager's
        // back-ends.
        ASSERT_NE(m_manager, nullptr);
        CAddressSpaceBuilder builder;
        CDeviceNode* plcsim = builder.AddNode("PLCSIM", {builder.Root(0), builder.Root(1)});
        // The tags use the manager's own back-ends, the same objects on which the items count, so
        // the counters can be read directly.
        builder.AddTag(&m_manager->m_plcsim, "EB0", TAG_READ_WRITE, VT_UI1, {plcsim});
        builder.AddTag(&m_manager->m_plcsim, "EB1", TAG_READ_WRITE, VT_UI1, {plcsim});
        CDeviceNode* codesys = builder.AddNode("CoDeSys", {builder.Root(0), builder.Root(1)});
        builder.AddTag(&m_manager->m_codesys, "EB0", TAG_READ_WRITE, VT_UI1, {codesys});
        // A branch that no routing prefix names.
        CDeviceNode* other = builder.AddNode("Other", {builder.Root(0)});
        builder.AddTag(&m_unrouted, "X", TAG_READ_WRITE, VT_UI1, {other});
    }

    CServerManager* m_manager = nullptr;
    // Belongs to no prefix and is known to its tag alone. It shows that counting and reading find
    // their back-end in different ways.
    CRecordingServer m_unrouted;
    CMessageBoxRecorder m_boxes; // mode switches of the Virtual Controller may speak
};

TEST_F(ClientCountTest, EveryItemCountsOnItsBackEndUntilItIsRemoved)
{
    auto client = Connect();
    const DWORD group1 = AddGroup(*client, "one");
    const DWORD group2 = AddGroup(*client, "two");
    const DWORD a = AddItem(*client, group1, "PLCSIM.EB0");
    EXPECT_EQ(m_manager->m_plcsim.GetClientCount(), 1);
    // Counting goes by item, not by tag or client: the same tag in a second group of the same
    // client makes 2.
    const DWORD b = AddItem(*client, group2, "PLCSIM.EB0"); // the same tag again
    EXPECT_EQ(m_manager->m_plcsim.GetClientCount(), 2);
    EXPECT_EQ(m_manager->m_codesys.GetClientCount(), 0);

    std::vector<HRESULT> errors;
    ASSERT_EQ(client->RemoveItems(group1, {a}, &errors), S_OK);
    // Removing the item in one group leaves the other's share in place, although both stand for
    // the same tag.
    EXPECT_EQ(m_manager->m_plcsim.GetClientCount(), 1);
    ASSERT_EQ(client->RemoveItems(group2, {b}, &errors), S_OK);
    EXPECT_EQ(m_manager->m_plcsim.GetClientCount(), 0);
}

TEST_F(ClientCountTest, ReleasingTheServerObjectRemovesItsItemsAndItsConnection)
{
    auto client = Connect(1);
    EXPECT_EQ(m_manager->GetServerCounter(1), 1);
    EXPECT_EQ(m_manager->GetServerCounter(0), 0);
    const DWORD group = AddGroup(*client);
    (void)AddItem(*client, group, "PLCSIM.EB0");
    (void)AddItem(*client, group, "PLCSIM.EB1");
    (void)AddItem(*client, group, "CoDeSys.EB0");
    EXPECT_EQ(m_manager->m_plcsim.GetClientCount(), 2);
    EXPECT_EQ(m_manager->m_codesys.GetClientCount(), 1);

    // Released explicitly instead of dropping the pointer, so that the result can be checked. The
    // three items and the group were not removed before, and the release has to take them along.
    ASSERT_EQ(client->Release(), S_OK);
    EXPECT_EQ(m_manager->m_plcsim.GetClientCount(), 0);
    EXPECT_EQ(m_manager->m_codesys.GetClientCount(), 0);
    EXPECT_EQ(m_manager->GetServerCounter(-1), 0);
}

TEST_F(ClientCountTest, PublicGroupsServerIsNeverCounted)
{
    // The pointer is held across the check, so the server object is alive while the count is read.
    SOCmnPointer<SODaSServer> publicGroups(m_entry->findPublicGroupsServer());
    ASSERT_TRUE(publicGroups);
    EXPECT_EQ(m_manager->GetServerCounter(-1), 0);
}

TEST_F(ClientCountTest, ConnectionsOfInstanceZeroSwitchTheVirtualControllerToVersionFive)
{
    auto v4 = Connect(1);
    EXPECT_EQ(m_manager->m_virtualPLC.GetActMode(), 1);
    // Closed first, so that the change of mode below can be put down to the connection of instance
    // 0 alone.
    v4.reset();
    auto v5 = Connect(0);
    EXPECT_EQ(m_manager->GetServerCounter(0), 1);
    EXPECT_EQ(m_manager->m_virtualPLC.GetActMode(), 0);
    v5.reset();
    // A disconnect leaves the mode as it is.
    EXPECT_EQ(m_manager->GetServerCounter(0), 0);
    EXPECT_EQ(m_manager->m_virtualPLC.GetActMode(), 0);
}

TEST_F(ClientCountTest, ItemWithoutRoutingPrefixCountsNowhereButStillReadsThroughItsTag)
{
    auto client = Connect();
    const DWORD group = AddGroup(*client);
    // The branch "Other" is in the tree, so the item is accepted; no back-end is found by its
    // prefix, so none is counted on.
    const DWORD item = AddItem(*client, group, "Other.X");
    ASSERT_NE(item, 0u);
    EXPECT_EQ(m_unrouted.GetClientCount(), 0);
    EXPECT_EQ(m_manager->GetServerCounter(0), 1);
    std::vector<opcda::ItemValue> values;
    ASSERT_EQ(client->SyncRead(group, OPC_DS_DEVICE, {item}, &values), S_OK);
    // The read goes through the tag, which holds its back-end itself, and so works where the
    // prefix leads nowhere.
    EXPECT_EQ(m_unrouted.Reads().size(), 1u);
}

TEST_F(ClientCountTest, RefusedItemCountsNoClient)
{
    auto client = Connect();
    const DWORD group = AddGroup(*client);
    HRESULT error = S_OK;
    EXPECT_EQ(AddItem(*client, group, "PLCSIM.EB999", &error), 0u);
    // No tag EB999 was built. The prefix is a known one, however, so the count would stay at 1 if
    // the refused item had left its share behind.
    EXPECT_EQ(error, OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(m_manager->m_plcsim.GetClientCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// Objects made directly

TEST(SItemTest, CountsOnTheBackEndOfItsPrefixWhileItLives)
{
    // There is no fixture here, so the test makes its own manager and later takes it away to see
    // an item without one.
    CreateServerManager();
    CServerManager* manager = GetServerManager();
    {
        // The inner block holds the sole reference. Leaving it destroys the item, and the count
        // must be back at 0 right after.
        SOCmnPointer<CSItem> item(SOCmnNew<CSItem>("duvalink1.InputPort1"));
        EXPECT_EQ(item->GetDeviceServer(), &manager->m_duvalink);
        EXPECT_EQ(manager->m_duvalink.GetClientCount(), 1);
    }
    EXPECT_EQ(manager->m_duvalink.GetClientCount(), 0);
    SOCmnPointer<CSItem> nowhere(SOCmnNew<CSItem>("Nowhere.X"));
    EXPECT_EQ(nowhere->GetDeviceServer(), nullptr);
    // Released while the manager still exists, so no item made under it is left when it is
    // destroyed.
    nowhere.reset();
    DestroyServerManager();
    // Without a manager an item finds no back-end.
    SOCmnPointer<CSItem> orphan(SOCmnNew<CSItem>("PLCSIM.EB0"));
    EXPECT_EQ(orphan->GetDeviceServer(), nullptr);
}

TEST(CreatorTest, MakeTagSpeaksAndMakesATagWithoutBackEnd)
{
    // Must exist before makeTag is called, so that the message is recorded instead of being shown
    // to someone who would have to close it.
    CMessageBoxRecorder boxes;
    SOCmnPointer<CCreatorDaS> creator(SOCmnNew<CCreatorDaS>());
    SOCmnPointer<SODaSTag> tag(creator->makeTag("PLCSIM.EB0"));
    ASSERT_TRUE(tag);
    ASSERT_EQ(boxes.Count(), 1u);
    EXPECT_EQ(boxes.Records()[0].text, "HALLO");
    auto* deviceTag = dynamic_cast<CDeviceTag*>(tag.get());
    ASSERT_NE(deviceTag, nullptr);
    // A tag made this way is not bound to a device. It must still accept requests, as the read
    // below shows.
    EXPECT_EQ(deviceTag->GetDeviceServer(), nullptr);
    EXPECT_EQ(deviceTag->requestRoute(), SODASITEMTAG_ROUTE_HANDLER);

    SOCmnPointer<SODaSRequest> read(SOCmnNew<SODaSRequest>(SODASREQUEST_READ, tag.get()));
    EXPECT_TRUE(deviceTag->serveRequest(read.get()));
    // The same pattern as for a refused device access: the request succeeds and the quality alone
    // says that there is no value to trust.
    EXPECT_EQ(read->result(), S_OK);
    EXPECT_EQ(read->quality(), OPCQ_BAD);
}

TEST(AddressSpaceBuilderTest, TagNamesFollowTheirPrintfForms)
{
    EXPECT_EQ(FormatTagName("EB%i", 255), "EB255");
    // The byte number is written as it is and the bit number gets two digits, so 3 and 5 give
    // "AB3Bit05".
    EXPECT_EQ(FormatTagName("AB%iBit%02i", 3, 5), "AB3Bit05");
    EXPECT_EQ(FormatTagName("Duvalink%i", 4), "Duvalink4");
}

} // namespace

namespace {

TEST_F(KitTest, SetUpdateRateOfAllGroupsReachesEveryGroupOfEveryClient)
{
    CMessageBoxRecorder boxes;
    // One client for each instance, and two groups with the first, so that neither the second
    // group nor the second instance can be missed unnoticed.
    auto first = Connect(0);
    auto second = Connect(1);
    const DWORD a = AddGroup(*first, "a");
    const DWORD b = AddGroup(*first, "b");
    const DWORD c = AddGroup(*second, "c");
    EXPECT_EQ(GetServerManager()->SetUpdateRateOfAllGroups(2000), 0);
    // Group handles are asked for at the connection that made them, so each is paired with its
    // own. The rate is read back through the client, which shows that the groups themselves took
    // it.
    for (auto [connection, group] : {std::pair{first.get(), a}, std::pair{first.get(), b}, std::pair{second.get(), c}}) {
        opcda::GroupState state;
        ASSERT_EQ(connection->GetState(group, &state), S_OK);
        EXPECT_EQ(state.updateRate, 2000u);
    }
}

} // namespace
