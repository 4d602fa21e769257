// The Virtual Controller inside the kit while clients poll and another client writes: every
// update a client gets shows each write call whole or not at all.
#include "app/server_manager.h"
#include "opc/opc_test_util.h"
#include "win/msgbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int BYTES = 16; // the Virtual Controller's digital window at start-up
constexpr int WORDS = 16; // its analog input window

std::string Name(const char* form, int a, int b = -1)
{
    char buffer[32];
    if (b < 0)
        std::snprintf(buffer, sizeof buffer, form, a);
    else
        std::snprintf(buffer, sizeof buffer, form, a, b);
    return buffer;
}

// A client's view of the items: each update applied as it comes. After every update all
// items must show one write call: every byte r & 0xFF, every word r, every bit its byte's.
class ViewSink : public opcda::CallbackSink
{
public:
    // Client handles: bytes 0 .. BYTES-1, words BYTES .. BYTES+WORDS-1, then the bits.
    void OnDataChange(DWORD, DWORD, DWORD, HRESULT, HRESULT, const std::vector<opcda::CallbackItem>& items) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const opcda::CallbackItem& item : items)
            m_view[item.clientHandle] = item.value;
        ++m_updates;
        const LONGLONG round = m_view.count(BYTES) ? m_view[BYTES].llVal() : 0;
        std::string mixed;
        for (int i = 0; i < BYTES && mixed.empty(); ++i) {
            const LONGLONG byte = m_view.count(i) ? static_cast<LONGLONG>(m_view[i].ulVal()) : 0;
            if (byte != (round & 0xFF))
                mixed = Name("EB%d", i) + " " + std::to_string(byte);
            for (int b = 0; b < 8 && mixed.empty(); ++b) {
                const DWORD h = BYTES + WORDS + i * 8 + b;
                const bool bit = m_view.count(h) && m_view[h].boolVal() != 0;
                if (bit != (((round & 0xFF) >> b) & 1))
                    mixed = Name("EB%dBit%02d", i, b) + (bit ? " set" : " clear") + ", its byte " + std::to_string(byte);
            }
        }
        for (int w = 0; w < WORDS && mixed.empty(); ++w) {
            const LONGLONG word = m_view.count(BYTES + w) ? m_view[BYTES + w].llVal() : 0;
            if (word != round)
                mixed = Name("ANIN%d", w) + " " + std::to_string(word);
        }
        if (!mixed.empty() && m_mixed.empty())
            m_mixed = "update " + std::to_string(m_updates) + " of " + std::to_string(items.size()) + " items: round " +
                      std::to_string(round) + ", " + mixed;
        m_cond.notify_all();
    }
    void OnReadComplete(DWORD, DWORD, DWORD, HRESULT, HRESULT, const std::vector<opcda::CallbackItem>&) override {}
    void OnWriteComplete(DWORD, DWORD, DWORD, HRESULT, const std::vector<opcda::WriteCompleteItem>&) override {}
    void OnCancelComplete(DWORD, DWORD, DWORD) override {}
    void ShutdownRequest(const std::string&) override {}
    bool IsClientAlive() override { return true; }

    // Waits (real time, bounded) for n updates.
    bool WaitUpdates(int n)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::seconds(20), [&] { return m_updates >= n; });
    }
    std::string Mixed()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_mixed;
    }

private:
    std::mutex m_lock; // guards every field below
    std::condition_variable m_cond;
    std::map<DWORD, Variant> m_view;
    int m_updates = 0;
    std::string m_mixed; // the first update that showed parts of two calls
};

class VplcKitThreadsTest : public KitTest
{
protected:
    void SetUp() override
    {
        // The test moves the time: the passes of one slot end before the next slot begins.
        m_clock = new SOCmnManualClock();
        SOCmnSetClock(m_clock);
        KitTest::SetUp();
        ASSERT_EQ(GetServerManager()->m_virtualPLC.BuildAddressSpace(), 1);
        // One pass per 10 ms slot, as in the program.
        (void)m_entry->minimumUpdateRate(10);
    }
    void TearDown() override
    {
        KitTest::TearDown();
        SOCmnSetClock(nullptr);
        m_clock->release();
    }

    SOCmnManualClock* m_clock = nullptr;
    CMessageBoxRecorder m_boxes;
};

TEST_F(VplcKitThreadsTest, PollingClientsSeeEveryWriteCallWholeOrNotAtAll)
{
    std::vector<opcda::ItemDef> defs;
    for (int i = 0; i < BYTES; ++i)
        defs.push_back({"", Name("VirtualPLC.EB%d", i), TRUE, static_cast<DWORD>(i), VT_EMPTY});
    for (int w = 0; w < WORDS; ++w)
        defs.push_back({"", Name("VirtualPLC.Analog.ANIN%d", w), TRUE, static_cast<DWORD>(BYTES + w), VT_EMPTY});
    for (int i = 0; i < BYTES; ++i)
        for (int b = 0; b < 8; ++b)
            defs.push_back(
                {"", Name("VirtualPLC.Bits.EB%dBit%02d", i, b), TRUE, static_cast<DWORD>(BYTES + WORDS + i * 8 + b), VT_EMPTY});

    // Three polling clients at 10 ms.
    std::vector<std::shared_ptr<ViewSink>> sinks;
    std::vector<std::unique_ptr<opcda::Connection>> pollers;
    for (int k = 0; k < 3; ++k) {
        sinks.push_back(std::make_shared<ViewSink>());
        std::unique_ptr<opcda::Connection> c;
        ASSERT_EQ(opcda::Connection::create(0, "poller", sinks.back(), &c), S_OK);
        DWORD group = 0, revised = 0;
        ASSERT_EQ(c->AddGroup("poll", TRUE, 10, 1, 0, 0.0, 0, &group, &revised), S_OK);
        std::vector<opcda::ItemResult> results;
        ASSERT_EQ(c->AddItems(group, defs, &results), S_OK);
        pollers.push_back(std::move(c));
    }

    // The writer: one call per round writes every byte and word.
    std::unique_ptr<opcda::Connection> writer = Connect();
    const DWORD group = AddGroup(*writer, "writer");
    std::vector<opcda::ItemDef> writeDefs(defs.begin(), defs.begin() + BYTES + WORDS);
    std::vector<opcda::ItemResult> results;
    ASSERT_EQ(writer->AddItems(group, writeDefs, &results), S_OK);
    std::vector<DWORD> handles;
    for (const opcda::ItemResult& r : results)
        handles.push_back(r.serverHandle);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<LONGLONG> written{0};
    std::thread writing([&] {
        for (LONGLONG round = 1; !stop.load(); ++round) {
            std::vector<opcda::ItemVQT> vqts(handles.size());
            for (size_t i = 0; i < handles.size(); ++i)
                vqts[i].value = i < BYTES ? Variant(static_cast<std::uint8_t>(round & 0xFF))
                                          : Variant(static_cast<std::int16_t>(round));
            std::vector<HRESULT> errors;
            if (writer->WriteVQT(group, handles, vqts, &errors) != S_OK)
                failures.fetch_add(1);
            written.store(round);
        }
    });
    // Waits (real time, bounded) until the writer has landed another call.
    auto anotherCall = [&] {
        const LONGLONG seen = written.load();
        for (int i = 0; i < 5000 && written.load() == seen; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // Slot after slot while the writer writes: each slot's passes see the image of one
    // instant, whatever the writer lands meanwhile. Every other slot has a call before it;
    // the others may find nothing new, and their groups then arm their quiet passes at the
    // next one (the arming takes the caches as they are while the writer goes on).
    for (int slot = 0; slot < 60; ++slot) {
        if (slot % 2 == 0)
            anotherCall();
        m_clock->advance(10);
        for (auto& c : pollers)
            ASSERT_TRUE(c->WaitIdle(5000));
    }
    stop.store(true);
    writing.join();

    EXPECT_EQ(failures.load(), 0);
    for (auto& sink : sinks) {
        EXPECT_TRUE(sink->WaitUpdates(30)) << "every other slot had a call to report";
        EXPECT_EQ(sink->Mixed(), "") << "an update showed parts of two write calls";
    }
    for (auto& c : pollers)
        c.reset();
}

} // namespace

namespace {

// Holds the work thread that delivers an update until the test lets it go; keeps the
// latest value of every item.
class HeldSink : public opcda::CallbackSink
{
public:
    void OnDataChange(DWORD, DWORD, DWORD, HRESULT, HRESULT, const std::vector<opcda::CallbackItem>& items) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (const opcda::CallbackItem& item : items)
            m_view[item.clientHandle] = item.value;
        ++m_updates;
        m_cond.notify_all();
        m_cond.wait(lock, [&] { return !m_hold; });
    }
    void OnReadComplete(DWORD, DWORD, DWORD, HRESULT, HRESULT, const std::vector<opcda::CallbackItem>&) override {}
    void OnWriteComplete(DWORD, DWORD, DWORD, HRESULT, const std::vector<opcda::WriteCompleteItem>&) override {}
    void OnCancelComplete(DWORD, DWORD, DWORD) override {}
    void ShutdownRequest(const std::string&) override {}
    bool IsClientAlive() override { return true; }

    bool WaitUpdates(int n)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cond.wait_for(lock, std::chrono::seconds(20), [&] { return m_updates >= n; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = false;
        m_cond.notify_all();
    }
    std::map<DWORD, Variant> View()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_view;
    }

private:
    std::mutex m_lock; // guards every field below
    std::condition_variable m_cond;
    bool m_hold = true;
    std::map<DWORD, Variant> m_view;
    int m_updates = 0;
};

constexpr int LATE_BYTES = 8; // the items of the late-pass tests: EB0 .. EB7, client handle = byte

std::vector<opcda::ItemDef> LateItems()
{
    std::vector<opcda::ItemDef> defs;
    for (int i = 0; i < LATE_BYTES; ++i)
        defs.push_back({"", Name("VirtualPLC.EB%d", i), TRUE, static_cast<DWORD>(i), VT_EMPTY});
    return defs;
}

// A client that writes the first bytes of the late-pass items in one call (an inactive group
// of them all, which it also reads from the device).
struct ByteWriter
{
    ByteWriter()
    {
        EXPECT_EQ(opcda::Connection::create(0, "writer", nullptr, &connection), S_OK);
        DWORD revised = 0;
        EXPECT_EQ(connection->AddGroup("writer", FALSE, 1000, 1, 0, 0.0, 0, &group, &revised), S_OK);
        std::vector<opcda::ItemResult> results;
        EXPECT_EQ(connection->AddItems(group, LateItems(), &results), S_OK);
        for (const opcda::ItemResult& r : results)
            handles.push_back(r.serverHandle);
    }
    // One call writes value to the first count bytes.
    void Write(size_t count, std::uint8_t value)
    {
        std::vector<opcda::ItemVQT> vqts(count);
        for (opcda::ItemVQT& v : vqts)
            v.value = Variant(value);
        std::vector<HRESULT> errors;
        EXPECT_EQ(connection->WriteVQT(group, {handles.begin(), handles.begin() + static_cast<long>(count)}, vqts,
                                       &errors),
                  S_OK);
    }

    std::unique_ptr<opcda::Connection> connection;
    DWORD group = 0;
    std::vector<DWORD> handles;
};

} // namespace

TEST_F(VplcKitThreadsTest, APassLateInItsSlotShowsNoWriteCallOfAfterTheSlotsInstant)
{
    // A pass of the slot takes the image's copy; then a write call lands and another client
    // reads half of the items from the device (their caches now hold the call). A pass of the
    // same slot that runs only now (its work thread was busy) must show the slot's instant
    // for all items: none of the call, not the half that the device read left in the caches.
    const std::vector<opcda::ItemDef> defs = LateItems();
    std::vector<opcda::ItemResult> results;
    ByteWriter writer;
    writer.Write(LATE_BYTES, 1);

    // Client A polls one item: its pass takes the slot's copy. Client B polls them all and is
    // held in its first update.
    std::unique_ptr<opcda::Connection> a = Connect();
    DWORD group = 0, revised = 0;
    ASSERT_EQ(a->AddGroup("a", TRUE, 10, 1, 0, 0.0, 0, &group, &revised), S_OK);
    ASSERT_EQ(a->AddItems(group, {defs[0]}, &results), S_OK);
    auto sink = std::make_shared<HeldSink>();
    std::unique_ptr<opcda::Connection> b;
    ASSERT_EQ(opcda::Connection::create(0, "held", sink, &b), S_OK);
    ASSERT_EQ(b->AddGroup("b", TRUE, 10, 1, 0, 0.0, 0, &group, &revised), S_OK);
    ASSERT_EQ(b->AddItems(group, defs, &results), S_OK);

    m_clock->advance(10);
    ASSERT_TRUE(sink->WaitUpdates(1));
    ASSERT_TRUE(a->WaitIdle(5000));
    m_clock->advance(10); // A's pass of this slot takes the copy; B is still held
    ASSERT_TRUE(a->WaitIdle(5000));
    writer.Write(LATE_BYTES, 2);
    std::vector<opcda::ItemValue> values;
    ASSERT_EQ(writer.connection->SyncRead(writer.group, OPC_DS_DEVICE,
                                          {writer.handles.begin() + LATE_BYTES / 2, writer.handles.end()}, &values),
              S_OK);
    sink->Release();
    ASSERT_TRUE(b->WaitIdle(5000));
    for (const auto& [handle, value] : sink->View())
        EXPECT_EQ(value, Variant(std::uint8_t{1})) << "EB" << handle << " in the late pass";
    m_clock->advance(10); // the next slot shows the call
    ASSERT_TRUE(sink->WaitUpdates(2));
    ASSERT_TRUE(b->WaitIdle(5000));
    for (const auto& [handle, value] : sink->View())
        EXPECT_EQ(value, Variant(std::uint8_t{2})) << "EB" << handle;
    a.reset();
    b.reset();
}

TEST_F(VplcKitThreadsTest, APassLateInItsSlotShowsTheSlotsInstantWhereTheFirstPassConfirmedTheCache)
{
    // Client A's pass of the slot reads the one item that changed and confirms the others'
    // caches (nothing new). Then a write call changes them all. Client B's pass of the same
    // slot, late (its work thread was busy), must show the slot's instant: the caches it
    // finds hold the call, which came after.
    const std::vector<opcda::ItemDef> defs = LateItems();
    std::vector<opcda::ItemResult> results;
    ByteWriter writer;
    writer.Write(LATE_BYTES, 1);

    std::unique_ptr<opcda::Connection> a = Connect();
    DWORD group = 0, revised = 0;
    ASSERT_EQ(a->AddGroup("a", TRUE, 10, 1, 0, 0.0, 0, &group, &revised), S_OK);
    ASSERT_EQ(a->AddItems(group, defs, &results), S_OK);
    auto sink = std::make_shared<HeldSink>();
    std::unique_ptr<opcda::Connection> b;
    ASSERT_EQ(opcda::Connection::create(0, "held", sink, &b), S_OK);
    // B's list in another order: its passes take no shared answers of A's.
    std::vector<opcda::ItemDef> reversed(defs.rbegin(), defs.rend());
    ASSERT_EQ(b->AddGroup("b", TRUE, 10, 1, 0, 0.0, 0, &group, &revised), S_OK);
    ASSERT_EQ(b->AddItems(group, reversed, &results), S_OK);

    m_clock->advance(10);
    ASSERT_TRUE(sink->WaitUpdates(1));
    ASSERT_TRUE(a->WaitIdle(5000));
    writer.Write(1, 2); // EB0 changes: A's next pass walks and reads it
    m_clock->advance(10);
    ASSERT_TRUE(a->WaitIdle(5000));
    writer.Write(LATE_BYTES, 3);
    sink->Release();
    ASSERT_TRUE(b->WaitIdle(5000));
    std::map<DWORD, Variant> expected;
    for (DWORD h = 0; h < LATE_BYTES; ++h)
        expected[h] = Variant(static_cast<std::uint8_t>(h == 0 ? 2 : 1));
    EXPECT_EQ(sink->View(), expected) << "the late pass";
    m_clock->advance(10);
    ASSERT_TRUE(sink->WaitUpdates(3));
    ASSERT_TRUE(b->WaitIdle(5000));
    for (DWORD h = 0; h < LATE_BYTES; ++h)
        expected[h] = Variant(std::uint8_t{3});
    EXPECT_EQ(sink->View(), expected);
    a.reset();
    b.reset();
}
