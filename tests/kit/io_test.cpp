// Items and I/O: checkItemSpec with the error codes, the request road of reads and writes,
// serve-from-cache, read-only refusal, asynchronous completions and cyclic updates.
#include "kit_support.h"

#include <limits>

using namespace kittest;

namespace {

// Base of the tests here. It gives each test a new connection whose callbacks land in sink, one
// group on that connection, and three tags that clients name "Plant.EB0", "Plant.AB0" and
// "Plant.AN0". They are chosen to differ: EB0 is written and read as a byte, AB0 takes no writes,
// and AN0 is a signed 16-bit number for negative values and deadbands.
class Io : public KitFixture {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, because the helpers and objects used below (addTag,
        // connect, addGroup, root0, clock) come from it. The sink exists before connect, which
        // takes it, and the connection exists before the group made on it.
        KitFixture::SetUp();
        eb0 = addTag("EB0");
        ab0 = addTag("AB0", OPC_READABLE);
        an0 = addTag("AN0", OPC_READABLE | OPC_WRITEABLE, VT_I2);
        sink = std::make_shared<RecordingSink>();
        c = connect(sink);
        group = addGroup(*c);
    }
    void TearDown() override
    {
        // Taken down in the reverse order of SetUp: the connection goes while the tags its items
        // refer to are still held here, then the tags, then the base fixture. A test that makes a
        // further connection or attaches tags of its own ends those itself.
        c.reset();
        eb0.reset();
        ab0.reset();
        an0.reset();
        KitFixture::TearDown();
    }
    // One update period on, then wait for the work thread.
    void tick(ULONGLONG ms)
    {
        // The clock moves in one jump, so tick(100) is one step to the new time and not a hundred
        // small ones. The wait afterwards lets a test read call counts and callbacks without a
        // race. A failed ASSERT_TRUE in this helper leaves the helper alone; the test that called
        // it goes on.
        clock->advance(ms);
        ASSERT_TRUE(c->WaitIdle(5000));
    }
    std::vector<RecordingSink::Callback> dataChanges()
    {
        // Taking empties the sink, so each call gives what arrived since the last take, and read,
        // write or cancel callbacks taken along with the data are dropped. Tests also call it with
        // the result unused, to clear the sink before the part they measure.
        std::vector<RecordingSink::Callback> out;
        for (auto& cb : sink->take())
            if (cb.kind == "data")
                out.push_back(cb);
        return out;
    }

    SOCmnPointer<RecordingTag> eb0, ab0, an0;
    std::shared_ptr<RecordingSink> sink;
    std::unique_ptr<opcda::Connection> c;
    // Server handle of the group made in SetUp. Tests that need a rate, name or state of their own
    // add another group and leave this one without items.
    DWORD group = 0;
};

// One item definition and the code it must get. Validating and adding must agree, so a single
// expected code serves both calls, and the result of the whole call is derived from it.
struct SpecRow {
    const char* name;
    const char* itemId;
    const char* accessPath;
    // VT_EMPTY asks for no particular type, which in OPC means the tag's canonical one.
    VARTYPE requested;
    HRESULT expected;
};

class CheckItemSpec : public Io, public ::testing::WithParamInterface<SpecRow> {};

TEST_P(CheckItemSpec, AddAndValidateGiveTheOpcCodes)
{
    const SpecRow& row = GetParam();
    std::vector<opcda::ItemResult> results;
    // The definition is built once and passed to both calls, so any difference between their
    // answers comes from the calls and not from the input.
    std::vector<opcda::ItemDef> defs{{row.accessPath, row.itemId, TRUE, 1, row.requested}};
    HRESULT whole = c->ValidateItems(group, defs, FALSE, &results);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(row.expected, results[0].error);
    // The call as a whole succeeds even when an item is refused: S_OK when the item is good,
    // S_FALSE when it is not. For the row "unknown" the item carries OPC_E_UNKNOWNITEMID while the
    // call returns S_FALSE.
    EXPECT_EQ(SUCCEEDED(row.expected) ? S_OK : S_FALSE, whole);
    // Validation creates nothing, so the server handle stays 0 in the accepted rows as well.
    EXPECT_EQ(0u, results[0].serverHandle);

    whole = c->AddItems(group, defs, &results);
    EXPECT_EQ(row.expected, results[0].error);
    if (SUCCEEDED(row.expected)) {
        EXPECT_NE(0u, results[0].serverHandle);
        // The canonical type is the tag's own, whatever was asked for: the row that requests
        // VT_BSTR must still be told VT_UI1.
        EXPECT_EQ(VT_UI1, results[0].canonicalDataType);
        EXPECT_EQ(OPC_READABLE | OPC_WRITEABLE, results[0].accessRights);
        // Exactly one also proves that the ValidateItems call above made no item; had it made one,
        // the census would stand at 2 here.
        EXPECT_EQ(1, census.itemsMade);
        // The row that asks for "Legacy.EB0" must arrive here as "Plant.EB0" too: the item is made
        // under the ID the tag has, not under the spelling the client used.
        EXPECT_EQ("Plant.EB0", census.itemIds.at(0)) << "item made for the tag's own ID";
    } else {
        EXPECT_EQ(0, census.itemsMade) << "no item for a refused ID";
    }
}

// Two kinds of bad ID are kept apart. "Plant.EB9" is well formed but names no tag, so it is
// unknown; "Plant..EB0" has an empty part and "" has no part at all, so both are invalid. The last
// two rows name an existing tag and are refused for the type or the access path alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, CheckItemSpec,
    ::testing::Values(SpecRow{"known", "Plant.EB0", "", VT_EMPTY, S_OK},
                      SpecRow{"legacy_rewritten_by_group", "Legacy.EB0", "", VT_EMPTY, S_OK},
                      SpecRow{"requested_text", "Plant.EB0", "", VT_BSTR, S_OK},
                      SpecRow{"requested_real", "Plant.EB0", "", VT_R8, S_OK},
                      SpecRow{"unknown", "Plant.EB9", "", VT_EMPTY, OPC_E_UNKNOWNITEMID},
                      SpecRow{"malformed", "Plant..EB0", "", VT_EMPTY, OPC_E_INVALIDITEMID},
                      SpecRow{"empty", "", "", VT_EMPTY, OPC_E_INVALIDITEMID},
                      SpecRow{"unservable_type", "Plant.EB0", "", VT_DISPATCH, OPC_E_BADTYPE},
                      SpecRow{"access_path", "Plant.EB0", "COM1", VT_EMPTY, OPC_E_UNKNOWNPATH}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Io, DeviceReadTakesTheRequestRoad)
{
    auto items = addItems(*c, group, {"Plant.EB0"});
    // The value is delivered with a bad quality on purpose, so that the checks below can tell the
    // quality of a value from the error of an item: the first must be passed on, the second must
    // stay S_OK.
    eb0->setDevice(Variant(static_cast<BYTE>(42)), OPC_QUALITY_CONFIG_ERROR);
    std::vector<opcda::ItemValue> values;
    ASSERT_EQ(S_OK, c->SyncRead(group, OPC_DS_DEVICE, {items[0].serverHandle}, &values));
    ASSERT_EQ(1u, eb0->callCount());
    // The recorded call shows what the handler was given: the kind of access, the tag's own name
    // and the full path of the item.
    auto call = eb0->calls()[0];
    EXPECT_EQ(SODASREQUEST_READ, call.kind);
    EXPECT_EQ("EB0", call.name);
    EXPECT_EQ("Plant.EB0", call.itemPath);
    EXPECT_EQ(std::this_thread::get_id(), call.thread) << "synchronous reads run on the calling thread";
    EXPECT_EQ(S_OK, values[0].error) << "a bad device quality is no error";
    EXPECT_EQ(OPC_QUALITY_CONFIG_ERROR, values[0].quality);
    EXPECT_EQ(Variant(static_cast<BYTE>(42)), values[0].value);
    // The test clock stands still unless it is advanced, so the time stamp can be compared for
    // equality and needs no tolerance.
    EXPECT_EQ(clock->fileTimeNow(), values[0].timeStamp);
    // The read must also leave its result in the tag's cache, where later cache reads find it, and
    // the bad quality goes there with it.
    SOCmnPointer<SODaSCache> cache(eb0->cache());
    EXPECT_EQ(OPC_QUALITY_CONFIG_ERROR, cache->quality());
}

TEST_F(Io, ReadConvertsToTheRequestedTypeAndToTheCanonicalType)
{
    // The handler delivers an I4; the cache holds the tag's VT_UI1; the client asked for text.
    auto items = addItems(*c, group, {"Plant.EB0"}, VT_BSTR);
    // The value passes two conversions: the LONG 200 becomes a VT_UI1 in the cache, and the
    // client's copy becomes the text "200". The cache must not take the type of one client,
    // because other items on the same tag may ask for another.
    eb0->setDevice(Variant(static_cast<LONG>(200)), OPC_QUALITY_GOOD);
    std::vector<opcda::ItemValue> values;
    ASSERT_EQ(S_OK, c->SyncRead(group, OPC_DS_DEVICE, {items[0].serverHandle}, &values));
    EXPECT_EQ(Variant("200"), values[0].value);
    SOCmnPointer<SODaSCache> cache(eb0->cache());
    EXPECT_EQ(VT_UI1, cache->value().vt());

    std::vector<HRESULT> errors;
    // The handles and the types are parallel lists judged place by place. The unknown handle 999
    // makes the call S_FALSE, but the first item still gets its new type, which the read below
    // relies on.
    ASSERT_EQ(S_FALSE, c->SetDatatypes(group, {items[0].serverHandle, 999}, {VT_I1, VT_I2}, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    // 200 does not fit a VT_I1.
    ASSERT_EQ(S_FALSE, c->SyncRead(group, OPC_DS_CACHE, {items[0].serverHandle}, &values));
    // The cache still holds 200 from the device read above and a VT_I1 ends at 127, so the
    // conversion for the client fails. The error belongs to this item's answer; the cached value
    // itself is fine.
    EXPECT_EQ(OPC_E_RANGE, values[0].error);
    EXPECT_EQ(S_FALSE, c->SetDatatypes(group, {items[0].serverHandle}, {VT_DISPATCH}, &errors));
    EXPECT_EQ(OPC_E_BADTYPE, errors[0]);
}

TEST_F(Io, WriteTakesTheRequestRoadAndKeepsTheValueInTheCache)
{
    auto items = addItems(*c, group, {"Plant.EB0"});
    // The device quality is set to a bad one before the write, so that the cache check below can
    // tell the device's quality from a GOOD that the write might have assumed.
    eb0->setDevice(Variant(static_cast<BYTE>(0)), OPC_QUALITY_NOT_CONNECTED);
    std::vector<HRESULT> errors;
    // The client sends a LONG although the tag is a byte. The conversion to the canonical type
    // comes before the handler, which therefore sees BYTE 7 and needs no conversion of its own.
    ASSERT_EQ(S_OK, c->SyncWrite(group, {items[0].serverHandle}, {Variant(static_cast<LONG>(7))}, &errors));
    ASSERT_EQ(1u, eb0->callCount());
    auto call = eb0->calls()[0];
    EXPECT_EQ(SODASREQUEST_WRITE, call.kind);
    EXPECT_EQ(Variant(static_cast<BYTE>(7)), call.value) << "handed over in the canonical type";
    EXPECT_EQ(S_OK, errors[0]);
    SOCmnPointer<SODaSCache> cache(eb0->cache());
    // The written value is in the cache at once, without a read in between, so a cache read right
    // after a write gives the new value.
    EXPECT_EQ(Variant(static_cast<BYTE>(7)), cache->value());
    EXPECT_EQ(OPC_QUALITY_NOT_CONNECTED, cache->quality()) << "the device's quality";

    // Out of range and no number: refused before the handler.
    EXPECT_EQ(S_FALSE, c->SyncWrite(group, {items[0].serverHandle}, {Variant(static_cast<LONG>(300))}, &errors));
    // 300 does not fit a byte, which ends at 255, so the failure is one of range. The text "abc"
    // below is no number at all and fails as a bad type.
    EXPECT_EQ(OPC_E_RANGE, errors[0]);
    EXPECT_EQ(S_FALSE, c->SyncWrite(group, {items[0].serverHandle}, {Variant("abc")}, &errors));
    EXPECT_EQ(OPC_E_BADTYPE, errors[0]);
    // Still the one call of the good write: neither refused value may reach the device.
    EXPECT_EQ(1u, eb0->callCount());
}

// Tries each road a write can take: by value in a group, by value with quality and time in a
// group, asynchronously, and by item ID without a group. Each must check the access rights itself,
// and each reports the refusal per item under an S_FALSE for the call.
TEST_F(Io, WriteToReadOnlyTagIsRefusedBeforeTheHandler)
{
    auto items = addItems(*c, group, {"Plant.AB0"});
    std::vector<HRESULT> errors;
    EXPECT_EQ(S_FALSE, c->SyncWrite(group, {items[0].serverHandle}, {Variant(static_cast<BYTE>(1))}, &errors));
    EXPECT_EQ(OPC_E_BADRIGHTS, errors[0]);
    std::vector<opcda::ItemVQT> vqt(1);
    vqt[0].value = Variant(static_cast<BYTE>(1));
    EXPECT_EQ(S_FALSE, c->WriteVQT(group, {items[0].serverHandle}, vqt, &errors));
    EXPECT_EQ(OPC_E_BADRIGHTS, errors[0]);
    DWORD cancelId = 0;
    EXPECT_EQ(S_FALSE, c->AsyncWrite(group, 5, {items[0].serverHandle}, {Variant(static_cast<BYTE>(1))}, &cancelId, &errors));
    EXPECT_EQ(OPC_E_BADRIGHTS, errors[0]);
    EXPECT_EQ(S_FALSE, c->WriteVQT({"Plant.AB0"}, vqt, &errors));
    EXPECT_EQ(OPC_E_BADRIGHTS, errors[0]);
    // The asynchronous write could have left work queued. Without this wait the count below might
    // be read before a wrongly queued write reached the handler, and the test would pass by luck.
    ASSERT_TRUE(c->WaitIdle(5000));
    EXPECT_EQ(0u, ab0->callCount());
}

// One combination of tag setting, read source and cache state, with the number of handler calls
// that the measured read may cause.
struct CacheRow {
    const char* name;
    BOOL serveFromCache;
    DWORD source;
    bool primed; // the cache holds a value before the read
    size_t handlerCalls;
};

class ServeFromCache : public Io, public ::testing::WithParamInterface<CacheRow> {};

TEST_P(ServeFromCache, HandlerOnlyWhenTheCacheCannotAnswer)
{
    const CacheRow& row = GetParam();
    eb0->setServeReadsFromCache(row.serveFromCache);
    auto items = addItems(*c, group, {"Plant.EB0"});
    std::vector<opcda::ItemValue> values;
    if (row.primed) {
        // Primed by a device read. The cache is still empty at that point, so this read reaches
        // the handler even in the row where the tag serves reads from its cache.
        ASSERT_EQ(S_OK, c->SyncRead(group, OPC_DS_DEVICE, {items[0].serverHandle}, &values));
        // Forgets the priming call, so that the count below covers the measured read alone.
        eb0->clearCalls();
    }
    ASSERT_EQ(S_OK, c->SyncRead(group, row.source, {items[0].serverHandle}, &values));
    EXPECT_EQ(row.handlerCalls, eb0->callCount());
}

// With serving from the cache switched on, a device read of a filled cache costs no handler call,
// and one of an empty cache costs one. A cache read behaves the same way whatever the setting: 0
// calls when filled, 1 when there is nothing to answer with.
INSTANTIATE_TEST_SUITE_P(
    Rows, ServeFromCache,
    ::testing::Values(CacheRow{"device_read_off", FALSE, OPC_DS_DEVICE, true, 1},
                      CacheRow{"device_read_on_primed", TRUE, OPC_DS_DEVICE, true, 0},
                      CacheRow{"device_read_on_empty_cache", TRUE, OPC_DS_DEVICE, false, 1},
                      CacheRow{"cache_read_primed", FALSE, OPC_DS_CACHE, true, 0},
                      CacheRow{"cache_read_empty_cache", FALSE, OPC_DS_CACHE, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Io, CacheReadOfInactiveItemIsOutOfService)
{
    auto items = addItems(*c, group, {"Plant.EB0"});
    std::vector<opcda::ItemValue> values;
    // Fills the cache first. The out-of-service quality below is then due to the item's state and
    // not to an empty cache.
    ASSERT_EQ(S_OK, c->SyncRead(group, OPC_DS_DEVICE, {items[0].serverHandle}, &values));
    std::vector<HRESULT> errors;
    ASSERT_EQ(S_OK, c->SetActiveState(group, {items[0].serverHandle}, FALSE, &errors));
    ASSERT_EQ(S_OK, c->SyncRead(group, OPC_DS_CACHE, {items[0].serverHandle}, &values));
    // The call and the item succeed; the inactive state shows in the quality alone.
    EXPECT_EQ(OPC_QUALITY_OUT_OF_SERVICE, values[0].quality);
}

TEST_F(Io, MaxAgeDecidesBetweenCacheAndDevice)
{
    DWORD revised;
    // The mask names the active flag, so FALSE is applied and the zeros given for rate, deadband
    // and the rest are ignored. An active group would read the tag by itself when the clock moves
    // below and spoil the counts.
    ASSERT_EQ(S_OK, c->SetState(group, OPC_GROUPSTATE_ACTIVE, 0, FALSE, 0, 0, 0, 0, &revised)); // no cyclic reads
    auto items = addItems(*c, group, {"Plant.EB0"});
    std::vector<opcda::ItemValue> values;
    // The ages run from this first read: at 500 ms the value is within the limit of 1000, and at
    // 500 + 600 = 1100 ms it is beyond it, so the third read goes to the device.
    ASSERT_EQ(S_OK, c->ReadMaxAge(group, {items[0].serverHandle}, {1000}, &values));
    EXPECT_EQ(1u, eb0->callCount()) << "empty cache";
    clock->advance(500);
    ASSERT_EQ(S_OK, c->ReadMaxAge(group, {items[0].serverHandle}, {1000}, &values));
    EXPECT_EQ(1u, eb0->callCount()) << "young enough";
    clock->advance(600);
    ASSERT_EQ(S_OK, c->ReadMaxAge(group, {items[0].serverHandle}, {1000}, &values));
    EXPECT_EQ(2u, eb0->callCount()) << "too old";
    // The clock has not moved since the last device read, so the cached value is 0 ms old. A limit
    // of 0 must still go to the device and not count that age as young enough. This overload names
    // the item by its ID and needs no group.
    ASSERT_EQ(S_OK, c->Read({"Plant.EB0"}, {0}, &values));
    EXPECT_EQ(3u, eb0->callCount()) << "maxAge 0 is a device read";
}

TEST_F(Io, WriteVqtKeepsGivenQualityAndTimeStamp)
{
    auto items = addItems(*c, group, {"Plant.EB0"});
    // Quality and time stamp each have a flag of their own. Without the flags a write leaves the
    // quality to the device, as the plain write test above shows.
    std::vector<opcda::ItemVQT> vqt(1);
    vqt[0].value = Variant(static_cast<BYTE>(5));
    vqt[0].qualitySpecified = TRUE;
    vqt[0].quality = OPC_QUALITY_LOCAL_OVERRIDE;
    vqt[0].timeStampSpecified = TRUE;
    vqt[0].timeStamp = 123456789;
    std::vector<HRESULT> errors;
    ASSERT_EQ(S_OK, c->WriteVQT(group, {items[0].serverHandle}, vqt, &errors));
    // Both fields are unlike anything the device or the clock would give here, so finding them in
    // the cache proves that they came from the client.
    SOCmnPointer<SODaSCache> cache(eb0->cache());
    EXPECT_EQ(OPC_QUALITY_LOCAL_OVERRIDE, cache->quality());
    EXPECT_EQ(123456789u, cache->timeStamp());
}

// A device that refuses every write.
class RefusingTag : public RecordingTag {
public:
    explicit RefusingTag(const char* name) : RecordingTag(name) {}
    // Reads pass through untouched. For a write the refusal has to come before the recorder runs,
    // because the first finish of a request decides its result.
    BOOL serveRequest(SODaSRequest* request) override
    {
        if (request->accessKind() == SODASREQUEST_WRITE)
            request->finish(E_FAIL, TRUE, OPC_QUALITY_BAD, FALSE, FALSE);
        // Recorded all the same; a request ends once, so the recorder's own finish is void.
        return RecordingTag::serveRequest(request);
    }
};

// A device that takes a write of a call when served and refuses it when the call lands (as a
// back-end locked in between does).
class LateRefusingTag : public RecordingTag {
public:
    explicit LateRefusingTag(const char* name) : RecordingTag(name) {}
    // Notes which items of the call belong to this tag, then lets the recorder accept the write as
    // usual. The refusal comes later, when the batch lands and calls Part::land. A read, or a
    // write that belongs to no batch, is served without any of this.
    BOOL serveRequest(SODaSRequest* request) override
    {
        if (SODaSWriteBatch* batch = request->accessKind() == SODASREQUEST_WRITE ? request->writeBatch() : nullptr) {
            // A batch keeps parts by tag. The cast holds because the part stored under this tag is
            // one that this class added itself.
            auto* part = static_cast<Part*>(batch->part(this));
            // The first write of the call creates the part and hands its ownership to the batch; a
            // later write to the same tag in that call finds it and adds to its list.
            if (part == nullptr)
                part = static_cast<Part*>(batch->addPart(this, std::make_unique<Part>()));
            // The item's place in the call is stored while it is being served, since the batch has
            // moved on to other items by the time the part lands.
            part->items.push_back(batch->item());
        }
        return RecordingTag::serveRequest(request);
    }

private:
    struct Part : SODaSWriteBatch::Part {
        std::vector<size_t> items;
        // Turns the results of the noted items from success to failure after the handler has
        // finished them. The items of other tags in the same call are left as they are.
        void land(SODaSWriteBatch& batch) override
        {
            for (size_t item : items)
                batch.refuse(item, OPC_E_RANGE, OPC_QUALITY_CONFIG_ERROR);
        }
    };
};

// One write of many items where some fail: every road gives each item its own result, the
// cache takes exactly the values that were written, and the devices see the good items in
// the order of the call.
enum class WriteRoad { GroupWriteVQT, GroupSyncWrite, AsyncWrite, ServerWriteVQT };

class ManyItemWrite : public Io, public ::testing::WithParamInterface<WriteRoad> {};

TEST_P(ManyItemWrite, EachItemKeepsItsOwnResult)
{
    SOCmnPointer<RecordingTag> eb1 = addTag("EB1");
    SOCmnPointer<RecordingTag> eb2 = addTag("EB2");
    // These tags are built here because addTag makes plain recording tags. The pointer takes over
    // the reference that new gives, and attachLeaf places the tag under "Plant", where the IDs
    // below find it.
    SOCmnPointer<RefusingTag> refusing(new RefusingTag("Refusing"));
    SOCmnPointer<LateRefusingTag> late(new LateRefusingTag("Late"));
    SOCmnPointer<SOCmnElement> plant = root0->findBranch("Plant");
    ASSERT_TRUE(plant->attachLeaf(refusing.get()));
    ASSERT_TRUE(plant->attachLeaf(late.get()));
    // One item of the mixed call with what each road must answer and what the tag's cache must
    // hold afterwards. The two error columns differ for the unknown ID alone: a group is given a
    // handle and can merely call it invalid, while the server-wide road sees the ID.
    struct Row {
        const char* id;
        Variant value;
        HRESULT groupError; // through a group (an unknown ID has no item: its handle is invalid)
        HRESULT serverError;
        RecordingTag* tag;
        Variant cached; // the cache afterwards (empty: never written)
    };
    // Good items stand first and last with the failures between them, so a failure that stopped
    // the call, or a result shifted by one place, would show. The two good rows also need
    // conversion: LONG 7 to a byte and LONG -8 to a VT_I2.
    const std::vector<Row> rows{
        {"Plant.EB0", Variant(static_cast<LONG>(7)), S_OK, S_OK, eb0.get(), Variant(static_cast<BYTE>(7))},
        {"Plant.AB0", Variant(static_cast<BYTE>(1)), OPC_E_BADRIGHTS, OPC_E_BADRIGHTS, ab0.get(), Variant()},
        {"Plant.EB1", Variant(static_cast<LONG>(300)), OPC_E_RANGE, OPC_E_RANGE, eb1.get(), Variant()},
        {"Plant.Nope", Variant(static_cast<BYTE>(1)), OPC_E_INVALIDHANDLE, OPC_E_UNKNOWNITEMID, nullptr, Variant()},
        {"Plant.Refusing", Variant(static_cast<BYTE>(3)), E_FAIL, E_FAIL, refusing.get(), Variant()},
        {"Plant.EB2", Variant("abc"), OPC_E_BADTYPE, OPC_E_BADTYPE, eb2.get(), Variant()},
        // Refused when the call lands: the item's answer says so, its cache holds the value
        // with the refusal's quality.
        {"Plant.Late", Variant(static_cast<LONG>(4)), OPC_E_RANGE, OPC_E_RANGE, late.get(), Variant(static_cast<BYTE>(4))},
        {"Plant.AN0", Variant(static_cast<LONG>(-8)), S_OK, S_OK, an0.get(), Variant(static_cast<SHORT>(-8))},
    };
    std::vector<std::string> ids;
    std::vector<Variant> values;
    // The quality and time flags stay unset, so the VQT roads write the same bare values as the
    // others and one table of expectations fits them all.
    std::vector<opcda::ItemVQT> vqts(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        ids.push_back(rows[i].id);
        values.push_back(rows[i].value);
        vqts[i].value = rows[i].value;
    }
    auto items = addItems(*c, group, ids);
    // A row whose item could not be added gets the handle 4711, which no item has. The lists stay
    // as long as rows, and place i means the same row on each road.
    std::vector<DWORD> handles;
    for (auto& item : items)
        handles.push_back(SUCCEEDED(item.error) ? item.serverHandle : 4711);

    std::vector<HRESULT> errors;
    const WriteRoad road = GetParam();
    // Whatever the road, errors ends with one entry per row in the order of rows, and the checks
    // after the switch are shared.
    switch (road) {
    case WriteRoad::GroupWriteVQT: EXPECT_EQ(S_FALSE, c->WriteVQT(group, handles, vqts, &errors)); break;
    case WriteRoad::GroupSyncWrite: EXPECT_EQ(S_FALSE, c->SyncWrite(group, handles, values, &errors)); break;
    case WriteRoad::ServerWriteVQT: EXPECT_EQ(S_FALSE, c->WriteVQT(ids, vqts, &errors)); break;
    case WriteRoad::AsyncWrite: {
        // Refused at once: an unknown handle and a read-only item; the rest complete later,
        // in the order of the call.
        DWORD cancelId = 0;
        std::vector<HRESULT> first;
        EXPECT_EQ(S_FALSE, c->AsyncWrite(group, 9, handles, values, &cancelId, &first));
        ASSERT_TRUE(sink->waitFor(1));
        auto callbacks = sink->take();
        ASSERT_EQ(1u, callbacks.size());
        EXPECT_EQ(S_FALSE, callbacks[0].masterError);
        // Starts from the refusals given at once. The loop then overwrites the accepted places
        // with what the callback says, so that errors has the same form as on the synchronous
        // roads.
        errors = first;
        size_t next = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (FAILED(first[i]))
                continue;
            ASSERT_LT(next, callbacks[0].writes.size());
            // The callback leaves out the items refused at once, so next runs behind i. Client
            // handles count from 1000 in the order the items were added, which ties an entry to
            // its row: with rows 1 and 3 refused, the second entry must carry 1002 and the third
            // 1004.
            EXPECT_EQ(1000u + i, callbacks[0].writes[next].clientHandle) << rows[i].id;
            errors[i] = callbacks[0].writes[next++].error;
        }
        // No entry may be left over, which would mean a completion for an item that was already
        // refused.
        EXPECT_EQ(next, callbacks[0].writes.size());
        break;
    }
    }
    ASSERT_EQ(rows.size(), errors.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(road == WriteRoad::ServerWriteVQT ? row.serverError : row.groupError, errors[i]) << row.id;
        if (!row.tag)
            continue;
        SOCmnPointer<SODaSCache> cache(row.tag->cache());
        // A value refused by a check or by the handler must leave the cache as it was, which here
        // is the empty Variant because nothing has read these tags. The late refusal is the
        // exception: its value 4 is there, under the refusal's quality.
        EXPECT_EQ(row.cached, cache->value()) << row.id;
        // Only items that passed the kit's checks reach the device.
        const bool reached = SUCCEEDED(row.groupError) || row.tag == refusing.get() || row.tag == late.get();
        // Each tag is named once in the call, so a reached device has exactly one call. The two
        // refusing tags count as reached because their failure comes from the device side, after
        // the checks.
        EXPECT_EQ(reached ? 1u : 0u, row.tag->callCount()) << row.id;
        if (row.tag == late.get())
            EXPECT_EQ(OPC_QUALITY_CONFIG_ERROR, cache->quality()) << row.id;
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, ManyItemWrite,
                         ::testing::Values(WriteRoad::GroupWriteVQT, WriteRoad::GroupSyncWrite, WriteRoad::AsyncWrite,
                                           WriteRoad::ServerWriteVQT),
                         [](const auto& info) {
                             switch (info.param) {
                             case WriteRoad::GroupWriteVQT: return std::string("GroupWriteVQT");
                             case WriteRoad::GroupSyncWrite: return std::string("GroupSyncWrite");
                             case WriteRoad::AsyncWrite: return std::string("AsyncWrite");
                             case WriteRoad::ServerWriteVQT: return std::string("ServerWriteVQT");
                             }
                             // Reached by no listed road; it gives the function a value to return
                             // on every path.
                             return std::string();
                         });

// A device that may keep the requests it is handed (as a handler that finishes later might)
// and may leave them unfinished.
class KeepingTag : public RecordingTag {
public:
    // The list and the counter belong to the test and are merely pointed to, so they have to
    // outlive the tag and each request it was handed.
    KeepingTag(const char* name, bool finish, bool keep, std::vector<SOCmnPointer<SODaSRequest>>* kept,
               std::atomic<int>* gone)
        : RecordingTag(name), m_finish(finish), m_keep(keep), m_kept(kept), m_gone(gone)
    {
    }
    BOOL serveRequest(SODaSRequest* request) override
    {
        // Sharing takes a further reference and leaves the caller's own alone. The request then
        // lives until the list lets go of it.
        if (m_keep)
            m_kept->push_back(SOCmnPointer<SODaSRequest>::share(request));
        // Returning TRUE without finishing says the request was handled although it has no result.
        // The caller must notice this itself and fail the item.
        return m_finish ? RecordingTag::serveRequest(request) : TRUE;
    }

protected:
    // Counts the moment a tag really goes away. The last reference runs it, so the counter shows
    // whether anything still holds the tag.
    ~KeepingTag() override { ++*m_gone; }

private:
    bool m_finish;
    bool m_keep;
    std::vector<SOCmnPointer<SODaSRequest>>* m_kept;
    std::atomic<int>* m_gone;
};

// The request road hands a request to each item's handler. A request the handler left
// unfinished fails its item, whatever the item before it did; a handler may keep a request
// beyond its call, and then the request holds its tag, also after the tag left the address
// space and the client. Every road of many items, in the order: finished, unfinished (both
// let go), finished and unfinished (both kept).
TEST_F(Io, RequestsKeptByTheHandlerHoldTheirTagAndUnfinishedOnesFail)
{
    // Declared before the tags, which keep pointers to both.
    std::vector<SOCmnPointer<SODaSRequest>> kept;
    std::atomic<int> gone{0};
    SOCmnPointer<SOCmnElement> plant = root0->findBranch("Plant");
    std::vector<std::string> ids;
    const char* names[] = {"K0", "K1", "K2", "K3"};
    for (int i = 0; i < 4; ++i) {
        // Gives K0 finished and let go, K1 unfinished and let go, K2 finished and kept, K3
        // unfinished and kept. The local pointer ends with each pass of the loop, after which the
        // test itself holds no reference to the tag.
        SOCmnPointer<KeepingTag> tag(new KeepingTag(names[i], i % 2 == 0, i >= 2, &kept, &gone));
        ASSERT_TRUE(plant->attachLeaf(tag.get()));
        ids.push_back(std::string("Plant.") + names[i]);
    }
    auto items = addItems(*c, group, ids);
    std::vector<DWORD> handles;
    for (auto& item : items)
        handles.push_back(item.serverHandle);
    // Finished and unfinished alternate, so a result left over from the item before would show as
    // S_OK where E_FAIL belongs.
    const std::vector<HRESULT> expected{S_OK, E_FAIL, S_OK, E_FAIL};

    std::vector<HRESULT> errors;
    EXPECT_EQ(S_FALSE, c->SyncWrite(group, handles, std::vector<Variant>(4, Variant(static_cast<BYTE>(1))), &errors));
    EXPECT_EQ(expected, errors);
    std::vector<opcda::ItemValue> values;
    EXPECT_EQ(S_FALSE, c->SyncRead(group, OPC_DS_DEVICE, handles, &values));
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(expected[i], values[i].error) << i;
    std::vector<opcda::ItemVQT> vqts(4);
    for (auto& v : vqts)
        v.value = Variant(static_cast<BYTE>(2));
    EXPECT_EQ(S_FALSE, c->WriteVQT(ids, vqts, &errors));
    EXPECT_EQ(expected, errors);
    // The limit 0 forces a device read. With a larger one the tags that finished their earlier
    // requests could be answered from the cache, and no new request would be made for them.
    EXPECT_EQ(S_FALSE, c->Read(ids, std::vector<DWORD>(4, 0), &values));
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(expected[i], values[i].error) << i;
    // Four calls with two keeping tags each make eight requests. Each call adds K2 and then K3, so
    // even places in the list belong to K2 and odd ones to K3.
    ASSERT_EQ(8u, kept.size());

    // Every tag leaves the address space and the client: the kept requests still hold theirs.
    c->RemoveItems(group, handles, &errors);
    plant->detachLeaves(TRUE);
    // K0 and K1 had nothing left holding them once the items and the leaves were gone. K2 and K3
    // live on through their requests.
    EXPECT_EQ(2, gone.load()) << "the tags of no kept request are gone";
    for (size_t i = 0; i < kept.size(); ++i) {
        // A kept request must still lead to a living tag with its name. At place 5, for example, 2
        // + 5 % 2 = 3 gives K3, whose request was left unfinished. This pointer ends with each
        // pass, so that it does not delay the count below.
        SOCmnPointer<SODaSItemTag> tag(kept[i]->itemTag());
        ASSERT_TRUE(tag);
        EXPECT_EQ(names[2 + i % 2], tag->currentName()) << i;
        EXPECT_EQ(i % 2 == 0, static_cast<bool>(kept[i]->isFinished())) << i;
    }
    // Drops the last references to K2 and K3, which brings the count from 2 to 4.
    kept.clear();
    EXPECT_EQ(4, gone.load());
}

TEST_F(Io, ItemHandleErrorsPerItem)
{
    auto items = addItems(*c, group, {"Plant.EB0", "Plant.Nope"});
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, items[1].error);
    std::vector<opcda::ItemValue> values;
    ASSERT_EQ(S_FALSE, c->SyncRead(group, OPC_DS_DEVICE, {items[0].serverHandle, 4711}, &values));
    EXPECT_EQ(S_OK, values[0].error);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, values[1].error);
    std::vector<HRESULT> errors;
    // The same handle twice in one call: the places are worked through in order, so the first
    // removes the item and the second no longer finds it.
    ASSERT_EQ(S_FALSE, c->RemoveItems(group, {items[0].serverHandle, items[0].serverHandle}, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    // A wrong group or source fails the whole call with E_INVALIDARG, unlike a wrong item handle,
    // which costs one place of the answer.
    EXPECT_EQ(E_INVALIDARG, c->SyncRead(4711, OPC_DS_DEVICE, {1}, &values)) << "unknown group";
    EXPECT_EQ(E_INVALIDARG, c->SyncRead(group, 7, {1}, &values)) << "unknown source";
}

// Sync reads and writes find each item by its handle in whatever order the client names
// them: repeated, unknown and removed handles, a text value (never taken without the cache's
// lock) and items added after the call before.
TEST_F(Io, SyncCallsAnswerEveryHandleInTheOrderAsked)
{
    std::vector<SOCmnPointer<RecordingTag>> tags;
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "V" + std::to_string(i);
        tags.push_back(addTag(name.c_str(), OPC_READABLE | OPC_WRITEABLE, VT_I4));
        // Each tag holds 100 plus its number, so a value tells which item it came from and a
        // mix-up between places is seen at once.
        tags.back()->setDevice(Variant(static_cast<LONG>(100 + i)), OPC_QUALITY_GOOD);
        ids.push_back("Plant." + name);
    }
    auto text = addTag("TX", OPC_READABLE | OPC_WRITEABLE, VT_BSTR);
    text->setDevice(Variant("abc"), OPC_QUALITY_GOOD);
    ids.push_back("Plant.TX");
    auto items = addItems(*c, group, ids);
    std::vector<DWORD> h;
    for (auto& item : items) {
        ASSERT_EQ(S_OK, item.error);
        h.push_back(item.serverHandle);
    }
    std::vector<HRESULT> errors;
    // Leaves a gap in the middle of the handles. h[2] is asked for again below and must count as
    // invalid, not as the item next to it.
    ASSERT_EQ(S_OK, c->RemoveItems(group, {h[2]}, &errors));
    const std::vector<DWORD> asked = {h[5], h[0], h[0], 4711, h[2], h[6], h[1], h[4], h[3]};
    // What each place answers: the value index (-1: invalid handle, 6: the text).
    const std::vector<int> expected = {5, 0, 0, -1, -1, 6, 1, 4, 3};
    // Compares an answer with the places asked. The offset is the base of the numbers at that
    // time: 100 from the device and 500 after the write, so place 0, which asks for h[5], must
    // give 105 and later 505.
    auto check = [&](const std::vector<opcda::ItemValue>& values, int offset, const char* what) {
        ASSERT_EQ(asked.size(), values.size()) << what;
        for (size_t i = 0; i < asked.size(); ++i) {
            if (expected[i] < 0) {
                EXPECT_EQ(OPC_E_INVALIDHANDLE, values[i].error) << what << " place " << i;
            } else if (expected[i] == 6) {
                EXPECT_EQ(S_OK, values[i].error) << what << " place " << i;
                EXPECT_EQ(Variant("abc"), values[i].value) << what << " place " << i;
            } else {
                EXPECT_EQ(S_OK, values[i].error) << what << " place " << i;
                EXPECT_EQ(Variant(static_cast<LONG>(offset + expected[i])), values[i].value)
                    << what << " place " << i;
                EXPECT_EQ(OPC_QUALITY_GOOD, values[i].quality) << what << " place " << i;
            }
        }
    };
    std::vector<opcda::ItemValue> values;
    // The device read comes first and fills the caches from which the second read then answers.
    ASSERT_EQ(S_FALSE, c->SyncRead(group, OPC_DS_DEVICE, asked, &values));
    check(values, 100, "device");
    ASSERT_EQ(S_FALSE, c->SyncRead(group, OPC_DS_CACHE, asked, &values));
    check(values, 100, "cache");

    // Writes in the same order (the text item gets its text again).
    std::vector<opcda::ItemVQT> vqts(asked.size());
    for (size_t i = 0; i < asked.size(); ++i)
        vqts[i].value = expected[i] == 6 ? Variant("abc") : Variant(static_cast<LONG>(500 + std::max(expected[i], 0)));
    ASSERT_EQ(S_FALSE, c->WriteVQT(group, asked, vqts, &errors));
    for (size_t i = 0; i < asked.size(); ++i)
        EXPECT_EQ(expected[i] < 0 ? OPC_E_INVALIDHANDLE : S_OK, errors[i]) << "write place " << i;
    ASSERT_EQ(S_FALSE, c->SyncRead(group, OPC_DS_CACHE, asked, &values));
    check(values, 500, "cache after the write");

    // An item added after those calls is found as well, between and after the others.
    auto again = addItems(*c, group, {"Plant.V2"});
    ASSERT_EQ(S_OK, again[0].error);
    ASSERT_EQ(S_OK, c->SyncRead(group, OPC_DS_CACHE, {h[1], again[0].serverHandle, h[0]}, &values));
    EXPECT_EQ(Variant(static_cast<LONG>(501)), values[0].value);
    // V2 was removed before the first read and had no part in the write, so its cache is still
    // empty. A cache read then falls through to the device, which holds 102, while its neighbours
    // answer 501 and 500 from the write.
    EXPECT_EQ(Variant(static_cast<LONG>(100 + 2)), values[1].value);
    EXPECT_EQ(Variant(static_cast<LONG>(500)), values[2].value);
}

// SyncReadBits (the packed read's road) answers what SyncRead answers, item for item, from
// the cache and from the device, before any value reached the cache and after: every kind of
// number, text, values converted to the requested type or failing to, a tag that cannot be
// read, out of service, unknown handles.
struct BitsRow {
    const char* name;
    VARTYPE canonical;
    Variant device;
    VARTYPE requested = VT_EMPTY;
    DWORD access = OPC_READABLE | OPC_WRITEABLE;
    bool itemActive = true;
    bool groupActive = true;
};

// GoogleTest finds this through the namespace of the row type and prints the name in its messages
// in place of the raw bytes of the struct.
void PrintTo(const BitsRow& row, std::ostream* os) { *os << row.name; }

class ReadBits : public Io, public ::testing::WithParamInterface<BitsRow> {
protected:
    // Both reads of handles from source, one after the other, compared.
    void compare(DWORD g, DWORD source, const std::vector<DWORD>& handles, bool bitsFirst, const char* when)
    {
        std::vector<opcda::ItemValue> values;
        std::vector<opcda::ItemBits> bits;
        std::vector<std::string> texts;
        // Both start as a failure, so a result that was not filled in cannot pass for a success.
        HRESULT wholeBits = E_FAIL, whole = E_FAIL;
        // The order matters when the cache is empty: whichever call goes first has to fetch the
        // value and the second may find it cached. The clock stands still between the two, so even
        // two separate device reads carry the same time stamp.
        if (bitsFirst)
            wholeBits = c->SyncReadBits(g, source, handles, &bits, &texts);
        whole = c->SyncRead(g, source, handles, &values);
        if (!bitsFirst)
            wholeBits = c->SyncReadBits(g, source, handles, &bits, &texts);
        EXPECT_EQ(whole, wholeBits) << when;
        ASSERT_EQ(values.size(), bits.size()) << when;
        // Collects the texts in the order they should appear in the other answer. A text does not
        // fit into the bits, so its entry there stands for a place in this list.
        std::vector<std::string> expectedTexts;
        for (size_t i = 0; i < values.size(); ++i) {
            const opcda::ItemValue& v = values[i];
            EXPECT_EQ(v.value.vt(), bits[i].vt) << when << " place " << i;
            // The size before the text is appended is the index that this text will have. With a
            // text tag and the handles h, 4711, o, h, o, place 0 gets index 0 and place 3 gets
            // index 1. Appending first would shift each index by one.
            EXPECT_EQ(opcda::ValueBits(v.value, expectedTexts.size()), bits[i].bits)
                << when << " place " << i << ": " << v.value.Describe();
            if (v.value.vt() == VT_BSTR)
                expectedTexts.push_back(v.value.bstrVal());
            EXPECT_EQ(v.timeStamp, bits[i].timeStamp) << when << " place " << i;
            EXPECT_EQ(v.quality, bits[i].quality) << when << " place " << i;
            EXPECT_EQ(v.error, bits[i].error) << when << " place " << i;
        }
        // Catches texts too many, such as one left behind by an item whose conversion failed.
        EXPECT_EQ(expectedTexts, texts) << when;
    }
};

TEST_P(ReadBits, AnswerWhatSyncReadAnswers)
{
    const BitsRow& row = GetParam();
    auto tag = addTag("B0", row.access, row.canonical);
    // An unusual good quality, different from the plain GOOD of the second tag, shows whether the
    // quality is carried per item or assumed.
    tag->setDevice(row.device, OPC_QUALITY_LOCAL_OVERRIDE);
    auto other = addTag("B1", OPC_READABLE, VT_I4);
    other->setDevice(Variant(static_cast<LONG>(-7)), OPC_QUALITY_GOOD);
    // A group of its own, so that a row can make it inactive.
    const DWORD g = addGroup(*c, 100, row.groupActive ? TRUE : FALSE, "bits");
    auto items = addItems(*c, g, {"Plant.B0"}, row.requested);
    auto others = addItems(*c, g, {"Plant.B1"});
    ASSERT_EQ(S_OK, items[0].error);
    ASSERT_EQ(S_OK, others[0].error);
    std::vector<HRESULT> errors;
    if (!row.itemActive) {
        ASSERT_EQ(S_OK, c->SetActiveState(g, {items[0].serverHandle}, FALSE, &errors));
    }
    const DWORD h = items[0].serverHandle, o = others[0].serverHandle;
    // Mixes the tag under test with an unknown handle, a second tag of another type and repeats of
    // both, so the fields of one place cannot leak into the next unnoticed.
    const std::vector<DWORD> handles = {h, 4711, o, h, o};
    // Must come before any device read: this is the one comparison in which the cache starts out
    // empty.
    compare(g, OPC_DS_CACHE, handles, true, "cache, nothing read yet");
    compare(g, OPC_DS_DEVICE, handles, true, "device");
    compare(g, OPC_DS_CACHE, handles, true, "cache");
    // Time moves on, so a fresh device read carries a new time stamp, and a call that kept an old
    // one would differ. From here SyncRead goes first, so both calls get their turn at doing the
    // actual read.
    clock->advance(1000);
    compare(g, OPC_DS_DEVICE, handles, false, "device, later");
    compare(g, OPC_DS_CACHE, handles, false, "cache, later");
}

// The first rows take each type at an edge where bits are easily lost: the smallest and largest
// values, negative numbers that need their sign, and -0.0, which differs from 0.0 in its sign bit
// alone. The rest cover conversions, among them 300 into a byte ending at 255, and the states in
// which an item gives no normal value.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadBits,
    ::testing::Values(
        BitsRow{"Byte", VT_UI1, Variant(static_cast<BYTE>(200))},
        BitsRow{"SignedByte", VT_I1, Variant(static_cast<int8_t>(-5))},
        BitsRow{"Short", VT_I2, Variant(static_cast<SHORT>(-2))},
        BitsRow{"Word", VT_UI2, Variant(static_cast<USHORT>(65535))},
        BitsRow{"Long", VT_I4, Variant(std::numeric_limits<int32_t>::min())},
        BitsRow{"Dword", VT_UI4, Variant(std::numeric_limits<uint32_t>::max())},
        BitsRow{"Int", VT_INT, Variant::FromInt(-3)},
        BitsRow{"UInt", VT_UINT, Variant::FromUInt(0xFFFFFFF0u)},
        BitsRow{"Wide", VT_I8, Variant(std::numeric_limits<int64_t>::min())},
        BitsRow{"UnsignedWide", VT_UI8, Variant(std::numeric_limits<uint64_t>::max())},
        BitsRow{"Float", VT_R4, Variant(-1.25f)},
        BitsRow{"Double", VT_R8, Variant(-0.0)},
        BitsRow{"Date", VT_DATE, Variant::FromDate(45000.5)},
        BitsRow{"Bool", VT_BOOL, Variant(true)},
        BitsRow{"Error", VT_ERROR, Variant::FromError(static_cast<SCODE>(0x80004005))},
        BitsRow{"Text", VT_BSTR, Variant("abc")},
        BitsRow{"AskedAsItIs", VT_I2, Variant(static_cast<SHORT>(9)), VT_I2},
        BitsRow{"ConvertedToReal", VT_UI1, Variant(static_cast<BYTE>(7)), VT_R8},
        BitsRow{"ConvertedToText", VT_I2, Variant(static_cast<SHORT>(-12)), VT_BSTR},
        BitsRow{"TextConvertedToNumber", VT_BSTR, Variant("42"), VT_I4},
        BitsRow{"ConversionOverflows", VT_I2, Variant(static_cast<SHORT>(300)), VT_UI1},
        BitsRow{"TextThatIsNoNumber", VT_BSTR, Variant("abc"), VT_I4},
        BitsRow{"NotReadable", VT_UI1, Variant(static_cast<BYTE>(1)), VT_EMPTY, OPC_WRITEABLE},
        BitsRow{"InactiveItem", VT_UI1, Variant(static_cast<BYTE>(3)), VT_EMPTY, OPC_READABLE, false},
        BitsRow{"InactiveGroup", VT_UI1, Variant(static_cast<BYTE>(4)), VT_EMPTY, OPC_READABLE, true, false}),
    [](const ::testing::TestParamInfo<BitsRow>& info) { return std::string(info.param.name); });

TEST_F(Io, AsyncReadWriteRefreshAndCancelComplete)
{
    auto items = addItems(*c, group, {"Plant.EB0", "Plant.AN0"});
    eb0->setDevice(Variant(static_cast<BYTE>(11)), OPC_QUALITY_GOOD);
    an0->setDevice(Variant(static_cast<SHORT>(-3)), OPC_QUALITY_GOOD);
    ASSERT_TRUE(c->WaitIdle(5000));
    // Clears what has arrived so far, so that the first callback counted below is the one of the
    // read.
    sink->take();

    DWORD cancelId = 0;
    std::vector<HRESULT> errors;
    // The invalid handle is reported in the direct answer and does not come back in the callback,
    // which therefore has one item and not two.
    ASSERT_EQ(S_FALSE, c->AsyncRead(group, 21, {items[0].serverHandle, 4711}, &cancelId, &errors));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    ASSERT_TRUE(sink->waitFor(1));
    auto cbs = sink->take();
    ASSERT_EQ(1u, cbs.size());
    EXPECT_EQ("read", cbs[0].kind);
    EXPECT_EQ(21u, cbs[0].transactionId);
    // The callback names the group in both ways: by the client's handle, 77 for groups made with
    // the fixture's helper, and by the server's.
    EXPECT_EQ(77u, cbs[0].clientGroup);
    EXPECT_EQ(group, cbs[0].serverGroup);
    ASSERT_EQ(1u, cbs[0].items.size());
    EXPECT_EQ(1000u, cbs[0].items[0].clientHandle);
    EXPECT_EQ(Variant(static_cast<BYTE>(11)), cbs[0].items[0].value);
    // The calls are taken from the tag's record, so this compares the thread that ran the handler
    // and not the one that delivered the callback.
    EXPECT_NE(std::this_thread::get_id(), eb0->calls().back().thread) << "asynchronous work runs on the work thread";

    ASSERT_EQ(S_OK, c->AsyncWrite(group, 22, {items[1].serverHandle}, {Variant(static_cast<LONG>(-8))}, &cancelId, &errors));
    ASSERT_TRUE(sink->waitFor(1));
    cbs = sink->take();
    ASSERT_EQ("write", cbs[0].kind);
    EXPECT_EQ(22u, cbs[0].transactionId);
    ASSERT_EQ(1u, cbs[0].writes.size());
    // AN0 was the second item added, so its client handle is 1001 although it is the first and
    // single item of this call.
    EXPECT_EQ(1001u, cbs[0].writes[0].clientHandle);
    EXPECT_EQ(S_OK, cbs[0].writes[0].error);
    EXPECT_EQ(Variant(static_cast<SHORT>(-8)), an0->calls().back().value);

    ASSERT_EQ(S_OK, c->Refresh(group, OPC_DS_CACHE, 23, &cancelId));
    ASSERT_TRUE(sink->waitFor(1));
    cbs = sink->take();
    ASSERT_EQ("data", cbs[0].kind);
    // The transaction number tells a refresh from a cyclic update, which arrives as the same kind
    // of callback but with number 0.
    EXPECT_EQ(23u, cbs[0].transactionId);
    EXPECT_EQ(2u, cbs[0].items.size()) << "a refresh sends every active item";

    // A number that belongs to no transaction gives E_FAIL. The unknown source 9 in the next call
    // is a bad argument and gives E_INVALIDARG.
    EXPECT_EQ(E_FAIL, c->Cancel(group, 9999));
    EXPECT_EQ(E_INVALIDARG, c->Refresh(group, 9, 24, &cancelId));
}

// Holds the work thread inside a handler so that a queued transaction can be cancelled.
class GateTag : public RecordingTag {
public:
    using RecordingTag::RecordingTag;
    // Reports that it was entered and then blocks until the gate opens. The gate stays open
    // afterwards, so later requests pass straight through. A test must reach this tag by
    // asynchronous reads while the gate is shut, as a synchronous one would block the test's own
    // thread.
    BOOL serveRequest(SODaSRequest* request) override
    {
        std::unique_lock lock(m_gateLock);
        m_entered = true;
        m_gateCond.notify_all();
        m_gateCond.wait(lock, [&] { return m_open; });
        // Released before the recorder runs, so that the gate's lock covers the gate flags and
        // nothing else.
        lock.unlock();
        return RecordingTag::serveRequest(request);
    }
    void waitEntered()
    {
        // The flag is tested as well as the signal, so it does not matter whether the handler got
        // there before or after this call. The wait ends after 5 seconds without reporting a
        // failure; the checks that follow have to show it.
        std::unique_lock lock(m_gateLock);
        m_gateCond.wait_for(lock, std::chrono::seconds(5), [&] { return m_entered; });
    }
    void open()
    {
        std::lock_guard lock(m_gateLock);
        m_open = true;
        m_gateCond.notify_all();
    }

private:
    std::mutex m_gateLock;
    std::condition_variable m_gateCond;
    bool m_entered = false;
    bool m_open = false;
};

TEST_F(Io, CancelOfAQueuedTransactionCompletesWithCancel)
{
    SOCmnPointer<SOCmnElement> plant = root0->findBranch("Plant");
    SOCmnPointer<GateTag> gate(new GateTag("Gate"));
    plant->attachLeaf(gate.get());
    // Opens the gate on every way out of the test. A failed ASSERT returns at once, and the work
    // thread would otherwise stay blocked in the handler. It is declared after gate and so ends
    // before it, and opening twice does no harm.
    struct Opener {
        GateTag* g;
        ~Opener() { g->open(); }
    } opener{gate.get()};
    auto items = addItems(*c, group, {"Plant.Gate", "Plant.EB0"});
    ASSERT_TRUE(c->WaitIdle(5000));
    DWORD first = 0, second = 0;
    std::vector<HRESULT> errors;
    ASSERT_EQ(S_OK, c->AsyncRead(group, 31, {items[0].serverHandle}, &first, &errors));
    // Makes sure the first read is inside the handler and no longer queued. Without this, either
    // transaction might still be waiting when it is cancelled and the two answers below would
    // depend on timing.
    gate->waitEntered();
    ASSERT_EQ(S_OK, c->AsyncRead(group, 32, {items[1].serverHandle}, &second, &errors));
    // The second read is queued behind the blocked one and can still be taken back; the first has
    // begun and runs to its end.
    EXPECT_EQ(S_OK, c->Cancel(group, second));
    EXPECT_EQ(E_FAIL, c->Cancel(group, first)) << "already running";
    gate->open();
    ASSERT_TRUE(sink->waitFor(2));
    ASSERT_TRUE(c->WaitIdle(5000));
    auto cbs = sink->take();
    // Each transaction ends in exactly one callback. The cancelled one gets its notice in place of
    // a result, after the read that was ahead of it.
    ASSERT_EQ(2u, cbs.size());
    EXPECT_EQ("read", cbs[0].kind);
    EXPECT_EQ(31u, cbs[0].transactionId);
    EXPECT_EQ("cancel", cbs[1].kind);
    EXPECT_EQ(32u, cbs[1].transactionId);
    EXPECT_EQ(0u, eb0->callCount()) << "the cancelled read never ran";
    plant->detachLeaf(gate.get());
}

TEST_F(Io, CyclicUpdatesSendFirstValuesThenChangesOnly)
{
    DWORD g = addGroup(*c, 100, TRUE, "cyclic");
    auto items = addItems(*c, g, {"Plant.EB0", "Plant.AN0"});
    eb0->setDevice(Variant(static_cast<BYTE>(1)), OPC_QUALITY_GOOD);
    an0->setDevice(Variant(static_cast<SHORT>(5)), OPC_QUALITY_GOOD);
    ASSERT_TRUE(c->WaitIdle(5000));
    // Empties the sink, so that the first update below is counted alone.
    dataChanges();

    tick(100);
    auto dc = dataChanges();
    ASSERT_EQ(1u, dc.size());
    EXPECT_EQ(0u, dc[0].transactionId);
    // A first value counts as a change because the client has been sent nothing yet, so both items
    // go out together in one callback.
    EXPECT_EQ(2u, dc[0].items.size()) << "every item's first value";
    EXPECT_NE(std::this_thread::get_id(), eb0->calls().back().thread);

    tick(100);
    EXPECT_TRUE(dataChanges().empty()) << "nothing changed";

    eb0->setDevice(Variant(static_cast<BYTE>(2)), OPC_QUALITY_GOOD);
    // The change lies in the device for half a period. It must wait for the group's next update
    // and not be sent when it happens.
    tick(50);
    EXPECT_TRUE(dataChanges().empty()) << "not yet due";
    tick(50);
    dc = dataChanges();
    ASSERT_EQ(1u, dc.size());
    ASSERT_EQ(1u, dc[0].items.size());
    EXPECT_EQ(1000u, dc[0].items[0].clientHandle);
    EXPECT_EQ(Variant(static_cast<BYTE>(2)), dc[0].items[0].value);

    // The same value 5 with another quality, so that the quality is the one thing that differs
    // from what was sent.
    an0->setDevice(Variant(static_cast<SHORT>(5)), OPC_QUALITY_NOT_CONNECTED);
    tick(100);
    dc = dataChanges();
    ASSERT_EQ(1u, dc.size()) << "a quality change is a change";
    EXPECT_EQ(OPC_QUALITY_NOT_CONNECTED, dc[0].items[0].quality);
    // The master quality sums up the items: one item that is not good makes it S_FALSE.
    EXPECT_EQ(S_FALSE, dc[0].masterQuality);
}

TEST_F(Io, CyclicUpdateRateIsNeverBelowTheMinimum)
{
    DWORD handle = 0, revised = 0;
    // A rate of 1 ms is accepted but raised to 10. The code is a success with a remark, so the
    // group exists and the client has to look at the revised rate.
    EXPECT_EQ(OPC_S_UNSUPPORTEDRATE, c->AddGroup("fast", TRUE, 1, 1, 0, 0, 0x800, &handle, &revised));
    EXPECT_EQ(10u, revised);
    auto items = addItems(*c, handle, {"Plant.EB0"});
    ASSERT_TRUE(c->WaitIdle(5000));
    dataChanges();
    // Taken as a starting count, so the check after 5 ms concerns the cycle alone.
    size_t reads = eb0->callCount();
    tick(5);
    EXPECT_EQ(reads, eb0->callCount()) << "no cycle before 10 ms";
    tick(5);
    EXPECT_EQ(1u, dataChanges().size());
    EXPECT_EQ(OPC_S_UNSUPPORTEDRATE, c->SetState(handle, OPC_GROUPSTATE_UPDATERATE, 0, TRUE, 0, 0, 0, 0, &revised))
        << "rate 0 is revised";
    // Rate 0, a request for the fastest possible, takes the same path as 1 ms and also ends at 10.
    // GetState must then tell the revised rate and not the one asked for.
    EXPECT_EQ(10u, revised);
    opcda::GroupState state;
    ASSERT_EQ(S_OK, c->GetState(handle, &state));
    EXPECT_EQ(10u, state.updateRate);
}

TEST_F(Io, InactiveItemsAndGroupsAndDisabledGroupsStaySilent)
{
    DWORD g = addGroup(*c, 100, TRUE, "silent");
    auto items = addItems(*c, g, {"Plant.EB0", "Plant.AN0"});
    std::vector<HRESULT> errors;
    ASSERT_EQ(S_OK, c->SetActiveState(g, {items[1].serverHandle}, FALSE, &errors));
    tick(100);
    auto dc = dataChanges();
    ASSERT_EQ(1u, dc.size());
    ASSERT_EQ(1u, dc[0].items.size()) << "inactive item silent";
    size_t an0Reads = an0->callCount();
    // Saves the device traffic as well as the callback: switching an item off is how a client
    // stops the reading of a tag in this group.
    EXPECT_EQ(0u, an0Reads) << "an inactive item is not even read";

    DWORD revised;
    ASSERT_EQ(S_OK, c->SetState(g, OPC_GROUPSTATE_ACTIVE, 0, FALSE, 0, 0, 0, 0, &revised));
    eb0->setDevice(Variant(static_cast<BYTE>(9)), OPC_QUALITY_GOOD);
    // Two periods pass with a new value in the device, so the silence cannot come from the group
    // merely not being due.
    tick(100);
    tick(100);
    EXPECT_TRUE(dataChanges().empty()) << "inactive group silent";

    // Active again: the current value goes out even though the client saw none of it.
    ASSERT_EQ(S_OK, c->SetState(g, OPC_GROUPSTATE_ACTIVE, 0, TRUE, 0, 0, 0, 0, &revised));
    tick(100);
    EXPECT_EQ(1u, dataChanges().size());

    // Enabling is a switch of its own beside the active state. The group is active again by now,
    // so the silence that follows comes from this call alone.
    ASSERT_EQ(S_OK, c->SetEnable(g, FALSE));
    BOOL enabled = TRUE;
    ASSERT_EQ(S_OK, c->GetEnable(g, &enabled));
    EXPECT_FALSE(enabled);
    eb0->setDevice(Variant(static_cast<BYTE>(10)), OPC_QUALITY_GOOD);
    tick(100);
    EXPECT_TRUE(dataChanges().empty()) << "disabled group silent";
}

// Finishes reads as forced: the item reports at every update even when nothing changed.
class ForcingTag : public RecordingTag {
public:
    using RecordingTag::RecordingTag;
    BOOL serveRequest(SODaSRequest* request) override
    {
        SOCmnPointer<SODaSCache> cache(request->targetCache());
        // The value is stored before the request is finished, because whoever waits for the end of
        // the request takes the value from the cache. It is the same byte each time, so nothing
        // but the forced finish can cause a further report.
        cache->storeValue(Variant(static_cast<BYTE>(1)), 0, 0x800);
        request->finish(S_OK, TRUE, OPC_QUALITY_GOOD, TRUE, TRUE);
        return TRUE;
    }
};

TEST_F(Io, ForcedRequestsReportUnchangedValues)
{
    SOCmnPointer<SOCmnElement> plant = root0->findBranch("Plant");
    SOCmnPointer<ForcingTag> forced(new ForcingTag("Forced"));
    plant->attachLeaf(forced.get());
    DWORD g = addGroup(*c, 100, TRUE, "forced");
    // EB0 is in the group for comparison: it is finished in the normal way and must fall silent
    // after its first value.
    addItems(*c, g, {"Plant.Forced", "Plant.EB0"});
    tick(100);
    ASSERT_EQ(1u, dataChanges().size());
    tick(100);
    auto dc = dataChanges();
    ASSERT_EQ(1u, dc.size());
    ASSERT_EQ(1u, dc[0].items.size()) << "only the forced item";
    EXPECT_EQ(1000u, dc[0].items[0].clientHandle);
    plant->detachLeaf(forced.get());
}

TEST_F(Io, CallbacksCarryTheCurrentClientHandles)
{
    DWORD g = addGroup(*c, 100, TRUE, "handles");
    auto items = addItems(*c, g, {"Plant.EB0"});
    std::vector<HRESULT> errors;
    // Both client handles are changed after the item and the group exist but before the first
    // update. The callback has to use the handles as they are when it is sent, not as they were
    // when the item was added.
    ASSERT_EQ(S_OK, c->SetClientHandles(g, {items[0].serverHandle}, {4242}, &errors));
    DWORD revised;
    ASSERT_EQ(S_OK, c->SetState(g, OPC_GROUPSTATE_CLIENTHANDLE, 0, TRUE, 0, 0, 0, 555, &revised));
    tick(100);
    auto dc = dataChanges();
    ASSERT_EQ(1u, dc.size());
    EXPECT_EQ(555u, dc[0].clientGroup);
    EXPECT_EQ(4242u, dc[0].items[0].clientHandle);
}

// Three items in two groups share one tag, and one of the groups holds it twice. All of them are
// due on the same tick, so one device read must do for them, while each group still sends its own
// callback.
TEST_F(Io, TagReadOncePerCycleAcrossGroups)
{
    DWORD g1 = addGroup(*c, 100, TRUE, "a");
    DWORD g2 = addGroup(*c, 100, TRUE, "b");
    addItems(*c, g1, {"Plant.EB0"});
    addItems(*c, g2, {"Plant.EB0"});
    addItems(*c, g2, {"Plant.EB0"});
    ASSERT_TRUE(c->WaitIdle(5000));
    tick(100);
    EXPECT_EQ(1u, eb0->callCount()) << "later reads in the cycle come from the cache";
    EXPECT_EQ(2u, dataChanges().size());
}

TEST_F(Io, TagReadOncePerCycleAcrossClients)
{
    // A second client with a group of the same item and rate, made 5 ms after the first one's
    // (both are due on the same ticks of the rate): the device is read once per cycle and
    // both clients get the value read.
    auto sink2 = std::make_shared<RecordingSink>();
    auto c2 = connect(sink2);
    // One clock drives both clients, so time moves once and then both work threads are waited for.
    // Waiting for one alone would leave the other's callbacks and reads open.
    auto step = [&](ULONGLONG ms) {
        clock->advance(ms);
        ASSERT_TRUE(c->WaitIdle(5000));
        ASSERT_TRUE(c2->WaitIdle(5000));
    };
    auto secondValues = [&] {
        std::vector<Variant> out;
        for (auto& cb : sink2->take())
            if (cb.kind == "data")
                out.push_back(cb.items.at(0).value);
        return out;
    };
    DWORD g1 = addGroup(*c, 100, TRUE, "first");
    addItems(*c, g1, {"Plant.EB0"});
    step(5);
    DWORD g2 = addGroup(*c2, 100, TRUE, "second");
    addItems(*c2, g2, {"Plant.EB0"});
    step(0);
    // Two rounds with different values. The second shows that the sharing holds for each period
    // anew and that an old cached value is not given out again as the new one.
    for (BYTE v : {7, 8}) {
        eb0->setDevice(Variant(v), OPC_QUALITY_GOOD);
        const size_t before = eb0->callCount();
        // The 5 ms before the loop and these 95 make 100, a full multiple of the rate; the 5 ms at
        // the end of a round lead to the same position for the next one.
        step(95); // the first client's group
        auto dc = dataChanges();
        ASSERT_EQ(1u, dc.size());
        EXPECT_EQ(Variant(v), dc[0].items[0].value);
        EXPECT_EQ(before + 1, eb0->callCount());
        step(5); // the second one's, in the same slot
        EXPECT_EQ(before + 1, eb0->callCount()) << "the second client's group is answered from the cache";
        auto second = secondValues();
        ASSERT_EQ(1u, second.size());
        EXPECT_EQ(Variant(v), second[0]);
    }
    c2.reset();
}

TEST_F(Io, GroupsOfOneRateAreDueOnTheSameTicksWhicheverClientMadeThemAndWhen)
{
    // Groups made 30 and 70 ms into a period by two clients: both report at the next multiple
    // of the rate, from one read of the device with one time stamp, and again one period on.
    auto sink2 = std::make_shared<RecordingSink>();
    auto c2 = connect(sink2);
    auto step = [&](ULONGLONG ms) {
        clock->advance(ms);
        ASSERT_TRUE(c->WaitIdle(5000));
        ASSERT_TRUE(c2->WaitIdle(5000));
    };
    auto firstItems = [](RecordingSink& s) {
        std::vector<opcda::CallbackItem> out;
        for (auto& cb : s.take())
            if (cb.kind == "data")
                out.push_back(cb.items.at(0));
        return out;
    };
    // The steps below are counted from a multiple of 100. With another start the 29 and 99 ms
    // would miss the edge of the period.
    ASSERT_EQ(0u, clock->tickMs() % 100) << "the fixture's clock starts on the grid";
    step(30);
    DWORD g1 = addGroup(*c, 100, TRUE, "early");
    addItems(*c, g1, {"Plant.EB0"});
    step(40);
    DWORD g2 = addGroup(*c2, 100, TRUE, "late");
    addItems(*c2, g2, {"Plant.EB0"});
    step(0);
    // Drops whatever arrived while the groups were being set up; the loop expects exactly one item
    // per client and period.
    sink->take();
    for (BYTE v : {21, 22}) {
        eb0->setDevice(Variant(v), OPC_QUALITY_GOOD);
        const size_t before = eb0->callCount();
        // Stops 1 ms short of the due time. In the first round 30 + 40 + 29 = 99, in the second
        // 100 + 99 = 199, so the single step that follows lands on 100 and then on 200.
        step(v == 21 ? 29 : 99);
        EXPECT_TRUE(firstItems(*sink).empty());
        EXPECT_TRUE(firstItems(*sink2).empty());
        step(1); // the next multiple of 100
        auto a = firstItems(*sink);
        auto b = firstItems(*sink2);
        ASSERT_EQ(1u, a.size());
        ASSERT_EQ(1u, b.size());
        EXPECT_EQ(Variant(v), a[0].value);
        EXPECT_EQ(Variant(v), b[0].value);
        // Equal time stamps and one more call together show a shared read: the second client was
        // given the result of the first and not a read of its own.
        EXPECT_EQ(a[0].timeStamp, b[0].timeStamp) << "one read for both clients";
        EXPECT_EQ(before + 1, eb0->callCount());
    }
    c2.reset();
}

TEST_F(Io, ALargeGroupIsDueHalfASlotAfterTheSmallGroupsOfItsRate)
{
    // A group of 1,000 tags and one of a single tag, both at 100 ms, the slot 10 ms: the small
    // group updates at the multiples of 100, the large one 5 ms later (its first update falls
    // on the grid it was made on, the next one on its own), each pass reading the device at its
    // own time.
    std::vector<SOCmnPointer<RecordingTag>> tags;
    std::vector<std::string> ids;
    // Exactly as many items as it takes to count as large. That is why taking one away further
    // down is enough to change the group's schedule.
    for (size_t i = 0; i < SODAS_LARGE_GROUP_ITEMS; ++i) {
        const std::string name = "L" + std::to_string(i);
        tags.push_back(addTag(name.c_str()));
        ids.push_back("Plant." + name);
    }
    ASSERT_EQ(0u, clock->tickMs() % 100) << "the fixture's clock starts on the grid";
    addItems(*c, group, {"Plant.EB0"});
    const DWORD large = addGroup(*c, 100, TRUE, "large");
    const std::vector<opcda::ItemResult> largeItems = addItems(*c, large, ids);
    ASSERT_EQ(ids.size(), largeItems.size());
    // At 100 ms both groups update together. The large one moves to its own position with the next
    // update.
    tick(100);
    EXPECT_EQ(1u, eb0->callCount());
    EXPECT_EQ(1u, tags.front()->callCount()) << "the first update on the grid it was made on";
    for (size_t period = 1; period <= 3; ++period) {
        // In the first round this is 105 ms: the large group has its second read and the small one
        // still its first. The 95 ms after it lead to 200, where the small group catches up to 2
        // and the large one must not read again.
        tick(5);
        EXPECT_EQ(period, eb0->callCount()) << period;
        EXPECT_EQ(period + 1, tags.front()->callCount()) << period;
        EXPECT_EQ(period + 1, tags.back()->callCount()) << period;
        tick(95); // the next multiple of 100
        EXPECT_EQ(period + 1, eb0->callCount()) << period;
        EXPECT_EQ(period + 1, tags.front()->callCount()) << period;
    }
    // One item fewer, no longer large: its update due half a slot on, then back on the grid of
    // the rate.
    std::vector<HRESULT> errors;
    // The first item is removed, so its tag has no reader left; the counts from here on are taken
    // from the last tag.
    ASSERT_EQ(S_OK, c->RemoveItems(large, {largeItems.front().serverHandle}, &errors));
    const size_t before = tags.back()->callCount();
    // The update that was already set for 405 ms still takes place. The next one is at 500, and at
    // 505, where a large group would be due, nothing may happen.
    tick(5);
    EXPECT_EQ(before + 1, tags.back()->callCount());
    tick(95);
    EXPECT_EQ(before + 2, tags.back()->callCount()) << "at the multiple of 100";
    tick(5);
    EXPECT_EQ(before + 2, tags.back()->callCount());
}

TEST_F(Io, ATagThatCannotBeReadAnswersBadRightsToEveryClientOfTheSlot)
{
    // The first pass of the slot finds the tag unreadable; the others must not take the
    // cache's value (a client's write put one there) as the slot's answer.
    auto wo = addTag("WO", OPC_WRITEABLE);
    ULONGLONG t = 5;
    // Puts a value into the cache past the access rights, as a client's write to this tag would.
    // It is the bait: a pass that trusted the cache would hand out this 9.
    SOCmnPointer<SODaSCache>(wo->cache())->storeValue(Variant(static_cast<BYTE>(9)), &t);
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    std::vector<std::unique_ptr<opcda::Connection>> clients;
    for (int k = 0; k < 3; ++k) {
        sinks.push_back(std::make_shared<RecordingSink>());
        clients.push_back(connect(sinks.back()));
        DWORD g = addGroup(*clients.back(), 100, TRUE, "wo");
        addItems(*clients.back(), g, {"Plant.WO", "Plant.EB0"});
    }
    // One advance makes all three groups due at once, and the waits come after it, so the passes
    // of the clients can overlap in the slot.
    clock->advance(100);
    for (auto& client : clients)
        ASSERT_TRUE(client->WaitIdle(5000));
    for (auto& s : sinks) {
        auto cbs = s->take();
        ASSERT_EQ(1u, cbs.size());
        // The unreadable tag takes its place in the callback with an error of its own, and the
        // readable one beside it is delivered normally.
        ASSERT_EQ(2u, cbs[0].items.size());
        EXPECT_EQ(OPC_E_BADRIGHTS, cbs[0].items[0].error);
        EXPECT_EQ(OPC_QUALITY_BAD, cbs[0].items[0].quality);
        EXPECT_EQ(S_OK, cbs[0].items[1].error);
    }
    // The rights are checked before the handler, so not even the first pass of the slot may ask
    // the device.
    EXPECT_EQ(0u, wo->callCount());
    clients.clear();
}

TEST_F(Io, ClientsOfManyTagsInOneSlotEachGetEveryValueInItemOrderFromOneReadPerTag)
{
    // Four clients with the same 64 tags at the same rate: their passes meet on the tags in
    // the same slot, where a pass leaves a tag that another is reading for the end of its walk.
    // Each client gets every changed value, in the order of its items.
    constexpr int TAGS = 64;
    constexpr int CLIENTS = 4;
    std::vector<SOCmnPointer<RecordingTag>> tags;
    std::vector<std::string> ids;
    for (int t = 0; t < TAGS; ++t) {
        const std::string name = "M" + std::to_string(t);
        tags.push_back(addTag(name.c_str(), OPC_READABLE | OPC_WRITEABLE, VT_UI2, "Many"));
        ids.push_back("Many." + name);
    }
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    std::vector<std::unique_ptr<opcda::Connection>> clients;
    for (int k = 0; k < CLIENTS; ++k) {
        sinks.push_back(std::make_shared<RecordingSink>());
        clients.push_back(connect(sinks.back()));
        DWORD g = addGroup(*clients.back(), 100, TRUE, "many");
        auto results = addItems(*clients.back(), g, ids);
        ASSERT_EQ(static_cast<size_t>(TAGS), results.size());
    }
    // Repeated because the meeting of the passes depends on how the threads run: twenty rounds
    // give different overlaps a chance to occur.
    for (int round = 1; round <= 20; ++round) {
        // The value tells round and tag apart: tag 7 in round 3 holds 307. With 64 tags the ranges
        // of two rounds do not touch, and the largest value, 2063, fits a VT_UI2. Each tag changes
        // in each round, so each client must get all 64.
        for (int t = 0; t < TAGS; ++t)
            tags[t]->setDevice(Variant(static_cast<USHORT>(round * 100 + t)), OPC_QUALITY_GOOD);
        std::vector<size_t> before;
        for (auto& tag : tags)
            before.push_back(tag->callCount());
        // A single advance for all clients makes their four passes due together.
        clock->advance(100);
        for (auto& client : clients)
            ASSERT_TRUE(client->WaitIdle(5000));
        // Time stamps from the first client, against which the others are compared. They must
        // agree even if a tag was read more than once, because the clock stands still during the
        // round.
        std::vector<ULONGLONG> stamps(TAGS, 0);
        for (int k = 0; k < CLIENTS; ++k) {
            std::vector<opcda::CallbackItem> items;
            for (auto& cb : sinks[k]->take())
                if (cb.kind == "data")
                    items.insert(items.end(), cb.items.begin(), cb.items.end());
            ASSERT_EQ(static_cast<size_t>(TAGS), items.size()) << "client " << k << " round " << round;
            for (int t = 0; t < TAGS; ++t) {
                // A tag left for the end of the walk may be read late but must not be reported
                // late: the callback keeps the order in which the items were added.
                EXPECT_EQ(1000u + t, items[t].clientHandle) << "in item order";
                EXPECT_EQ(Variant(static_cast<USHORT>(round * 100 + t)), items[t].value);
                if (k == 0)
                    stamps[t] = items[t].timeStamp;
                else
                    EXPECT_EQ(stamps[t], items[t].timeStamp) << "client " << k << " tag " << t;
            }
        }
        // Once in the slot, unless a pass found the first read held up and read for itself.
        for (int t = 0; t < TAGS; ++t) {
            // At least one read, since the value changed, and at most one for each client. The
            // test leaves the exact number open, as it depends on the threads.
            EXPECT_LE(before[t] + 1, tags[t]->callCount()) << "tag " << t;
            EXPECT_GE(before[t] + CLIENTS, tags[t]->callCount()) << "tag " << t;
        }
    }
    clients.clear();
}

TEST_F(Io, DeadbandHoldsBackSmallAnalogChanges)
{
    // The deadband is a percentage of this range, so 10 % of 0 to 1000 lets a change through when
    // it is larger than 100.
    an0->setEURange(0, 1000);
    DWORD handle = 0, revised = 0;
    ASSERT_EQ(S_OK, c->AddGroup("db", TRUE, 100, 1, 0, 10.0, 0x800, &handle, &revised));
    addItems(*c, handle, {"Plant.AN0"});
    an0->setDevice(Variant(static_cast<SHORT>(100)), OPC_QUALITY_GOOD);
    tick(100);
    EXPECT_EQ(1u, dataChanges().size());
    an0->setDevice(Variant(static_cast<SHORT>(150)), OPC_QUALITY_GOOD);
    tick(100);
    EXPECT_TRUE(dataChanges().empty()) << "50 is within 10 % of 1000";
    // Measured against the last value sent, 100, not against the 150 that was held back: 201 is
    // 101 away from the first and would be a mere 51 from the second. Small steps therefore cannot
    // creep past the client unseen.
    an0->setDevice(Variant(static_cast<SHORT>(201)), OPC_QUALITY_GOOD);
    tick(100);
    EXPECT_EQ(1u, dataChanges().size());
}

TEST_F(Io, GroupStateNamesAndErrors)
{
    DWORD h = addGroup(*c, 250, TRUE, "G1");
    DWORD other = 0, revised = 0;
    EXPECT_EQ(OPC_E_DUPLICATENAME, c->AddGroup("G1", TRUE, 250, 1, 0, 0, 0, &other, &revised));
    // The deadband is a percentage, so 101 is out of range and no group is made.
    EXPECT_EQ(E_INVALIDARG, c->AddGroup("G2", TRUE, 250, 1, 0, 101, 0, &other, &revised));
    DWORD found = 0;
    ASSERT_EQ(S_OK, c->GetGroupByName("G1", &found));
    EXPECT_EQ(h, found);
    // The mask names the time bias and the client handle. The rate 5000 and the inactive flag are
    // passed along but must have no effect, which the state read below checks.
    ASSERT_EQ(S_OK, c->SetState(h, OPC_GROUPSTATE_TIMEBIAS | OPC_GROUPSTATE_CLIENTHANDLE, 5000, FALSE, 60, 0, 0, 99,
                                &revised));
    opcda::GroupState st;
    ASSERT_EQ(S_OK, c->GetState(h, &st));
    EXPECT_EQ(250u, st.updateRate) << "masked out";
    EXPECT_TRUE(st.active) << "masked out";
    EXPECT_EQ(60, st.timeBias);
    EXPECT_EQ(99u, st.clientGroup);
    EXPECT_EQ("G1", st.name);
    EXPECT_EQ(S_OK, c->SetName(h, "G1x"));
    DWORD h2 = addGroup(*c, 250, TRUE, "G2");
    // A group's new name has to be free on this connection, under the same rule as the name given
    // on creation; the check is against the present name "G1x", not the old "G1".
    EXPECT_EQ(OPC_E_DUPLICATENAME, c->SetName(h2, "G1x"));
    ASSERT_EQ(S_OK, c->RemoveGroup(h2, FALSE));
    std::string text;
    EXPECT_EQ(S_OK, c->GetErrorString(OPC_E_UNKNOWNITEMID, 0x409, &text));
    EXPECT_EQ("The item is no longer available in the server address space.", text);
    EXPECT_EQ(E_INVALIDARG, c->GetErrorString(0x12345, 0x409, &text));
    EXPECT_EQ(E_INVALIDARG, c->SetLocaleID(0x407));
    ASSERT_EQ(S_OK, c->RemoveGroup(h, FALSE));
    // A removed handle is dead: a second removal is an error and not a silent success.
    EXPECT_EQ(E_INVALIDARG, c->RemoveGroup(h, FALSE));
    opcda::ServerStatus status;
    ASSERT_EQ(S_OK, c->GetStatus(&status));
    EXPECT_EQ(OPC_STATUS_RUNNING, status.serverState);
    // Both groups made here have been removed, and neither refused AddGroup left one behind, so
    // the fixture's own group is the one that remains.
    EXPECT_EQ(1u, status.groupCount);
}

} // namespace

// ---- Cyclic passes over tags whose back-end knows when their value changed ------------------

namespace {

// A tag whose device bumps a change generation whenever its value or quality changes, and
// whose reads store with the generation taken before them; stamped: the reads also name where
// the generation can be read, so that the cache tells a change without asking the tag.
class GenerationTag : public SODaSTag {
public:
    GenerationTag(const char* name, bool stamped, VARTYPE type = VT_UI1) : m_stamped(stamped)
    {
        assignName(name);
        defineAccess(OPC_READABLE | OPC_WRITEABLE);
        setCanonicalType(type);
        // Reads have to come to serveRequest, and the tag must not answer from its cache by its
        // own setting. The reads saved in these tests are then due to the generation alone.
        setRequestRoute(SODASITEMTAG_ROUTE_HANDLER);
        setServeReadsFromCache(FALSE);
    }

    // The road of the "asked" cases: the number is fetched from the tag through this call. A
    // number equal to the one stored with the last read means that the device has nothing new.
    ULONGLONG changeGeneration() override
    {
        std::lock_guard lock(m_lock);
        return m_generation;
    }

    BOOL serveRequest(SODaSRequest* request) override
    {
        // Held for the whole request, so the value, quality and generation stored together belong
        // to one state of the device. A change between taking the value and taking the number
        // would mark the old value as new and hide the change from later passes.
        std::lock_guard lock(m_lock);
        if (request->accessKind() == SODASREQUEST_READ) {
            ++m_reads;
            // The stamped case also gives the cache the address of m_stamp. It points into this
            // tag and is valid while the tag lives; the unstamped case passes null, and the tag
            // has to be asked.
            heldCache()->storeRead(m_value, m_quality, m_generation, m_stamped ? &m_stamp : nullptr);
        } else if (!(request->valueToWrite() == m_value)) {
            m_value = request->valueToWrite();
            // Every change of m_generation is copied here at once, so that both roads give the
            // same number. A write of the value already held changes neither.
            m_stamp.store(++m_generation);
        }
        request->finish(S_OK, TRUE, m_quality, FALSE, TRUE);
        return TRUE;
    }

    // The device's value changes (a new generation when it differs).
    void setDevice(const Variant& value, WORD quality = OPC_QUALITY_GOOD)
    {
        std::lock_guard lock(m_lock);
        // Setting what is already there is no change and must not count as one, or the next pass
        // would read for nothing. Value and quality both have to match.
        if (value == m_value && quality == m_quality)
            return;
        m_value = value;
        m_quality = quality;
        m_stamp.store(++m_generation);
    }
    size_t reads() const
    {
        std::lock_guard lock(m_lock);
        return m_reads;
    }

private:
    mutable std::mutex m_lock; // guards every field below
    Variant m_value = Variant(static_cast<BYTE>(0));
    WORD m_quality = OPC_QUALITY_GOOD;
    ULONGLONG m_generation = 1;
    size_t m_reads = 0;
    const bool m_stamped;
    // Atomic because it can be read from its address without m_lock. It starts at 1, like
    // m_generation.
    std::atomic<ULONGLONG> m_stamp{1};
};

// Each case runs with a tag asked for its generation by every pass, and with one whose cache
// holds where to read it.
class ChangeDriven : public Io {
protected:
    // Asked from SetUp and not from a constructor, when the test object is complete and the
    // override can look at the test's parameter.
    virtual bool stamped() const = 0;
    void SetUp() override
    {
        // Provides root0 and the connection first; the two generation tags are then added beside
        // the recording tags.
        Io::SetUp();
        SOCmnPointer<SOCmnElement> plant(root0->findBranch("Plant"));
        g0 = SOCmnPointer<GenerationTag>(new GenerationTag("G0", stamped()));
        plant->attachLeaf(g0.get());
        g1 = SOCmnPointer<GenerationTag>(new GenerationTag("G1", stamped(), VT_I2));
        // G1 is the one for the deadband test, which needs a range for its percentage.
        g1->setEURange(0, 1000);
        plant->attachLeaf(g1.get());
    }
    void TearDown() override
    {
        // The tags are let go before the base is taken down, which ends the connection that uses
        // them.
        g0.reset();
        g1.reset();
        Io::TearDown();
    }
    // The values and time stamps of the data changes of a sink.
    static std::vector<opcda::CallbackItem> items(RecordingSink& s)
    {
        // Joins the items of all data callbacks into one list, so a test counts reported items and
        // not callbacks. Like each take it empties the sink.
        std::vector<opcda::CallbackItem> out;
        for (auto& cb : s.take())
            if (cb.kind == "data")
                out.insert(out.end(), cb.items.begin(), cb.items.end());
        return out;
    }
    opcda::ItemValue cacheRead(DWORD g, DWORD item)
    {
        // Reads from the cache as a client does, so looking at the cached value adds nothing to
        // the tag's read count. The check is an EXPECT because ASSERT cannot be used in a function
        // that returns a value.
        std::vector<opcda::ItemValue> values;
        EXPECT_EQ(S_OK, c->SyncRead(g, OPC_DS_CACHE, {item}, &values));
        return values.at(0);
    }

    SOCmnPointer<GenerationTag> g0, g1;
};

class ChangeDrivenTag : public ChangeDriven, public ::testing::WithParamInterface<bool> {
protected:
    bool stamped() const override { return GetParam(); }
};

std::string StampName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "stamped" : "asked"; }

} // namespace

TEST_P(ChangeDrivenTag, UnchangedTagIsNotReadAgainYetItsCacheTakesEachPassTime)
{
    DWORD g = addGroup(*c, 100, TRUE, "g");
    DWORD item = addItems(*c, g, {"Plant.G0"}).at(0).serverHandle;
    // Set before the first pass, so that the single read counted below already brings the 5.
    g0->setDevice(Variant(static_cast<BYTE>(5)));
    tick(100);
    ASSERT_EQ(1u, items(*sink).size());
    ASSERT_EQ(1u, g0->reads());
    for (int pass = 0; pass < 3; ++pass) {
        tick(100);
        // The count stands still while time goes on: the pass sees the same generation and skips
        // the device.
        EXPECT_EQ(1u, g0->reads()) << "pass " << pass;
        EXPECT_TRUE(items(*sink).empty());
        // What a read would have left: the value, its quality, the time of this pass.
        opcda::ItemValue v = cacheRead(g, item);
        EXPECT_EQ(Variant(static_cast<BYTE>(5)), v.value);
        EXPECT_EQ(OPC_QUALITY_GOOD, v.quality);
        // The skipped read must not show to a client. The value was confirmed at this pass, so its
        // time stamp is the pass's and not that of the real read some periods ago.
        EXPECT_EQ(clock->fileTimeNow(), v.timeStamp);
    }
    // A refresh from the cache carries the last pass's time as well.
    DWORD cancel = 0;
    // Sends the item although nothing changed, and does so from the cache, which makes the time
    // stamp visible in a callback as well.
    ASSERT_EQ(S_OK, c->Refresh(g, OPC_DS_CACHE, 9, &cancel));
    ASSERT_TRUE(c->WaitIdle(5000));
    auto refreshed = items(*sink);
    ASSERT_EQ(1u, refreshed.size());
    EXPECT_EQ(clock->fileTimeNow(), refreshed[0].timeStamp);
}

// What may change a tag between two passes; each must be seen at the next pass with the
// value, quality and time stamp a device read gives.
struct ChangeRow {
    const char* name;
    // Carries out the change between two passes. It is given the tag for changes on the device
    // side, and the connection with the handles for changes made by a client; a row uses what it
    // needs.
    std::function<void(ChangeDriven&, GenerationTag&, opcda::Connection&, DWORD group, DWORD item)> change;
    Variant value;
    WORD quality;
};

void PrintTo(const ChangeRow& row, std::ostream* os) { *os << row.name; }

// Pairs each kind of change with both ways of learning the generation, as the two have to give the
// same result.
class ChangeBetweenPasses : public ChangeDriven, public ::testing::WithParamInterface<std::tuple<ChangeRow, bool>> {
protected:
    bool stamped() const override { return std::get<1>(GetParam()); }
};

TEST_P(ChangeBetweenPasses, IsReportedAtTheNextPass)
{
    const ChangeRow& row = std::get<0>(GetParam());
    DWORD g = addGroup(*c, 100, TRUE, "g");
    DWORD item = addItems(*c, g, {"Plant.G0"}).at(0).serverHandle;
    g0->setDevice(Variant(static_cast<BYTE>(5)));
    // The first pass reads and reports the value, and the second finds nothing new and skips the
    // read. The change then meets a pass that is already used to skipping.
    tick(100);
    tick(100);
    (void)items(*sink);
    row.change(*this, *g0, *c, g, item);
    tick(100);
    auto dc = items(*sink);
    ASSERT_EQ(1u, dc.size());
    EXPECT_EQ(row.value, dc[0].value);
    EXPECT_EQ(row.quality, dc[0].quality);
    // The time of the pass that found the change, not the moment of the change. For the client's
    // write it shows that the pass went back to the device and did not just pass on what the write
    // had left.
    EXPECT_EQ(clock->fileTimeNow(), dc[0].timeStamp);
    // Another period without a change: the new generation must have been taken over with the read,
    // or the same value would go out again.
    tick(100);
    EXPECT_TRUE(items(*sink).empty()) << "reported once";
}

// Four changes times two tags make eight cases. The second row keeps the value 5 and changes the
// quality alone. The last one moves the generation on by two between passes, where the client must
// see the final 7 and nothing of the 1 before it.
INSTANTIATE_TEST_SUITE_P(
    Rows, ChangeBetweenPasses,
    ::testing::Combine(::testing::Values(
        ChangeRow{"device_value",
                  [](ChangeDriven&, GenerationTag& t, opcda::Connection&, DWORD, DWORD) {
                      t.setDevice(Variant(static_cast<BYTE>(6)));
                  },
                  Variant(static_cast<BYTE>(6)), OPC_QUALITY_GOOD},
        ChangeRow{"device_quality_alone",
                  [](ChangeDriven&, GenerationTag& t, opcda::Connection&, DWORD, DWORD) {
                      t.setDevice(Variant(static_cast<BYTE>(5)), OPC_QUALITY_CONFIG_ERROR);
                  },
                  Variant(static_cast<BYTE>(5)), OPC_QUALITY_CONFIG_ERROR},
        ChangeRow{"client_write",
                  [](ChangeDriven&, GenerationTag&, opcda::Connection& c, DWORD g, DWORD item) {
                      std::vector<HRESULT> errors;
                      ASSERT_EQ(S_OK, c.SyncWrite(g, {item}, {Variant(static_cast<BYTE>(9))}, &errors));
                  },
                  Variant(static_cast<BYTE>(9)), OPC_QUALITY_GOOD},
        ChangeRow{"changed_and_changed_back_twice",
                  [](ChangeDriven&, GenerationTag& t, opcda::Connection&, DWORD, DWORD) {
                      t.setDevice(Variant(static_cast<BYTE>(1)));
                      t.setDevice(Variant(static_cast<BYTE>(7)));
                  },
                  Variant(static_cast<BYTE>(7)), OPC_QUALITY_GOOD}), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_stamped" : "_asked");
    });

TEST_P(ChangeDrivenTag, WriteThatLeavesTheDeviceAsItWasStillEndsAtTheDevicesAnswer)
{
    // A client writes the value the device holds with a quality and time stamp of its own: the
    // device's generation stays, but the cache no longer holds a device read, so the next pass
    // reads again and the cache ends at the device's quality and the pass's time, as before.
    DWORD g = addGroup(*c, 100, TRUE, "g");
    DWORD item = addItems(*c, g, {"Plant.G0"}).at(0).serverHandle;
    g0->setDevice(Variant(static_cast<BYTE>(5)));
    tick(100);
    (void)items(*sink);
    opcda::ItemVQT vqt;
    // Equal to the value in the device, so the tag's own write handling leaves the generation
    // where it is. The quality and time given here reach the cache all the same.
    vqt.value = Variant(static_cast<BYTE>(5));
    vqt.qualitySpecified = TRUE;
    vqt.quality = OPC_QUALITY_UNCERTAIN;
    vqt.timeStampSpecified = TRUE;
    vqt.timeStamp = 42;
    std::vector<HRESULT> errors;
    ASSERT_EQ(S_OK, c->WriteVQT(g, {item}, {vqt}, &errors));
    EXPECT_EQ(OPC_QUALITY_UNCERTAIN, cacheRead(g, item).quality);
    // Counted after the write and the cache read, so the one further read below can come from the
    // pass alone.
    const size_t reads = g0->reads();
    tick(100);
    EXPECT_EQ(reads + 1, g0->reads());
    opcda::ItemValue v = cacheRead(g, item);
    EXPECT_EQ(OPC_QUALITY_GOOD, v.quality);
    EXPECT_EQ(clock->fileTimeNow(), v.timeStamp);
    // The doubtful quality lived in the cache between two updates. At the update the item is good
    // 5 again, equal to what was last sent, and there is nothing to report.
    EXPECT_TRUE(items(*sink).empty()) << "the client was last sent good 5";

    // The same value and quality with a time stamp alone: the next pass's time replaces it.
    vqt.quality = OPC_QUALITY_GOOD;
    // The harder case, as value and quality both match the device and just the time 42 is foreign.
    // It must not survive the next pass.
    ASSERT_EQ(S_OK, c->WriteVQT(g, {item}, {vqt}, &errors));
    EXPECT_EQ(42u, cacheRead(g, item).timeStamp);
    tick(100);
    EXPECT_EQ(clock->fileTimeNow(), cacheRead(g, item).timeStamp);
    EXPECT_TRUE(items(*sink).empty());
}

TEST_P(ChangeDrivenTag, ItemsActivatedOrAddedAfterSkippedPassesReportAtTheirFirstUpdate)
{
    DWORD g = addGroup(*c, 100, TRUE, "g");
    DWORD first = addItems(*c, g, {"Plant.G0"}).at(0).serverHandle;
    DWORD second = addItems(*c, g, {"Plant.G0"}).at(0).serverHandle;
    std::vector<HRESULT> errors;
    // The second item is on the same tag but switched off before the first update, so the passes
    // run and are skipped without it.
    ASSERT_EQ(S_OK, c->SetActiveState(g, {second}, FALSE, &errors));
    g0->setDevice(Variant(static_cast<BYTE>(3)));
    tick(100);
    tick(100);
    ASSERT_EQ(1u, items(*sink).size());
    ASSERT_EQ(S_OK, c->SetActiveState(g, {second}, TRUE, &errors));
    // The tag's generation has not moved since its read, yet this item has been sent nothing.
    // Skipping the device must not mean skipping the items that still wait for a first value.
    tick(100);
    auto dc = items(*sink);
    ASSERT_EQ(1u, dc.size()) << "only the activated item";
    EXPECT_EQ(Variant(static_cast<BYTE>(3)), dc[0].value);
    EXPECT_EQ(clock->fileTimeNow(), dc[0].timeStamp);
    (void)first;

    // A group added later, and a group switched inactive and active again.
    DWORD later = addGroup(*c, 100, TRUE, "later");
    addItems(*c, later, {"Plant.G0"});
    // The new group gets its first value from the cache, stamped with this pass, while the older
    // group on the same tag has nothing to report.
    tick(100);
    dc = items(*sink);
    ASSERT_EQ(1u, dc.size());
    EXPECT_EQ(clock->fileTimeNow(), dc[0].timeStamp);
    DWORD revised = 0;
    ASSERT_EQ(S_OK, c->SetState(g, OPC_GROUPSTATE_ACTIVE, 0, FALSE, 0, 0, 0, 0, &revised));
    tick(100);
    ASSERT_EQ(S_OK, c->SetState(g, OPC_GROUPSTATE_ACTIVE, 0, TRUE, 0, 0, 0, 0, &revised));
    tick(100);
    // Switching the group off and on again makes its items count as unsent. The other group stayed
    // active the whole time and adds nothing to the two.
    EXPECT_EQ(2u, items(*sink).size()) << "both items of the re-activated group";
    EXPECT_EQ(1u, g0->reads()) << "all of it from the one read";
}

TEST_P(ChangeDrivenTag, LoweredDeadbandReportsTheChangeItHeldBack)
{
    DWORD handle = 0, revised = 0;
    ASSERT_EQ(S_OK, c->AddGroup("db", TRUE, 100, 1, 0, 10.0, 0x800, &handle, &revised));
    addItems(*c, handle, {"Plant.G1"});
    g1->setDevice(Variant(static_cast<SHORT>(100)));
    tick(100);
    EXPECT_EQ(1u, items(*sink).size());
    g1->setDevice(Variant(static_cast<SHORT>(150)));
    tick(100);
    // The second pass finds the generation of the held-back 150 already known. This is the state
    // in which the value could get lost: read, cached, but not sent.
    tick(100);
    EXPECT_TRUE(items(*sink).empty()) << "50 is within 10 % of 1000";
    // Changes the deadband alone; the mask leaves the rate and the active state as they are. The
    // device does not change either, so the pass has to compare the cached 150 with the 100 last
    // sent and not rely on the generation.
    ASSERT_EQ(S_OK, c->SetState(handle, OPC_GROUPSTATE_DEADBAND, 0, TRUE, 0, 0.0, 0, 0, &revised));
    tick(100);
    auto dc = items(*sink);
    ASSERT_EQ(1u, dc.size());
    EXPECT_EQ(Variant(static_cast<SHORT>(150)), dc[0].value);
}

TEST_P(ChangeDrivenTag, ClientsAtDifferentRatesEachSeeTheLatestValueAtEveryUpdate)
{
    auto sink2 = std::make_shared<RecordingSink>();
    auto c2 = connect(sink2);
    DWORD fast = addGroup(*c, 100, TRUE, "fast");
    addItems(*c, fast, {"Plant.G0"});
    DWORD slow = addGroup(*c2, 200, TRUE, "slow");
    addItems(*c2, slow, {"Plant.G0"});
    auto step = [&](ULONGLONG ms) {
        clock->advance(ms);
        ASSERT_TRUE(c->WaitIdle(5000));
        ASSERT_TRUE(c2->WaitIdle(5000));
    };
    // Two steps, 200 ms in all, so that the slow group too has sent its first value before the
    // loop begins.
    step(100);
    step(100);
    (void)items(*sink);
    (void)items(*sink2);
    // Six changes, one per step. The fast client must see each of them. The slow one sees every
    // second, and must do so although the other client's pass may already have read the change and
    // left the tag looking unchanged.
    for (BYTE v = 10; v < 16; ++v) {
        g0->setDevice(Variant(v));
        step(100);
        auto fastItems = items(*sink);
        ASSERT_EQ(1u, fastItems.size()) << int(v);
        EXPECT_EQ(Variant(v), fastItems[0].value);
        auto slowItems = items(*sink2);
        // The slow group is due every other step: it reports the value of that step.
        if (!slowItems.empty()) {
            ASSERT_EQ(1u, slowItems.size());
            EXPECT_EQ(Variant(v), slowItems[0].value);
            EXPECT_EQ(clock->fileTimeNow(), slowItems[0].timeStamp);
        }
    }
    c2.reset();
}

// Runs each of these cases twice: with false the tag is asked for its generation, with true the
// cache knows where to read it.
INSTANTIATE_TEST_SUITE_P(Tags, ChangeDrivenTag, ::testing::Bool(), StampName);
