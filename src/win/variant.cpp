/*
 * Converts a tagged value between numbers, text, dates, booleans and error codes by the rules of
 * Windows automation. ChangeTypeTo does the work: it settles the special pairs first, writes text
 * straight from the source, and brings the other sources to one exact integer or real that is then
 * checked against the target's range. The helpers before it parse and print numbers and dates. The
 * output is assigned just before a success return, so a failed conversion leaves the destination
 * as it was; the VariantChangeType functions and ChangeType build on that.
 */
#include "win/variant.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>

namespace {

using Int128 = __int128;

// The value of a source on its way to the target: an exact integer, a real, or text.
struct Intermediate
{
    enum Kind { Integer, Real, Text } kind;
    // 128 bits hold both INT64_MIN and UINT64_MAX, so signed and unsigned sources share one path
    // and one range check without wrapping.
    Int128 integer = 0;
    double real = 0;
};

bool IsUnsignedType(VARTYPE vt)
{
    return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UINT || vt == VT_UI8;
}

// Inclusive bounds of an integer target. Callers must pass an integer type: the default branch
// serves VT_UI8, and any other code would get that range too.
void IntegerRange(VARTYPE vt, Int128& lo, Int128& hi)
{
    switch (vt) {
    case VT_I1: lo = INT8_MIN; hi = INT8_MAX; break;
    case VT_UI1: lo = 0; hi = UINT8_MAX; break;
    case VT_I2: lo = INT16_MIN; hi = INT16_MAX; break;
    case VT_UI2: lo = 0; hi = UINT16_MAX; break;
    case VT_I4: case VT_INT: lo = INT32_MIN; hi = INT32_MAX; break;
    case VT_UI4: case VT_UINT: lo = 0; hi = UINT32_MAX; break;
    case VT_I8: lo = INT64_MIN; hi = INT64_MAX; break;
    default: lo = 0; hi = UINT64_MAX; break;
    }
}

// Round half to even, as the automation conversions do ("banker's rounding").
double RoundHalfEven(double x)
{
    // floor leaves diff in [0, 1) for negative values too, so one rule serves both signs: 2.5 has
    // r = 2, which is even, and stays 2; 3.5 goes from 3 to 4; -2.5 has r = -3, which is odd, and
    // becomes -2.
    double r = std::floor(x);
    double diff = x - r;
    if (diff > 0.5) {
        r += 1.0;
    } else if (diff == 0.5 && std::fmod(r, 2.0) != 0.0) {
        r += 1.0;
    }
    return r;
}

// A real to an exact integer; false when it lies outside every 64-bit range.
bool RealToInteger(double x, Int128& out)
{
    // NaN and the infinities must go before the cast below, which is undefined for them.
    if (!std::isfinite(x)) {
        return false;
    }
    double r = RoundHalfEven(x);
    // 2^64 and -2^63 bound every target; beyond them the range check fails anyway.
    if (r >= 18446744073709551616.0 || r < -9223372036854775808.0) {
        return false;
    }
    // r is already whole and inside the bounds, so the cast drops nothing.
    out = static_cast<Int128>(r);
    return true;
}

// A fixed ASCII list instead of isspace, which depends on the C locale and is undefined for
// negative char values.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Folds only A-Z, so bytes of multi-byte UTF-8 characters must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

// A number in text: blanks around it, an optional sign, digits with an optional decimal
// point and exponent. Plain integers are kept exact; anything else becomes a real.
// Parsing never depends on the process locale.
std::optional<Intermediate> ParseNumber(std::string_view text)
{
    std::string_view s = Trim(text);
    if (s.empty()) {
        return std::nullopt;
    }
    bool negative = false;
    std::string_view body = s;
    // The digits must follow the sign directly: "- 5" and "+-5" end up with no mantissa digit and
    // are refused.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // Shape check: digits [. digits] [e [sign] digits], at least one mantissa digit.
    std::size_t i = 0, mantissaDigits = 0;
    bool plainInteger = true;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
        ++i;
        ++mantissaDigits;
    }
    // "5." and ".5" both pass because digits on either side of the point count together; a lone
    // "." fails the test below.
    if (i < body.size() && body[i] == '.') {
        plainInteger = false;
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
            ++i;
            ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0) {
        return std::nullopt;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        plainInteger = false;
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            ++i;
        }
        std::size_t expDigits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
            ++i;
            ++expDigits;
        }
        // An exponent mark needs digits, so "1e" and "1e+" are not numbers.
        if (expDigits == 0) {
            return std::nullopt;
        }
    }
    // The whole text has to be used up, which refuses "12abc", "1,000" and "0x10".
    if (i != body.size()) {
        return std::nullopt;
    }

    if (plainInteger) {
        // Exact up to the 64-bit ranges; longer numbers continue as reals.
        Int128 v = 0;
        bool fits = true;
        for (char c : body) {
            v = v * 10 + (c - '0');
            // Checked after every digit, so v is at most 2^64 before the next step and v * 10 + 9
            // stays far inside 128 bits. 2^64 itself still counts as exact and is turned down
            // later by the target's range check.
            if (v > static_cast<Int128>(UINT64_MAX) + 1) {
                fits = false;
                break;
            }
        }
        if (fits) {
            Intermediate r{Intermediate::Integer};
            r.integer = negative ? -v : v;
            return r;
        }
    }
    double d = 0;
    // The sign was taken off beforehand because from_chars does not accept a leading '+'; it is
    // put back on the result below.
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
    if (end != body.data() + body.size()) {
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
        // A negative exponent underflows to 0; anything else is beyond every target.
        auto e = body.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    Intermediate r{Intermediate::Real};
    r.real = negative ? -d : d;
    return r;
}

// Real to text as the automation conversions write it: "%.15G" for doubles, "%.7G" for
// floats (upper-case exponent), independent of the process locale.
std::string RealToText(double v, int precision)
{
    if (v == 0.0) {
        return "0"; // also for -0
    }
    if (std::isnan(v)) {
        return "NAN";
    }
    if (std::isinf(v)) {
        return v < 0 ? "-INF" : "INF";
    }
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general, precision);
    std::string s(buf.data(), ec == std::errc() ? end : buf.data());
    // to_chars writes the exponent mark in lower case.
    for (char& c : s) {
        if (c == 'e') {
            c = 'E';
        }
    }
    return s;
}

// Negating v + 1 and adding 1 back afterwards, in unsigned arithmetic, gives the magnitude without
// ever negating the lowest value. The cast to 64 bits means v must lie between -(2^64 - 1) and
// 2^64 - 1.
std::string IntegerToText(Int128 v)
{
    bool negative = v < 0;
    // The magnitude of every value here fits in 64 bits unsigned.
    unsigned __int128 m = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::array<char, 48> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<std::uint64_t>(m));
    (void)ec;
    return (negative ? "-" : "") + std::string(buf.data(), end);
}

// DATE: days since 1899-12-30; the fraction is the time of day, whatever the sign.
constexpr double kDateMin = -657434.0; // 0100-01-01
constexpr double kDateMax = 2958465.0; // 9999-12-31

// The open bounds one day beyond each limit admit any time of day on the first and last dates:
// 2958465.75 is 6 PM on the last day, and -657434.75 is 6 PM on the first. NaN fails both
// comparisons.
bool DateInRange(double d) { return d > kDateMin - 1.0 && d < kDateMax + 1.0; }

std::chrono::sys_days DateEpoch()
{
    using namespace std::chrono;
    return sys_days{year{1899} / December / 30};
}

// "M/D/YYYY h:mm:ss AM": the date alone at midnight, the time alone on day 0
// (so 0 is "12:00:00 AM").
std::string DateToText(double d)
{
    using namespace std::chrono;
    double whole = std::trunc(d);
    // The distance from the whole part is the time even before the epoch: -1.25 is day -1 plus
    // 0.25 of a day, so "12/29/1899 6:00:00 AM".
    double seconds = std::round(std::fabs(d - whole) * 86400.0);
    long long days = static_cast<long long>(whole);
    if (seconds >= 86400.0) {
        seconds = 0;
        days += d < 0 ? -1 : 1;
    }
    long secs = static_cast<long>(seconds);
    std::string out;
    char buf[64];
    if (days != 0) {
        year_month_day ymd{DateEpoch() + std::chrono::days{days}};
        std::snprintf(buf, sizeof buf, "%u/%u/%d", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<int>(ymd.year()));
        out = buf;
    }
    // Day 0 always shows its time, so the result is never empty; on other days midnight is left
    // out.
    if (secs != 0 || days == 0) {
        int h = static_cast<int>(secs / 3600), m = static_cast<int>(secs / 60 % 60), s = static_cast<int>(secs % 60);
        // Hours 0 and 12 both show as 12 and only AM or PM tells them apart; 13 becomes 1 PM.
        int h12 = h % 12 == 0 ? 12 : h % 12;
        std::snprintf(buf, sizeof buf, "%s%d:%02d:%02d %s", out.empty() ? "" : " ", h12, m, s, h < 12 ? "AM" : "PM");
        out += buf;
    }
    return out;
}

// Reads an unsigned decimal field; advances s.
bool ReadField(std::string_view& s, int& value, std::size_t maxDigits)
{
    std::size_t n = 0;
    value = 0;
    while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9') {
        value = value * 10 + (s[n] - '0');
        ++n;
    }
    if (n == 0) {
        return false;
    }
    s.remove_prefix(n);
    return true;
}

// Takes c off the front of s if it is there; otherwise s is untouched, so callers can try one
// separator after another.
bool Consume(std::string_view& s, char c)
{
    if (!s.empty() && s.front() == c) {
        s.remove_prefix(1);
        return true;
    }
    return false;
}

// Dates as written by DateToText ("M/D/YYYY", "h:mm[:ss] [AM|PM]", or both) and in ISO form
// ("YYYY-MM-DD", optionally followed by blank or 'T' and "HH:MM[:SS]").
std::optional<double> ParseDate(std::string_view text)
{
    using namespace std::chrono;
    std::string_view s = Trim(text);
    if (s.empty()) {
        return std::nullopt;
    }
    std::optional<long long> days;
    // Date part.
    {
        // Works on a copy, because the first number may be an hour. For "9:05" neither separator
        // follows the 9, s stays at the start and the time part reads it again.
        std::string_view t = s;
        int a = 0, b = 0, c = 0;
        if (ReadField(t, a, 4)) {
            bool iso = Consume(t, '-');
            bool us = !iso && Consume(t, '/');
            if (iso || us) {
                if (!ReadField(t, b, 2) || !Consume(t, iso ? '-' : '/') || !ReadField(t, c, 4)) {
                    return std::nullopt;
                }
                // ISO order is year, month, day; the slash form is month, day, year.
                int y = iso ? a : c, mo = iso ? b : a, dd = iso ? c : b;
                if (!iso && c < 100) {
                    return std::nullopt; // two-digit years are ambiguous
                }
                year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(dd)}};
                // Refuses dates that do not exist, such as 2/30/2024, before they are turned into
                // a day count.
                if (!ymd.ok()) {
                    return std::nullopt;
                }
                days = (sys_days{ymd} - DateEpoch()).count();
                s = t;
                // The 'T' belongs to the ISO form only; after a slash date it stays in s and makes
                // the time part fail.
                if (!s.empty() && (s.front() == 'T' || s.front() == 't') && iso) {
                    s.remove_prefix(1);
                }
                s = Trim(s);
            }
        }
    }
    // Time part.
    std::optional<long> secs;
    if (!s.empty()) {
        int h = 0, m = 0, sec = 0;
        if (!ReadField(s, h, 2) || !Consume(s, ':') || !ReadField(s, m, 2)) {
            return std::nullopt;
        }
        // Seconds may be left out, but a second colon must be followed by digits.
        if (Consume(s, ':') && !ReadField(s, sec, 2)) {
            return std::nullopt;
        }
        s = Trim(s);
        if (!s.empty()) {
            bool pm = EqualsNoCase(s, "PM");
            if (!pm && !EqualsNoCase(s, "AM")) {
                return std::nullopt;
            }
            // With AM or PM the hour is on the 12-hour clock, so "13:00 PM" and "0:30 AM" are
            // refused. Below, 12 % 12 makes "12:30 AM" 0:30 and "12:30 PM" 12:30. Without a suffix
            // the hour is 0 to 23.
            if (h < 1 || h > 12) {
                return std::nullopt;
            }
            h = h % 12 + (pm ? 12 : 0);
        }
        if (h > 23 || m > 59 || sec > 59) {
            return std::nullopt;
        }
        secs = h * 3600L + m * 60L + sec;
    }
    if (!days && !secs) {
        return std::nullopt;
    }
    double whole = static_cast<double>(days.value_or(0));
    double frac = static_cast<double>(secs.value_or(0)) / 86400.0;
    // Before day 0 the time moves the value away from zero, matching how DateToText reads it:
    // 12/29/1899 6:00 is -1 - 0.25 = -1.25.
    double d = whole < 0 ? whole - frac : whole + frac;
    if (!DateInRange(d)) {
        return std::nullopt;
    }
    return d;
}

} // namespace

// The types ChangeTypeTo accepts as source and target. VarTypeName knows more, such as VT_NULL,
// VT_CY and VT_DECIMAL, which have a name but no conversion. A type added here also needs its
// branches in ChangeTypeTo, operator== and Describe.
bool IsSupportedVarType(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_BOOL:
    case VT_BSTR: case VT_DATE: case VT_ERROR:
        return true;
    default:
        return false;
    }
}

std::string VarTypeName(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY: return "VT_EMPTY";
    case VT_NULL: return "VT_NULL";
    case VT_I1: return "VT_I1";
    case VT_UI1: return "VT_UI1";
    case VT_I2: return "VT_I2";
    case VT_UI2: return "VT_UI2";
    case VT_I4: return "VT_I4";
    case VT_UI4: return "VT_UI4";
    case VT_INT: return "VT_INT";
    case VT_UINT: return "VT_UINT";
    case VT_I8: return "VT_I8";
    case VT_UI8: return "VT_UI8";
    case VT_R4: return "VT_R4";
    case VT_R8: return "VT_R8";
    case VT_CY: return "VT_CY";
    case VT_DATE: return "VT_DATE";
    case VT_BSTR: return "VT_BSTR";
    case VT_DISPATCH: return "VT_DISPATCH";
    case VT_ERROR: return "VT_ERROR";
    case VT_BOOL: return "VT_BOOL";
    case VT_VARIANT: return "VT_VARIANT";
    case VT_UNKNOWN: return "VT_UNKNOWN";
    case VT_DECIMAL: return "VT_DECIMAL";
    // A code without a case keeps its decimal number, so messages can still tell it apart.
    default: return "VT_" + std::to_string(vt);
    }
}

// INT is the same C++ type as std::int32_t, so a constructor could not tell VT_INT from VT_I4; the
// type has to be named.
Variant Variant::FromInt(INT v)
{
    Variant r;
    r.setSigned(VT_INT, v);
    return r;
}

Variant Variant::FromUInt(UINT v)
{
    Variant r;
    r.setUnsigned(VT_UINT, v);
    return r;
}

// DATE is a plain double, hence a factory here too. The range is not checked: an out-of-range date
// can be held and is refused only when converted to text.
Variant Variant::FromDate(DATE v)
{
    Variant r;
    r.m_vt = VT_DATE;
    r.m_num.d = v;
    return r;
}

Variant Variant::FromError(SCODE v)
{
    Variant r;
    r.setSigned(VT_ERROR, v);
    return r;
}

// Passes v on as given instead of reducing it to VARIANT_TRUE or VARIANT_FALSE; the text
// conversion counts any value other than VARIANT_FALSE as true.
Variant Variant::FromVariantBool(VARIANT_BOOL v)
{
    Variant r;
    r.setSigned(VT_BOOL, v);
    return r;
}

void Variant::Clear()
{
    m_vt = VT_EMPTY;
    m_num.u = 0;
    m_str.clear();
    // clear() alone keeps the capacity; this asks the string to give the memory back as well.
    m_str.shrink_to_fit();
}

// VT_R4 lives in the float member, while VT_R8 and VT_DATE use the double, so the type decides
// which one may be read.
float Variant::fltVal() const
{
    return m_vt == VT_R4 ? m_num.f : static_cast<float>(m_num.d);
}

double Variant::dblVal() const
{
    return m_vt == VT_R4 ? static_cast<double>(m_num.f) : m_num.d;
}

HRESULT Variant::ChangeType(VARTYPE to, LCID locale, USHORT flags)
{
    // ChangeTypeTo reads this object while it builds the result, so an in-place conversion goes
    // through a temporary that replaces the value only on success.
    Variant out;
    HRESULT hr = ChangeTypeTo(out, to, locale, flags);
    if (SUCCEEDED(hr)) {
        *this = std::move(out);
    }
    return hr;
}

HRESULT Variant::ChangeTypeTo(Variant& out, VARTYPE to, LCID /*locale*/, USHORT flags) const
{
    // VT_NULL is a known type that nothing converts to, so it gets a mismatch instead of the
    // bad-type error. As a source it fails the support check below and gives DISP_E_BADVARTYPE.
    if (to == VT_NULL) {
        return DISP_E_TYPEMISMATCH;
    }
    if (!IsSupportedVarType(to)) {
        return DISP_E_BADVARTYPE;
    }
    if (!IsSupportedVarType(m_vt)) {
        return DISP_E_BADVARTYPE;
    }
    // The same type is a plain copy with no range check, so an infinite VT_R8 or an out-of-range
    // VT_DATE passes unchanged.
    if (to == m_vt) {
        out = *this;
        return S_OK;
    }
    if (to == VT_EMPTY) {
        out = Variant();
        return S_OK;
    }
    // Error codes convert only to and from 32-bit integers.
    if (m_vt == VT_ERROR || to == VT_ERROR) {
        if (m_vt == VT_ERROR && to == VT_I4) {
            out = Variant(static_cast<std::int32_t>(scode()));
            return S_OK;
        }
        if (to == VT_ERROR && m_vt == VT_I4) {
            out = FromError(lVal());
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    }

    // Text targets take every other source directly.
    if (to == VT_BSTR) {
        std::string text;
        switch (m_vt) {
        case VT_EMPTY: break;
        case VT_BOOL:
            // Without the flag a true value prints as its number, "-1" for VARIANT_TRUE.
            if (flags & VARIANT_ALPHABOOL) {
                text = boolVal() != VARIANT_FALSE ? "True" : "False";
            } else {
                text = IntegerToText(boolVal());
            }
            break;
        // Seven digits hide the float's binary tail: 0.1f gives "0.1", where 15 digits would give
        // "0.100000001490116".
        case VT_R4: text = RealToText(m_num.f, 7); break;
        case VT_R8: text = RealToText(m_num.d, 15); break;
        case VT_DATE:
            if (!DateInRange(m_num.d)) {
                return DISP_E_OVERFLOW;
            }
            text = DateToText(m_num.d);
            break;
        default:
            // The unsigned member must be read for unsigned types, or the largest VT_UI8 would
            // print as -1.
            text = IsUnsignedType(m_vt) ? IntegerToText(static_cast<Int128>(m_num.u))
                                        : IntegerToText(static_cast<Int128>(m_num.i));
            break;
        }
        out = Variant(std::move(text));
        return S_OK;
    }

    // Source as an exact integer or a real.
    Intermediate value{Intermediate::Integer};
    switch (m_vt) {
    case VT_EMPTY: value.integer = 0; break;
    case VT_R4: value.kind = Intermediate::Real; value.real = m_num.f; break;
    case VT_R8: case VT_DATE: value.kind = Intermediate::Real; value.real = m_num.d; break;
    case VT_BSTR: {
        // Words are tried before numbers; other text goes on to ParseNumber, so "2" is true, "0"
        // is false and "yes" is a mismatch. The #TRUE# and #FALSE# forms must match in case.
        if (to == VT_BOOL) {
            std::string_view t = Trim(m_str);
            if (EqualsNoCase(t, "True") || t == "#TRUE#") {
                out = Variant(true);
                return S_OK;
            }
            if (EqualsNoCase(t, "False") || t == "#FALSE#") {
                out = Variant(false);
                return S_OK;
            }
        }
        // Text becomes a date only through ParseDate; a serial number such as "2.5" is not
        // accepted here, though the VT_R8 value 2.5 is.
        if (to == VT_DATE) {
            auto d = ParseDate(m_str);
            if (!d) {
                return DISP_E_TYPEMISMATCH;
            }
            out = FromDate(*d);
            return S_OK;
        }
        auto parsed = ParseNumber(m_str);
        if (!parsed) {
            return DISP_E_TYPEMISMATCH;
        }
        value = *parsed;
        break;
    }
    default:
        value.integer = IsUnsignedType(m_vt) ? static_cast<Int128>(m_num.u) : static_cast<Int128>(m_num.i);
        break;
    }

    if (to == VT_BOOL) {
        // Tests the real before any rounding, so 0.25 is true although it would round to 0 as an
        // integer.
        bool b = value.kind == Intermediate::Real ? value.real != 0.0 : value.integer != 0;
        out = Variant(b);
        return S_OK;
    }
    if (to == VT_R8 || to == VT_R4 || to == VT_DATE) {
        double d = value.kind == Intermediate::Real ? value.real : static_cast<double>(value.integer);
        if (to == VT_R4) {
            // Checked as a double, since narrowing a value beyond float's range is undefined. NaN
            // passes both tests and stays NaN.
            if (std::isinf(d) || std::fabs(d) > FLT_MAX) {
                return DISP_E_OVERFLOW;
            }
            out = Variant(static_cast<float>(d));
        } else if (to == VT_DATE) {
            if (std::isnan(d) || !DateInRange(d)) {
                return DISP_E_OVERFLOW;
            }
            out = FromDate(d);
        } else {
            // Reached by an infinite VT_R4 and by text such as "1e999", which ParseNumber turns
            // into infinity.
            if (std::isinf(d)) {
                return DISP_E_OVERFLOW;
            }
            out = Variant(d);
        }
        return S_OK;
    }

    // Integer targets.
    Int128 n = 0;
    // Reals are rounded before the range check: for VT_UI1, 254.5 becomes 254 and fits, while
    // 255.5 becomes 256 and overflows.
    if (value.kind == Intermediate::Real) {
        if (!RealToInteger(value.real, n)) {
            return DISP_E_OVERFLOW;
        }
    } else {
        n = value.integer;
    }
    // Has to come before the range check, which would refuse -1 for every unsigned target.
    if (m_vt == VT_BOOL) {
        // VARIANT_TRUE keeps its bits: -1 becomes 255 in VT_UI1, 65535 in VT_UI2, ...
        out = WrapInteger(to, m_num.i);
        return S_OK;
    }
    Int128 lo, hi;
    IntegerRange(to, lo, hi);
    if (n < lo || n > hi) {
        return DISP_E_OVERFLOW;
    }
    // The value fits the target, so its low 64 bits say everything: 18446744073709551615 travels
    // as -1 and is whole again in VT_UI8.
    out = WrapInteger(to, static_cast<std::int64_t>(static_cast<std::uint64_t>(n)));
    return S_OK;
}

// Stores the low bits of an integer in the form the rest of the class expects: zero-extended for
// unsigned types, sign-extended for signed ones. It does no range check; that is up to the caller.
Variant Variant::WrapInteger(VARTYPE to, std::int64_t bits)
{
    Variant r;
    r.m_vt = to;
    int width = 64;
    switch (to) {
    case VT_I1: case VT_UI1: width = 8; break;
    case VT_I2: case VT_UI2: width = 16; break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: width = 32; break;
    default: break;
    }
    std::uint64_t u = static_cast<std::uint64_t>(bits);
    // The 64-bit types skip this, as shifting a 64-bit one by 64 is undefined.
    if (width < 64) {
        std::uint64_t mask = (std::uint64_t{1} << width) - 1;
        u &= mask;
        // For VT_I1, bits 0xFF have bit 7 set and are extended to 64 ones, which read back as -1;
        // for VT_UI1 the same bits stay 255.
        if (!IsUnsignedType(to) && (u >> (width - 1)) != 0) {
            u |= ~mask; // sign-extend
        }
    }
    r.m_num.u = u;
    return r;
}

// Values of different types are never equal, even VT_I4 1 and VT_INT 1. Two NaNs count as equal
// here, unlike with plain doubles.
bool operator==(const Variant& a, const Variant& b)
{
    if (a.m_vt != b.m_vt) {
        return false;
    }
    switch (a.m_vt) {
    case VT_EMPTY: return true;
    case VT_BSTR: return a.m_str == b.m_str;
    case VT_R4: return a.m_num.f == b.m_num.f || (std::isnan(a.m_num.f) && std::isnan(b.m_num.f));
    case VT_R8:
    case VT_DATE: return a.m_num.d == b.m_num.d || (std::isnan(a.m_num.d) && std::isnan(b.m_num.d));
    // Compares all 64 bits, which works because integers are kept extended to full width, as
    // WrapInteger does.
    default: return a.m_num.u == b.m_num.u;
    }
}

std::string Variant::Describe() const
{
    std::string name = VarTypeName(m_vt);
    switch (m_vt) {
    case VT_EMPTY: return name;
    case VT_BSTR: return name + " \"" + m_str + "\"";
    // Nine digits identify a float and seventeen a double exactly, so values that differ also
    // print differently; 0.1 therefore shows as 0.10000000000000001 under VT_R8.
    case VT_R4: return name + " " + RealToText(m_num.f, 9);
    case VT_R8: return name + " " + RealToText(m_num.d, 17);
    // The readable date is added only inside the range DateToText can handle.
    case VT_DATE: return name + " " + RealToText(m_num.d, 17) + (DateInRange(m_num.d) ? " (" + DateToText(m_num.d) + ")" : "");
    default:
        return name + " " + (IsUnsignedType(m_vt) ? IntegerToText(static_cast<Int128>(m_num.u))
                                                   : IntegerToText(static_cast<Int128>(m_num.i)));
    }
}

void PrintTo(const Variant& v, std::ostream* os)
{
    *os << v.Describe();
}

// Passes locale 0, which has no effect on the result because ChangeTypeTo ignores the locale.
HRESULT VariantChangeType(Variant* dest, const Variant* src, USHORT flags, VARTYPE vt)
{
    return VariantChangeTypeEx(dest, src, 0, flags, vt);
}

HRESULT VariantChangeTypeEx(Variant* dest, const Variant* src, LCID locale, USHORT flags, VARTYPE vt)
{
    if (!dest || !src) {
        return E_INVALIDARG;
    }
    // Converting in place needs ChangeType's temporary. Note the argument order: flags come before
    // vt here but last in the member functions.
    if (dest == src) {
        return dest->ChangeType(vt, locale, flags);
    }
    return src->ChangeTypeTo(*dest, vt, locale, flags);
}
