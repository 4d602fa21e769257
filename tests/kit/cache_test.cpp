// The value cache of a tag as the cyclic passes of several clients read it: the copy that
// get() answers without the lock, and the answer of a pass's first read that the pass's
// other readers take.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "kit/client.h"
#include "kit/tag.h"

namespace {

// Hands back the cache already held by a smart pointer, so a test needs no clean-up. With VT_EMPTY
// the cache keeps the type of whatever is stored; with another type a store is converted first.
SOCmnPointer<SODaSCache> makeCache(VARTYPE type)
{
    return SOCmnPointer<SODaSCache>(new SODaSCache(type));
}

// get() (without the lock while the value is a number) answers what the locked getters do.
void expectGetAsLocked(const SODaSCache& cache)
{
    // Each getter is a separate call, so the comparisons hold only while no other thread stores.
    // Use this on a cache that one thread owns.
    Variant value;
    WORD quality = 0;
    ULONGLONG stamp = 0, version = 0;
    cache.get(value, quality, stamp);
    EXPECT_EQ(cache.value(), value);
    EXPECT_EQ(cache.quality(), quality);
    EXPECT_EQ(cache.timeStamp(), stamp);
    cache.get(value, quality, stamp, version);
    EXPECT_EQ(cache.value(), value);
    EXPECT_EQ(cache.quality(), quality);
    EXPECT_EQ(cache.timeStamp(), stamp);
    // Only this longer form of get() hands out the version, so it is the one compared with
    // version().
    EXPECT_EQ(cache.version(), version);
    // The bits, where they answer, answer the same.
    VARTYPE vt = 0xFFFF;
    ULONGLONG bits = 0;
    WORD bitsQuality = 0;
    ULONGLONG bitsStamp = 0;
    // Refusing is allowed for two reasons only, which the else branch checks: the cache holds
    // text, or nothing has been stored yet. A number that getBits() turns down fails there.
    if (cache.getBits(vt, bits, bitsQuality, bitsStamp)) {
        EXPECT_EQ(cache.value().vt(), vt);
        EXPECT_EQ(opcda::ValueBits(cache.value(), 0), bits);
        EXPECT_EQ(cache.quality(), bitsQuality);
        EXPECT_EQ(cache.timeStamp(), bitsStamp);
    } else {
        EXPECT_TRUE(cache.value().vt() == VT_BSTR || !cache.isSet()) << cache.value().Describe();
    }
}

struct StoreRow {
    const char* name;
    VARTYPE type;
    // Runs on a cache that already holds the number 3 stamped 1000, so a row describes a change
    // and not a first store.
    std::function<void(SODaSCache&)> stores;
};

class CacheStores : public ::testing::TestWithParam<StoreRow> {};

// Checks agreement three times: on the fresh cache, after the first number, and after the row's
// own stores. The values themselves are not spelled out; what counts is that the lock-free answer
// and the locked one never part.
TEST_P(CacheStores, GetAnswersWhatTheCacheHolds)
{
    auto cache = makeCache(GetParam().type);
    expectGetAsLocked(*cache);
    // A number first, so that a row that leaves the lock-free copy behind shows it.
    ULONGLONG t0 = 1000;
    cache->storeValue(Variant(static_cast<BYTE>(3)), &t0);
    expectGetAsLocked(*cache);
    GetParam().stores(*cache);
    expectGetAsLocked(*cache);
    // Holds for the failed conversions too, since the number stored first has already set the
    // cache.
    EXPECT_EQ(TRUE, cache->isSet());
}

// The device-read rows pass its address to storeRead(). Being static it outlives every cache that
// may still refer to it.
std::atomic<ULONGLONG> g_stamp{5};

// The last argument turns each row's name into part of the test's name, so names must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, CacheStores,
    ::testing::Values(
        StoreRow{"AnotherNumber", VT_EMPTY,
                 [](SODaSCache& c) {
                     ULONGLONG t = 2000;
                     c.storeValue(Variant(static_cast<BYTE>(4)), &t);
                 }},
        StoreRow{"TheSameNumberAtAnotherTime", VT_EMPTY,
                 [](SODaSCache& c) {
                     // Value 3 is what the cache already holds; only the time moves, from 1000 to
                     // 3000. A copy refreshed only when the value changes would still answer 1000.
                     ULONGLONG t = 3000;
                     c.storeValue(Variant(static_cast<BYTE>(3)), &t);
                 }},
        StoreRow{"ConvertedToTheCachesType", VT_I2, [](SODaSCache& c) { c.storeValue(Variant(-7.0)); }},
        StoreRow{"ConversionFails", VT_I2, [](SODaSCache& c) { c.storeValue(Variant("no number")); }},
        StoreRow{"Text", VT_EMPTY, [](SODaSCache& c) { c.storeValue(Variant("text")); }},
        StoreRow{"TextThenNumber", VT_EMPTY,
                 [](SODaSCache& c) {
                     // Text takes the lock-free bits away, and the number after it has to bring
                     // them back with the new type and value.
                     c.storeValue(Variant("text"));
                     c.storeValue(Variant(static_cast<SHORT>(-2)));
                 }},
        StoreRow{"Real", VT_EMPTY, [](SODaSCache& c) { c.storeValue(Variant(-0.0)); }},
        StoreRow{"Float", VT_EMPTY, [](SODaSCache& c) { c.storeValue(Variant(1.5f)); }},
        StoreRow{"Bool", VT_EMPTY, [](SODaSCache& c) { c.storeValue(Variant(true)); }},
        StoreRow{"Date", VT_EMPTY, [](SODaSCache& c) { c.storeValue(Variant::FromDate(45000.25)); }},
        StoreRow{"Error", VT_EMPTY, [](SODaSCache& c) { c.storeValue(Variant::FromError(-5)); }},
        StoreRow{"Wide", VT_EMPTY, [](SODaSCache& c) { c.storeValue(Variant(static_cast<int64_t>(-1) << 40)); }},
        StoreRow{"QualityAlone", VT_EMPTY, [](SODaSCache& c) { c.storeQuality(OPC_QUALITY_BAD); }},
        StoreRow{"QualityWithTimeStamp", VT_EMPTY,
                 [](SODaSCache& c) {
                     ULONGLONG t = 4000;
                     c.storeQuality(OPC_QUALITY_GOOD, &t);
                 }},
        StoreRow{"DeviceRead", VT_EMPTY,
                 [](SODaSCache& c) { c.storeRead(Variant(static_cast<BYTE>(9)), OPC_QUALITY_GOOD, 7, &g_stamp); }},
        StoreRow{"DeviceReadThatCannotBeConverted", VT_UI1,
                 [](SODaSCache& c) { c.storeRead(Variant("x"), OPC_QUALITY_BAD, 0); }},
        StoreRow{"ConfirmedRead", VT_EMPTY,
                 [](SODaSCache& c) {
                     c.storeRead(Variant(static_cast<BYTE>(9)), OPC_QUALITY_GOOD, 7, &g_stamp);
                     // The confirmation names the same generation, 7, as the read just stored, so
                     // it is accepted. The time it brings must then show alike in get(), getBits()
                     // and timeStamp().
                     EXPECT_TRUE(c.confirmRead(7, 123456));
                 }},
        StoreRow{"NewType", VT_EMPTY, [](SODaSCache& c) { c.setDataType(VT_I4); }},
        StoreRow{"ForgottenRead", VT_EMPTY,
                 [](SODaSCache& c) {
                     c.storeRead(Variant(static_cast<BYTE>(9)), OPC_QUALITY_GOOD, 7, &g_stamp);
                     // Forgetting the read does not empty the cache: the test still expects
                     // isSet() afterwards.
                     c.forgetRead();
                 }}),
    [](const ::testing::TestParamInfo<StoreRow>& info) { return std::string(info.param.name); });

// getBits of every kind of number at the ends of its range gives the bits of the value get()
// answers (what a packed read sends), with its type, quality and time stamp.
class CacheBits : public ::testing::TestWithParam<Variant> {};

TEST_P(CacheBits, AnswerTheBitsOfWhatGetAnswers)
{
    auto cache = makeCache(VT_EMPTY);
    // Uses both halves of the 64 bits, so a time cut to its low 32 bits would come out as 7 and be
    // noticed.
    ULONGLONG t = 0x01D0000000000007ULL;
    cache->storeValue(GetParam(), &t);
    // Stored after the value and without a time, so the bits must pair the earlier number with the
    // later quality.
    cache->storeQuality(OPC_QUALITY_LOCAL_OVERRIDE);
    VARTYPE vt = 0xFFFF;
    ULONGLONG bits = 0, stamp = 0;
    WORD quality = 0;
    // Stops here on a refusal, because the outputs compared below would mean nothing.
    ASSERT_TRUE(cache->getBits(vt, bits, quality, stamp)) << GetParam().Describe();
    EXPECT_EQ(GetParam().vt(), vt);
    EXPECT_EQ(opcda::ValueBits(cache->value(), 0), bits) << GetParam().Describe();
    // Comparing bits instead of numbers matters for the odd rows: NaN is unequal to itself, and
    // -0.0 equals 0.0 although their sign bits differ. The check against the parameter also shows
    // that storing changed nothing.
    EXPECT_EQ(opcda::ValueBits(GetParam(), 0), bits) << GetParam().Describe();
    EXPECT_EQ(OPC_QUALITY_LOCAL_OVERRIDE, quality);
    EXPECT_EQ(cache->timeStamp(), stamp);
    expectGetAsLocked(*cache);
}

// Signed minimums and unsigned maximums show up a wrong sign extension or a lost upper half.
// FromInt(-1) and FromUInt(0xFFFFFFFF) share their low 32 bits, so the type has to tell them
// apart. The rows are named by position, n0 to n19; -0.0 is n17.
INSTANTIATE_TEST_SUITE_P(
    Numbers, CacheBits,
    ::testing::Values(Variant(static_cast<int8_t>(-128)), Variant(static_cast<int8_t>(127)),
                      Variant(static_cast<uint8_t>(255)), Variant(static_cast<int16_t>(-32768)),
                      Variant(static_cast<uint16_t>(65535)), Variant(std::numeric_limits<int32_t>::min()),
                      Variant(std::numeric_limits<uint32_t>::max()), Variant(std::numeric_limits<int64_t>::min()),
                      Variant(std::numeric_limits<uint64_t>::max()), Variant::FromInt(-1),
                      Variant::FromUInt(0xFFFFFFFFu), Variant::FromVariantBool(VARIANT_TRUE),
                      Variant::FromVariantBool(VARIANT_FALSE), Variant::FromError(static_cast<SCODE>(0x80004005)),
                      Variant(-1.5f), Variant(std::numeric_limits<float>::quiet_NaN()),
                      Variant(std::numeric_limits<float>::denorm_min()), Variant(-0.0),
                      Variant(std::numeric_limits<double>::infinity()), Variant::FromDate(45000.25)),
    [](const ::testing::TestParamInfo<Variant>& info) { return "n" + std::to_string(info.index); });

TEST(CacheQuality, AQualityStoredAloneIsTakenUnlessTheCacheHoldsItAlready)
{
    auto cache = makeCache(VT_UI1);
    ASSERT_EQ(OPC_QUALITY_WAITING_FOR_INITIAL_DATA, cache->quality());
    cache->storeQuality(OPC_QUALITY_BAD); // BAD is 0: a fresh cache has copied nothing yet
    EXPECT_EQ(OPC_QUALITY_BAD, cache->quality());
    const ULONGLONG version = cache->version();
    // Repeating the held quality without a time is no change, so the version must stay; readers
    // that compare versions then see nothing new.
    cache->storeQuality(OPC_QUALITY_BAD);
    EXPECT_EQ(version, cache->version());
    ULONGLONG t = 77;
    cache->storeQuality(OPC_QUALITY_BAD, &t);
    EXPECT_EQ(77u, cache->timeStamp()) << "a time stamp is always taken";
    cache->storeQuality(OPC_QUALITY_GOOD);
    EXPECT_EQ(OPC_QUALITY_GOOD, cache->quality());
    EXPECT_NE(version, cache->version());
    expectGetAsLocked(*cache);
}

// Follows one pass through its order of calls: claim, store, end, and only then passRead(). The
// answer is frozen when the pass ends, so a later store changes the cache but not what the pass's
// other readers get.
TEST(CachePass, OtherReadersOfThePassGetItsFirstReadEvenAfterALaterStore)
{
    auto cache = makeCache(VT_UI1);
    Variant value;
    WORD quality = 0;
    ULONGLONG stamp = 0, version = 0;
    EXPECT_FALSE(cache->passRead(1, value, quality, stamp, version)) << "no pass has read yet";

    ASSERT_TRUE(cache->claimCyclePass(1));
    EXPECT_FALSE(cache->claimCyclePass(1)) << "one first read per pass";
    cache->storeRead(Variant(static_cast<BYTE>(5)), OPC_QUALITY_GOOD, 0);
    const ULONGLONG readAt = cache->timeStamp();
    const ULONGLONG readVersion = cache->version();
    EXPECT_FALSE(cache->passRead(1, value, quality, stamp, version)) << "read not ended";
    cache->endCyclePass(1);
    EXPECT_TRUE(cache->cyclePassDone(1));

    // Ten units later than the read, so the two stores can be told apart by time as well as by
    // value.
    ULONGLONG later = readAt + 10;
    cache->storeValue(Variant(static_cast<BYTE>(6)), &later); // a client's write after the read
    ASSERT_TRUE(cache->passRead(1, value, quality, stamp, version));
    EXPECT_EQ(Variant(static_cast<BYTE>(5)), value);
    EXPECT_EQ(OPC_QUALITY_GOOD, quality);
    EXPECT_EQ(readAt, stamp);
    EXPECT_EQ(readVersion, version);
    EXPECT_NE(cache->version(), version);
    EXPECT_FALSE(cache->passRead(2, value, quality, stamp, version)) << "another pass";

    // The next pass answers what the cache holds at its end.
    ASSERT_TRUE(cache->claimCyclePass(2));
    // Nothing was stored between claim and end, so this pass takes over the client's 6 with its
    // time, readAt + 10.
    cache->endCyclePass(2);
    ASSERT_TRUE(cache->passRead(2, value, quality, stamp, version));
    EXPECT_EQ(Variant(static_cast<BYTE>(6)), value);
    EXPECT_EQ(later, stamp);
    // One pass is kept at a time: ending pass 2 replaced the answer of pass 1.
    EXPECT_FALSE(cache->passRead(1, value, quality, stamp, version));
}

TEST(CachePass, TextIsNotCopiedAndItsReadersReadTheCache)
{
    auto cache = makeCache(VT_BSTR);
    ASSERT_TRUE(cache->claimCyclePass(4));
    cache->storeRead(Variant("abc"), OPC_QUALITY_GOOD, 0);
    cache->endCyclePass(4);
    // A finished pass does not promise a copy. For text cyclePassDone() is true while passRead()
    // still refuses, so a caller must be ready to fall back on get().
    EXPECT_TRUE(cache->cyclePassDone(4));
    Variant value;
    WORD quality = 0;
    ULONGLONG stamp = 0, version = 0;
    EXPECT_FALSE(cache->passRead(4, value, quality, stamp, version));
    cache->get(value, quality, stamp);
    EXPECT_EQ(Variant("abc"), value);
}

// Readers of the lock-free copies while a writer stores: every copy a reader gets is one the
// writer stored whole (its value and time stamp belong together), never older than one the
// same reader got before.
TEST(CacheThreads, ReadersNeverGetAMixOfTwoStores)
{
    auto cache = makeCache(VT_UI4);
    constexpr ULONGLONG ROUNDS = 20000;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // Number of the pass the writer ended last; 0 means none yet, which is why the rounds count
    // from 1.
    std::atomic<ULONGLONG> ended{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            ULONGLONG last = 0;
            while (!stop.load()) {
                Variant value;
                WORD quality = 0;
                ULONGLONG stamp = 0, version = 0;
                // Asked before get(), not after: once it is true, the get() that follows must find
                // a stored value. The other way round, a first store between the two calls would
                // make an empty answer count as bad.
                const bool set = cache->isSet();
                cache->get(value, quality, stamp);
                if (set) {
                    // Round k stores the value k at time k, so 17 with stamp 18 would be a mix of
                    // two stores. A stamp below the last one seen would mean going back to an
                    // older copy.
                    if (value.vt() != VT_UI4 || value.ulVal() != stamp || stamp < last)
                        ++bad;
                    last = stamp;
                }
                // The pass the writer ended last, unless it has gone on since.
                const ULONGLONG pass = ended.load();
                // A refusal is no error here, as the writer may have begun or ended a later pass
                // since the number was loaded.
                if (pass != 0 && cache->passRead(pass, value, quality, stamp, version)) {
                    if (value.ulVal() != stamp || stamp != pass)
                        ++bad;
                }
            }
        });
    }
    for (ULONGLONG k = 1; k <= ROUNDS; ++k) {
        ASSERT_TRUE(cache->claimCyclePass(k));
        ULONGLONG stamp = k;
        cache->storeValue(Variant(static_cast<ULONG>(k)), &stamp);
        cache->endCyclePass(k);
        // Published after endCyclePass(), so a reader that loads k knows that pass k has ended.
        ended = k;
    }
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(0, bad.load());
    Variant value;
    WORD quality = 0;
    ULONGLONG stamp = 0, version = 0;
    // With the writer finished, nothing replaces the last pass, so its answer must still be there,
    // stamped 20000.
    ASSERT_TRUE(cache->passRead(ROUNDS, value, quality, stamp, version));
    EXPECT_EQ(ROUNDS, stamp);
}

} // namespace
