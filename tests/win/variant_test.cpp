// Variant: value semantics and ChangeType as VariantChangeType does it.
#include "win/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// One conversion and its outcome. The same row drives both the in-place and the copying form of
// the conversion in the test below.
struct ChangeCase
{
    const char* name;
    Variant from;
    // Can hold values that are no supported type. Those give DISP_E_BADVARTYPE, as 15 or VT_ARRAY
    // | VT_I4 do, while VT_NULL is a known type that a number can't become and gives
    // DISP_E_TYPEMISMATCH.
    VARTYPE to;
    // Overflow means that the value was understood but doesn't fit, as with "300" to VT_UI1.
    // Mismatch means that it has no reading in the target type, as with "12abc" to VT_I4.
    HRESULT hr;
    // Rows that fail leave this as {}, an empty Variant that the test doesn't read.
    Variant expected; // when hr is S_OK
    // Rows without a sixth value get 0. VARIANT_ALPHABOOL changes how a boolean is written: true
    // becomes "True" instead of "-1".
    USHORT flags = 0;
};

class ChangeType : public ::testing::TestWithParam<ChangeCase>
{
};

// Checks that a conversion either gives exactly the expected type and value or reports the error
// and changes nothing, so callers can go on using the source after a failure.
TEST_P(ChangeType, ConvertsOrFailsLeavingTheSource)
{
    const ChangeCase& c = GetParam();
    // A working copy, because c.from is needed later as the reference for failures and as the
    // source of the second conversion.
    Variant v = c.from;
    HRESULT hr = v.ChangeType(c.to, 0, c.flags);
    EXPECT_EQ(hr, c.hr) << "from " << c.from.Describe() << " to " << VarTypeName(c.to);
    if (c.hr == S_OK) {
        EXPECT_EQ(v, c.expected);
        // Equality already compares types, so this also catches a row whose expected value was
        // written with a type other than its target.
        EXPECT_EQ(v.vt(), c.to);
    } else {
        // A conversion that cleared or half-wrote the variant before finding the error would fail
        // here.
        EXPECT_EQ(v, c.from) << "a failed conversion changed its source";
    }

    // The non-mutating form agrees and leaves its output alone on failure.
    Variant out(std::string("untouched"));
    // Here source and output are separate objects. The output starts as a marker text, so a
    // failing call that writes to it, even just to empty it, shows up in the next check.
    EXPECT_EQ(c.from.ChangeTypeTo(out, c.to, 0, c.flags), c.hr);
    EXPECT_EQ(out, c.hr == S_OK ? c.expected : Variant("untouched"));
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Rounding comes before the range check: -0.5 becomes 0 and fits VT_UI1, -0.6 becomes -1 and
// overflows; 255.4 fits, 255.5 becomes 256 and doesn't. Integer text must not pass through a
// double, or 18446744073709551615 would turn into 2^64 and overflow. True is -1 and gives 255 in
// VT_UI1, although an integer -1 overflows there. A double has 15 digits as text, so 1e14 is
// written out and 1e15 takes an exponent. In a negative date the fraction still counts forward
// from midnight: -1.25 is the day before the epoch at 6:00 AM, not 6:00 PM two days before it.
const ChangeCase kChangeCases[] = {
    // Reals to integers round half to even.
    {"R8_2_5_to_I4_is_2", Variant(2.5), VT_I4, S_OK, Variant(2)},
    {"R8_3_5_to_I4_is_4", Variant(3.5), VT_I4, S_OK, Variant(4)},
    {"R8_minus_2_5_to_I4_is_minus_2", Variant(-2.5), VT_I4, S_OK, Variant(-2)},
    {"R8_minus_3_5_to_I4_is_minus_4", Variant(-3.5), VT_I4, S_OK, Variant(-4)},
    {"R8_2_5001_to_I2_is_3", Variant(2.5001), VT_I2, S_OK, Variant(std::int16_t{3})},
    {"R8_2_4999_to_I2_is_2", Variant(2.4999), VT_I2, S_OK, Variant(std::int16_t{2})},
    {"R4_1_5_to_UI1_is_2", Variant(1.5f), VT_UI1, S_OK, Variant(std::uint8_t{2})},
    {"R4_0_5_to_UI1_is_0", Variant(0.5f), VT_UI1, S_OK, Variant(std::uint8_t{0})},
    {"R8_minus_0_5_to_UI1_is_0", Variant(-0.5), VT_UI1, S_OK, Variant(std::uint8_t{0})},
    {"R8_minus_0_6_to_UI1_overflows", Variant(-0.6), VT_UI1, DISP_E_OVERFLOW, {}},
    {"R8_255_4_to_UI1_is_255", Variant(255.4), VT_UI1, S_OK, Variant(std::uint8_t{255})},
    {"R8_255_5_to_UI1_overflows", Variant(255.5), VT_UI1, DISP_E_OVERFLOW, {}},
    {"R8_127_5_to_I1_overflows", Variant(127.5), VT_I1, DISP_E_OVERFLOW, {}},
    {"R8_minus_128_5_to_I1_is_minus_128", Variant(-128.5), VT_I1, S_OK, Variant(std::int8_t{-128})},
    {"R8_NaN_to_I4_overflows", Variant(kNaN), VT_I4, DISP_E_OVERFLOW, {}},
    {"R8_infinity_to_I8_overflows", Variant(kInf), VT_I8, DISP_E_OVERFLOW, {}},
    {"R8_2_pow_63_to_I8_overflows", Variant(9223372036854775808.0), VT_I8, DISP_E_OVERFLOW, {}},
    {"R8_2_pow_63_to_UI8", Variant(9223372036854775808.0), VT_UI8, S_OK, Variant(std::uint64_t{1} << 63)},
    {"R8_to_INT", Variant(-7.0), VT_INT, S_OK, Variant::FromInt(-7)},
    {"R8_to_R4_too_large_overflows", Variant(1e39), VT_R4, DISP_E_OVERFLOW, {}},
    {"R8_to_R4_tiny_is_zero", Variant(1e-50), VT_R4, S_OK, Variant(0.0f)},

    // Integers to integers: range checks.
    {"I4_256_to_UI1_overflows", Variant(256), VT_UI1, DISP_E_OVERFLOW, {}},
    {"I4_minus_1_to_UI1_overflows", Variant(-1), VT_UI1, DISP_E_OVERFLOW, {}},
    {"I4_255_to_UI1", Variant(255), VT_UI1, S_OK, Variant(std::uint8_t{255})},
    {"I4_32768_to_I2_overflows", Variant(32768), VT_I2, DISP_E_OVERFLOW, {}},
    {"I4_minus_32769_to_I2_overflows", Variant(-32769), VT_I2, DISP_E_OVERFLOW, {}},
    {"I4_minus_32768_to_I2", Variant(-32768), VT_I2, S_OK, Variant(std::int16_t{-32768})},
    {"UI2_65535_to_I2_overflows", Variant(std::uint16_t{65535}), VT_I2, DISP_E_OVERFLOW, {}},
    {"UI4_max_to_I4_overflows", Variant(std::uint32_t{0xFFFFFFFF}), VT_I4, DISP_E_OVERFLOW, {}},
    {"UI4_max_to_UINT", Variant(std::uint32_t{0xFFFFFFFF}), VT_UINT, S_OK, Variant::FromUInt(0xFFFFFFFF)},
    {"UI8_max_to_I8_overflows", Variant(std::numeric_limits<std::uint64_t>::max()), VT_I8, DISP_E_OVERFLOW, {}},
    {"I8_minus_1_to_UI8_overflows", Variant(std::int64_t{-1}), VT_UI8, DISP_E_OVERFLOW, {}},
    {"I1_minus_1_to_I8", Variant(std::int8_t{-1}), VT_I8, S_OK, Variant(std::int64_t{-1})},
    {"I2_to_R8", Variant(std::int16_t{-5}), VT_R8, S_OK, Variant(-5.0)},

    // Text to numbers, in the C locale's form.
    {"text_12abc_to_I4_mismatch", Variant("12abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
    {"text_12abc_to_R8_mismatch", Variant("12abc"), VT_R8, DISP_E_TYPEMISMATCH, {}},
    {"text_empty_to_I4_mismatch", Variant(""), VT_I4, DISP_E_TYPEMISMATCH, {}},
    {"text_blanks_to_I4_mismatch", Variant("   "), VT_I4, DISP_E_TYPEMISMATCH, {}},
    {"text_hex_to_I4_mismatch", Variant("0x10"), VT_I4, DISP_E_TYPEMISMATCH, {}},
    {"text_comma_decimal_to_R8_mismatch", Variant("2,5"), VT_R8, DISP_E_TYPEMISMATCH, {}},
    {"text_True_to_I4_mismatch", Variant("True"), VT_I4, DISP_E_TYPEMISMATCH, {}},
    {"text_blanks_around_to_I4", Variant(" 42 "), VT_I4, S_OK, Variant(42)},
    {"text_negative_to_I2", Variant("-7"), VT_I2, S_OK, Variant(std::int16_t{-7})},
    {"text_plus_to_UI1", Variant("+7"), VT_UI1, S_OK, Variant(std::uint8_t{7})},
    {"text_2_5_to_I4_is_2", Variant("2.5"), VT_I4, S_OK, Variant(2)},
    {"text_3_5_to_I4_is_4", Variant("3.5"), VT_I4, S_OK, Variant(4)},
    {"text_exponent_to_I4", Variant("1e3"), VT_I4, S_OK, Variant(1000)},
    {"text_300_to_UI1_overflows", Variant("300"), VT_UI1, DISP_E_OVERFLOW, {}},
    {"text_UI8_max_exact", Variant("18446744073709551615"), VT_UI8, S_OK,
     Variant(std::numeric_limits<std::uint64_t>::max())},
    {"text_I8_min_exact", Variant("-9223372036854775808"), VT_I8, S_OK, Variant(std::numeric_limits<std::int64_t>::min())},
    {"text_2_pow_63_to_I8_overflows", Variant("9223372036854775808"), VT_I8, DISP_E_OVERFLOW, {}},
    {"text_huge_integer_to_UI8_overflows", Variant("123456789012345678901234567890"), VT_UI8, DISP_E_OVERFLOW, {}},
    {"text_to_R8", Variant("1.5"), VT_R8, S_OK, Variant(1.5)},
    {"text_leading_point_to_R8", Variant(".25"), VT_R8, S_OK, Variant(0.25)},
    {"text_1e400_to_R8_overflows", Variant("1e400"), VT_R8, DISP_E_OVERFLOW, {}},
    {"text_1e_minus_400_to_R8_is_zero", Variant("1e-400"), VT_R8, S_OK, Variant(0.0)},
    {"text_to_R4", Variant("0.5"), VT_R4, S_OK, Variant(0.5f)},

    // VT_BOOL: true is -1 and keeps its bits in unsigned types.
    {"bool_true_to_UI1_is_255", Variant(true), VT_UI1, S_OK, Variant(std::uint8_t{255})},
    {"bool_true_to_UI2_is_65535", Variant(true), VT_UI2, S_OK, Variant(std::uint16_t{65535})},
    {"bool_true_to_UI4", Variant(true), VT_UI4, S_OK, Variant(std::uint32_t{0xFFFFFFFF})},
    {"bool_true_to_I2_is_minus_1", Variant(true), VT_I2, S_OK, Variant(std::int16_t{-1})},
    {"bool_true_to_I4_is_minus_1", Variant(true), VT_I4, S_OK, Variant(-1)},
    {"bool_false_to_UI1_is_0", Variant(false), VT_UI1, S_OK, Variant(std::uint8_t{0})},
    {"bool_true_to_R8_is_minus_1", Variant(true), VT_R8, S_OK, Variant(-1.0)},
    {"bool_true_to_text_is_minus_1", Variant(true), VT_BSTR, S_OK, Variant("-1")},
    {"bool_false_to_text_is_0", Variant(false), VT_BSTR, S_OK, Variant("0")},
    {"bool_true_to_text_alpha", Variant(true), VT_BSTR, S_OK, Variant("True"), VARIANT_ALPHABOOL},
    {"bool_false_to_text_alpha", Variant(false), VT_BSTR, S_OK, Variant("False"), VARIANT_ALPHABOOL},
    {"I4_5_to_bool_true", Variant(5), VT_BOOL, S_OK, Variant(true)},
    {"I4_0_to_bool_false", Variant(0), VT_BOOL, S_OK, Variant(false)},
    {"R8_0_1_to_bool_true", Variant(0.1), VT_BOOL, S_OK, Variant(true)},
    {"text_True_to_bool", Variant("True"), VT_BOOL, S_OK, Variant(true)},
    {"text_false_any_case_to_bool", Variant("fALSE"), VT_BOOL, S_OK, Variant(false)},
    {"text_hash_TRUE_to_bool", Variant("#TRUE#"), VT_BOOL, S_OK, Variant(true)},
    {"text_0_to_bool_false", Variant("0"), VT_BOOL, S_OK, Variant(false)},
    {"text_2_to_bool_true", Variant("2"), VT_BOOL, S_OK, Variant(true)},
    {"text_yes_to_bool_mismatch", Variant("yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},

    // Numbers to text.
    {"I4_to_text", Variant(-42), VT_BSTR, S_OK, Variant("-42")},
    {"UI8_max_to_text", Variant(std::numeric_limits<std::uint64_t>::max()), VT_BSTR, S_OK, Variant("18446744073709551615")},
    {"I8_min_to_text", Variant(std::numeric_limits<std::int64_t>::min()), VT_BSTR, S_OK, Variant("-9223372036854775808")},
    {"R8_2_5_to_text", Variant(2.5), VT_BSTR, S_OK, Variant("2.5")},
    {"R8_0_1_to_text", Variant(0.1), VT_BSTR, S_OK, Variant("0.1")},
    {"R8_third_to_text_15_digits", Variant(1.0 / 3.0), VT_BSTR, S_OK, Variant("0.333333333333333")},
    {"R8_1e14_to_text", Variant(1e14), VT_BSTR, S_OK, Variant("100000000000000")},
    {"R8_1e15_to_text_exponent", Variant(1e15), VT_BSTR, S_OK, Variant("1E+15")},
    {"R8_1e_minus_5_to_text", Variant(1e-5), VT_BSTR, S_OK, Variant("1E-05")},
    {"R8_minus_zero_to_text", Variant(-0.0), VT_BSTR, S_OK, Variant("0")},
    {"R4_0_1_to_text_7_digits", Variant(0.1f), VT_BSTR, S_OK, Variant("0.1")},
    {"R4_third_to_text", Variant(1.0f / 3.0f), VT_BSTR, S_OK, Variant("0.3333333")},

    // VT_EMPTY is 0, "" and false; anything becomes empty.
    {"empty_to_I4_is_0", Variant(), VT_I4, S_OK, Variant(0)},
    {"empty_to_R8_is_0", Variant(), VT_R8, S_OK, Variant(0.0)},
    {"empty_to_text_is_empty", Variant(), VT_BSTR, S_OK, Variant("")},
    {"empty_to_bool_false", Variant(), VT_BOOL, S_OK, Variant(false)},
    {"I4_to_empty", Variant(42), VT_EMPTY, S_OK, Variant()},
    {"same_type_copies", Variant(std::int16_t{9}), VT_I2, S_OK, Variant(std::int16_t{9})},

    // DATE: days since 1899-12-30, the fraction the time of day.
    {"date_0_to_text", Variant::FromDate(0.0), VT_BSTR, S_OK, Variant("12:00:00 AM")},
    {"date_noon_to_text", Variant::FromDate(1.5), VT_BSTR, S_OK, Variant("12/31/1899 12:00:00 PM")},
    {"date_day_to_text", Variant::FromDate(45000.0), VT_BSTR, S_OK, Variant("3/15/2023")},
    {"date_negative_to_text", Variant::FromDate(-1.25), VT_BSTR, S_OK, Variant("12/29/1899 6:00:00 AM")},
    {"text_to_date", Variant("3/15/2023"), VT_DATE, S_OK, Variant::FromDate(45000.0)},
    {"text_iso_to_date", Variant("2023-03-15 12:00"), VT_DATE, S_OK, Variant::FromDate(45000.5)},
    {"text_time_to_date", Variant("6:00:00 PM"), VT_DATE, S_OK, Variant::FromDate(0.75)},
    {"text_before_epoch_to_date", Variant("12/29/1899 6:00:00 AM"), VT_DATE, S_OK, Variant::FromDate(-1.25)},
    {"text_bad_date_mismatch", Variant("2/30/2023"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
    {"text_number_to_date_mismatch", Variant("45000"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
    {"date_to_I4_rounds", Variant::FromDate(45000.75), VT_I4, S_OK, Variant(45001)},
    {"R8_to_date", Variant(2.25), VT_DATE, S_OK, Variant::FromDate(2.25)},
    {"R8_beyond_year_9999_to_date_overflows", Variant(1e7), VT_DATE, DISP_E_OVERFLOW, {}},

    // VT_ERROR only to and from 32-bit integers.
    {"error_to_I4", Variant::FromError(E_FAIL), VT_I4, S_OK, Variant(static_cast<std::int32_t>(E_FAIL))},
    {"I4_to_error", Variant(5), VT_ERROR, S_OK, Variant::FromError(5)},
    {"error_to_text_mismatch", Variant::FromError(E_FAIL), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
    {"R8_to_error_mismatch", Variant(1.0), VT_ERROR, DISP_E_TYPEMISMATCH, {}},

    // Types outside the set.
    {"to_unknown_type", Variant(1), 15, DISP_E_BADVARTYPE, {}},
    {"to_VT_CY", Variant(1), VT_CY, DISP_E_BADVARTYPE, {}},
    {"to_array_of_I4", Variant(1), VT_ARRAY | VT_I4, DISP_E_BADVARTYPE, {}},
    {"to_byref_I4", Variant(1), VT_BYREF | VT_I4, DISP_E_BADVARTYPE, {}},
    {"to_VT_NULL_mismatch", Variant(1), VT_NULL, DISP_E_TYPEMISMATCH, {}},
};

// The row name becomes part of the test name, so a new row needs a unique one made of letters,
// digits and underscores only, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Variant, ChangeType, ::testing::ValuesIn(kChangeCases),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// The C++ argument type alone picks the variant type, so a change to the overloads can silently
// change the type tag of existing calls.
TEST(Variant, ConstructorsPickTheTypeByWidthAndSign)
{
    EXPECT_EQ(Variant(std::int8_t{1}).vt(), VT_I1);
    EXPECT_EQ(Variant(std::uint8_t{1}).vt(), VT_UI1);
    EXPECT_EQ(Variant(std::int16_t{1}).vt(), VT_I2);
    EXPECT_EQ(Variant(std::uint16_t{1}).vt(), VT_UI2);
    // A plain int is VT_I4. VT_INT, VT_UINT, VT_DATE and VT_ERROR hold values whose C++ types
    // already select another tag, so they are made by the named From functions.
    EXPECT_EQ(Variant(1).vt(), VT_I4);
    EXPECT_EQ(Variant(1u).vt(), VT_UI4);
    EXPECT_EQ(Variant(1LL).vt(), VT_I8);
    EXPECT_EQ(Variant(1ULL).vt(), VT_UI8);
    EXPECT_EQ(Variant(1.0f).vt(), VT_R4);
    EXPECT_EQ(Variant(1.0).vt(), VT_R8);
    EXPECT_EQ(Variant(true).vt(), VT_BOOL);
    // A string literal needs an overload of its own: C++ prefers the built-in conversion from
    // pointer to bool over one to a string class, so without it "x" would become VT_BOOL.
    EXPECT_EQ(Variant("x").vt(), VT_BSTR);
    EXPECT_EQ(Variant(std::string_view("x")).vt(), VT_BSTR);
    EXPECT_EQ(Variant().vt(), VT_EMPTY);
    EXPECT_EQ(Variant::FromInt(1).vt(), VT_INT);
    EXPECT_EQ(Variant::FromUInt(1).vt(), VT_UINT);
    EXPECT_EQ(Variant::FromDate(1).vt(), VT_DATE);
    EXPECT_EQ(Variant::FromError(1).vt(), VT_ERROR);

    // The stored value is the 16-bit VARIANT_TRUE, -1, and not the 1 that a C++ true converts to.
    EXPECT_EQ(Variant(true).boolVal(), VARIANT_TRUE);
    EXPECT_EQ(Variant(false).boolVal(), VARIANT_FALSE);
    // 200 is above the signed 8-bit limit of 127, so a mix-up of signed and unsigned storage would
    // return a negative number. The 65535 below does the same for 16 bits.
    EXPECT_EQ(Variant(std::uint8_t{200}).bVal(), 200);
    EXPECT_EQ(Variant(std::int16_t{-5}).iVal(), -5);
    EXPECT_EQ(Variant(std::uint16_t{65535}).uiVal(), 65535);
    // Lies outside the 16-bit range, so a value cut to a short would not survive.
    EXPECT_EQ(Variant(-70000).lVal(), -70000);
    EXPECT_EQ(Variant(std::numeric_limits<std::uint64_t>::max()).ullVal(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(Variant(0.25f).fltVal(), 0.25f);
    // dblVal also reads a VT_R4 and widens it. 0.25 is a power of two and exact in both widths, so
    // the comparison needs no tolerance.
    EXPECT_EQ(Variant(0.25f).dblVal(), 0.25);
    EXPECT_EQ(Variant("abc").bstrVal(), "abc");
    EXPECT_EQ(Variant::FromError(E_FAIL).scode(), E_FAIL);
}

// Equality is strict and converts nothing first. The conversion table relies on this: a result
// with the right number but the wrong type must not pass.
TEST(Variant, EqualityNeedsTheSameTypeAndValue)
{
    EXPECT_NE(Variant(std::int16_t{1}), Variant(1));
    EXPECT_NE(Variant("1"), Variant(1));
    // Both hold the double 1.0; only the type tag tells them apart.
    EXPECT_NE(Variant(1.0), Variant::FromDate(1.0));
    EXPECT_EQ(Variant(), Variant());
    // A copy equals its source, NaN included.
    Variant nan(kNaN);
    Variant copy = nan;
    // A plain == on the doubles would be false here, since NaN never equals itself. Without this
    // rule the conversion test would report an unchanged NaN source as changed after a failure.
    EXPECT_EQ(copy, nan);
    // The two zeros differ in their sign bit, so comparing the raw bytes would not do either.
    EXPECT_EQ(Variant(0.0), Variant(-0.0));
    // VARIANT_BOOL values other than -1 are kept as they are.
    EXPECT_NE(Variant::FromVariantBool(1), Variant(true));
}

TEST(Variant, ValueSemantics)
{
    Variant a("first");
    Variant b = a;
    // Gives b a new text after the copy; a must keep its own, which shows that the two don't share
    // changes.
    b = Variant("second");
    EXPECT_EQ(a.bstrVal(), "first");
    // Only the target is checked after the move. What b holds now is left open, so nothing below
    // reads it.
    Variant moved = std::move(b);
    EXPECT_EQ(moved.bstrVal(), "second");
    // Clearing drops the text and the type tag together, which makes the variant equal to a newly
    // constructed one.
    moved.Clear();
    EXPECT_TRUE(moved.IsEmpty());
    EXPECT_EQ(moved, Variant());
}

// The free functions take pointers and return an HRESULT in the Windows manner. They must follow
// the same conversion rules as the member functions.
TEST(Variant, WindowsStyleFunctions)
{
    Variant src(std::string("17"));
    Variant dest;
    EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_UI1), S_OK);
    EXPECT_EQ(dest, Variant(std::uint8_t{17}));
    // With a separate destination the source keeps both its type and its text.
    EXPECT_EQ(src, Variant("17"));
    // In place.
    EXPECT_EQ(VariantChangeTypeEx(&src, &src, 0x0409, 0, VT_I2), S_OK);
    // Source and destination were the same object, so the text had to be read before the result
    // replaced it.
    EXPECT_EQ(src, Variant(std::int16_t{17}));
    // A null destination is reported as an error code and not written through.
    EXPECT_EQ(VariantChangeType(nullptr, &src, 0, VT_I2), E_INVALIDARG);
    EXPECT_EQ(VariantClear(&src), S_OK);
    EXPECT_TRUE(src.IsEmpty());
}

// Writes each double as text and reads it back. The values cover zero, a negative, a fraction,
// both exponent signs and one with more digits than the text can carry.
TEST(Variant, TextRoundTripOfReals)
{
    // What a real writes as text reads back as the same value at its own precision.
    for (double d : {0.0, 1.0, -2.5, 123.456, 1e-10, 6.02214076e23, 9007199254740993.0}) {
        Variant text;
        // ASSERT ends the test here on failure, because the following steps would otherwise work
        // on a text that was never produced.
        ASSERT_EQ(Variant(d).ChangeTypeTo(text, VT_BSTR), S_OK);
        Variant back;
        ASSERT_EQ(text.ChangeTypeTo(back, VT_R8), S_OK) << text.bstrVal();
        // The tolerance is relative because the text has 15 digits. The last value is stored as
        // 9007199254740992 and written as 9.00719925474099E+15, which is 2 too low, while the
        // limit there is about 90. For 0.0 the limit is 0, so it must return exactly.
        EXPECT_NEAR(back.dblVal(), d, std::fabs(d) * 1e-14) << text.bstrVal();
    }
}

// The conversion test prints these strings when a row fails, so they name the type as well as the
// value.
TEST(Variant, Describe)
{
    EXPECT_EQ(Variant(42).Describe(), "VT_I4 42");
    // The quotes tell the text "42" from the number 42 and make blanks at the ends visible.
    EXPECT_EQ(Variant("a").Describe(), "VT_BSTR \"a\"");
    EXPECT_EQ(Variant().Describe(), "VT_EMPTY");
    // A code without a name falls back to its number, so unsupported types can be printed too.
    EXPECT_EQ(VarTypeName(99), "VT_99");
}

} // namespace
