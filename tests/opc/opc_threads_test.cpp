// Many clients adding and removing items on one back-end at once: every item counts exactly
// once, and the back-end ends with no client.
#include "opc_test_util.h"
#include "win/msgbox.h"

#include <atomic>
#include <thread>

namespace {

class ItemThreadsTest : public KitTest
{};

TEST_F(ItemThreadsTest, SixteenThreadsAddAndRemoveItemsOnOneBackEnd)
{
    CMessageBoxRecorder boxes; // clients of both instances make the Virtual Controller speak
    CServerManager* manager = GetServerManager();
    ASSERT_NE(manager, nullptr);
    constexpr int TAGS = 8;
    {
        CAddressSpaceBuilder builder;
        CDeviceNode* plcsim = builder.AddNode("PLCSIM", {builder.Root(0), builder.Root(1)});
        for (int i = 0; i < TAGS; ++i)
            builder.AddTag(&manager->m_plcsim, FormatTagName("EB%i", i).c_str(), TAG_READ_WRITE, VT_UI1, {plcsim});
    }

    constexpr int THREADS = 16;
    constexpr int ROUNDS = 25;
    std::atomic<int> failures{0};
    std::atomic<int> undercounts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Half the threads share nothing but the back-end; the others also race on
            // connecting and releasing their server objects of both instances.
            std::unique_ptr<opcda::Connection> client = Connect(static_cast<BYTE>(t % 2));
            if (!client) {
                ++failures;
                return;
            }
            DWORD group = AddGroup(*client);
            for (int round = 0; round < ROUNDS; ++round) {
                std::vector<opcda::ItemDef> defs(TAGS);
                for (int i = 0; i < TAGS; ++i)
                    defs[i].itemId = FormatTagName("PLCSIM.EB%i", i);
                std::vector<opcda::ItemResult> results;
                if (client->AddItems(group, defs, &results) != S_OK) {
                    ++failures;
                    continue;
                }
                // This thread's items are counted at least.
                if (manager->m_plcsim.GetClientCount() < TAGS)
                    ++undercounts;
                std::vector<DWORD> handles;
                for (const auto& r : results)
                    handles.push_back(r.serverHandle);
                std::vector<HRESULT> errors;
                if (client->RemoveItems(group, handles, &errors) != S_OK)
                    ++failures;
                if (round % 5 == 4 && t >= THREADS / 2) {
                    // Leave with items still added: the release takes them away.
                    (void)client->AddItems(group, defs, &results);
                    client.reset();
                    client = Connect(static_cast<BYTE>(t % 2));
                    if (!client) {
                        ++failures;
                        return;
                    }
                    group = AddGroup(*client);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(undercounts.load(), 0);
    EXPECT_EQ(manager->m_plcsim.GetClientCount(), 0);
    EXPECT_EQ(manager->GetServerCounter(-1), 0);
}

} // namespace
