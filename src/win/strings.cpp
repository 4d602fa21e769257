/*
 * Looks texts up by id in the generated table and hands them out as a view, a std::string or a
 * copy cut to the caller's buffer. Both LoadString forms treat an unknown id as an empty text.
 */
#include "win/strings.h"

#include <algorithm>
#include <cstring>

std::optional<std::string_view> FindString(UINT id)
{
    std::size_t length = 0;
    const char* text = FindStringTableEntry(id, &length);
    if (!text) {
        return std::nullopt;
    }
    return std::string_view(text, length);
}

int CopyTextToBuffer(std::string_view text, char* buf, int size)
{
    if (!buf || size < 1) {
        return 0;
    }
    std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
    // With "é" (bytes C3 A9) and size 2, n starts at 1 and text[1] is A9, so n drops to 0.
    if (n < text.size()) {
        // Step back over continuation bytes so that no character is cut in half.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    if (n > 0) {
        std::memcpy(buf, text.data(), n);
    }
    buf[n] = '\0';
    return static_cast<int>(n);
}

int LoadString(UINT id, char* buf, int size)
{
    return CopyTextToBuffer(FindString(id).value_or(std::string_view()), buf, size);
}

int LoadString(HINSTANCE /*instance*/, UINT id, char* buf, int size)
{
    return LoadString(id, buf, size);
}

std::string LoadStringText(UINT id)
{
    auto text = FindString(id);
    return text ? std::string(*text) : std::string();
}
