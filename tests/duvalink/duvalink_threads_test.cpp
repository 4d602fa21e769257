// Output writes of the Duvalink back-end from client threads: they never call the control off
// the GUI thread, never wait for it, and the device ends with the word the image holds.
#include "duvalink_test_util.h"

#include "app/message_pump.h"
#include "win/msgbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace duvalink_test;

namespace {

// Checks that output writes from other threads are queued and reach the control on the GUI thread,
// which the test's own thread plays. SetUp brings a server with two simulated boxes to the
// connected state; the tests then write items from worker threads and pump messages until the
// queue is empty. At the end the word in the device is compared with the server's image, and the
// recorded thread IDs show who called the control.
class DuvalinkThreads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterControlFile(VERSION_21);
        // Loop-back is off, so the output writes do not come back as input events.
        WriteSimSettings({{3, 3}, {4, 3}}, false);
        ASSERT_EQ(server.Init(), 1);
        server.AddClient("A", 1);
        ASSERT_TRUE(server.CycleUntil(DS_CONNECTED));
        // Connecting calls the control too; clearing both records leaves the tests with the calls
        // of their own writes.
        server.devices.ClearCalls();
        server.callThreads.clear();
    }
    void TearDown() override
    {
        RegisterControlFile("");
        RemoveSimSettings();
    }

    // Declared before the server, so it exists for the server's whole life, including its
    // destructor.
    CMessageBoxRecorder boxes;
    CTestDuvalinkServer server;
};

TEST_F(DuvalinkThreads, AWriterOnAnotherThreadNeverWaitsForTheGuiThread)
{
    // The GUI thread dispatches nothing until the writer has returned.
    auto writer = std::async(std::launch::async, [this] {
        return server.WriteItem("Duvalink2.OutputPort2", "OutputPort2", Variant(BYTE{0x81}));
    });
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(writer.get(), OPCQ_GOOD);
    EXPECT_TRUE(server.CallsNamed("WriteOutput").empty()) << "the control is not called off the GUI thread";
    EXPECT_EQ(server.QueuedWriteCount(), 1u);

    for (int i = 0; i < 1000 && server.QueuedWriteCount() != 0; ++i)
        (void)PumpOneMessage();
    EXPECT_EQ(server.QueuedWriteCount(), 0u);
    // Port 2 is the high byte: 0x81 becomes 0x8100, with port 1 still 0.
    EXPECT_EQ(server.devices.OutputWord(2), 0x8100);
}

TEST_F(DuvalinkThreads, ManyWritersOfOneDeviceLeaveTheDeviceWithTheImagesWord)
{
    constexpr int kThreads = 16; // one per output bit of device 1
    constexpr int kRounds = 200;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([this, t, &running] {
            // Thread 11, for example, gets port 2 and bit 3, hence the tag "OutputPort2Bit03".
            const int port = t / 8 + 1;
            const int bit = t % 8;
            char item[64];
            char tag[32];
            std::snprintf(tag, sizeof tag, "OutputPort%dBit%02d", port, bit);
            std::snprintf(item, sizeof item, "Duvalink1.Bits.%s", tag);
            // In the last round r is 199, so bits with an odd t end set and the others end clear.
            for (int r = 0; r < kRounds; ++r)
                (void)server.WriteItem(item, tag, Variant((r + t) % 2 == 0));
            --running;
        });
    }
    // The GUI thread keeps dispatching, as the program's loop does, and also writes itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int own = 0;
    while (running.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        (void)PumpOneMessage();
        server.WriteDigital(IOAREA_INPUT, 3, static_cast<BYTE>(++own));
    }
    for (auto& w : writers)
        w.join();
    for (int i = 0; i < 10000 && server.QueuedWriteCount() != 0; ++i)
        (void)PumpOneMessage();
    server.RunQueuedWrites();

    DWORD low = 0;
    DWORD high = 0;
    (void)server.GetValue(IOAREA_OUTPUT, 0, &low);
    (void)server.GetValue(IOAREA_OUTPUT, 1, &high);
    // With 0xAA in both image bytes the device has to hold 0xAAAA.
    EXPECT_EQ(server.devices.OutputWord(1), static_cast<std::int32_t>((high << 8) | low));
    DWORD d2 = 0;
    (void)server.GetValue(IOAREA_OUTPUT, 3, &d2);
    EXPECT_EQ(server.devices.OutputWord(2), static_cast<std::int32_t>(d2 << 8));
    for (const auto& id : server.callThreads)
        EXPECT_EQ(id, std::this_thread::get_id());
    // Without any recorded call the loop above would pass without checking anything.
    EXPECT_FALSE(server.callThreads.empty());
}

}  // namespace
