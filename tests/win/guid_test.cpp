// GUID text form, ordering and hashing.
#include "win/guid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace {

// Checks GUID text in both directions, the buffer rule of StringFromGUID2, and comparison and
// hashing. Nearly everything runs on this one sample, whose sixteen bytes all differ, so a swapped
// field or byte order would show.
constexpr GUID kSample{0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};

TEST(Guid, FormatsUpperCaseInRegistryForm)
{
    EXPECT_EQ(FormatGuid(kSample), "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
    EXPECT_EQ(FormatGuid(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, ParsesAnyCaseAndRoundTrips)
{
    auto lower = ParseGuid("{0123abcd-4567-89ef-fedc-ba9876543210}");
    ASSERT_TRUE(lower);
    EXPECT_EQ(*lower, kSample);
    for (const GUID& g : {kSample, GUID_NULL, GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {255, 255, 255, 255, 255, 255, 255, 255}}}) {
        auto back = ParseGuid(FormatGuid(g));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, g);
    }
    // Compiles only if GuidLiteral can be evaluated at compile time and agrees with the sample
    // that ParseGuid is checked against at run time.
    static_assert(GuidLiteral("{0123ABCD-4567-89EF-FEDC-BA9876543210}") == kSample);
}

TEST(Guid, RejectsMalformedText)
{
    const char* bad[] = {
        "",
        "0123ABCD-4567-89EF-FEDC-BA9876543210",     // no braces
        "{0123ABCD-4567-89EF-FEDC-BA9876543210",    // no closing brace
        "{0123ABCD-4567-89EF-FEDC-BA98765432101}",  // one digit too many
        "{0123ABCD-4567-89EF-FEDC-BA987654321}",    // one digit too few
        "{0123ABCD-4567-89EF-FEDCBA9876543210-}",   // dash misplaced
        "{0123ABCD_4567_89EF_FEDC_BA9876543210}",   // wrong separators
        "{0123ABCG-4567-89EF-FEDC-BA9876543210}",   // not hex
        "{+123ABCD-4567-89EF-FEDC-BA9876543210}",   // sign
        " {0123ABCD-4567-89EF-FEDC-BA9876543210}",  // blank around it
        "{0123ABCD-4567-89EF-FEDC-BA9876543210} ",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(ParseGuid(text)) << '"' << text << '"';
    }
}

TEST(Guid, StringFromGuid2NeedsRoomForTheNull)
{
    // The text has 38 characters: 32 digits, 4 dashes and 2 braces. 39 is therefore the smallest
    // size that also holds the null, and the returned length counts it.
    char buf[39];
    EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
    EXPECT_STREQ(buf, "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
    // Marks the buffer, so the last check shows that a call with too little room leaves its first
    // character alone.
    buf[0] = 'x';
    EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);
    EXPECT_EQ(buf[0], 'x');
}

TEST(Guid, OrdersAndHashesByValue)
{
    GUID a = kSample, b = kSample;
    // Only the very last byte differs, 0x11 against 0x10, so ordering, equality and hash must take
    // in Data4 to its end.
    b.Data4[7] = 0x11;
    EXPECT_LT(a, b);
    EXPECT_TRUE(IsEqualGUID(a, kSample));
    EXPECT_FALSE(IsEqualCLSID(a, b));
    std::set<GUID> ordered{b, a, a};
    EXPECT_EQ(ordered.size(), 2u);
    std::unordered_set<GUID> hashed{a, b, kSample};
    EXPECT_EQ(hashed.size(), 2u);
    EXPECT_NE(std::hash<GUID>{}(a), std::hash<GUID>{}(b));
}

} // namespace
