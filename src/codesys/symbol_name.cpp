/*
 * Turns controller variable names into an I/O area and an address. The V2.3 functions cut a name
 * down to the part from its last dot and match it against fixed prefixes with a number behind
 * them; the V3 function checks the name from its start. They share one integer scanner and keep no
 * state. Area and address are written only once a name is accepted, so a caller's variables stay
 * untouched when the result is false.
 */
#include "codesys/symbol_name.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

// %d: white space, a sign, at least one digit. Advances p past what it took.
bool ScanInt(const char*& p, LONG& value)
{
    // Scanning runs on a copy, so p and value are unchanged when no digit is found.
    const char* s = p;
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    if (!std::isdigit(static_cast<unsigned char>(*s)))
        return false;
    long long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*s))) {
        // Once v passes 2147483648 further digits are consumed but no longer added, which keeps v
        // far inside long long. "99999999999" stops at 9999999999 and is clamped to 2147483647
        // below.
        if (v <= static_cast<long long>(INT_MAX) + 1)
            v = v * 10 + (*s - '0');
        ++s;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    value = static_cast<LONG>(v);
    p = s;
    return true;
}

// %s after a conversion: true when anything but white space is left.
bool HasRest(const char* p)
{
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return *p != '\0';
}

// "<prefix>%d%s" converts exactly the number.
bool PrefixNumber(const char* text, const char* prefix, LONG& number)
{
    const size_t n = std::strlen(prefix);
    if (std::strncmp(text, prefix, n) != 0)
        return false;
    const char* p = text + n;
    // With prefix ".EB", the text ".EB12" gives 12, ".EB12x" fails on the rest and ".EB" fails for
    // want of a digit.
    return ScanInt(p, number) && !HasRest(p);
}

// The part of a name that is examined: from its last '.' on, or the whole name.
const char* Examined(const char* name)
{
    // "PLC.EB4" is cut to ".EB4". A name without a dot comes back whole and then fits no form,
    // since each prefix begins with one.
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr ? dot : name;
}

} // namespace

bool MatchV2SymbolName(const char* name, unsigned long typeCode, IoArea& area, LONG& address)
{
    struct Form
    {
        const char* prefix;
        unsigned long typeCode;
        IoArea area;
    };
    static constexpr Form forms[] = {
        {".EB", 3, IOAREA_INPUT},
        {".AB", 3, IOAREA_OUTPUT},
        {".ANIN", 4, IOAREA_ANALOG_IN},
        {".ANOUT", 4, IOAREA_ANALOG_OUT},
    };
    if (name == nullptr)
        return false;
    const char* part = Examined(name);
    for (const Form& f : forms) {
        LONG number = 0;
        if (!PrefixNumber(part, f.prefix, number))
            continue;
        // A fitting name with another type code ends the search: ".EB7" with code 4 is refused.
        if (typeCode != f.typeCode)
            return false;
        area = f.area;
        address = number;
        return true;
    }
    return false;
}

bool ParseV2VariableName(const char* name, IoArea& area, LONG& address)
{
    if (name == nullptr)
        return false;
    const char* part = Examined(name);
    // ".%cB%d%s": the letter and the number, nothing after it.
    if (part[0] == '.' && part[1] != '\0' && part[2] == 'B') {
        const char* p = part + 3;
        LONG number = 0;
        if (ScanInt(p, number) && !HasRest(p)) {
            if (part[1] == 'E')
                area = IOAREA_INPUT;
            else if (part[1] == 'A')
                area = IOAREA_OUTPUT;
            else
                return false;
            address = number;
            return true;
        }
    }
    // The analog prefixes have 'N' where the block above wants 'B', so these names always get
    // here.
    LONG number = 0;
    if (PrefixNumber(part, ".ANIN", number)) {
        area = IOAREA_ANALOG_IN;
        address = number;
        return true;
    }
    if (PrefixNumber(part, ".ANOUT", number)) {
        area = IOAREA_ANALOG_OUT;
        address = number;
        return true;
    }
    return false;
}

bool ParseV3VariableName(const char* name, IoArea& area, LONG& address)
{
    static constexpr char PREFIX[] = "__MIO.MIO_";
    if (name == nullptr || std::strncmp(name, PREFIX, sizeof PREFIX - 1) != 0)
        return false;
    const char* p = name + sizeof PREFIX - 1;
    const char io = p[0];
    // Each character is read only after the one before it proved not to be the terminator; the ||
    // chain below does the same for p[2].
    const char width = io != '\0' ? p[1] : '\0';
    if (io == '\0' || width == '\0' || p[2] != '[')
        return false;
    p += 3;
    LONG number = 0;
    if (!ScanInt(p, number))
        return false;
    // "__MIO.MIO_QW[12]" has io 'Q' and width 'W', giving analog output 12.
    if (io == 'I' && width == 'B')
        area = IOAREA_INPUT;
    else if (io == 'Q' && width == 'B')
        area = IOAREA_OUTPUT;
    else if (io == 'I' && width == 'W')
        area = IOAREA_ANALOG_IN;
    else if (io == 'Q' && width == 'W')
        area = IOAREA_ANALOG_OUT;
    else
        return false;
    address = number;
    return true;
}
