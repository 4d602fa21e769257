// The back-end's image under client threads: item writes and reads on many threads while the
// GUI thread cycles and the simulator scans on a thread of its own; no write is lost (every
// final value reaches the simulator), bit writes on one byte never undo each other, and
// clients coming and going while the cycle runs leave a consistent state.
#include "adv_test_util.h"

#include "plcsim/plcsim_memory.h"
#include "plcsim/plcsim_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using plcsim::Memory;

namespace {

class PlcsimThreads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        plcsim_test::SetRuntimePath(BEXOR_PLCSIM_ADV_ROOT);
        std::string error;
        sim = Memory::Create("Threads", 1024, &error);
        ASSERT_TRUE(sim) << error;
        server.SetAdvancedFlag(1);
        server.StoreWindows(IoTriple{0, 752, 752}, IoTriple{16, 16, 4});
        ASSERT_EQ(server.Init(), 1);
        ASSERT_EQ(server.AddClient("test", 1), 1);
        (void)server.Cycle();
        ASSERT_EQ(server.GetState(), DS_CONNECTED);
    }
    void TearDown() override
    {
        (void)server.Exit();
        plcsim_test::SetRuntimePath(nullptr);
    }
    // Cycles on this thread (the GUI thread) until done, then a few more to send the rest.
    void CycleUntil(const std::atomic<int>& running)
    {
        while (running.load() > 0)
            (void)server.Cycle();
        for (int i = 0; i < 3; ++i)
            (void)server.Cycle();
    }

    CPLCSIMServer server;
    std::unique_ptr<Memory> sim;
};

TEST_F(PlcsimThreads, EveryLastWriteReachesTheSimulator)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 400;
    std::atomic<int> running{kThreads};
    std::atomic<bool> scanning{true};
    std::thread scanner([&] {
        while (scanning.load())
            sim->ScanFollow();
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            const std::string byteTag = "EB" + std::to_string(8 + t);
            const std::string wordTag = "EW" + std::to_string(752 + 2 * t);
            const std::string bitTag = "EB0Bit0" + std::to_string(t);
            for (int r = 1; r <= kRounds; ++r) {
                (void)server.WriteItem("", byteTag.c_str(), Variant(static_cast<BYTE>(r)));
                (void)server.WriteItem("", wordTag.c_str(), Variant(static_cast<SHORT>(-r)));
                (void)server.WriteItem("", bitTag.c_str(), Variant(r % 2 == 1));
                Variant v;
                (void)server.ReadItem("", "AB0", &v);
                (void)server.ReadItem("", wordTag.c_str(), &v);
            }
            running.fetch_sub(1);
        });
    }
    CycleUntil(running);
    for (std::thread& c : clients)
        c.join();
    scanning.store(false);
    scanner.join();
    for (int i = 0; i < 3; ++i)
        (void)server.Cycle();

    std::uint8_t in[2] = {};
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(sim->Read(1, 8 + t, in, 1));
        EXPECT_EQ(in[0], static_cast<std::uint8_t>(kRounds)) << "byte " << 8 + t;
        ASSERT_TRUE(sim->Read(1, 752 + 2 * t, in, 2));
        EXPECT_EQ(static_cast<SHORT>(in[0] << 8 | in[1]), -kRounds) << "word " << 752 + 2 * t;
    }
    // kRounds is even: every thread's last bit write cleared its bit.
    ASSERT_TRUE(sim->Read(1, 0, in, 1));
    EXPECT_EQ(in[0], 0);
}

TEST_F(PlcsimThreads, BitWritesOfOneByteKeepEachOthersBits)
{
    constexpr int kThreads = 8;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            const std::string tag = "EB3Bit0" + std::to_string(t);
            for (int r = 0; r < 300; ++r)
                (void)server.WriteItem("", tag.c_str(), Variant(r % 2 == 0));
            (void)server.WriteItem("", tag.c_str(), Variant(t % 2 == 0));
            running.fetch_sub(1);
        });
    }
    CycleUntil(running);
    for (std::thread& c : clients)
        c.join();
    (void)server.Cycle();
    DWORD image = 0;
    (void)server.GetValue(IOAREA_INPUT, 3, &image);
    EXPECT_EQ(image, 0x55u);
    std::uint8_t in = 0;
    ASSERT_TRUE(sim->Read(1, 3, &in, 1));
    EXPECT_EQ(in, 0x55);
}

TEST_F(PlcsimThreads, ClientsComingAndGoingWhileTheCycleRuns)
{
    constexpr int kThreads = 4;
    EXPECT_EQ(server.RemoveClient("test", 1), 0);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&] {
            for (int r = 0; r < 300; ++r) {
                (void)server.AddClient("c", 1);
                (void)server.RemoveClient("c", 1);
            }
            running.fetch_sub(1);
        });
    }
    CycleUntil(running);
    for (std::thread& c : clients)
        c.join();
    // Every client has gone: the back-end ends disconnected, and the next client connects it.
    for (int i = 0; i < 4; ++i)
        (void)server.Cycle();
    EXPECT_EQ(server.GetClientCount(), 0);
    EXPECT_EQ(server.GetState(), DS_DISCONNECTED);
    EXPECT_EQ(server.AddClient("test", 1), 1);
    for (int i = 0; i < 2; ++i)
        (void)server.Cycle();
    EXPECT_EQ(server.GetState(), DS_CONNECTED);
}

}  // namespace
