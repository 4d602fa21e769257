// Cyclic passes of groups whose tags did not change: such a pass reads no tag, yet every client
// must see what a read at that pass would have left (value, quality, the pass's time in the
// cache), and every change must be reported at the next update as before.
#include "kit_support.h"

#include <array>
#include <map>
#include <optional>
#include <random>

using namespace kittest;

namespace {

// A back-end with one change counter: each element (tag) has a stamp and there is one stamp
// of the context (what every read depends on besides the element); a read's generation is
// the larger of the two, as the program's back-ends keep them.
class Backend {
public:
    ULONGLONG next() { return ++m_counter; }
    void changeContext() { m_context.store(next()); }
    const std::atomic<ULONGLONG>* contextCell() const { return &m_context; }
    ULONGLONG context() const { return m_context.load(); }

private:
    std::atomic<ULONGLONG> m_counter{1};
    std::atomic<ULONGLONG> m_context{1};
};

// How a tag tells whether it changed: its reads name the stamps (the cache tells by itself),
// the pass must ask the tag, or the back-end cannot tell at all (generation 0).
enum class Telling { Stamped, Asked, Unknown };

class StampTag : public SODaSTag {
public:
    StampTag(const char* name, Backend& backend, Telling telling, VARTYPE type = VT_UI1)
        : m_backend(backend), m_telling(telling)
    {
        assignName(name);
        defineAccess(OPC_READABLE | OPC_WRITEABLE);
        setCanonicalType(type);
        setRequestRoute(SODASITEMTAG_ROUTE_HANDLER);
        setServeReadsFromCache(FALSE);
    }

    ULONGLONG changeGeneration() override
    {
        if (m_telling == Telling::Unknown)
            return 0;
        return std::max(m_stamp.load(), m_backend.context());
    }

    BOOL serveRequest(SODaSRequest* request) override
    {
        BOOL forced = FALSE;
        WORD quality;
        if (request->accessKind() == SODASREQUEST_READ) {
            // The generation is taken before the read.
            const ULONGLONG generation = changeGeneration();
            Variant value;
            {
                std::lock_guard lock(m_lock);
                ++m_reads;
                value = m_value;
                quality = m_quality;
                forced = std::exchange(m_forceNextRead, false) ? TRUE : FALSE;
            }
            const bool stamped = m_telling == Telling::Stamped;
            heldCache()->storeRead(value, quality, generation, stamped ? &m_stamp : nullptr,
                                   stamped ? m_backend.contextCell() : nullptr);
        } else {
            std::lock_guard lock(m_lock);
            quality = m_quality;
            if (!(request->valueToWrite() == m_value)) {
                m_value = request->valueToWrite();
                m_stamp.store(m_backend.next());
            }
        }
        request->finish(S_OK, TRUE, quality, forced, TRUE);
        return TRUE;
    }

    // The device's value or quality changes (a new stamp when either differs).
    void setDevice(const Variant& value, WORD quality = OPC_QUALITY_GOOD)
    {
        std::lock_guard lock(m_lock);
        if (value == m_value && quality == m_quality)
            return;
        m_value = value;
        m_quality = quality;
        m_stamp.store(m_backend.next());
    }
    // A new stamp with the value as it was (changed and changed back).
    void touch() { m_stamp.store(m_backend.next()); }
    // The next read asks for an update of every item of the tag.
    void forceNextRead()
    {
        std::lock_guard lock(m_lock);
        m_forceNextRead = true;
    }
    Variant device() const
    {
        std::lock_guard lock(m_lock);
        return m_value;
    }
    size_t reads() const
    {
        std::lock_guard lock(m_lock);
        return m_reads;
    }

private:
    Backend& m_backend;
    const Telling m_telling;
    std::atomic<ULONGLONG> m_stamp{1};
    mutable std::mutex m_lock; // guards every field below
    Variant m_value = Variant(static_cast<BYTE>(0));
    WORD m_quality = OPC_QUALITY_GOOD;
    bool m_forceNextRead = false;
    size_t m_reads = 0;
};

// Passes enough for a group to settle into quiet passes (a pass that finds nothing, one that
// arms, then quiet ones), with some to spare.
constexpr int SETTLE = 6;

class QuietPasses : public KitFixture {
protected:
    void SetUp() override
    {
        KitFixture::SetUp();
        for (const char* name : {"EB0", "EB1", "EB2", "EB3"})
            tags.push_back(addStampTag(name, telling()));
        sink = std::make_shared<RecordingSink>();
        c = connect(sink);
    }
    void TearDown() override
    {
        c.reset();
        c2.reset();
        tags.clear();
        KitFixture::TearDown();
    }
    virtual Telling telling() const { return Telling::Stamped; }

    SOCmnPointer<StampTag> addStampTag(const char* name, Telling how, VARTYPE type = VT_UI1)
    {
        SOCmnPointer<SOCmnElement> node = root0->findBranch("Plant");
        if (!node) {
            SOCmnPointer<SODaSNodeDefault> made(new SODaSNodeDefault());
            made->assignName("Plant");
            root0->attachBranch(made.get());
            node = root0->findBranch("Plant");
        }
        SOCmnPointer<StampTag> tag(new StampTag(name, backend, how, type));
        node->attachLeaf(tag.get());
        return tag;
    }
    // ms on, and every connection's work thread done with what was due.
    void tick(ULONGLONG ms)
    {
        clock->advance(ms);
        ASSERT_TRUE(c->WaitIdle(5000));
        if (c2) {
            ASSERT_TRUE(c2->WaitIdle(5000));
        }
    }
    void ticks(int n, ULONGLONG ms = 100)
    {
        for (int i = 0; i < n; ++i)
            tick(ms);
    }
    // The items of the data changes s got (of one group's, given one).
    static std::vector<opcda::CallbackItem> updates(RecordingSink& s, std::optional<DWORD> serverGroup = {})
    {
        std::vector<opcda::CallbackItem> out;
        for (auto& cb : s.take())
            if (cb.kind == "data" && (!serverGroup || cb.serverGroup == *serverGroup))
                out.insert(out.end(), cb.items.begin(), cb.items.end());
        return out;
    }
    static opcda::ItemValue cacheRead(opcda::Connection& conn, DWORD g, DWORD item)
    {
        std::vector<opcda::ItemValue> values;
        EXPECT_TRUE(SUCCEEDED(conn.SyncRead(g, OPC_DS_CACHE, {item}, &values)));
        return values.at(0);
    }
    opcda::ItemValue cacheRead(DWORD g, DWORD item) { return cacheRead(*c, g, item); }
    std::vector<DWORD> handles(opcda::Connection& conn, DWORD g, std::vector<std::string> ids)
    {
        std::vector<DWORD> out;
        for (auto& r : addItems(conn, g, std::move(ids))) {
            EXPECT_EQ(S_OK, r.error);
            out.push_back(r.serverHandle);
        }
        return out;
    }
    size_t reads() const
    {
        size_t n = 0;
        for (auto& t : tags)
            n += t->reads();
        return n;
    }
    // Every item's cache as a read at the last pass left it: the device's value, good, the
    // time of that pass.
    void expectCacheOfLastPass(opcda::Connection& conn, DWORD g, const std::vector<DWORD>& items, ULONGLONG passTime)
    {
        for (size_t i = 0; i < items.size(); ++i) {
            opcda::ItemValue v = cacheRead(conn, g, items[i]);
            EXPECT_EQ(tags[i]->device(), v.value) << "item " << i;
            EXPECT_EQ(OPC_QUALITY_GOOD, v.quality) << "item " << i;
            EXPECT_EQ(passTime, v.timeStamp) << "item " << i;
        }
    }

    Backend backend;
    std::vector<SOCmnPointer<StampTag>> tags;
    std::shared_ptr<RecordingSink> sink;
    std::unique_ptr<opcda::Connection> c;
    std::shared_ptr<RecordingSink> sink2;
    std::unique_ptr<opcda::Connection> c2;
};

const std::vector<std::string> kIds = {"Plant.EB0", "Plant.EB1", "Plant.EB2", "Plant.EB3"};

class QuietPassesOf : public QuietPasses, public ::testing::WithParamInterface<Telling> {
protected:
    Telling telling() const override { return GetParam(); }
};

std::string TellingName(const ::testing::TestParamInfo<Telling>& info)
{
    return info.param == Telling::Stamped ? "stamped" : info.param == Telling::Asked ? "asked" : "unknown";
}

} // namespace

TEST_P(QuietPassesOf, CacheTakesTheTimeOfEveryPassAndMaxAgeSeesIt)
{
    DWORD g = addGroup(*c, 100, TRUE, "g");
    auto items = handles(*c, g, kIds);
    for (size_t i = 0; i < tags.size(); ++i)
        tags[i]->setDevice(Variant(static_cast<BYTE>(10 + i)));
    tick(100);
    ASSERT_EQ(tags.size(), updates(*sink).size());
    const size_t readsAfterFirst = reads();
    for (int pass = 0; pass < 3 * SETTLE; ++pass) {
        tick(100);
        ASSERT_TRUE(updates(*sink).empty()) << "pass " << pass;
        expectCacheOfLastPass(*c, g, items, clock->fileTimeNow());
    }
    if (GetParam() == Telling::Unknown)
        EXPECT_EQ(readsAfterFirst + tags.size() * 3 * SETTLE, reads()) << "read at every pass";
    else
        EXPECT_EQ(readsAfterFirst, reads()) << "no tag read again";

    // The age of the cache is that of the last pass: young enough right after it...
    const size_t before = reads();
    std::vector<opcda::ItemValue> values;
    ASSERT_EQ(S_OK, c->ReadMaxAge(g, items, std::vector<DWORD>(items.size(), 50), &values));
    EXPECT_EQ(before, reads());
    for (auto& v : values)
        EXPECT_EQ(clock->fileTimeNow(), v.timeStamp);
    // ...and too old 60 ms later, before the next pass: then the device is read.
    clock->advance(60);
    ASSERT_EQ(S_OK, c->ReadMaxAge(g, items, std::vector<DWORD>(items.size(), 50), &values));
    EXPECT_EQ(before + items.size(), reads());
    for (auto& v : values)
        EXPECT_EQ(clock->fileTimeNow(), v.timeStamp);
    tick(40);
    EXPECT_TRUE(updates(*sink).empty());
    expectCacheOfLastPass(*c, g, items, clock->fileTimeNow());
    ticks(SETTLE);
    expectCacheOfLastPass(*c, g, items, clock->fileTimeNow());

    // A refresh from the cache carries the last pass's time too.
    DWORD cancel = 0;
    ASSERT_EQ(S_OK, c->Refresh(g, OPC_DS_CACHE, 9, &cancel));
    ASSERT_TRUE(c->WaitIdle(5000));
    auto refreshed = updates(*sink);
    ASSERT_EQ(items.size(), refreshed.size());
    for (auto& item : refreshed)
        EXPECT_EQ(clock->fileTimeNow(), item.timeStamp);
    ticks(SETTLE);
    EXPECT_TRUE(updates(*sink).empty()) << "the refresh counts as sent";
}

TEST_P(QuietPassesOf, InactiveGroupLeavesTheTimeOfItsLastPassAndReportsAllAtReactivation)
{
    DWORD g = addGroup(*c, 100, TRUE, "g");
    auto items = handles(*c, g, kIds);
    ticks(SETTLE);
    (void)updates(*sink);
    const ULONGLONG lastPass = clock->fileTimeNow();
    DWORD revised = 0;
    ASSERT_EQ(S_OK, c->SetState(g, OPC_GROUPSTATE_ACTIVE, 0, FALSE, 0, 0, 0, 0, &revised));
    ticks(3);
    for (DWORD item : items)
        EXPECT_EQ(lastPass, cacheRead(g, item).timeStamp) << "no pass since";
    tags[1]->setDevice(Variant(static_cast<BYTE>(7)));
    ASSERT_EQ(S_OK, c->SetState(g, OPC_GROUPSTATE_ACTIVE, 0, TRUE, 0, 0, 0, 0, &revised));
    tick(100);
    auto dc = updates(*sink);
    ASSERT_EQ(items.size(), dc.size()) << "every item at the first update after activation";
    for (size_t i = 0; i < dc.size(); ++i) {
        EXPECT_EQ(tags[i]->device(), dc[i].value);
        EXPECT_EQ(clock->fileTimeNow(), dc[i].timeStamp);
    }
    for (int pass = 0; pass < SETTLE; ++pass) {
        tick(100);
        EXPECT_TRUE(updates(*sink).empty());
        expectCacheOfLastPass(*c, g, items, clock->fileTimeNow());
    }
}

TEST_P(QuietPassesOf, ItemsAddedActivatedOrRemovedInAQuietGroup)
{
    DWORD g = addGroup(*c, 100, TRUE, "g");
    auto items = handles(*c, g, {"Plant.EB0", "Plant.EB1"});
    // A second, inactive group of the client that reads EB1's cache after it left g.
    DWORD watcher = addGroup(*c, 100, FALSE, "watcher");
    DWORD watched = handles(*c, watcher, {"Plant.EB1"}).at(0);
    ticks(SETTLE);
    (void)updates(*sink);

    // Added: a tag the group did not hold, and a second item of a tag it holds.
    auto added = handles(*c, g, {"Plant.EB2", "Plant.EB0"});
    tick(100);
    auto dc = updates(*sink);
    ASSERT_EQ(2u, dc.size());
    for (auto& item : dc)
        EXPECT_EQ(clock->fileTimeNow(), item.timeStamp);
    ticks(SETTLE);
    EXPECT_TRUE(updates(*sink).empty());

    // Switched inactive and active again: reported at its next update.
    std::vector<HRESULT> errors;
    ASSERT_EQ(S_OK, c->SetActiveState(g, {added[0]}, FALSE, &errors));
    ticks(SETTLE);
    EXPECT_TRUE(updates(*sink).empty());
    ASSERT_EQ(S_OK, c->SetActiveState(g, {added[0]}, TRUE, &errors));
    tick(100);
    dc = updates(*sink);
    ASSERT_EQ(1u, dc.size());
    EXPECT_EQ(clock->fileTimeNow(), dc[0].timeStamp);
    ticks(SETTLE);

    // Removed: its tag's cache keeps the time of the last pass that held it.
    const ULONGLONG lastHeld = clock->fileTimeNow();
    ASSERT_EQ(S_OK, c->RemoveItems(g, {items[1]}, &errors));
    for (int pass = 0; pass < SETTLE; ++pass) {
        tick(100);
        EXPECT_EQ(lastHeld, cacheRead(watcher, watched).timeStamp) << "pass " << pass;
        EXPECT_EQ(clock->fileTimeNow(), cacheRead(g, items[0]).timeStamp) << "pass " << pass;
    }
    EXPECT_TRUE(updates(*sink).empty());
    // A change of a tag the group no longer holds is not reported; one of a tag it holds is.
    tags[1]->setDevice(Variant(static_cast<BYTE>(3)));
    tags[2]->setDevice(Variant(static_cast<BYTE>(4)));
    tick(100);
    dc = updates(*sink);
    ASSERT_EQ(1u, dc.size());
    EXPECT_EQ(Variant(static_cast<BYTE>(4)), dc[0].value);
    EXPECT_EQ(clock->fileTimeNow(), dc[0].timeStamp);
}

TEST_P(QuietPassesOf, TagInGroupsOfDifferentRatesTakesTheTimeOfTheLatestPassOfEither)
{
    sink2 = std::make_shared<RecordingSink>();
    c2 = connect(sink2);
    DWORD fast = addGroup(*c, 100, TRUE, "fast");
    auto fastItems = handles(*c, fast, kIds);
    DWORD slow = addGroup(*c2, 300, TRUE, "slow");
    auto slowItems = handles(*c2, slow, kIds);
    ticks(3 * SETTLE);
    (void)updates(*sink);
    (void)updates(*sink2);
    for (int pass = 0; pass < SETTLE; ++pass) {
        tick(100);
        expectCacheOfLastPass(*c2, slow, slowItems, clock->fileTimeNow());
    }

    // With the fast group inactive only the slow one's passes move the time: find one by a
    // change it reports, then the time stays until its next pass three steps on.
    DWORD revised = 0;
    ASSERT_EQ(S_OK, c->SetState(fast, OPC_GROUPSTATE_ACTIVE, 0, FALSE, 0, 0, 0, 0, &revised));
    ticks(3 * SETTLE);
    tags[0]->setDevice(Variant(static_cast<BYTE>(42)));
    std::vector<opcda::CallbackItem> dc;
    for (int step = 0; step < 3 && dc.empty(); ++step) {
        tick(100);
        dc = updates(*sink2);
    }
    ASSERT_EQ(1u, dc.size());
    const ULONGLONG slowPass = clock->fileTimeNow();
    EXPECT_EQ(slowPass, dc[0].timeStamp);
    for (int step = 0; step < 2; ++step) {
        tick(100);
        expectCacheOfLastPass(*c2, slow, slowItems, slowPass);
    }
    tick(100);
    expectCacheOfLastPass(*c2, slow, slowItems, clock->fileTimeNow());
    for (int step = 0; step < 2 * 3; ++step) {
        tick(100);
        const opcda::ItemValue v = cacheRead(*c2, slow, slowItems[3]);
        EXPECT_EQ(0u, (v.timeStamp - slowPass) % (300 * 10000)) << "a pass of the slow group";
        EXPECT_LT(clock->fileTimeNow() - v.timeStamp, 300u * 10000) << "its latest pass";
    }
    EXPECT_TRUE(updates(*sink).empty()) << "the inactive group stays silent";

    // The fast group again: it reports everything once, with its pass's time, and its passes
    // move the time again.
    tags[1]->setDevice(Variant(static_cast<BYTE>(43)));
    ASSERT_EQ(S_OK, c->SetState(fast, OPC_GROUPSTATE_ACTIVE, 0, TRUE, 0, 0, 0, 0, &revised));
    tick(100);
    dc = updates(*sink);
    ASSERT_EQ(fastItems.size(), dc.size());
    for (size_t i = 0; i < dc.size(); ++i) {
        EXPECT_EQ(tags[i]->device(), dc[i].value);
        EXPECT_EQ(clock->fileTimeNow(), dc[i].timeStamp);
    }
    for (int pass = 0; pass < SETTLE; ++pass) {
        tick(100);
        expectCacheOfLastPass(*c2, slow, slowItems, clock->fileTimeNow());
        expectCacheOfLastPass(*c, fast, fastItems, clock->fileTimeNow());
    }
    // The slow group saw EB1's change at its next update, once.
    dc = updates(*sink2);
    ASSERT_EQ(1u, dc.size());
    EXPECT_EQ(Variant(static_cast<BYTE>(43)), dc[0].value);
}

TEST_P(QuietPassesOf, ChangeAnotherReadTookInIsReportedWhicheverPassComesNext)
{
    DWORD g = addGroup(*c, 100, TRUE, "g");
    auto items = handles(*c, g, kIds);
    ticks(SETTLE);
    (void)updates(*sink);
    // A device read of the client takes the change into the cache before the next pass; k
    // passes after the last report that pass is a walk, the pass that arms, or a quiet one.
    for (int k = 0; k < 4; ++k) {
        tags[1]->setDevice(Variant(static_cast<BYTE>(30 + k)));
        std::vector<opcda::ItemValue> values;
        ASSERT_EQ(S_OK, c->SyncRead(g, OPC_DS_DEVICE, {items[1]}, &values));
        tick(100);
        auto dc = updates(*sink);
        ASSERT_EQ(1u, dc.size()) << "k " << k;
        EXPECT_EQ(Variant(static_cast<BYTE>(30 + k)), dc[0].value);
        EXPECT_EQ(clock->fileTimeNow(), dc[0].timeStamp);
        for (int pass = 0; pass < k; ++pass) {
            tick(100);
            EXPECT_TRUE(updates(*sink).empty());
        }
    }
}

TEST_P(QuietPassesOf, LoweredDeadbandReportsTheChangeItHeldBack)
{
    SOCmnPointer<StampTag> analog = addStampTag("AN0", GetParam(), VT_I2);
    analog->setEURange(0, 1000);
    analog->setDevice(Variant(static_cast<SHORT>(100)));
    DWORD g = 0, revised = 0;
    ASSERT_EQ(S_OK, c->AddGroup("db", TRUE, 100, 1, 0, 10.0, 0x800, &g, &revised));
    handles(*c, g, {"Plant.AN0"});
    ticks(SETTLE);
    EXPECT_EQ(1u, updates(*sink).size());
    analog->setDevice(Variant(static_cast<SHORT>(150)));
    ticks(SETTLE);
    EXPECT_TRUE(updates(*sink).empty()) << "50 is within 10 % of 1000";
    ASSERT_EQ(S_OK, c->SetState(g, OPC_GROUPSTATE_DEADBAND, 0, TRUE, 0, 0.0, 0, 0, &revised));
    tick(100);
    auto dc = updates(*sink);
    ASSERT_EQ(1u, dc.size());
    EXPECT_EQ(Variant(static_cast<SHORT>(150)), dc[0].value);
    EXPECT_EQ(clock->fileTimeNow(), dc[0].timeStamp);
}

INSTANTIATE_TEST_SUITE_P(Tags, QuietPassesOf, ::testing::Values(Telling::Stamped, Telling::Asked, Telling::Unknown),
                         TellingName);

// ---- What may change between two quiet passes ----------------------------------------------

namespace {

// One change, made twice (round 0 and 1) with the group settled into quiet passes before each.
struct ChangeRow {
    const char* name;
    std::function<void(QuietPasses&, StampTag& tag, DWORD group, DWORD item, int round)> change;
    bool reported; // the next update carries the item
    // What the item and the cache then hold, by round.
    std::array<BYTE, 2> value;
    std::array<WORD, 2> quality;
    // A client's store: what the cache holds before the next pass (time 0: the time of the
    // store).
    bool stored = false;
    std::array<BYTE, 2> storedValue{};
    WORD storedQuality = 0;
    ULONGLONG storedTime = 0;
};

void PrintTo(const ChangeRow& row, std::ostream* os) { *os << row.name; }

class ChangeBetweenQuietPasses : public QuietPasses,
                                 public ::testing::WithParamInterface<std::tuple<ChangeRow, Telling>> {
protected:
    Telling telling() const override { return std::get<1>(GetParam()); }

public:
    opcda::Connection& connection() { return *c; }
    Backend& theBackend() { return backend; }
};

ChangeBetweenQuietPasses& self(QuietPasses& q) { return static_cast<ChangeBetweenQuietPasses&>(q); }

void writeVqt(QuietPasses& q, DWORD g, DWORD item, BYTE value, WORD quality, ULONGLONG stamp)
{
    opcda::ItemVQT vqt;
    vqt.value = Variant(value);
    vqt.qualitySpecified = TRUE;
    vqt.quality = quality;
    vqt.timeStampSpecified = TRUE;
    vqt.timeStamp = stamp;
    std::vector<HRESULT> errors;
    ASSERT_EQ(S_OK, self(q).connection().WriteVQT(g, {item}, {vqt}, &errors));
}

constexpr WORD GOOD = OPC_QUALITY_GOOD;

} // namespace

TEST_P(ChangeBetweenQuietPasses, IsSeenAtTheNextPassAndOnlyThen)
{
    const ChangeRow& row = std::get<0>(GetParam());
    DWORD g = addGroup(*c, 100, TRUE, "g");
    auto items = handles(*c, g, kIds);
    for (size_t i = 0; i < tags.size(); ++i)
        tags[i]->setDevice(Variant(static_cast<BYTE>(5)));
    ticks(SETTLE);
    ASSERT_EQ(items.size(), updates(*sink).size());
    for (int round = 0; round < 2; ++round) {
        const Variant value(row.value[round]);
        const WORD quality = row.quality[round];
        // Between two passes, so that a store's time differs from the last pass's.
        tick(30);
        row.change(*this, *tags[2], g, items[2], round);
        if (row.stored) {
            const opcda::ItemValue v = cacheRead(g, items[2]);
            EXPECT_EQ(Variant(row.storedValue[round]), v.value);
            EXPECT_EQ(row.storedQuality, v.quality);
            EXPECT_EQ(row.storedTime != 0 ? row.storedTime : clock->fileTimeNow(), v.timeStamp);
        }
        tick(70);
        auto dc = updates(*sink);
        if (row.reported) {
            ASSERT_EQ(1u, dc.size()) << "round " << round;
            EXPECT_EQ(1002u, dc[0].clientHandle);
            EXPECT_EQ(value, dc[0].value);
            EXPECT_EQ(quality, dc[0].quality);
            EXPECT_EQ(clock->fileTimeNow(), dc[0].timeStamp);
        } else {
            EXPECT_TRUE(dc.empty()) << "round " << round;
        }
        opcda::ItemValue v = cacheRead(g, items[2]);
        EXPECT_EQ(value, v.value);
        EXPECT_EQ(quality, v.quality);
        EXPECT_EQ(clock->fileTimeNow(), v.timeStamp);
        for (int pass = 0; pass < SETTLE; ++pass) {
            tick(100);
            EXPECT_TRUE(updates(*sink).empty()) << "reported once; round " << round << " pass " << pass;
            v = cacheRead(g, items[2]);
            EXPECT_EQ(value, v.value);
            EXPECT_EQ(quality, v.quality);
            EXPECT_EQ(clock->fileTimeNow(), v.timeStamp);
            EXPECT_EQ(clock->fileTimeNow(), cacheRead(g, items[0]).timeStamp);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChangeBetweenQuietPasses,
    ::testing::Combine(
        ::testing::Values(
            ChangeRow{"device_value",
                      [](QuietPasses&, StampTag& t, DWORD, DWORD, int round) {
                          t.setDevice(Variant(static_cast<BYTE>(6 + round)));
                      },
                      true, {6, 7}, {GOOD, GOOD}},
            ChangeRow{"device_value_changed_twice_between_passes",
                      [](QuietPasses&, StampTag& t, DWORD, DWORD, int round) {
                          t.setDevice(Variant(static_cast<BYTE>(1)));
                          t.setDevice(Variant(static_cast<BYTE>(8 + round)));
                      },
                      true, {8, 9}, {GOOD, GOOD}},
            ChangeRow{"device_quality_alone",
                      [](QuietPasses&, StampTag& t, DWORD, DWORD, int round) {
                          t.setDevice(Variant(static_cast<BYTE>(5)), round == 0 ? OPC_QUALITY_CONFIG_ERROR : GOOD);
                      },
                      true, {5, 5}, {OPC_QUALITY_CONFIG_ERROR, GOOD}},
            ChangeRow{"changed_and_changed_back", [](QuietPasses&, StampTag& t, DWORD, DWORD, int) { t.touch(); },
                      false, {5, 5}, {GOOD, GOOD}},
            ChangeRow{"context_of_every_read",
                      [](QuietPasses& q, StampTag&, DWORD, DWORD, int) { self(q).theBackend().changeContext(); },
                      false, {5, 5}, {GOOD, GOOD}},
            ChangeRow{"client_write_of_a_new_value",
                      [](QuietPasses& q, StampTag&, DWORD g, DWORD item, int round) {
                          std::vector<HRESULT> errors;
                          ASSERT_EQ(S_OK, self(q).connection().SyncWrite(
                                              g, {item}, {Variant(static_cast<BYTE>(20 + round))}, &errors));
                      },
                      true, {20, 21}, {GOOD, GOOD}, true, {20, 21}, GOOD},
            ChangeRow{"client_write_of_the_held_value_with_its_own_quality_and_time",
                      [](QuietPasses& q, StampTag&, DWORD g, DWORD item, int) {
                          writeVqt(q, g, item, 5, OPC_QUALITY_UNCERTAIN, 42);
                      },
                      false, {5, 5}, {GOOD, GOOD}, true, {5, 5}, OPC_QUALITY_UNCERTAIN, 42},
            ChangeRow{"client_write_of_a_time_stamp_alone",
                      [](QuietPasses& q, StampTag&, DWORD g, DWORD item, int) { writeVqt(q, g, item, 5, GOOD, 42); },
                      false, {5, 5}, {GOOD, GOOD}, true, {5, 5}, GOOD, 42},
            ChangeRow{"client_write_of_a_time_stamp_in_the_future",
                      [](QuietPasses& q, StampTag&, DWORD g, DWORD item, int) {
                          writeVqt(q, g, item, 5, GOOD, ~0ULL >> 2);
                      },
                      false, {5, 5}, {GOOD, GOOD}, true, {5, 5}, GOOD, ~0ULL >> 2},
            ChangeRow{"forced_by_a_device_read",
                      [](QuietPasses& q, StampTag& t, DWORD g, DWORD item, int) {
                          t.forceNextRead();
                          std::vector<opcda::ItemValue> values;
                          ASSERT_EQ(S_OK, self(q).connection().SyncRead(g, OPC_DS_DEVICE, {item}, &values));
                      },
                      true, {5, 5}, {GOOD, GOOD}}),
        ::testing::Values(Telling::Stamped, Telling::Asked, Telling::Unknown)),
    [](const auto& info) {
        const Telling t = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) +
               (t == Telling::Stamped ? "_stamped" : t == Telling::Asked ? "_asked" : "_unknown");
    });

// ---- Under load --------------------------------------------------------------------------------

// A pass that takes its tag's value from the cache (the cache's read is of the generation the
// pass's instant shows) takes it with that check: a store into the cache right after the
// check (a write call landing after the pass's instant, its caches updated while the pass is
// under way) does not slip into the pass's update. Once it did: the update showed the stored
// value, which the device never held at the pass.
TEST_F(QuietPasses, AStoreWhileAPassTakesTheCachedValueDoesNotSlipIntoItsUpdate)
{
    // A store into the cache at the first read of the tag after armed, as the landing call's
    // cache update would come.
    class StoringTag : public StampTag {
    public:
        using StampTag::StampTag;
        BOOL serveRequest(SODaSRequest* request) override
        {
            const BOOL served = StampTag::serveRequest(request);
            if (request->accessKind() == SODASREQUEST_READ && armed.exchange(false))
                (void)heldCache()->storeValue(Variant(static_cast<BYTE>(99)), nullptr, SOCMN_LOCALE_SYSTEM_DEFAULT);
            return served;
        }
        std::atomic<bool> armed{false};
    };
    SOCmnPointer<SOCmnElement> plant = root0->findBranch("Plant");
    SOCmnPointer<StoringTag> tag(new StoringTag("Stored", backend, Telling::Stamped));
    ASSERT_TRUE(plant->attachLeaf(tag.get()));
    tag->setDevice(Variant(static_cast<BYTE>(5)));
    // The cache holds the device's read.
    const DWORD reader = addGroup(*c, 1000, TRUE, "reader");
    const std::vector<DWORD> readerItems = handles(*c, reader, {"Plant.Stored"});
    std::vector<opcda::ItemValue> values;
    ASSERT_EQ(S_OK, c->SyncRead(reader, OPC_DS_DEVICE, readerItems, &values));
    ASSERT_EQ(Variant(static_cast<BYTE>(5)), values.at(0).value);
    (void)sink->take();
    // A new group's first pass: another pass of the slot claimed the tag and has not read it
    // yet, so this one takes the value from the cache when its wait for that read runs out.
    const DWORD polled = addGroup(*c, 10, TRUE, "polled");
    (void)handles(*c, polled, {"Plant.Stored"});
    const ULONGLONG pass = SODaSPassAt(clock->tickMs() + 10, entry->minimumUpdateRate());
    ASSERT_TRUE(tag->heldCache()->claimCyclePass(pass));
    tag->armed.store(true);
    tick(10);
    const std::vector<opcda::CallbackItem> seen = updates(*sink, polled);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(Variant(static_cast<BYTE>(5)), seen[0].value) << "the device's value at the pass";
}

// A later reader of a slot whose first read left no answer it can take (the first read
// ended without one, or another pass's answer replaced it) and whose tag tells the pass's
// instant reads the tag, not the cache: the cache may hold a value stored after that instant
// (a write call's cache update). Once it read the cache, and the update showed that value
// beside the pass's own reads.
TEST_F(QuietPasses, ALaterReaderWithoutTheFirstReadsAnswerReadsTheTagNotANewerCache)
{
    tags[0]->setDevice(Variant(static_cast<BYTE>(5)));
    const DWORD reader = addGroup(*c, 1000, TRUE, "reader");
    const std::vector<DWORD> readerItems = handles(*c, reader, {"Plant.EB0"});
    std::vector<opcda::ItemValue> values;
    ASSERT_EQ(S_OK, c->SyncRead(reader, OPC_DS_DEVICE, readerItems, &values));
    (void)sink->take();
    const DWORD polled = addGroup(*c, 10, TRUE, "polled");
    (void)handles(*c, polled, {"Plant.EB0"});
    // The slot's first read of the tag ended without an answer to hand on; then the cache
    // took a value the device does not hold (stored after the pass's instant).
    SODaSCache* cache = tags[0]->heldCache();
    const ULONGLONG pass = SODaSPassAt(clock->tickMs() + 10, entry->minimumUpdateRate());
    ASSERT_TRUE(cache->claimCyclePass(pass));
    cache->endCyclePass(pass, false);
    ASSERT_TRUE(cache->storeValue(Variant(static_cast<BYTE>(99)), nullptr, SOCMN_LOCALE_SYSTEM_DEFAULT));
    tick(10);
    const std::vector<opcda::CallbackItem> seen = updates(*sink, polled);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(Variant(static_cast<BYTE>(5)), seen[0].value) << "the device's value at the pass";
}

TEST_F(QuietPasses, ClientsEndAtTheLastValueWhileValuesChangeThenStandStill)
{
    // More tags, some of each kind, polled by three clients at the minimum rate while a thread
    // changes device values, a fourth client writes and reads, and then everything stands still.
    std::vector<std::string> ids;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "T" + std::to_string(i);
        tags.push_back(addStampTag(name.c_str(), i % 3 == 0 ? Telling::Asked : Telling::Stamped));
        ids.push_back("Plant." + name);
    }
    const size_t first = 4; // tags[0..3] are the fixture's
    struct Client {
        std::shared_ptr<RecordingSink> sink;
        std::unique_ptr<opcda::Connection> conn;
        DWORD group;
    };
    std::vector<Client> clients;
    for (int i = 0; i < 3; ++i) {
        Client cl{std::make_shared<RecordingSink>(), nullptr, 0};
        cl.conn = connect(cl.sink);
        cl.group = addGroup(*cl.conn, 10, TRUE, "poll");
        handles(*cl.conn, cl.group, ids);
        clients.push_back(std::move(cl));
    }
    DWORD writerGroup = addGroup(*c, 1000, TRUE, "writer");
    auto writerItems = handles(*c, writerGroup, ids);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        std::mt19937 random(7);
        while (!stop.load()) {
            const size_t i = first + random() % (tags.size() - first);
            tags[i]->setDevice(Variant(static_cast<BYTE>(random() % 4)));
            if (random() % 4 == 0)
                tags[i]->touch();
            std::this_thread::yield();
        }
    });
    std::thread writer([&] {
        std::mt19937 random(11);
        while (!stop.load()) {
            const size_t k = random() % writerItems.size();
            std::vector<HRESULT> errors;
            (void)c->SyncWrite(writerGroup, {writerItems[k]}, {Variant(static_cast<BYTE>(random() % 4))}, &errors);
            std::vector<opcda::ItemValue> values;
            (void)c->SyncRead(writerGroup, OPC_DS_CACHE, writerItems, &values);
        }
    });
    auto step = [&] {
        clock->advance(10);
        for (auto& cl : clients)
            ASSERT_TRUE(cl.conn->WaitIdle(5000));
    };
    for (int i = 0; i < 300; ++i)
        step();
    stop.store(true);
    changer.join();
    writer.join();
    for (int i = 0; i < 3 * SETTLE; ++i)
        step();
    // Every client's latest update of each item is the device's value, and every cache holds
    // the last pass's time.
    for (auto& cl : clients) {
        std::map<DWORD, Variant> latest;
        for (auto& cb : cl.sink->take())
            if (cb.kind == "data")
                for (auto& item : cb.items)
                    latest[item.clientHandle] = item.value;
        for (size_t i = first; i < tags.size(); ++i)
            EXPECT_EQ(tags[i]->device(), latest[1000 + DWORD(i - first)]) << ids[i - first];
        std::vector<opcda::ItemValue> values;
        ASSERT_TRUE(SUCCEEDED(cl.conn->SyncRead(cl.group, OPC_DS_CACHE, writerItems, &values)));
        for (auto& v : values)
            EXPECT_EQ(clock->fileTimeNow(), v.timeStamp);
    }
    for (auto& cl : clients)
        cl.conn.reset();
}
