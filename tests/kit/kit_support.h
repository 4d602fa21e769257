// Test doubles of the program's kit classes and a fixture with a running entry on a manual
// clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "kit/kit.h"

namespace kittest {

// A tag whose handler records every request and answers with a set value and quality, as
// the program's device tag does (S_OK, quality flag on, the device's quality).
class RecordingTag : public SODaSTag {
public:
    // A copy of what one request looked like when it arrived. The value is taken from the request
    // whatever its kind, so it is meaningful only for writes; thread tells a test on which thread
    // the handler ran.
    struct Call {
        BYTE kind;
        std::string name;
        std::string itemPath;
        Variant value; // the value to write
        std::thread::id thread;
    };

    // Routes requests to the handler below and turns off serving reads from the cache, so that a
    // test sees them in m_calls. The default type matches the BYTE that m_value starts with; a tag
    // made with another type still starts with a BYTE until setDevice() or a write replaces it.
    explicit RecordingTag(const char* name, DWORD access = OPC_READABLE | OPC_WRITEABLE, VARTYPE type = VT_UI1)
    {
        assignName(name);
        defineAccess(access);
        setCanonicalType(type);
        setRequestRoute(SODASITEMTAG_ROUTE_HANDLER);
        setServeReadsFromCache(FALSE);
    }

    // Answers the request before returning, on the calling thread. Value and quality are copied
    // under one lock, so a concurrent setDevice() gives either the old pair or the new one, never
    // a mix. The lock is let go before the cache and finish() are called, so m_lock is not held
    // while the kit's code runs.
    BOOL serveRequest(SODaSRequest* request) override
    {
        Call call{request->accessKind(), currentName(), itemPath(), request->valueToWrite(), std::this_thread::get_id()};
        WORD quality;
        Variant value;
        {
            std::lock_guard lock(m_lock);
            m_calls.push_back(call);
            quality = m_quality;
            value = m_value;
        }
        if (request->accessKind() == SODASREQUEST_READ) {
            SOCmnPointer<SODaSCache> cache(request->targetCache());
            cache->storeValue(value, 0, 0x800);
            cache->storeQuality(quality, 0);
        } else {
            // A write replaces only the value. The quality stays as setDevice() last left it, so a
            // later read returns the written value with that quality.
            std::lock_guard lock(m_lock);
            m_value = request->valueToWrite();
        }
        // Reads and writes both finish with S_OK and the quality copied above. A poor quality set
        // by a test therefore reaches the kit as a quality, not as an error.
        request->finish(S_OK, TRUE, quality, FALSE, TRUE);
        return TRUE;
    }

    // Counted apart from m_calls, so property requests don't disturb callCount(). No value is
    // stored; the request is just finished.
    BOOL servePropertyRequest(SODaSProperty*, SODaSRequest* request) override
    {
        {
            std::lock_guard lock(m_lock);
            ++m_propertyCalls;
        }
        request->finish(S_OK, FALSE, 0x40, FALSE, TRUE);
        return TRUE;
    }

    // Changes value and quality in one step, which is what lets serveRequest() read them as a
    // matching pair.
    void setDevice(const Variant& value, WORD quality)
    {
        std::lock_guard lock(m_lock);
        m_value = value;
        m_quality = quality;
    }
    // Returns a copy, so a test can walk the list while other threads go on adding to it.
    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    size_t callCount() const
    {
        std::lock_guard lock(m_lock);
        return m_calls.size();
    }
    int propertyCalls() const
    {
        std::lock_guard lock(m_lock);
        return m_propertyCalls;
    }
    // Forgets the recorded requests only; the property count and the device's value and quality
    // stay.
    void clearCalls()
    {
        std::lock_guard lock(m_lock);
        m_calls.clear();
    }

private:
    // Guards all the fields below; mutable so that the const readers can lock it.
    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
    Variant m_value = Variant(static_cast<BYTE>(0));
    WORD m_quality = OPC_QUALITY_GOOD;
    int m_propertyCalls = 0;
};

// Counts made and destroyed objects of the factory and where they went.
struct Census {
    // Objects may be made and destroyed on different threads, so the factory and the destructors
    // take this lock for each change. A test may read without it only when nothing else can be
    // changing the counts, for example after joining the thread that did the release.
    std::mutex lock;
    int serversMade = 0;
    // Leaves out the public-groups server, as serversMade does, so the two can be compared.
    int serversGone = 0;
    int publicServersMade = 0;
    int groupsGone = 0;
    int itemsMade = 0;
    int itemsGone = 0;
    // The arguments of each makeServer() call in call order, the public-groups server's included.
    std::vector<std::pair<BOOL, BYTE>> makeServerCalls;
    // Also set when the public-groups server is destroyed, although serversGone does not move
    // then.
    std::thread::id lastServerGoneThread;
    std::thread::id lastGroupGoneThread;
    std::thread::id lastItemGoneThread;
    std::vector<std::string> itemIds;
    // Runs in an item's destructor, after the count (outside the lock).
    std::function<void()> onItemGone;
};

class TestServer : public SODaSServer {
public:
    TestServer(Census* census, BOOL pub, BYTE instance) : SODaSServer(pub, instance, SOCMN_INFINITE), m_census(census) {}

protected:
    ~TestServer() override
    {
        std::lock_guard lock(m_census->lock);
        // The base part still exists while this body runs, so isPublicGroups() can still be asked.
        if (!isPublicGroups())
            ++m_census->serversGone;
        m_census->lastServerGoneThread = std::this_thread::get_id();
    }

private:
    Census* m_census;
};

// A group that rewrites the legacy form "Legacy." to "Plant." before the kit's check, as the
// program's group rewrites its legacy IDs.
class TestGroup : public SODaSGroupDefault {
public:
    explicit TestGroup(Census* census) : m_census(census) {}
    // Only a prefix at position 0 is rewritten: "Legacy.EB0" loses its first 7 characters and
    // becomes "Plant.EB0", while "Plant.Legacy.EB0" passes unchanged. itemId must not be null, as
    // a std::string is built from it. The local string has to live until the base check returns,
    // because that check gets a pointer into it.
    HRESULT checkItemSpec(const char* itemId, const char* accessPath, VARTYPE requestedType, VARTYPE* nativeType,
                          DWORD* accessRights, SODaSItemTag** tag) override
    {
        std::string id = itemId;
        if (id.rfind("Legacy.", 0) == 0)
            id = "Plant." + id.substr(7);
        return SODaSGroup::checkItemSpec(id.c_str(), accessPath, requestedType, nativeType, accessRights, tag);
    }

protected:
    ~TestGroup() override
    {
        std::lock_guard lock(m_census->lock);
        ++m_census->groupsGone;
        m_census->lastGroupGoneThread = std::this_thread::get_id();
    }

private:
    Census* m_census;
};

class TestItem : public SODaSItemDefault {
public:
    // Records the path of the tag the item was made for, as makeItem() passes it, not the ID the
    // client wrote.
    TestItem(Census* census, const std::string& itemId) : m_census(census)
    {
        std::lock_guard lock(m_census->lock);
        ++m_census->itemsMade;
        m_census->itemIds.push_back(itemId);
    }

protected:
    ~TestItem() override
    {
        // The hook is copied under the census lock and called after it is let go. A hook may
        // therefore block, or other threads may use the census meanwhile, without a deadlock. It
        // runs before the base class destructors, so the item is not completely gone while the
        // hook holds it.
        std::function<void()> hook;
        {
            std::lock_guard lock(m_census->lock);
            ++m_census->itemsGone;
            m_census->lastItemGoneThread = std::this_thread::get_id();
            hook = m_census->onItemGone;
        }
        if (hook)
            hook();
    }

private:
    Census* m_census;
};

class TestCreator : public SODaSCreator {
public:
    explicit TestCreator(Census* census) : m_census(census) {}
    // The call is recorded before the object is made, with public servers counted apart from those
    // made for clients.
    SODaSServer* makeServer(BOOL pub, BYTE instance) override
    {
        {
            std::lock_guard lock(m_census->lock);
            m_census->makeServerCalls.emplace_back(pub, instance);
            if (pub)
                ++m_census->publicServersMade;
            else
                ++m_census->serversMade;
        }
        return new TestServer(m_census, pub, instance);
    }
    SODaSGroup* makeGroup(SODaSServer*) override { return new TestGroup(m_census); }
    SODaSItem* makeItem(SODaSGroup*, SODaSItemTag* tag) override { return new TestItem(m_census, tag->itemPath()); }

private:
    Census* m_census;
};

class TestEventHandler : public SOSrvEventHandler {
public:
    // Asks the entry for its state while still holding m_lock. A test that reads calls() as 1 thus
    // also finds the thread and the alive flag of that call filled in.
    void lastComObjectGone() override
    {
        std::lock_guard lock(m_lock);
        ++m_calls;
        m_thread = std::this_thread::get_id();
        SOCmnPointer<SODaSEntry> entry(SODaSEntry::singleton());
        m_aliveWhenCalled = entry->comObjectsAlive();
    }
    int calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    std::thread::id thread()
    {
        std::lock_guard lock(m_lock);
        return m_thread;
    }
    BOOL aliveWhenCalled()
    {
        std::lock_guard lock(m_lock);
        return m_aliveWhenCalled;
    }

private:
    std::mutex m_lock;
    int m_calls = 0;
    std::thread::id m_thread;
    // Starts as TRUE so that a handler that was never called cannot pass a check for FALSE.
    BOOL m_aliveWhenCalled = TRUE;
};

// Records every callback of a connection.
class RecordingSink : public opcda::CallbackSink {
public:
    struct Callback {
        std::string kind; // "data", "read", "write", "cancel"
        DWORD serverGroup;
        DWORD transactionId;
        DWORD clientGroup;
        HRESULT masterQuality;
        HRESULT masterError;
        std::vector<opcda::CallbackItem> items;
        std::vector<opcda::WriteCompleteItem> writes;
    };

    void OnDataChange(DWORD g, DWORD t, DWORD c, HRESULT q, HRESULT e, const std::vector<opcda::CallbackItem>& items) override
    {
        add({"data", g, t, c, q, e, items, {}});
    }
    void OnReadComplete(DWORD g, DWORD t, DWORD c, HRESULT q, HRESULT e, const std::vector<opcda::CallbackItem>& items) override
    {
        add({"read", g, t, c, q, e, items, {}});
    }
    // A write completion carries no master quality, so S_OK is filled in; values go to writes and
    // items stays empty.
    void OnWriteComplete(DWORD g, DWORD t, DWORD c, HRESULT e, const std::vector<opcda::WriteCompleteItem>& items) override
    {
        add({"write", g, t, c, S_OK, e, {}, items});
    }
    void OnCancelComplete(DWORD g, DWORD t, DWORD c) override { add({"cancel", g, t, c, S_OK, S_OK, {}, {}}); }
    void ShutdownRequest(const std::string& reason) override
    {
        std::lock_guard lock(m_lock);
        m_shutdowns.push_back(reason);
        m_cond.notify_all();
    }
    // Read from an atomic, so the kit can ask at any moment without waiting for m_lock.
    bool IsClientAlive() override { return m_alive.load(); }

    void setAlive(bool alive) { m_alive.store(alive); }
    // Hands over the callbacks and empties the list, so a following waitFor() counts from zero
    // again.
    std::vector<Callback> take()
    {
        std::lock_guard lock(m_lock);
        return std::exchange(m_callbacks, {});
    }
    // Waits (real time) for at least n callbacks.
    bool waitFor(size_t n, int timeoutMs = 5000)
    {
        // The condition is tested before the first wait, so callbacks that came earlier count. The
        // result is false if the time runs out.
        std::unique_lock lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_callbacks.size() >= n; });
    }
    bool waitShutdowns(size_t n, int timeoutMs = 5000)
    {
        std::unique_lock lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_shutdowns.size() >= n; });
    }
    std::vector<std::string> shutdowns()
    {
        std::lock_guard lock(m_lock);
        return m_shutdowns;
    }

private:
    void add(Callback c)
    {
        // One condition variable serves both callbacks and shutdowns, hence notify_all: each
        // waiter checks its own list again.
        std::lock_guard lock(m_lock);
        m_callbacks.push_back(std::move(c));
        m_cond.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<Callback> m_callbacks;
    std::vector<std::string> m_shutdowns;
    std::atomic<bool> m_alive{true};
};

inline constexpr GUID kClsid0 = GuidLiteral("{6F1D2A10-0000-4000-8000-00000000B0A0}");
inline constexpr GUID kClsid1 = GuidLiteral("{6F1D2A10-0000-4000-8000-00000000B0A1}");

// A started kit on a manual clock with the test factory and event handler, set up in the
// order the program uses.
class KitFixture : public ::testing::Test {
protected:
    // The manual clock is in place before the kit starts. The factory must be installed before
    // prepareServer(), which already makes the public-groups server through it.
    void SetUp() override
    {
        clock = new SOCmnManualClock();
        SOCmnSetClock(clock);
        SOCmnKitStartup();
        entry.reset(SODaSEntry::singleton());
        entry->installFactory(SOCmnPointer<TestCreator>(new TestCreator(&census)).get());
        entry->defineServerInstance(kClsid1, 1);
        entry->prepareServer(SOSRV_APPTYPE_OUTPROC, kClsid0, nullptr, 2);
        entry->minimumUpdateRate(10);
        handler.reset(new TestEventHandler());
        entry->installEventHandler(handler.get());
        root0.reset(entry->addressSpaceRoot(0));
        root1.reset(entry->addressSpaceRoot(1));
        if (launch) {
            ASSERT_TRUE(entry->launch());
        }
    }
    // The fixture's references to kit objects go before the kit shuts down. The handler and the
    // clock are kept until after that, so they are still there if the shutdown uses them.
    void TearDown() override
    {
        root0.reset();
        root1.reset();
        entry.reset();
        SOCmnKitShutdown();
        handler.reset();
        SOCmnSetClock(nullptr);
        clock->release();
    }

    // A tag under a branch of root 0: "Plant.<name>".
    SOCmnPointer<RecordingTag> addTag(const char* name, DWORD access = OPC_READABLE | OPC_WRITEABLE,
                                      VARTYPE type = VT_UI1, const char* branch = "Plant")
    {
        // The first tag of a branch creates it; later ones find it. After attaching, the branch is
        // looked up again so that node holds what the root itself returns.
        SOCmnPointer<SOCmnElement> node = root0->findBranch(branch);
        if (!node) {
            SOCmnPointer<SODaSNodeDefault> made(new SODaSNodeDefault());
            made->assignName(branch);
            root0->attachBranch(made.get());
            node = root0->findBranch(branch);
        }
        SOCmnPointer<RecordingTag> tag(new RecordingTag(name, access, type));
        node->attachLeaf(tag.get());
        return tag;
    }

    std::unique_ptr<opcda::Connection> connect(std::shared_ptr<RecordingSink> sink, BYTE instance = 0)
    {
        std::unique_ptr<opcda::Connection> c;
        // EXPECT is used because a function that returns a value cannot use ASSERT; after a
        // failure the caller may get a null pointer.
        EXPECT_EQ(S_OK, opcda::Connection::create(instance, ":1.42", std::move(sink), &c));
        return c;
    }

    DWORD addGroup(opcda::Connection& c, DWORD rate = 100, BOOL active = TRUE, const char* name = "")
    {
        DWORD handle = 0, revised = 0;
        HRESULT hr = c.AddGroup(name, active, rate, 77, 0, 0.0, 0x800, &handle, &revised);
        // Every success code passes, not just S_OK, and the revised rate is dropped; a test that
        // cares about it must ask GetState().
        EXPECT_TRUE(SUCCEEDED(hr));
        return handle;
    }

    std::vector<opcda::ItemResult> addItems(opcda::Connection& c, DWORD group, std::vector<std::string> ids,
                                            VARTYPE type = VT_EMPTY)
    {
        std::vector<opcda::ItemDef> defs;
        // Client handles count up from 1000 in the order of ids, so the second item gets 1001. The
        // result of AddItems() is not checked here; callers look at the results for each item.
        DWORD ch = 1000;
        for (auto& id : ids)
            defs.push_back({"", id, TRUE, ch++, type});
        std::vector<opcda::ItemResult> results;
        c.AddItems(group, defs, &results);
        return results;
    }

    // A derived fixture that clears this before SetUp() gets a prepared entry that is not
    // launched.
    bool launch = true;
    SOCmnManualClock* clock = nullptr;
    // The factory's objects hold plain pointers to the census, so it must outlive them.
    Census census;
    SOCmnPointer<SODaSEntry> entry;
    SOCmnPointer<TestEventHandler> handler;
    SOCmnPointer<SODaSNameSpaceRoot> root0;
    SOCmnPointer<SODaSNameSpaceRoot> root1;
};

} // namespace kittest
