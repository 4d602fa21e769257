// Eight client threads doing I/O while cyclic updates run on the system clock.
#include "kit_support.h"

using namespace kittest;

namespace {

class Concurrency : public KitFixture {
protected:
    void SetUp() override
    {
        KitFixture::SetUp();
        // Real time for this suite: the work threads cycle on their own.
        SOCmnSetClock(nullptr);
    }
};

TEST_F(Concurrency, EightClientsDoIoWhileCyclicUpdatesRun)
{
    // The clock is read by the threads started at launch: restart them on the system clock.
    entry->halt(10000);
    ASSERT_TRUE(entry->launch());
    constexpr int kTags = 16;
    std::vector<SOCmnPointer<RecordingTag>> tags;
    std::vector<std::string> ids;
    for (int i = 0; i < kTags; ++i) {
        std::string name = "T" + std::to_string(i);
        tags.push_back(addTag(name.c_str(), OPC_READABLE | OPC_WRITEABLE, VT_I4));
        ids.push_back("Plant." + name);
    }
    // A shared node under a second root, browsed while the others read.
    SOCmnPointer<SOCmnElement> plant = root0->findBranch("Plant");
    root1->attachBranch(plant.get());

    std::atomic<int> failures{0};
    std::atomic<int> dataChanges{0};
    std::atomic<bool> stop{false};
    class CountingSink : public RecordingSink {
    public:
        explicit CountingSink(std::atomic<int>* n) : m_n(n) {}
        void OnDataChange(DWORD, DWORD, DWORD, HRESULT, HRESULT, const std::vector<opcda::CallbackItem>&) override
        {
            m_n->fetch_add(1);
        }

    private:
        std::atomic<int>* m_n;
    };

    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            auto sink = std::make_shared<CountingSink>(&dataChanges);
            std::unique_ptr<opcda::Connection> c;
            if (opcda::Connection::create(static_cast<BYTE>(t % 2), "client" + std::to_string(t), sink, &c) != S_OK) {
                failures++;
                return;
            }
            DWORD g = 0, revised = 0;
            c->AddGroup("cyclic", TRUE, 10, t, 0, 0, 0x800, &g, &revised);
            std::vector<opcda::ItemDef> defs;
            for (int i = 0; i < kTags; ++i)
                defs.push_back({"", ids[i], TRUE, static_cast<DWORD>(i), VT_EMPTY});
            std::vector<opcda::ItemResult> results;
            if (t % 2 == 0 && c->AddItems(g, defs, &results) != S_OK)
                failures++;
            int round = 0;
            while (!stop.load()) {
                ++round;
                DWORD io = 0;
                c->AddGroup("io" + std::to_string(round), FALSE, 100, 0, 0, 0, 0x800, &io, &revised);
                std::vector<opcda::ItemResult> r;
                if (c->AddItems(io, defs, &r) != S_OK) {
                    failures++;
                    break;
                }
                std::vector<DWORD> handles;
                for (auto& x : r)
                    handles.push_back(x.serverHandle);
                std::vector<opcda::ItemValue> values;
                if (c->SyncRead(io, OPC_DS_DEVICE, handles, &values) != S_OK)
                    failures++;
                std::vector<Variant> writes(handles.size(), Variant(static_cast<LONG>(round + t)));
                std::vector<HRESULT> errors;
                if (c->SyncWrite(io, handles, writes, &errors) != S_OK)
                    failures++;
                DWORD cancelId;
                c->AsyncRead(io, round, handles, &cancelId, &errors);
                if (round % 3 == 0)
                    c->Cancel(io, cancelId);
                c->Read(ids, std::vector<DWORD>(ids.size(), 0), &values);
                opcda::BrowseResult br;
                c->Browse("Plant", "", 0, OPC_BROWSE_FILTER_ALL, "", "", FALSE, FALSE, {}, &br);
                c->RemoveItems(io, {handles[0]}, &errors);
                c->RemoveGroup(io, FALSE);
                if (t == 0 && round % 5 == 0)
                    entry->broadcastShutdown("Server shutdown");
            }
            c->Release();
        });
    }
    // Device values keep changing meanwhile.
    std::thread device([&] {
        for (int n = 0; !stop.load(); ++n) {
            tags[n % kTags]->setDevice(Variant(static_cast<LONG>(n)), OPC_QUALITY_GOOD);
            std::this_thread::yield();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Under load the first update may come late: the clients go on until it came (bounded).
    for (int i = 0; i < 1000 && dataChanges.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (auto& t : clients)
        t.join();
    device.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_GT(dataChanges.load(), 0) << "cyclic updates ran";
    EXPECT_FALSE(entry->comObjectsAlive());
    EXPECT_EQ(census.serversMade, census.serversGone);
    EXPECT_EQ(census.itemsMade, census.itemsGone);
    EXPECT_GE(handler->calls(), 1);
    root1->detachBranch(plant.get());
}

// Item IDs are remembered between look-ups; a tag that comes and goes on another thread is
// found while it is attached and never after it is gone (a remembered pointer to a tag that
// went would be read after it was freed: ASan and TSan see it).
TEST_F(Concurrency, ItemIdLookupsWhileTheTreeChanges)
{
    SOCmnPointer<RecordingTag> stays = addTag("Stays");
    SOCmnPointer<SOCmnElement> plant = root0->findBranch("Plant");
    const std::vector<std::string> ids{"Plant.Stays", "Plant.Comes", "Plant.Nope"};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> lookups{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            std::vector<SOCmnPointer<SODaSItemTag>> tags;
            std::vector<HRESULT> results;
            while (!stop.load()) {
                root0->findTags(ids, tags, results);
                bool ok = results[0] == S_OK && tags[0].get() == stays.get() && results[2] == OPC_E_UNKNOWNITEMID &&
                          (results[1] == OPC_E_UNKNOWNITEMID ||
                           (results[1] == S_OK && tags[1]->currentName() == "Comes"));
                SODaSItemTag* one = nullptr;
                const HRESULT hr = root0->findTag("Plant.Comes", &one);
                SOCmnPointer<SODaSItemTag> held(one);
                ok = ok && (hr == OPC_E_UNKNOWNITEMID || (hr == S_OK && held->currentName() == "Comes"));
                if (!ok)
                    ++failures;
                ++lookups;
                // The tree's lock prefers readers: leave the changing thread a gap.
                std::this_thread::yield();
            }
        });
    }
    // Each round a new tag "Comes" is attached, looked up and detached, and its last reference
    // goes here: a reader that still finds it holds a reference of its own.
    for (int round = 0; round < 100; ++round) {
        SOCmnPointer<RecordingTag> comes(new RecordingTag("Comes"));
        ASSERT_TRUE(plant->attachLeaf(comes.get()));
        SODaSItemTag* found = nullptr;
        ASSERT_EQ(S_OK, root0->findTag("Plant.Comes", &found));
        EXPECT_EQ(static_cast<SODaSItemTag*>(comes.get()), found);
        found->release();
        ASSERT_TRUE(plant->detachLeaf(comes.get()));
        EXPECT_EQ(OPC_E_UNKNOWNITEMID, root0->findTag("Plant.Comes", &found));
    }
    // Let the readers do a few more rounds before they stop.
    const int seen = lookups.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lookups.load() < seen + 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(0, failures.load());
}

} // namespace
