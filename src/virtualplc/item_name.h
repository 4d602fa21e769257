// Matching of tag names against their scanf-style forms ("%cB%iBit%i%s", "ANIN%i%s").
//
// The scan follows the C library's rules for the three conversions the forms use, and answers
// the count of assigned conversions the way sscanf does, but it never writes past a buffer and
// never overflows on a long number: a number beyond the int range is clamped to it.
#pragma once

#include <string>

struct ItemNameScan
{
    char letter = 0;     // the %c conversion
    int numbers[2]{};    // the %i conversions, in order
    std::string rest;    // the %s conversion
};

// Matches text against format, which may hold literal characters, white space (any amount of
// white space, none included), "%c", "%i" and "%s". Returns the number of conversions assigned;
// -1 when the text ended before the first conversion (sscanf's EOF). At most one %c, two %i
// and one %s are taken; further ones are not assigned.
[[nodiscard]] int ScanItemName(const char* text, const char* format, ItemNameScan& out);
