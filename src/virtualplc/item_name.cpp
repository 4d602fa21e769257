/*
 * Matches a text against a scanf-style form in one pass: the format drives the loop and the text
 * pointer follows. ScanInteger reads the numbers for ScanItemName, and values stored before a
 * mismatch stay in the result. The count tells the forms apart: with "%cB%iBit%i%s", "EB5" gives 2
 * and "EB5Bit3" gives 3.
 */
#include "virtualplc/item_name.h"

#include <cctype>
#include <climits>
#include <cstdint>

namespace {

// The cast keeps negative char values away from isspace, where they would be undefined.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Above every base in use, so the digit loop stops at any other character, the terminator
    // included.
    return 99;
}

// "%i": optional sign, then hexadecimal after "0x", octal after a leading 0, else decimal.
// False (nothing consumed that matters) when no digit follows.
bool ScanInteger(const char*& p, int& value)
{
    const char* s = p;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    int base = 10;
    bool anyDigit = false;
    // "010" reads as 8, while "08" reads as 0 and leaves the "8" in the text.
    if (*s == '0') {
        // A lone "0x" without a hex digit reads as the number 0 followed by "x".
        if ((s[1] == 'x' || s[1] == 'X') && DigitValue(s[2]) < 16) {
            base = 16;
            s += 2;
        } else {
            base = 8;
            anyDigit = true;
            ++s;
        }
    }
    std::int64_t magnitude = 0;
    for (; DigitValue(*s) < base; ++s) {
        anyDigit = true;
        // Growth stops once the value is past 2147483648, so 64 bits suffice; further digits are
        // still consumed.
        if (magnitude <= std::int64_t{INT_MAX} + 1)
            magnitude = magnitude * base + DigitValue(*s);
    }
    if (!anyDigit)
        return false;
    std::int64_t v = negative ? -magnitude : magnitude;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    value = static_cast<int>(v);
    // The caller's pointer moves only on success.
    p = s;
    return true;
}

}  // namespace

int ScanItemName(const char* text, const char* format, ItemNameScan& out)
{
    if (text == nullptr || format == nullptr)
        return -1;
    const char* p = text;
    int assigned = 0;
    int numbers = 0;
    bool letterTaken = false;
    bool restTaken = false;
    // The text ending before a conversion: EOF when nothing was assigned yet.
    auto inputEnded = [&] { return assigned == 0 ? -1 : assigned; };

    for (const char* f = format; *f != '\0'; ++f) {
        if (IsSpace(*f)) {
            while (IsSpace(*p))
                ++p;
            continue;
        }
        if (*f != '%') {
            if (*p == '\0')
                return inputEnded();
            if (*p != *f)
                return assigned;
            ++p;
            continue;
        }
        // A lone "%" at the end of the format reaches the default case, which returns before the
        // loop could step past the terminator.
        ++f;
        switch (*f) {
        case 'c':
            // Unlike the other conversions, this one skips no white space: a blank is a valid
            // letter.
            if (*p == '\0')
                return inputEnded();
            if (!letterTaken) {
                out.letter = *p;
                letterTaken = true;
                ++assigned;
            }
            ++p;
            break;
        case 'i': {
            while (IsSpace(*p))
                ++p;
            if (*p == '\0')
                return inputEnded();
            int value = 0;
            if (!ScanInteger(p, value))
                return assigned;
            // A third number is consumed but neither stored nor counted, which keeps the index
            // within the array.
            if (numbers < 2) {
                out.numbers[numbers++] = value;
                ++assigned;
            }
            break;
        }
        case 's': {
            while (IsSpace(*p))
                ++p;
            if (*p == '\0')
                return inputEnded();
            const char* begin = p;
            while (*p != '\0' && !IsSpace(*p))
                ++p;
            if (!restTaken) {
                out.rest.assign(begin, p);
                restTaken = true;
                ++assigned;
            }
            break;
        }
        case '%':
            if (*p == '\0')
                return inputEnded();
            if (*p != '%')
                return assigned;
            ++p;
            break;
        default:
            // A form this scanner does not know ends the match.
            return assigned;
        }
    }
    return assigned;
}
