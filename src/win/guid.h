// GUID: 128-bit identifiers of classes and interfaces, and their registry text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include "win/types.h"

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct GUID
{
    DWORD Data1 = 0;
    WORD Data2 = 0;
    WORD Data3 = 0;
    BYTE Data4[8] = {};

    friend constexpr bool operator==(const GUID&, const GUID&) = default;
    friend constexpr std::strong_ordering operator<=>(const GUID& a, const GUID& b)
    {
        if (auto c = a.Data1 <=> b.Data1; c != 0) return c;
        if (auto c = a.Data2 <=> b.Data2; c != 0) return c;
        if (auto c = a.Data3 <=> b.Data3; c != 0) return c;
        for (int i = 0; i < 8; ++i) {
            if (auto c = a.Data4[i] <=> b.Data4[i]; c != 0) return c;
        }
        return std::strong_ordering::equal;
    }
};

using CLSID = GUID;
using IID = GUID;
using REFGUID = const GUID&;
using REFCLSID = const GUID&;
using REFIID = const GUID&;

inline constexpr GUID GUID_NULL{};

inline constexpr bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }
inline constexpr bool IsEqualIID(REFIID a, REFIID b) { return a == b; }

// Length of the text form without its terminating null.
inline constexpr std::size_t kGuidTextLength = 38;

// Parses "{8-4-4-4-12}" hex digits of any case, braces required, nothing around it.
// Any other text gives no value.
[[nodiscard]] constexpr std::optional<GUID> ParseGuid(std::string_view text)
{
    if (text.size() != kGuidTextLength || text.front() != '{' || text.back() != '}') {
        return std::nullopt;
    }
    // Positions of the dashes inside the braces.
    for (std::size_t dash : {9u, 14u, 19u, 24u}) {
        if (text[dash] != '-') {
            return std::nullopt;
        }
    }
    auto hex = [&](std::size_t pos, std::size_t count, unsigned long long& value) {
        value = 0;
        for (std::size_t i = pos; i < pos + count; ++i) {
            char c = text[i];
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            value = value * 16 + d;
        }
        return true;
    };
    GUID g;
    unsigned long long v = 0;
    if (!hex(1, 8, v)) return std::nullopt;
    g.Data1 = static_cast<DWORD>(v);
    if (!hex(10, 4, v)) return std::nullopt;
    g.Data2 = static_cast<WORD>(v);
    if (!hex(15, 4, v)) return std::nullopt;
    g.Data3 = static_cast<WORD>(v);
    constexpr std::size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!hex(bytePos[i], 2, v)) return std::nullopt;
        g.Data4[i] = static_cast<BYTE>(v);
    }
    return g;
}

// A GUID written in the source as text; a malformed one does not compile.
consteval GUID GuidLiteral(const char* text)
{
    std::optional<GUID> g = ParseGuid(std::string_view(text));
    if (!g) {
        throw "malformed GUID text"; // not a constant expression: a compile error
    }
    return *g;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
[[nodiscard]] std::string FormatGuid(const GUID& g);

// StringFromGUID2 with a char buffer: writes the text form and its null, returns the
// characters written including the null (39), or 0 when size is too small (nothing written).
int StringFromGUID2(REFGUID g, char* buf, int size);

template <>
struct std::hash<GUID>
{
    std::size_t operator()(const GUID& g) const noexcept
    {
        std::uint64_t a = (static_cast<std::uint64_t>(g.Data1) << 32) | (static_cast<std::uint64_t>(g.Data2) << 16) | g.Data3;
        std::uint64_t b = 0;
        for (int i = 0; i < 8; ++i) {
            b = (b << 8) | g.Data4[i];
        }
        return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2)));
    }
};
