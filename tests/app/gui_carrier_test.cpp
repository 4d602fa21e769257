// Carrying work from other threads to the GUI thread.
#include "app/gui_carrier.h"
#include "app/message_pump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using ::testing::ElementsAre;

namespace {

// Tests carrying work to the GUI thread with Post, which does not wait, and Call, which waits and
// tells whether the work ran. The test's own thread plays the GUI thread, so work queued by a
// worker runs when PumpUntil dispatches messages. WaitUntil just yields, for moments when a worker
// must be seen waiting and nothing may be served. Journal records values and threads under a lock,
// as both sides write to it.
bool PumpUntil(const std::function<bool()>& pred)
{
    // The limit turns a hang into a failed assertion.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        (void)PumpOneMessage();
    }
    return true;
}

bool WaitUntil(const std::function<bool()>& pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class Journal
{
public:
    void Add(int v)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_values.push_back(v);
        // Asked inside Add, so it describes the thread that runs the work, not the one that handed
        // it over.
        m_onGui.push_back(IsGuiThread() != FALSE);
    }
    std::vector<int> Values() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_values;
    }
    bool AllOnGui() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // An empty journal also gives true, so the values have to be checked as well.
        for (bool b : m_onGui)
            if (!b)
                return false;
        return true;
    }

private:
    mutable std::mutex m_lock; // guards both lists
    std::vector<int> m_values;
    std::vector<bool> m_onGui;
};

TEST(GuiCarrierTest, WorkOfTheGuiThreadRunsAtOnce)
{
    CGuiCarrier carrier;
    Journal journal;
    // Nothing is pumped in this test: both entries must come from the work being run directly.
    // Waiting here would block the very thread that has to serve it.
    carrier.Post([&] { journal.Add(1); });
    EXPECT_TRUE(carrier.Call([&] { journal.Add(2); }));
    EXPECT_THAT(journal.Values(), ElementsAre(1, 2));
}

TEST(GuiCarrierTest, PostedWorkOfAnotherThreadRunsOnTheGuiThreadInOrder)
{
    CGuiCarrier carrier;
    Journal journal;
    std::thread worker([&] {
        // The counter is captured by value, since the work runs after the loop has moved on.
        for (int i = 0; i < 5; ++i)
            carrier.Post([&journal, i] { journal.Add(i); });
    });
    worker.join();
    EXPECT_TRUE(journal.Values().empty());
    ASSERT_TRUE(PumpUntil([&] { return journal.Values().size() == 5; }));
    EXPECT_THAT(journal.Values(), ElementsAre(0, 1, 2, 3, 4));
    EXPECT_TRUE(journal.AllOnGui());
}

TEST(GuiCarrierTest, CallerWaitsUntilTheGuiThreadHasRunTheWork)
{
    CGuiCarrier carrier;
    Journal journal;
    // -1 means that Call has not returned yet; TRUE or FALSE replaces it.
    std::atomic<int> result{-1};
    std::thread worker([&] {
        result = carrier.Call([&] { journal.Add(7); });
        journal.Add(8); // after the call returned
    });
    // Pumping must come before join: the worker waits for this thread, and joining first would
    // block both for good.
    ASSERT_TRUE(PumpUntil([&] { return result.load() != -1; }));
    worker.join();
    EXPECT_EQ(result.load(), TRUE);
    EXPECT_THAT(journal.Values(), ElementsAre(7, 8));
}

TEST(GuiCarrierTest, CarrierGoingAwayReleasesWaitingCallers)
{
    auto carrier = std::make_unique<CGuiCarrier>();
    std::atomic<bool> ran{false};
    std::atomic<int> result{-1};
    std::thread worker([&] { result = carrier->Call([&] { ran = true; }); });
    // The caller must be counted as waiting before the carrier goes, otherwise it might call into
    // an object already destroyed.
    ASSERT_TRUE(WaitUntil([&] { return carrier->WaitingCount() == 1; }));
    carrier.reset();
    worker.join();
    EXPECT_EQ(result.load(), FALSE);
    EXPECT_FALSE(ran.load());
}

// The GUI thread stops serving (the close is decided): a caller already waiting goes on at
// once, a later one does not wait at all, and neither's work runs afterwards. Work that
// needs no answer still runs when the GUI thread dispatches.
TEST(GuiCarrierTest, EndOfTheGuiServiceReleasesWaitingCallersAndRefusesLaterOnes)
{
    CGuiCarrier carrier;
    Journal journal;
    std::atomic<int> waiting{-1};
    std::thread early([&] { waiting = carrier.Call([&] { journal.Add(1); }); });
    ASSERT_TRUE(WaitUntil([&] { return carrier.WaitingCount() == 1; }));

    EndGuiService();
    // Joined without pumping, so this would hang if the waiting caller were not released.
    early.join();
    EXPECT_EQ(waiting.load(), FALSE);

    std::atomic<int> late{-1};
    std::thread lateCaller([&] {
        late = carrier.Call([&] { journal.Add(2); });
        carrier.Post([&] { journal.Add(3); });
    });
    lateCaller.join();
    EXPECT_EQ(late.load(), FALSE);
    ASSERT_TRUE(PumpUntil([&] { return !journal.Values().empty(); }));
    // The 3 alone shows that the work of both refused calls, 1 and 2, was dropped.
    EXPECT_THAT(journal.Values(), ElementsAre(3));

    // Neither function takes a carrier: the state lies outside the object and must be switched on
    // again, or later calls would be refused too.
    BeginGuiService();
    std::atomic<int> again{-1};
    std::thread nextRun([&] { again = carrier.Call([&] { journal.Add(4); }); });
    ASSERT_TRUE(PumpUntil([&] { return again.load() != -1; }));
    nextRun.join();
    EXPECT_EQ(again.load(), TRUE);
    EXPECT_THAT(journal.Values(), ElementsAre(3, 4));
}

} // namespace
