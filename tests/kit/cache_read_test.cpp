// A read of a value cache that groups' quiet passes confirm: get() answers the time of the
// latest pass that stands for the cache without the cache's lock, from the registrations
// copied beside the value, and never takes a time from a confirmation that has since gone
// to another cache.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/tag.h"

namespace {

SOCmnPointer<SODaSCache> makeCache(VARTYPE type)
{
    return SOCmnPointer<SODaSCache>(new SODaSCache(type));
}

// The tag's change generation as a back-end keeps it.
std::atomic<ULONGLONG> g_generation{7};

// Registers a new confirmation for the read the cache holds (generation 7).
std::shared_ptr<SODaSConfirmation> arm(SODaSCache& cache)
{
    auto confirmation = SODaSConfirmation::make();
    const std::atomic<ULONGLONG>* a = nullptr;
    const std::atomic<ULONGLONG>* b = nullptr;
    // Pass 0 is never a first claim: the arming leaves the time stamp alone.
    EXPECT_TRUE(cache.armConfirmation(confirmation, 7, cache.forcedGeneration(), cache.version(), 0, 0, &a, &b));
    return confirmation;
}

// A quiet pass of the confirmation's group at time stamp.
void pass(SODaSConfirmation& confirmation, ULONGLONG stamp)
{
    confirmation.stamp.store(stamp, std::memory_order_release);
    confirmation.passes.fetch_add(1, std::memory_order_release);
}

struct ConfirmedRow {
    const char* name;
    Variant value;                     // the device read the cache holds
    int confirmations;                 // groups that confirm it
    std::vector<ULONGLONG> passes;     // per group: the time of its latest pass (0: none)
    bool storeAfter;                   // then a client stores another value (the registrations end)
};

class ConfirmedReads : public ::testing::TestWithParam<ConfirmedRow> {};

TEST_P(ConfirmedReads, AnswerTheLatestPassLikeTheLockedRead)
{
    const ConfirmedRow& row = GetParam();
    auto cache = makeCache(row.value.vt());
    cache->storeRead(row.value, OPC_QUALITY_GOOD, 7, &g_generation);
    const ULONGLONG readStamp = cache->timeStamp();
    std::vector<std::shared_ptr<SODaSConfirmation>> groups;
    for (int i = 0; i < row.confirmations; ++i)
        groups.push_back(arm(*cache));
    ULONGLONG expected = 0;
    bool passed = false;
    for (size_t i = 0; i < row.passes.size(); ++i) {
        if (row.passes[i] == 0)
            continue;
        pass(*groups[i], row.passes[i]);
        expected = passed ? std::max(expected, row.passes[i]) : row.passes[i];
        passed = true;
    }
    if (!passed)
        expected = readStamp;
    Variant want = row.value;
    if (row.storeAfter) {
        expected = 999;
        want = row.value.vt() == VT_BSTR ? Variant("other") : Variant(static_cast<BYTE>(200));
        ASSERT_EQ(TRUE, cache->storeValue(want, &expected));
        // Passes after the store no longer count for the cache.
        for (auto& g : groups)
            pass(*g, 5000);
    }

    Variant value;
    WORD quality = 0;
    ULONGLONG stamp = 0, version = 0;
    cache->get(value, quality, stamp, version);
    EXPECT_EQ(want, value);
    EXPECT_EQ(OPC_QUALITY_GOOD, quality);
    EXPECT_EQ(expected, stamp);
    EXPECT_EQ(cache->version(), version);
    // The locked getters agree.
    EXPECT_EQ(cache->value(), value);
    EXPECT_EQ(cache->timeStamp(), stamp);
    cache->get(value, quality, stamp);
    EXPECT_EQ(expected, stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConfirmedReads,
    ::testing::Values(
        ConfirmedRow{"OneNotPassedYet", Variant(static_cast<BYTE>(3)), 1, {0}, false},
        ConfirmedRow{"OnePassed", Variant(static_cast<BYTE>(3)), 1, {111}, false},
        ConfirmedRow{"TwoTheSecondPassed", Variant(static_cast<BYTE>(3)), 2, {0, 222}, false},
        ConfirmedRow{"FourTheLatestIsTheThird", Variant(3.5), 4, {300, 100, 400, 200}, false},
        // More than are copied beside the value: the read takes the lock.
        ConfirmedRow{"FivePassed", Variant(static_cast<BYTE>(3)), 5, {100, 500, 300, 200, 400}, false},
        ConfirmedRow{"TextOnePassed", Variant("text"), 1, {111}, false},
        ConfirmedRow{"StoreEndsThem", Variant(static_cast<BYTE>(3)), 2, {111, 222}, true},
        ConfirmedRow{"TextStoreEndsThem", Variant("text"), 1, {111}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two caches, each confirmed over and over by a group of its own; each round stores a new read
// (which ends the registrations, so their confirmations go back and are taken by the other
// group). A confirmation's stamps name its cache and round: a reader must get a time stamp of
// its own cache's group, of the round whose value it got, or the cache's own time stamp.
TEST(ConfirmedReadThreads, ReadersNeverTakeTheTimeOfAConfirmationThatWentElsewhere)
{
    constexpr ULONGLONG ROUNDS = 4000;
    constexpr ULONGLONG CONFIRMATION_STAMPS = 1ULL << 40; // below any clock time stamp
    struct Side {
        SOCmnPointer<SODaSCache> cache = makeCache(VT_UI4);
        std::atomic<ULONGLONG> generation{0};
        ULONGLONG tag = 0;
    };
    Side sides[2];
    sides[1].tag = 1;
    auto confirmationStamp = [](ULONGLONG tag, ULONGLONG round, ULONGLONG j) { return ((round * 4 + j) << 1) | tag; };
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, refused{0};
    std::vector<std::thread> threads;
    for (Side& side : sides) {
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([&] {
                while (!stop.load()) {
                    Variant value;
                    WORD quality = 0;
                    ULONGLONG stamp = 0, version = 0;
                    if (!side.cache->isSet())
                        continue;
                    side.cache->get(value, quality, stamp, version);
                    if (stamp >= CONFIRMATION_STAMPS)
                        continue; // the read's own time stamp
                    if ((stamp & 1) != side.tag || ((stamp >> 1) / 4) != value.ulVal())
                        ++bad;
                }
            });
        }
    }
    for (Side& side : sides) {
        threads.emplace_back([&] {
            for (ULONGLONG round = 1; round <= ROUNDS; ++round) {
                side.generation.store(round);
                side.cache->storeRead(Variant(static_cast<ULONG>(round)), OPC_QUALITY_GOOD, round, &side.generation);
                auto confirmation = SODaSConfirmation::make();
                const std::atomic<ULONGLONG>* a = nullptr;
                const std::atomic<ULONGLONG>* b = nullptr;
                if (!side.cache->armConfirmation(confirmation, round, side.cache->forcedGeneration(),
                                                 side.cache->version(), 0, 0, &a, &b)) {
                    ++refused;
                    continue;
                }
                for (ULONGLONG j = 1; j <= 3; ++j)
                    pass(*confirmation, confirmationStamp(side.tag, round, j));
                confirmation->live.store(false);
            }
        });
    }
    for (size_t i = 4; i < threads.size(); ++i)
        threads[i].join();
    stop = true;
    for (size_t i = 0; i < 4; ++i)
        threads[i].join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(0, refused.load());
}

} // namespace
