// Shared answers of a slot: groups (of several clients, or of one) whose lists name the same
// tags in the same order take each chunk's answers from the pass that read it. Each group must
// get exactly what it would get alone, while lists, active states and groups change.
#include "kit_support.h"

#include "kit/pass_share.h"

#include <functional>
#include <map>
#include <thread>

using namespace kittest;

namespace {

// Tests SODaSPassShare in two ways. The first tests drive one share by hand through claim, put,
// end and take, then let two writers and two readers race on a single chunk. The parameterised
// test runs real connections against a model: each round changes device values, applies the row's
// change to server and model alike, moves the clock one update on and compares every callback with
// what the model says is due. A helper that changed only one side would make the model's
// expectations wrong from that round on.
std::vector<const SODaSItemTag*> fakeTags(size_t n, uintptr_t base)
{
    // The pointers are made from numbers and lead to no tag, so they serve only as identities and
    // must not be dereferenced. Base 0x10000 gives 0x10000, 0x10040, 0x10080 and so on.
    std::vector<const SODaSItemTag*> tags;
    for (size_t i = 0; i < n; ++i)
        tags.push_back(reinterpret_cast<const SODaSItemTag*>(base + 64 * i));
    return tags;
}

TEST(PassShare, ListsOfTheSameTagsInTheSameOrderHoldOneShareAndNoOtherListDoes)
{
    // Two full chunks and a short one of five, so the lists compared below do not end on a chunk
    // boundary.
    const size_t n = 2 * SODaSPassShare::CHUNK + 5;
    auto a = SODaSPassShare::of(fakeTags(n, 0x10000));
    // The list is built a second time, so an equal share can come only from the pointers in it,
    // not from the vector.
    auto b = SODaSPassShare::of(fakeTags(n, 0x10000));
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b) << "same tags, same order";
    auto reversed = fakeTags(n, 0x10000);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_NE(a, SODaSPassShare::of(reversed)) << "another order";
    EXPECT_NE(a, SODaSPassShare::of(fakeTags(n - 1, 0x10000))) << "one tag fewer";
    EXPECT_NE(a, SODaSPassShare::of(fakeTags(n, 0x20000))) << "other tags";
    EXPECT_EQ(nullptr, SODaSPassShare::of(fakeTags(SODaSPassShare::MIN_ITEMS - 1, 0x10000))) << "too short to share";
    // The share goes with its last holder; the next list of those tags starts a new one.
    std::weak_ptr<SODaSPassShare> gone = a;
    a.reset();
    b.reset();
    // Holds only if nothing besides a and b keeps a strong reference, a lookup of existing shares
    // included.
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(SODaSPassShare::of(fakeTags(n, 0x10000)));
}

TEST(PassShare, AChunkIsAnsweredByOnePassAtATimeAndNeverForAnEarlierSlot)
{
    using C = SODaSPassShare::Chunk;
    // The list is exactly one chunk long, so chunk 0 is the only one the calls below can mean.
    SODaSPassShare share(fakeTags(SODaSPassShare::CHUNK, 0x10000));
    std::vector<SODaSPassShare::Answer> out(SODaSPassShare::CHUNK);
    EXPECT_FALSE(share.take(0, 5, 0, 1, out.data())) << "nothing answered yet";
    // Mine makes the caller the chunk's one writer until it calls end; everyone else is turned
    // away with Busy or Elsewhere, depending on the slot they ask for.
    EXPECT_EQ(C::Mine, share.claim(0, 5));
    EXPECT_EQ(C::Busy, share.claim(0, 5)) << "another pass of the slot while the owner writes";
    EXPECT_EQ(C::Elsewhere, share.claim(0, 6)) << "a later slot while a writer is still at it";
    EXPECT_EQ(C::Elsewhere, share.claim(0, 4)) << "an earlier slot";
    EXPECT_FALSE(share.take(0, 5, 0, 1, out.data())) << "not ended";
    SODaSPassShare::Answer a;
    a.answered = true;
    // The four numbers differ so that a swapped field would show; the second one is bits, checked
    // as 2 below.
    a.read = {1, 2, 3, 4};
    a.forced = 7;
    share.put(0, a);
    // end is what publishes the answers: the same take failed before it and succeeds after it, so
    // each put has to come first.
    share.end(0, 5);
    EXPECT_EQ(C::Done, share.claim(0, 5));
    EXPECT_EQ(C::Done, share.look(0, 5));
    ASSERT_TRUE(share.take(0, 5, 0, 1, out.data()));
    EXPECT_TRUE(out[0].answered);
    EXPECT_EQ(2u, out[0].read.bits);
    EXPECT_EQ(7u, out[0].forced);
    EXPECT_EQ(C::Elsewhere, share.claim(0, 4)) << "an earlier slot never writes over a later one";
    EXPECT_EQ(C::Mine, share.claim(0, 6));
    // Claiming slot 6 withdraws slot 5's answers at once, before a single new one is put;
    // otherwise a reader could get a mix of both slots.
    EXPECT_FALSE(share.take(0, 5, 0, 1, out.data())) << "the slot's answers are being replaced";
}

TEST(PassShareThreads, AReaderNeverTakesAnswersOfTwoSlots)
{
    // Owners of successive slots write every answer of a chunk with its slot in every field;
    // readers that take the chunk for a slot get that slot's answers only.
    constexpr size_t N = SODaSPassShare::CHUNK;
    SODaSPassShare share(fakeTags(N, 0x10000));
    // The newest slot whose answers were ended, apart from the starting 1, which no writer has
    // answered yet.
    std::atomic<ULONGLONG> slot{1};
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::atomic<int> mixed{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                // Every third try aims at the next slot and the others at the current one, so
                // claims that must be refused are mixed with those that can succeed. With slot at
                // 7, k = 3 tries 8 while k = 4 tries 7 again. No writer gets more than one slot
                // ahead.
                const ULONGLONG pass = slot.load() + (k % 3 == 0 ? 1 : 0);
                if (share.claim(0, pass) != SODaSPassShare::Chunk::Mine)
                    continue;
                for (size_t i = 0; i < N; ++i) {
                    SODaSPassShare::Answer a;
                    a.answered = true;
                    // Adding i to bits also reveals an answer that landed at the wrong place in
                    // the chunk: slot 7, answer 3 carries {7, 10, 7, 7} and forced 7.
                    a.read = {pass, pass + i, pass, pass};
                    a.forced = static_cast<DWORD>(pass);
                    share.put(i, a);
                }
                share.end(0, pass);
                // Stored after end, so that a reader which sees the new number asks for answers
                // that are already complete.
                slot.store(pass);
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            std::vector<SODaSPassShare::Answer> out(N);
            // Until the writers are done and this reader took the chunk at least once: on a
            // busy machine the writers can be through before a reader first runs.
            while (!stop.load() || taken.load() == 0) {
                // A writer may claim the next slot between this load and the take. The take must
                // then fail rather than hand out the newer answers, and the loop tries again with
                // a fresh number.
                const ULONGLONG pass = slot.load();
                if (!share.take(0, pass, 0, N, out.data()))
                    continue;
                ++taken;
                for (size_t i = 0; i < N; ++i) {
                    const auto& a = out[i];
                    if (!a.answered || a.read.meta != pass || a.read.bits != pass + i || a.read.time != pass ||
                        a.read.version != pass || a.forced != static_cast<DWORD>(pass))
                        ++mixed;
                }
            }
        });
    }
    // Threads 0 and 1 are the writers. The last slot they ended stays available after they finish,
    // so readers that have taken nothing yet can still do so and leave their loop.
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(0, mixed.load());
    // Without one successful take the check for mixed answers would pass without having compared
    // anything.
    EXPECT_LT(0, taken.load());
}

// ---- Groups of several clients polling lists of the same tags

constexpr int TAGS = 3 * SODaSPassShare::CHUNK + 9; // the last chunk is a short one
// Both the groups' update rate and the clock's step per round, so that each round brings one
// update of every active group.
constexpr ULONGLONG RATE = 100;

// Declared ahead because a row's change takes the fixture by reference, while the fixture itself
// is parameterised by the row.
class SharedPasses;

// What one client's group holds and was last sent, to tell what it must get at the next update.
struct ModelGroup {
    DWORD group = 0;
    // addList fills this by position in braces, so a field added or moved here has to be matched
    // there.
    struct Item {
        int tag;
        DWORD serverHandle;
        DWORD clientHandle;
        bool active = true;
        // False means that the next update must carry the item whatever its value, as for a new
        // item or one just activated.
        bool sent = false;
        Variant last;
        WORD lastQuality = 0;
    };
    std::vector<Item> items; // in server handle order
    bool active = true;
};

// Members are destroyed in reverse order, so the connection goes before the test's own reference
// to its sink. The change helpers below act on groups[0] only.
struct Client {
    std::shared_ptr<RecordingSink> sink;
    std::unique_ptr<opcda::Connection> c;
    std::vector<ModelGroup> groups;
};

// Rows are written by position: name, clients, change, then the three flags. A null change leaves
// lists and states alone for all rounds.
struct ShareRow {
    const char* name;
    int clients;
    // Changes of lists, states and groups made before round r's update.
    std::function<void(SharedPasses&, int round)> change;
    bool reversedLast = false; // the last client adds the tags in the reverse order
    bool twoGroups = false;    // client 0 has two groups of the same list
    bool lastAsText = false;   // the last client asks for every value as text
};

// Lets GoogleTest print a row by its name instead of its raw bytes.
void PrintTo(const ShareRow& row, std::ostream* os)
{
    *os << row.name;
}

class SharedPasses : public KitFixture, public ::testing::WithParamInterface<ShareRow> {
public:
    // Tags: numbers (UI2), every 17th text, and one that cannot be read.
    void SetUp() override
    {
        KitFixture::SetUp();
        for (int t = 0; t < TAGS; ++t) {
            const std::string name = "S" + std::to_string(t);
            const bool text = t % 17 == 5;
            const DWORD access = t == TAGS / 2 ? OPC_WRITEABLE : OPC_READABLE | OPC_WRITEABLE;
            tags.push_back(addTag(name.c_str(), access, text ? VT_BSTR : VT_UI2, "Share"));
            ids.push_back("Share." + name);
            device.push_back(valueOf(t, 0));
            tags.back()->setDevice(device.back(), OPC_QUALITY_GOOD);
        }
    }
    void TearDown() override
    {
        // The connections go first, while the tags they poll and the server set up by the base
        // fixture are still there.
        clients.clear();
        tags.clear();
        KitFixture::TearDown();
    }

    // The value tells both its round and its tag: in round 3 tag 5 holds "text 3005" and tag 6 the
    // number 3006. This stays unique while TAGS is below 1000, and nine rounds then fit a USHORT.
    Variant valueOf(int t, int round) const
    {
        if (t % 17 == 5)
            return Variant("text " + std::to_string(round * 1000 + t));
        return Variant(static_cast<USHORT>(round * 1000 + t));
    }
    // Must name the same tag that SetUp creates as write-only.
    bool readable(int t) const { return t != TAGS / 2; }

    // Appends the items to the model in the order given. Client handles count from 1000 within
    // each call, so tags 0 to 19 added again get 1000 to 1019, which are free only because the
    // items that had them were removed before.
    void addList(Client& cl, ModelGroup& g, std::vector<int> order, VARTYPE requested = VT_EMPTY)
    {
        std::vector<std::string> list;
        for (int t : order)
            list.push_back(ids[t]);
        auto results = addItems(*cl.c, g.group, list, requested);
        ASSERT_EQ(order.size(), results.size());
        for (size_t k = 0; k < order.size(); ++k) {
            ASSERT_EQ(S_OK, results[k].error);
            g.items.push_back({order[k], results[k].serverHandle, static_cast<DWORD>(1000 + k), true, false, Variant(), 0});
        }
    }
    // from and to are positions in the item list, with to left out; they equal tag numbers only
    // while the list is in its first order.
    void setItemsActive(int client, int from, int to, bool active)
    {
        ModelGroup& g = clients[client].groups[0];
        std::vector<DWORD> handles;
        for (int k = from; k < to; ++k) {
            handles.push_back(g.items[k].serverHandle);
            // Only a change from inactive to active makes the item due again; activating an item
            // that is already active must not bring a repeat.
            if (active && !g.items[k].active)
                g.items[k].sent = false;
            g.items[k].active = active;
        }
        std::vector<HRESULT> errors;
        ASSERT_EQ(S_OK, clients[client].c->SetActiveState(g.group, handles, active, &errors));
    }
    void removeItems(int client, int from, int to)
    {
        ModelGroup& g = clients[client].groups[0];
        std::vector<DWORD> handles;
        for (int k = from; k < to; ++k)
            handles.push_back(g.items[k].serverHandle);
        std::vector<HRESULT> errors;
        ASSERT_EQ(S_OK, clients[client].c->RemoveItems(g.group, handles, &errors));
        // The handles were collected and the server's removal checked before this, as erasing
        // moves the later items down to other positions.
        g.items.erase(g.items.begin() + from, g.items.begin() + to);
    }
    // Here from and to are tag numbers, not list positions. The new items start unsent, so the
    // next update must carry them even if their tags stand still.
    void addTagsAgain(int client, int from, int to)
    {
        std::vector<int> order;
        for (int t = from; t < to; ++t)
            order.push_back(t);
        addList(clients[client], clients[client].groups[0], order);
    }
    void setGroupActive(int client, bool active)
    {
        ModelGroup& g = clients[client].groups[0];
        DWORD revised = 0;
        // The mask selects the active state alone; the zeros only fill the other parameters.
        ASSERT_EQ(S_OK, clients[client].c->SetState(g.group, OPC_GROUPSTATE_ACTIVE, 0, active, 0, 0, 0, 0, &revised));
        if (active && !g.active)
            for (auto& item : g.items)
                item.sent = false;
        g.active = active;
    }
    void removeGroup(int client)
    {
        ModelGroup& g = clients[client].groups[0];
        ASSERT_EQ(S_OK, clients[client].c->RemoveGroup(g.group, FALSE));
        // g refers to the erased element and must not be used afterwards. A client left without
        // groups is then simply not compared in later rounds.
        clients[client].groups.erase(clients[client].groups.begin());
    }

    // tags, ids and device are all indexed by tag number. device holds the value last set, from
    // which the expected updates are worked out.
    std::vector<SOCmnPointer<RecordingTag>> tags;
    std::vector<std::string> ids;
    std::vector<Variant> device;
    std::vector<Client> clients;
};

TEST_P(SharedPasses, EveryGroupGetsWhatItWouldGetAlone)
{
    const ShareRow& row = GetParam();
    std::vector<int> order(TAGS);
    for (int t = 0; t < TAGS; ++t)
        order[t] = t;
    for (int k = 0; k < row.clients; ++k) {
        Client cl;
        cl.sink = std::make_shared<RecordingSink>();
        cl.c = connect(cl.sink);
        const int groups = row.twoGroups && k == 0 ? 2 : 1;
        for (int n = 0; n < groups; ++n) {
            ModelGroup g;
            g.group = addGroup(*cl.c, RATE, TRUE, ("g" + std::to_string(n)).c_str());
            // Each group gets its own copy, since reversing order itself would turn the lists of
            // later groups too.
            std::vector<int> mine = order;
            if (row.reversedLast && k == row.clients - 1)
                std::reverse(mine.begin(), mine.end());
            const bool text = row.lastAsText && k == row.clients - 1;
            addList(cl, g, mine, text ? VT_BSTR : VT_EMPTY);
            cl.groups.push_back(std::move(g));
        }
        clients.push_back(std::move(cl));
    }
    for (auto& cl : clients)
        ASSERT_TRUE(cl.c->WaitIdle(5000));
    for (int round = 1; round <= 9; ++round) {
        // Two of three tags change (another third each round): the rest must not be reported.
        for (int t = 0; t < TAGS; ++t) {
            // In round 2 tags 1, 4, 7 and so on keep the value of round 1, so an active item that
            // was already sent must stay out of the update.
            if ((t + round) % 3 == 0)
                continue;
            device[t] = valueOf(t, round);
            tags[t]->setDevice(device[t], OPC_QUALITY_GOOD);
        }
        // Made after the device values are set and before the clock moves, so the coming update
        // has to deal with both at once.
        if (row.change)
            row.change(*this, round);
        clock->advance(RATE);
        // Every client must be done before any sink is looked at, because one client's pass may
        // supply the answers of another's.
        for (auto& cl : clients)
            ASSERT_TRUE(cl.c->WaitIdle(5000));
        std::map<int, ULONGLONG> stampOf; // one read of a tag per slot: one time stamp
        for (size_t k = 0; k < clients.size(); ++k) {
            // Joins a group's data callbacks in order of arrival, so an update split over several
            // callbacks compares like a single one.
            std::map<DWORD, std::vector<opcda::CallbackItem>> got;
            for (auto& cb : clients[k].sink->take())
                if (cb.kind == "data")
                    got[cb.serverGroup].insert(got[cb.serverGroup].end(), cb.items.begin(), cb.items.end());
            for (ModelGroup& g : clients[k].groups) {
                const auto& items = got[g.group];
                // Index of the next received item not yet matched. It moves only when the model
                // expects an item: if tags 0 and 2 are due but 1 is not, they must be received
                // items 0 and 1.
                size_t at = 0;
                for (auto& item : g.items) {
                    if (!g.active || !item.active)
                        continue;
                    const int t = item.tag;
                    const WORD quality = readable(t) ? OPC_QUALITY_GOOD : OPC_QUALITY_BAD;
                    // The unreadable tag is expected empty with bad quality. That never changes,
                    // so it is due at the first update and again only after an activation or a new
                    // add.
                    Variant expect = readable(t) ? device[t] : Variant();
                    // The text is made from the expected number, so 2006 must arrive as "2006".
                    // The empty value of the unreadable tag is left as it is.
                    if (row.lastAsText && k == clients.size() - 1 && !expect.IsEmpty()) {
                        Variant text;
                        ASSERT_EQ(S_OK, expect.ChangeTypeTo(text, VT_BSTR));
                        expect = text;
                    }
                    if (item.sent && item.last == expect && item.lastQuality == quality)
                        continue;
                    SCOPED_TRACE(std::string("client ") + std::to_string(k) + " round " + std::to_string(round) +
                                 " tag " + std::to_string(t));
                    // Stops the test before the next line could index past the received items.
                    ASSERT_LT(at, items.size()) << "missing";
                    const auto& cb = items[at++];
                    EXPECT_EQ(item.clientHandle, cb.clientHandle) << "in item order";
                    EXPECT_EQ(expect, cb.value);
                    EXPECT_EQ(quality, cb.quality);
                    EXPECT_EQ(readable(t) ? S_OK : OPC_E_BADRIGHTS, cb.error);
                    if (readable(t)) {
                        // The first group to report the tag in this round sets the stamp, and
                        // every later group must show the same one; a second read of the tag at
                        // another time would differ.
                        auto [it, fresh] = stampOf.try_emplace(t, cb.timeStamp);
                        EXPECT_EQ(it->second, cb.timeStamp) << "the slot's one read";
                    }
                    item.sent = true;
                    item.last = expect;
                    item.lastQuality = quality;
                }
                // Anything left over is an item the model did not expect, such as an unchanged tag
                // or an inactive item.
                EXPECT_EQ(at, items.size()) << "client " << k << " round " << round << ": nothing else";
            }
        }
    }
}

// The name becomes part of the test's name, so rows need distinct names of letters, digits and
// underscores.
std::string RowName(const ::testing::TestParamInfo<ShareRow>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SharedPasses,
    ::testing::Values(
        ShareRow{"SameListInFourClients", 4, nullptr},
        ShareRow{"OneClientInAnotherOrder", 3, nullptr, true},
        ShareRow{"TwoGroupsOfOneClientAndAnother", 2, nullptr, false, true},
        ShareRow{"OneClientAsksForText", 3, nullptr, false, false, true},
        ShareRow{"ItemsInactiveInOneClientThenActiveAgain", 3,
                 [](SharedPasses& s, int round) {
                     if (round == 3)
                         s.setItemsActive(0, 10, 100, false);
                     // All 90 items, positions 10 to 99, are due in this round, even those whose
                     // tags did not change in it.
                     if (round == 6)
                         s.setItemsActive(0, 10, 100, true);
                 }},
        ShareRow{"ItemsRemovedAndAddedInOneClient", 3,
                 [](SharedPasses& s, int round) {
                     // From here client 1's list differs from the others', so it may no longer
                     // take their answers by position.
                     if (round == 3)
                         s.removeItems(1, 0, 20);
                     if (round == 5)
                         s.addTagsAgain(1, 0, 20); // the same tags, now at the end of the list
                     // Removes the single item at position 70, so each later item sits one place
                     // lower than in the lists it matched before.
                     if (round == 7)
                         s.removeItems(2, 70, 71);
                 }},
        ShareRow{"GroupInactiveThenActiveAgain", 3,
                 [](SharedPasses& s, int round) {
                     if (round == 3)
                         s.setGroupActive(2, false);
                     // Every item of the group is due again, including those unchanged since its
                     // last update in round 2.
                     if (round == 6)
                         s.setGroupActive(2, true);
                 }},
        ShareRow{"GroupRemovedWhileOthersShare", 3,
                 [](SharedPasses& s, int round) {
                     // The remaining two clients must go on getting their updates, whichever
                     // group's pass had been reading for them.
                     if (round == 4)
                         s.removeGroup(0);
                 }}),
    RowName);

} // namespace
