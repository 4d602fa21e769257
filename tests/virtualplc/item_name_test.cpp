// Tag names against their scanf-style forms: the conversion counts decide the item form, so
// they must be those of the C library's sscanf.
#include "virtualplc/item_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// One name, one form and the expected result. A letter of 0 and a number of -999 are not compared,
// as the scan assigns nothing there; rest is compared in every case.
struct ScanCase
{
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    const char* text;
    const char* format;
    // Counted as sscanf does: the conversions stored, or -1 if the text ends before the first one.
    int assigned;
    char letter;
    int first;
    int second;
    const char* rest;
};

class ItemNameScanTest : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(ItemNameScanTest, CountAndValues)
{
    const ScanCase& c = GetParam();
    ItemNameScan scan;
    EXPECT_EQ(ScanItemName(c.text, c.format, scan), c.assigned);
    if (c.assigned >= 1 && c.letter != 0) {
        EXPECT_EQ(scan.letter, c.letter);
    }
    if (c.first != -999) {
        EXPECT_EQ(scan.numbers[0], c.first);
    }
    if (c.second != -999) {
        EXPECT_EQ(scan.numbers[1], c.second);
    }
    EXPECT_EQ(scan.rest, c.rest);
}

// Literal letters must match exactly and add nothing to the count: "EB5" stores 'E' and 5, then
// ends before "Bit", which gives 2.
constexpr const char* DIG = "%cB%iBit%i%s";
constexpr const char* ANIN = "ANIN%i%s";
// Must equal the -999 that the test body compares with.
constexpr int ANY = -999;

// %i takes its base from the prefix: "010" is 8, and "0x1FBit1" reads as 0x1FB because B is a hex
// digit, after which "it1" fails to match "Bit" and the count stays 2. In "Bit08" the octal number
// ends at the 8, so the bit is 0 and "8" is left for %s, giving 4. A blank behind "ANIN12" is
// skipped by %s, which then finds no text. "ANIN" alone matches its literal but ends before any
// conversion, hence -1.
INSTANTIATE_TEST_SUITE_P(
    Forms, ItemNameScanTest,
    ::testing::Values(
        ScanCase{"ByteItem", "EB5", DIG, 2, 'E', 5, ANY, ""},
        ScanCase{"BitItemWithLeadingZero", "AB255Bit07", DIG, 3, 'A', 255, 7, ""},
        ScanCase{"DigitalWithTextBehind", "EB3Bit03x", DIG, 4, 'E', 3, 3, "x"},
        ScanCase{"HexAddress", "EB0x1F", DIG, 2, 'E', 31, ANY, ""},
        ScanCase{"HexAddressTakesTheBOfBit", "EB0x1FBit1", DIG, 2, 'E', 0x1FB, ANY, ""},
        ScanCase{"OctalAddress", "EB010", DIG, 2, 'E', 8, ANY, ""},
        ScanCase{"OctalStopsAtEight", "EB1Bit08", DIG, 4, 'E', 1, 0, "8"},
        ScanCase{"NegativeBit", "EB1Bit-1", DIG, 3, 'E', 1, -1, ""},
        ScanCase{"SecondLetterNotB", "EC5", DIG, 1, 'E', ANY, ANY, ""},
        ScanCase{"AnalogNameOnDigitalForm", "ANIN3", DIG, 1, 'A', ANY, ANY, ""},
        ScanCase{"NoAddressDigits", "EBx", DIG, 1, 'E', ANY, ANY, ""},
        ScanCase{"EmptyName", "", DIG, -1, 0, ANY, ANY, ""},
        ScanCase{"HugeNumberClamped", "EB99999999999", DIG, 2, 'E', 2147483647, ANY, ""},
        ScanCase{"HugeNegativeClamped", "EB-99999999999", DIG, 2, 'E', -2147483647 - 1, ANY, ""},
        ScanCase{"AnalogInput", "ANIN12", ANIN, 1, 0, 12, ANY, ""},
        ScanCase{"AnalogWithText", "ANIN12abc", ANIN, 2, 0, 12, ANY, "abc"},
        ScanCase{"AnalogBlankBehindIsNoText", "ANIN12 ", ANIN, 1, 0, 12, ANY, ""},
        ScanCase{"AnalogOutputOnInputForm", "ANOUT1", ANIN, 0, 0, ANY, ANY, ""},
        ScanCase{"AnalogPrefixOnly", "ANIN", ANIN, -1, 0, ANY, ANY, ""}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// The same counts as the C library for names whose numbers fit an int.
TEST(ItemNameScan, CountsAgreeWithTheCLibrary)
{
    // Numbers too big for an int are left out, since sscanf defines no result for them; the table
    // above covers the clamping. Blanks matter by place: %i skips the one in "EB 7", but the one
    // in "EB7 Bit2" does not match the literal B and stops the count at 2.
    const char* texts[] = {"EB5",      "AB17Bit3", "EB3Bit03x", "XB1Bit2",  "EB",       "E",       "EB 7",
                           "EB7 Bit2", "EB0x10",   "EB0x1FBit1", "EB0xBit1", "EB0x",   "EB017",     "EB+4Bit+1", "EB-4",     "ANIN63",  "ANOUT2",
                           "ANIN",     "ANIN 5 x", "eb5",       "EB5Bit",   "EB5Bitx",  "BB1Bit1", "AB1Bit1 rest"};
    const char* formats[] = {DIG, ANIN, "ANOUT%i%s"};
    for (const char* format : formats) {
        for (const char* text : texts) {
            char letter = 0;
            int a = 0;
            int b = 0;
            char rest[64] = {};
            // The forms differ in their conversions; sscanf gets the matching arguments.
            int expected;
            // Compares pointers, not text, which works because the array holds these very
            // constants. The form is repeated with %63s to keep the text within rest; the width
            // does not change the count.
            if (format == DIG)
                expected = std::sscanf(text, "%cB%iBit%i%63s", &letter, &a, &b, rest);
            else if (format == ANIN)
                expected = std::sscanf(text, "ANIN%i%63s", &a, rest);
            else
                expected = std::sscanf(text, "ANOUT%i%63s", &a, rest);
            ItemNameScan scan;
            EXPECT_EQ(ScanItemName(text, format, scan), expected) << format << " on \"" << text << "\"";
        }
    }
}

// Null gives the same -1 as a text that ends too early, so callers need no separate case.
TEST(ItemNameScan, NullTextOrFormatAssignsNothing)
{
    ItemNameScan scan;
    EXPECT_EQ(ScanItemName(nullptr, DIG, scan), -1);
    EXPECT_EQ(ScanItemName("EB1", nullptr, scan), -1);
}

}  // namespace
