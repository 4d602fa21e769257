// The controller variable names of the CoDeSys back-end: which names stand for which I/O
// address, as the symbol table and the cyclic list's values name them.
//
// The scans follow the C library's rules for the forms they stand for (".EB%d%s",
// ".%cB%d%s", "__MIO.MIO_%c%c[%d]%s"): a literal character matches itself, %d skips white
// space and takes a sign and decimal digits, %s takes what is left after white space. They
// never read past the text's end; a number beyond the int range is clamped to it.
#pragma once

#include "device/device_server.h"

// A V2.3 symbol of the table: the part from the name's last '.' (the whole name without a
// '.') must be ".EB<n>" or ".AB<n>" with type code 3, or ".ANIN<n>" or ".ANOUT<n>" with type
// code 4, nothing after the number; the forms are tried in this order and the first that
// fits decides. True with the area and the number.
[[nodiscard]] bool MatchV2SymbolName(const char* name, unsigned long typeCode, IoArea& area, LONG& address);

// A V2.3 variable name of a changed value: the part from the last '.' as ".EB<n>", ".AB<n>",
// ".ANIN<n>" or ".ANOUT<n>" (no letter but E or A before the B).
[[nodiscard]] bool ParseV2VariableName(const char* name, IoArea& area, LONG& address);

// A V3 variable name: "__MIO.MIO_" then I or Q, B or W, '[' and the address; what follows the
// address is not examined.
[[nodiscard]] bool ParseV3VariableName(const char* name, IoArea& area, LONG& address);
