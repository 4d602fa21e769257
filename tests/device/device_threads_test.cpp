// CDeviceServer across threads: clients added and removed by 16 threads at once on one
// back-end give exactly one Connect per first client and one Disconnect per last client;
// image, state and windows are shared without tearing and without leaving the image.
#include "device_test_util.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

using namespace device_test;

namespace {

constexpr int THREADS = 16;

TEST(ClientThreads, SixteenFirstClientsConnectOnceAndSixteenLastClientsDisconnectOnce)
{
    CStateRows rows;
    CCountingServer server;
    for (int round = 0; round < 50; ++round) {
        std::barrier start(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                server.AddClient("item", 1);
                start.arrive_and_wait();
                server.RemoveClient("", 1);
            });
        }
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(server.connects.load(), round + 1);
        ASSERT_EQ(server.disconnects.load(), round + 1);
        ASSERT_EQ(server.GetClientCount(), 0);
    }
    EXPECT_EQ(server.faults.load(), 0);
}

TEST(ClientThreads, InterleavedClientsConnectAndDisconnectInTurn)
{
    CCountingServer server;
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 2000; ++i) {
                const LONG n = 1 + (t + i) % 3;
                server.AddClient("item", n);
                server.RemoveClient("", n);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(server.GetClientCount(), 0);
    EXPECT_EQ(server.faults.load(), 0);
    EXPECT_GE(server.connects.load(), 1);
    // Every connection ended with exactly one Disconnect.
    EXPECT_EQ(server.connects.load(), server.disconnects.load());
    EXPECT_FALSE(server.connected.load());
}

TEST(ImageThreads, ValuesStatesAndWindowsChangeWhileOthersReadThem)
{
    CStateRows rows;
    CCountingServer server;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Writers and readers of the image, as client threads and library threads are.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            DWORD value = 0;
            for (LONG i = 0; !stop.load(); i = (i + 1) % 1100) {
                const auto area = static_cast<IoArea>((t + i) % 4);
                (void)server.SetValue(area, i, static_cast<DWORD>(t));
                (void)server.GetValue(area, i, &value);
                LONG address = i;
                (void)server.TranslateAddress(area, address);
            }
        });
    }
    // The page's range dialog and state changes on the GUI thread.
    threads.emplace_back([&] {
        for (int i = 0; i < 3000; ++i) {
            server.SetRanges(IoTriple{i % 300, i % 1100, (i * 7) % 1100}, IoTriple{i % 400, i % 90, 64});
            server.SetState(static_cast<DeviceState>(1 + i % 5));
            IoTriple starts, counts;
            server.GetRanges(starts, counts);
        }
        stop.store(true);
    });
    for (auto& t : threads)
        t.join();
    EXPECT_GT(rows.Count(), 0u);
}

TEST(StateThreads, LockedStaysFinalUnderConcurrentChanges)
{
    CCountingServer server;
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 500; ++i)
                server.SetState(static_cast<DeviceState>(t == 0 && i == 250 ? DS_LOCKED : 1 + (t + i) % 6));
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(server.GetState(), DS_LOCKED);
}

}  // namespace
