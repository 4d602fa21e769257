/*
 * Turns a GUID into its 38-character braced text, either as a string or copied with its null into
 * a caller's buffer; the buffer form is built on the string form.
 */
#include "win/guid.h"

#include <cstdio>
#include <cstring>

std::string FormatGuid(const GUID& g)
{
    char buf[kGuidTextLength + 1];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                  static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::string(buf, kGuidTextLength);
}

int StringFromGUID2(REFGUID g, char* buf, int size)
{
    // A null buffer is answered like one that is too small.
    if (!buf || size < static_cast<int>(kGuidTextLength + 1)) {
        return 0;
    }
    std::string text = FormatGuid(g);
    std::memcpy(buf, text.c_str(), kGuidTextLength + 1);
    return static_cast<int>(kGuidTextLength + 1);
}
