// Object life cycles: releases on the releasing thread, the client check, shutdown
// requests, the last COM object, the public-groups server and the kit's exception.
#include "kit_support.h"

using namespace kittest;

namespace {

class Lifecycle : public KitFixture {
protected:
    // The base goes first, because addTag() needs root0.
    void SetUp() override
    {
        KitFixture::SetUp();
        tag = addTag("EB0");
    }
    void TearDown() override
    {
        // The tag is let go while the kit is still up, before the base shuts it down.
        tag.reset();
        KitFixture::TearDown();
    }
    SOCmnPointer<RecordingTag> tag;
};

TEST_F(Lifecycle, PublicGroupsServerIsMadeOnceAtPrepareAndNeverCounted)
{
    // This one call comes from prepareServer() in the fixture's SetUp(); no client has connected
    // yet.
    ASSERT_EQ(1u, census.makeServerCalls.size());
    EXPECT_EQ(TRUE, census.makeServerCalls[0].first);
    EXPECT_EQ(0, census.makeServerCalls[0].second);
    entry->prepareServer(SOSRV_APPTYPE_OUTPROC, kClsid0, nullptr, 2);
    EXPECT_EQ(1, census.publicServersMade) << "a second prepare makes no second one";
    SOCmnPointer<SODaSServer> pub(entry->findPublicGroupsServer());
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->isPublicGroups());
    EXPECT_EQ(nullptr, pub->comObject());
    // The public-groups server exists, but without a COM object it does not keep the program
    // alive.
    EXPECT_FALSE(entry->comObjectsAlive());

    // Instance 1 is used so that the recorded argument differs from the 0 of the public-groups
    // server.
    auto c = connect(std::make_shared<RecordingSink>(), 1);
    ASSERT_EQ(2u, census.makeServerCalls.size());
    EXPECT_EQ(FALSE, census.makeServerCalls[1].first);
    EXPECT_EQ(1, census.makeServerCalls[1].second);
    EXPECT_TRUE(entry->comObjectsAlive());

    // The object root holds both; only the client's has a COM object.
    SOCmnPointer<SOSrvObjectRoot> root(entry->serverObjectRoot());
    int withClient = 0;
    for (auto& s : root->servers())
        withClient += s->comObject() != nullptr;
    EXPECT_EQ(2u, root->servers().size());
    EXPECT_EQ(1, withClient);
    c.reset();

    // The test's own reference goes first, so that after retireServer() nothing here still holds
    // the server.
    pub.reset();
    entry->retireServer();
    EXPECT_FALSE(SOCmnPointer<SODaSServer>(entry->findPublicGroupsServer()));
}

// Takes apart an item, a group and a whole connection, each on its own thread, and checks that the
// destructors ran on that thread. The totals run on through the test: items gone 1, 3, 4 and
// groups gone 1, 2.
TEST_F(Lifecycle, ReleasesRunDestructorsOnTheReleasingThread)
{
    auto c = connect(std::make_shared<RecordingSink>());
    DWORD g = addGroup(*c);
    auto items = addItems(*c, g, {"Plant.EB0", "Plant.EB0", "Plant.EB0"});
    ASSERT_EQ(3, census.itemsMade);

    std::thread remover([&] {
        std::vector<HRESULT> errors;
        EXPECT_EQ(S_OK, c->RemoveItems(g, {items[0].serverHandle}, &errors));
    });
    // The id must be taken before join(); afterwards the thread object no longer has one. The join
    // also makes it valid to read the census below without its lock.
    std::thread::id removerId = remover.get_id();
    remover.join();
    EXPECT_EQ(1, census.itemsGone);
    EXPECT_EQ(removerId, census.lastItemGoneThread);

    std::thread groupRemover([&] { EXPECT_EQ(S_OK, c->RemoveGroup(g, FALSE)); });
    std::thread::id groupRemoverId = groupRemover.get_id();
    groupRemover.join();
    EXPECT_EQ(1, census.groupsGone);
    // One item was removed before, so the group takes the remaining two with it: 1 + 2 = 3.
    EXPECT_EQ(3, census.itemsGone) << "the group's items go with it";
    EXPECT_EQ(groupRemoverId, census.lastGroupGoneThread);
    EXPECT_EQ(groupRemoverId, census.lastItemGoneThread);

    // A fresh group with one item gives the release of the connection something to clear away,
    // which brings the totals to 2 groups and 4 items.
    DWORD g2 = addGroup(*c);
    addItems(*c, g2, {"Plant.EB0"});
    std::thread releaser([&] { EXPECT_EQ(S_OK, c->Release()); });
    std::thread::id releaserId = releaser.get_id();
    releaser.join();
    EXPECT_EQ(1, census.serversGone);
    EXPECT_EQ(2, census.groupsGone);
    EXPECT_EQ(4, census.itemsGone);
    EXPECT_EQ(releaserId, census.lastServerGoneThread);
    EXPECT_EQ(releaserId, census.lastItemGoneThread);
    EXPECT_EQ(1, handler->calls());
    EXPECT_EQ(releaserId, handler->thread());
    // The COM object is taken off the count before the handler is called, so a handler that asks
    // already sees none alive.
    EXPECT_FALSE(handler->aliveWhenCalled());
    DWORD h, r;
    // The Connection object outlives its Release(); calls on it must answer with an error instead
    // of reaching the server that is gone.
    EXPECT_EQ(E_FAIL, c->AddGroup("x", TRUE, 100, 0, 0, 0, 0, &h, &r)) << "released";
    EXPECT_EQ(E_FAIL, c->Release());
}

// A sink whose first data change holds the work thread until the test opens the gate.
class GateSink : public RecordingSink {
public:
    // The callback is recorded before it blocks, so it counts for waitFor() even while the gate is
    // shut. Only the first one blocks; m_used lets later ones straight through.
    void OnDataChange(DWORD g, DWORD t, DWORD c, HRESULT q, HRESULT e, const std::vector<opcda::CallbackItem>& items) override
    {
        RecordingSink::OnDataChange(g, t, c, q, e, items);
        std::unique_lock l(m_gateLock);
        if (m_used)
            return;
        m_used = true;
        m_inside = true;
        m_gateCond.notify_all();
        // Waiting lets go of m_gateLock, so waitInside() and open() can get in. There is no time
        // limit here: once a callback is inside, the test has to call open() or the kit's thread
        // stays blocked.
        m_gateCond.wait(l, [&] { return m_open; });
    }
    bool waitInside()
    {
        std::unique_lock l(m_gateLock);
        // m_inside is never cleared, so this also succeeds when the callback got there first.
        return m_gateCond.wait_for(l, std::chrono::seconds(5), [&] { return m_inside; });
    }
    void open()
    {
        std::lock_guard l(m_gateLock);
        m_open = true;
        m_gateCond.notify_all();
    }

private:
    std::mutex m_gateLock;
    std::condition_variable m_gateCond;
    bool m_used = false;
    bool m_inside = false;
    bool m_open = false;
};

// Polls (real time, bounded) until done() holds.
template <class F>
bool eventually(F done)
{
    // Gives up after 5000 sleeps of at least 1 ms, so after five seconds or more, with one last
    // look at the condition.
    for (int i = 0; i < 5000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

TEST_F(Lifecycle, RemovalDuringACyclicCallbackWaitsUntilThePassLetsGo)
{
    // While the work thread is inside a data change, its pass holds the groups and the
    // items it reports. A removal on a client thread still destroys them on that thread.
    for (bool wholeGroup : {true, false}) {
        SCOPED_TRACE(wholeGroup ? "RemoveGroup" : "RemoveItems");
        // Both rounds use the same census, and the first round's connection adds to it when it
        // goes, so each round compares with the counts at its own start.
        int groupsBefore = census.groupsGone;
        int itemsBefore = census.itemsGone;
        auto sink = std::make_shared<GateSink>();
        auto c = connect(sink);
        DWORD g = addGroup(*c, 10);
        auto items = addItems(*c, g, {"Plant.EB0", "Plant.EB0"});
        // The work from adding the group must be finished before the clock moves; the step of 10
        // then makes the group with rate 10 due.
        ASSERT_TRUE(c->WaitIdle(5000));
        clock->advance(10);
        ASSERT_TRUE(sink->waitInside());

        std::thread remover([&] {
            std::vector<HRESULT> errors;
            if (wholeGroup)
                EXPECT_EQ(S_OK, c->RemoveGroup(g, FALSE));
            else
                EXPECT_EQ(S_OK, c->RemoveItems(g, {items[0].serverHandle}, &errors));
        });
        std::thread::id removerId = remover.get_id();
        // Wait until the removal has taken the objects out, then let the pass end.
        EXPECT_TRUE(eventually([&] {
            // These probes must not wait for the blocked pass themselves. A removed group answers
            // E_INVALIDARG to GetState(); a removed item answers OPC_E_INVALIDHANDLE to a cache
            // read, while its group is still there.
            opcda::GroupState st;
            std::vector<opcda::ItemValue> values;
            if (wholeGroup)
                return c->GetState(g, &st) == E_INVALIDARG;
            c->SyncRead(g, OPC_DS_CACHE, {items[0].serverHandle}, &values);
            return values.size() == 1 && values[0].error == OPC_E_INVALIDHANDLE;
        }));
        sink->open();
        remover.join();
        // Declared after c, so it is released before c is destroyed. That matters, because the
        // destructors of the objects that are left take the same lock.
        std::lock_guard l(census.lock);
        if (wholeGroup) {
            EXPECT_EQ(groupsBefore + 1, census.groupsGone);
            EXPECT_EQ(itemsBefore + 2, census.itemsGone);
            EXPECT_EQ(removerId, census.lastGroupGoneThread);
        } else {
            // The group stays, and only one of its two items goes.
            EXPECT_EQ(groupsBefore, census.groupsGone);
            EXPECT_EQ(itemsBefore + 1, census.itemsGone);
        }
        EXPECT_EQ(removerId, census.lastItemGoneThread);
    }
}

TEST_F(Lifecycle, QueuedAsyncReadHoldsNoItemOfTheClient)
{
    auto sink = std::make_shared<GateSink>();
    auto c = connect(sink);
    DWORD g = addGroup(*c, 10);
    auto items = addItems(*c, g, {"Plant.EB0", "Plant.EB0"});
    std::vector<HRESULT> errors;
    // The second item is made inactive so that the cyclic pass does not report it and so does not
    // hold it. Whatever still kept it alive below would have to be the queued read.
    ASSERT_EQ(S_OK, c->SetActiveState(g, {items[1].serverHandle}, FALSE, &errors));
    ASSERT_TRUE(c->WaitIdle(5000));
    clock->advance(10);
    ASSERT_TRUE(sink->waitInside()); // the work thread is busy: the read stays queued
    DWORD cancelId = 0;
    ASSERT_EQ(S_OK, c->AsyncRead(g, 9, {items[1].serverHandle}, &cancelId, &errors));

    // The gate is still shut, so the queued read cannot have run when the item is removed.
    ASSERT_EQ(S_OK, c->RemoveItems(g, {items[1].serverHandle}, &errors));
    {
        // Limited to this block so that the census is free again before the gate opens.
        std::lock_guard l(census.lock);
        EXPECT_EQ(1, census.itemsGone) << "gone at once, on the removing thread";
        EXPECT_EQ(std::this_thread::get_id(), census.lastItemGoneThread);
    }
    sink->open();
    // The two are the data change that held the gate and then the queued read.
    ASSERT_TRUE(sink->waitFor(2));
    auto calls = sink->take();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("read", calls[1].kind) << "the queued read still completes";
    EXPECT_EQ(9u, calls[1].transactionId);
    ASSERT_EQ(1u, calls[1].items.size());
    // The second item has client handle 1000 + 1. The read reports it although the item itself is
    // gone, so the request must carry the handle on its own.
    EXPECT_EQ(1001u, calls[1].items[0].clientHandle);
}

TEST_F(Lifecycle, OneShotConnectionServesServerCallsWithoutGroups)
{
    // A connection for a single call: counted like any other, reads and writes through the
    // server object, but no groups (it has no work thread to run them).
    std::unique_ptr<opcda::Connection> once;
    ASSERT_EQ(S_OK, opcda::Connection::createOneShot(0, ":1.77", &once));
    EXPECT_EQ(1, entry->comObjectCount());
    std::vector<opcda::ItemValue> values;
    ASSERT_EQ(S_OK, once->Read({"Plant.EB0"}, {0}, &values));
    ASSERT_EQ(1u, values.size());
    EXPECT_EQ(S_OK, values[0].error);
    opcda::ServerStatus status;
    EXPECT_EQ(S_OK, once->GetStatus(&status));
    DWORD group = 0, revised = 0;
    // The group call is refused, yet the connection stays usable and its Release() below still
    // succeeds.
    EXPECT_EQ(E_UNEXPECTED, once->AddGroup("g", TRUE, 100, 1, 0, 0, 0x800, &group, &revised));
    EXPECT_FALSE(once->WaitIdle(0)) << "no work thread";
    EXPECT_EQ(S_OK, once->Release());
    EXPECT_EQ(0, entry->comObjectCount());
    EXPECT_EQ(1, handler->calls()) << "the last COM object gone";
}

// Connections to different instances share one count, so the handler must stay silent while either
// of them is left.
TEST_F(Lifecycle, LastComObjectGoneOnlyWhenTheLastConnectionGoes)
{
    auto a = connect(std::make_shared<RecordingSink>());
    auto b = connect(std::make_shared<RecordingSink>(), 1);
    EXPECT_EQ(2, entry->comObjectCount());
    a.reset();
    EXPECT_EQ(0, handler->calls());
    EXPECT_TRUE(entry->comObjectsAlive());
    b.reset();
    EXPECT_EQ(1, handler->calls());
    EXPECT_FALSE(entry->comObjectsAlive());
    EXPECT_EQ(2, census.serversGone);
}

TEST_F(Lifecycle, ClientCheckReleasesAVanishedClient)
{
    // The first number is the interval this test relies on: after 29999 nothing happens, and one
    // more step to 30000 releases the client.
    entry->configureClientCheck(30000, 0, 180000);
    auto goneSink = std::make_shared<RecordingSink>();
    auto liveSink = std::make_shared<RecordingSink>();
    auto gone = connect(goneSink);
    auto live = connect(liveSink);
    DWORD g = addGroup(*gone);
    addItems(*gone, g, {"Plant.EB0"});
    // Work still queued from the set-up is finished first, so that what happens later comes from
    // the clock alone.
    ASSERT_TRUE(entry->waitIdle(5000));

    goneSink->setAlive(false);
    clock->advance(29999);
    ASSERT_TRUE(entry->waitIdle(5000));
    EXPECT_EQ(0, census.serversGone) << "not yet due";
    clock->advance(1);
    ASSERT_TRUE(entry->waitIdle(5000));
    EXPECT_EQ(1, census.serversGone);
    EXPECT_EQ(1, census.itemsGone);
    EXPECT_NE(std::this_thread::get_id(), census.lastServerGoneThread) << "released on the main thread";
    opcda::ServerStatus status;
    // The vanished client's Connection object is still held here; its calls now fail, while the
    // other client is untouched.
    EXPECT_EQ(E_FAIL, gone->GetStatus(&status));
    EXPECT_EQ(S_OK, live->GetStatus(&status));
    // One client is left, so this was not the last COM object.
    EXPECT_EQ(0, handler->calls());

    liveSink->setAlive(false);
    // A full interval after the first check, the second client goes as well, and with it the last
    // COM object.
    clock->advance(30000);
    ASSERT_TRUE(entry->waitIdle(5000));
    EXPECT_EQ(2, census.serversGone);
    EXPECT_EQ(1, handler->calls());
    EXPECT_NE(std::this_thread::get_id(), handler->thread());
}

// The client lets go while the client check is releasing the same server object: the
// client's release returns only once the objects are gone, so its caller may count on that.
TEST_F(Lifecycle, ReleaseDuringTheClientChecksReleaseReturnsOnceTheObjectsAreGone)
{
    entry->configureClientCheck(30000, 0, 180000);
    auto sink = std::make_shared<RecordingSink>();
    auto c = connect(sink);
    DWORD g = addGroup(*c);
    addItems(*c, g, {"Plant.EB0"});
    ASSERT_TRUE(entry->waitIdle(5000));

    // The client check's release stops in the item's destructor until the gate opens.
    std::mutex gateLock;
    // The hook below uses these locals by reference, so it must be taken out of the census before
    // they go.
    std::condition_variable gateCond;
    bool inside = false;
    bool open = false;
    // Runs on the releasing thread from within the item's destructor, where the census lock is no
    // longer held. The releaser thread can therefore read the census while the gate is shut.
    census.onItemGone = [&] {
        std::unique_lock l(gateLock);
        inside = true;
        gateCond.notify_all();
        gateCond.wait(l, [&] { return open; });
    };
    sink->setAlive(false);
    clock->advance(30000);
    {
        std::unique_lock l(gateLock);
        // From here on the client check is known to be in the middle of its release, so the
        // Release() below really overlaps with it.
        ASSERT_TRUE(gateCond.wait_for(l, std::chrono::seconds(20), [&] { return inside; }));
    }

    std::atomic<bool> returned{false};
    // Starts at -1, which no count can be, so a value that was never written shows up as a
    // failure.
    int serversGoneAtReturn = -1;
    std::thread releaser([&] {
        // The client check has already claimed the release, hence E_FAIL. What matters is when the
        // call returns: if it came back while the gate is shut, serversGone would still be 0.
        EXPECT_EQ(E_FAIL, c->Release()) << "released by the client check";
        {
            std::lock_guard l(census.lock);
            serversGoneAtReturn = census.serversGone;
        }
        returned = true;
    });
    // A release that does not wait comes back while the gate is still shut.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // When Release() waits as expected, this loop uses up the full 300 ms; it gives a release that
    // returns too early the time to show itself.
    while (!returned && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        // The flag is set under the gate's lock, so the waiting hook cannot miss the change
        // between its check and its wait.
        std::lock_guard l(gateLock);
        open = true;
    }
    gateCond.notify_all();
    releaser.join();
    EXPECT_EQ(1, serversGoneAtReturn);
    ASSERT_TRUE(entry->waitIdle(5000));
    std::lock_guard l(census.lock);
    // The hook refers to locals of this test, so it must not be left for items destroyed later.
    census.onItemGone = nullptr;
}

TEST_F(Lifecycle, ShutdownRequestReachesEveryClientOnce)
{
    auto s1 = std::make_shared<RecordingSink>();
    auto s2 = std::make_shared<RecordingSink>();
    auto c1 = connect(s1);
    auto c2 = connect(s2, 1);
    auto none = connect(nullptr); // a one-shot client without callbacks
    // The second request must not reach the clients again. It is sent before any check, and
    // waitIdle() lets its work finish, so a second delivery would show up in the lists, which are
    // compared as a whole.
    ASSERT_TRUE(entry->broadcastShutdown("Server shutdown"));
    ASSERT_TRUE(entry->broadcastShutdown("Server shutdown"));
    ASSERT_TRUE(s1->waitShutdowns(1));
    ASSERT_TRUE(s2->waitShutdowns(1));
    ASSERT_TRUE(entry->waitIdle(5000));
    EXPECT_EQ(std::vector<std::string>{"Server shutdown"}, s1->shutdowns());
    EXPECT_EQ(std::vector<std::string>{"Server shutdown"}, s2->shutdowns());
    // A connection without a sink must come through the broadcast unharmed and still release
    // normally.
    EXPECT_EQ(S_OK, none->Release());
}

// A client that lets its connection go from inside a data-change callback.
class ReleasingSink : public RecordingSink {
public:
    // Points at the test's own unique_ptr and is guarded by lock. Only Release() is called through
    // it; the Connection object itself stays with the test.
    std::unique_ptr<opcda::Connection>* connection = nullptr;
    std::mutex lock;
    void OnDataChange(DWORD, DWORD, DWORD, HRESULT, HRESULT, const std::vector<opcda::CallbackItem>&) override
    {
        std::lock_guard l(lock);
        if (connection && *connection)
            (*connection)->Release();
    }
};

TEST_F(Lifecycle, ReleaseFromInsideACallbackIsCarriedOut)
{
    auto sink = std::make_shared<ReleasingSink>();
    std::unique_ptr<opcda::Connection> c = connect(sink);
    {
        std::lock_guard l(sink->lock);
        // Set before there is a group, so the first data change already finds the connection.
        sink->connection = &c;
    }
    DWORD g = addGroup(*c, 10);
    addItems(*c, g, {"Plant.EB0"});
    clock->advance(10);
    // The release may end on another thread after the callback, so the test polls for up to about
    // five seconds (500 times 10 ms).
    for (int i = 0; i < 500 && handler->calls() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, handler->calls());
    EXPECT_EQ(1, census.serversGone);
    EXPECT_EQ(1, census.itemsGone);
    // Taking the lock also waits for a callback that is still inside Release(). Clearing the
    // pointer then keeps later callbacks away from c.
    std::lock_guard l(sink->lock);
    sink->connection = nullptr;
}

class ClassObjectListener : public SOSrvEntryListener {
public:
    void registerClassObjects(SOSrvEntry*) override { ++registered; }
    void revokeClassObjects(SOSrvEntry*) override { ++revoked; }
    int registered = 0;
    int revoked = 0;
};

TEST_F(Lifecycle, ClassObjectsAreOfferedAtLaunchAndRevokedOnce)
{
    // Added after the fixture's launch, so that first offer is not counted: halt() gives revoked
    // 1, and the new launch gives registered 1.
    ClassObjectListener listener;
    entry->addListener(&listener);
    ASSERT_TRUE(entry->halt(10000));
    EXPECT_EQ(1, listener.revoked);
    ASSERT_TRUE(entry->launch());
    EXPECT_EQ(1, listener.registered);
    // The first call revokes the offer and brings the count to 2. The second succeeds with nothing
    // left to revoke, and so does not move it; nor does the halt that follows.
    EXPECT_TRUE(entry->withdrawClassFactories());
    EXPECT_TRUE(entry->withdrawClassFactories());
    EXPECT_EQ(2, listener.revoked) << "revoked once per offer";
    entry->halt(10000);
    EXPECT_EQ(2, listener.revoked);
    // The listener lives on the stack, so it has to be taken off the entry before the test ends.
    entry->removeListener(&listener);
}

TEST_F(Lifecycle, HaltRefusesNewClientsAndKeepsExistingOnes)
{
    auto c = connect(std::make_shared<RecordingSink>());
    ASSERT_TRUE(entry->halt(10000));
    EXPECT_FALSE(entry->isRunning());
    std::unique_ptr<opcda::Connection> late;
    // A halted entry refuses the new client, while the connection made before still answers and
    // reports the suspended state.
    EXPECT_EQ(E_FAIL, opcda::Connection::create(0, "late", nullptr, &late));
    opcda::ServerStatus status;
    ASSERT_EQ(S_OK, c->GetStatus(&status));
    EXPECT_EQ(OPC_STATUS_SUSPENDED, status.serverState);
    // An instance number that does not exist is reported as a bad argument even while halted, so
    // that check comes before the one for a running entry.
    EXPECT_EQ(E_INVALIDARG, opcda::Connection::create(10, "x", nullptr, &late));
}

TEST_F(Lifecycle, WithdrawnClassObjectsRefuseNewClientsAndKeepExistingOnes)
{
    auto c = connect(std::make_shared<RecordingSink>());
    ASSERT_TRUE(entry->acceptsClients());
    ASSERT_TRUE(entry->withdrawClassFactories());
    // Unlike after halt(), the entry goes on running; it is only closed to new clients.
    EXPECT_TRUE(entry->isRunning());
    EXPECT_FALSE(entry->acceptsClients());
    std::unique_ptr<opcda::Connection> late;
    EXPECT_EQ(E_FAIL, opcda::Connection::create(0, "late", nullptr, &late));
    opcda::ServerStatus status;
    EXPECT_EQ(S_OK, c->GetStatus(&status));
}

TEST_F(Lifecycle, ChangeUpdateRateOnEveryGroupOfEveryServer)
{
    auto a = connect(std::make_shared<RecordingSink>());
    auto b = connect(std::make_shared<RecordingSink>());
    DWORD ga = addGroup(*a, 100);
    DWORD gb = addGroup(*b, 500);
    SOCmnPointer<SOSrvObjectRoot> root(entry->serverObjectRoot());
    // Goes through all servers of the object root, the public-groups server included. The two
    // groups start with different rates, 100 and 500, so both must have been changed to end at
    // 2000.
    for (auto& server : root->servers())
        for (auto& group : server->groups())
            group->changeUpdateRate(2000);
    opcda::GroupState st;
    ASSERT_EQ(S_OK, a->GetState(ga, &st));
    EXPECT_EQ(2000u, st.updateRate);
    ASSERT_EQ(S_OK, b->GetState(gb, &st));
    EXPECT_EQ(2000u, st.updateRate);
}

// A factory whose allocations fail, as the program's throw the kit's exception.
class FailingCreator : public TestCreator {
public:
    using TestCreator::TestCreator;
    // Off at first, so the test can get a connection through this factory and only then make
    // servers fail; groups and items fail from the start.
    bool failServer = false;
    SODaSServer* makeServer(BOOL pub, BYTE instance) override
    {
        if (failServer)
            throw SOCmnException(1, "Out of memory");
        return TestCreator::makeServer(pub, instance);
    }
    SODaSGroup* makeGroup(SODaSServer*) override { throw SOCmnException(1, "Out of memory"); }
    SODaSItem* makeItem(SODaSGroup*, SODaSItemTag*) override { throw SOCmnException(1, "Out of memory"); }
};

TEST_F(Lifecycle, OutOfMemoryBecomesEOutOfMemory)
{
    SOCmnPointer<FailingCreator> creator(new FailingCreator(&census));
    // Replaces the factory after the fixture has prepared the server, so the public-groups server
    // still came from the plain one.
    entry->installFactory(creator.get());
    auto c = connect(std::make_shared<RecordingSink>());
    DWORD h, r;
    // The exception thrown by makeGroup() must not leave the call; the client sees it only as an
    // error code.
    EXPECT_EQ(E_OUTOFMEMORY, c->AddGroup("g", TRUE, 100, 0, 0, 0, 0, &h, &r));
    creator->failServer = true;
    std::unique_ptr<opcda::Connection> d;
    EXPECT_EQ(E_OUTOFMEMORY, opcda::Connection::create(0, "d", nullptr, &d));
    // After a failed create the caller's pointer stays empty.
    EXPECT_FALSE(d);

    try {
        // The kit's own helper must throw the same code and text that FailingCreator uses, so the
        // factory above fails the way the kit does.
        SOCmnThrowOutOfMemory();
        FAIL();
    } catch (const SOCmnException& e) {
        EXPECT_EQ(1u, e.code());
        EXPECT_EQ("Out of memory", e.text());
    }
}

TEST(Signal, AutoResetReleasesOneWaitAndTimesOut)
{
    SOCmnSignal s;
    EXPECT_FALSE(s.waitFor(0)) << "not open";
    ASSERT_TRUE(s.open());
    // Opening does not signal it, so this wait runs into its time limit.
    EXPECT_FALSE(s.waitFor(10));
    // The signal may come before or after the wait begins; it is kept until a wait takes it, so
    // both orders succeed.
    std::thread t([&] { s.signal(); });
    EXPECT_TRUE(s.waitFor(5000));
    t.join();
    // The wait above used up the one signal, so the next finds nothing.
    EXPECT_FALSE(s.waitFor(0)) << "auto-reset";
    s.close();
}

} // namespace
