// Version resources: a module's VS_VERSIONINFO block, its writer and the Windows reading API.
//
// The block is laid out as Windows lays it out: nodes of wLength, wValueLength, wType
// (0 binary, 1 text), a NUL-terminated UTF-16 key, padding to 32 bits, the value, padding to
// 32 bits, the child nodes. The root "VS_VERSION_INFO" holds a VS_FIXEDFILEINFO and the
// children "StringFileInfo" (one string table per translation, keyed by 8 hex digits, with
// text values) and "VarFileInfo" ("Translation": pairs of WORD language, WORD code page).
//
// CMake's bexor_add_version_resource() places the block in the ELF section ".bexor.version"
// of an executable or shared library; GetFileVersionInfoSize / GetFileVersionInfo read it
// from there. Text values are UTF-16 in the block; GetFileVersionInfo appends a UTF-8 copy of
// them, which is what VerQueryValue hands out, as the "A" functions of Windows do.
#pragma once

#include "win/types.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
inline constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
inline constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x0000003F;
inline constexpr DWORD VOS_UNKNOWN = 0x00000000;
inline constexpr DWORD VFT_UNKNOWN = 0x00000000;
inline constexpr DWORD VFT_APP = 0x00000001;
inline constexpr DWORD VFT_DLL = 0x00000002;

// The default translation: U.S. English, Unicode code page (language << 16 | code page).
inline constexpr DWORD VERSION_DEFAULT_TRANSLATION = 0x040904B0;

struct VS_FIXEDFILEINFO
{
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// ---- reading --------------------------------------------------------------------------------

// Bytes needed for GetFileVersionInfo; 0 for a missing or unreadable file, a file that is not
// ELF or one without a version resource. *handle (may be null) is set to 0.
DWORD GetFileVersionInfoSize(const char* filename, DWORD* handle);

// Copies the file's version resource into data (len bytes, at least what
// GetFileVersionInfoSize gave). FALSE when there is none or len is too small.
BOOL GetFileVersionInfo(const char* filename, DWORD handle, DWORD len, void* data);

// Finds a value in a block from GetFileVersionInfo:
//   "\"                                -> the VS_FIXEDFILEINFO, *len = 52
//   "\VarFileInfo\Translation"         -> the DWORD pairs, *len in bytes
//   "\StringFileInfo\040904b0\Name"    -> a UTF-8 string, *len in characters with the NUL
// Names match without regard to case. FALSE when there is no such value.
BOOL VerQueryValue(const void* block, const char* subBlock, void** buffer, UINT* len);

// The same for a raw block held in memory (rawLen bytes from the start of the section): the
// size a reading buffer needs, and the filling of that buffer. 0 / FALSE for a block that is
// not a VS_VERSIONINFO.
DWORD GetVersionInfoSizeFromBlock(const void* raw, std::size_t rawLen);
BOOL GetVersionInfoFromBlock(const void* raw, std::size_t rawLen, DWORD len, void* data);

// ---- writing --------------------------------------------------------------------------------

struct VersionStringEntry
{
    std::u16string_view name;
    std::u16string_view value;
};

struct VersionResourceFields
{
    DWORD fileVersionMS = 0;
    DWORD fileVersionLS = 0;
    DWORD productVersionMS = 0;
    DWORD productVersionLS = 0;
    DWORD translation = VERSION_DEFAULT_TRANSLATION; // language << 16 | code page
    DWORD fileType = VFT_UNKNOWN;
    const VersionStringEntry* strings = nullptr;
    std::size_t stringCount = 0;
};

namespace version_detail {

// Writes nodes into out (when given) and counts bytes either way, so one pass measures and
// the next fills.
class BlockWriter
{
public:
    constexpr BlockWriter(unsigned char* out, std::size_t capacity) : m_out(out), m_capacity(capacity) {}

    constexpr std::size_t Pos() const { return m_pos; }

    constexpr void Byte(unsigned v)
    {
        if (m_out && m_pos < m_capacity)
            m_out[m_pos] = static_cast<unsigned char>(v & 0xFF);
        ++m_pos;
    }
    constexpr void Word(unsigned v)
    {
        Byte(v);
        Byte(v >> 8);
    }
    constexpr void Dword(DWORD v)
    {
        Word(v & 0xFFFF);
        Word(v >> 16);
    }
    constexpr void Text(std::u16string_view s)
    {
        for (char16_t c : s)
            Word(c);
        Word(0);
    }
    constexpr void Align()
    {
        while (m_pos % 4 != 0)
            Byte(0);
    }
    constexpr void PatchWord(std::size_t at, unsigned v)
    {
        if (m_out && at + 1 < m_capacity) {
            m_out[at] = static_cast<unsigned char>(v & 0xFF);
            m_out[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
        }
    }

    // Starts a node; EndNode(start) fills in its length.
    constexpr std::size_t BeginNode(unsigned valueLength, unsigned type, std::u16string_view key)
    {
        Align();
        const std::size_t start = m_pos;
        Word(0);
        Word(valueLength);
        Word(type);
        Text(key);
        Align();
        return start;
    }
    constexpr void EndNode(std::size_t start) { PatchWord(start, static_cast<unsigned>(m_pos - start)); }

private:
    unsigned char* m_out;
    std::size_t m_capacity;
    std::size_t m_pos = 0;
};

constexpr char16_t HexDigit(unsigned v) { return static_cast<char16_t>(v < 10 ? u'0' + v : u'A' + (v - 10)); }

constexpr void WriteBlock(BlockWriter& w, const VersionResourceFields& fields)
{
    const std::size_t root = w.BeginNode(sizeof(VS_FIXEDFILEINFO), 0, u"VS_VERSION_INFO");
    const DWORD fixed[13] = {
        VS_FFI_SIGNATURE,      VS_FFI_STRUCVERSION,     fields.fileVersionMS,
        fields.fileVersionLS,  fields.productVersionMS, fields.productVersionLS,
        VS_FFI_FILEFLAGSMASK,  0,                       VOS_UNKNOWN,
        fields.fileType,       0,                       0,
        0};
    for (DWORD d : fixed)
        w.Dword(d);

    if (fields.stringCount > 0) {
        const std::size_t sfi = w.BeginNode(0, 1, u"StringFileInfo");
        char16_t key[8] = {};
        for (int i = 0; i < 8; ++i)
            key[i] = HexDigit((fields.translation >> (28 - 4 * i)) & 0xF);
        const std::size_t table = w.BeginNode(0, 1, std::u16string_view(key, 8));
        for (std::size_t i = 0; i < fields.stringCount; ++i) {
            const VersionStringEntry& e = fields.strings[i];
            const std::size_t node =
                w.BeginNode(static_cast<unsigned>(e.value.size() + 1), 1, e.name);
            w.Text(e.value);
            w.EndNode(node);
        }
        w.EndNode(table);
        w.EndNode(sfi);
    }

    const std::size_t vfi = w.BeginNode(0, 1, u"VarFileInfo");
    const std::size_t var = w.BeginNode(4, 0, u"Translation");
    w.Word(fields.translation >> 16);    // language
    w.Word(fields.translation & 0xFFFF); // code page
    w.EndNode(var);
    w.EndNode(vfi);
    w.EndNode(root);
}

} // namespace version_detail

// Size of the block of those fields.
constexpr std::size_t VersionResourceSize(const VersionResourceFields& fields)
{
    version_detail::BlockWriter w(nullptr, 0);
    version_detail::WriteBlock(w, fields);
    return w.Pos();
}

// The block itself, built at compile time (the stamped modules) or at run time.
template <std::size_t N>
constexpr std::array<unsigned char, N> BuildVersionResource(const VersionResourceFields& fields)
{
    std::array<unsigned char, N> block{};
    version_detail::BlockWriter w(block.data(), N);
    version_detail::WriteBlock(w, fields);
    return block;
}

std::vector<unsigned char> BuildVersionResource(const VersionResourceFields& fields);

// Makes a DWORD pair of a version a.b.c.d: MS = a << 16 | b, LS = c << 16 | d.
constexpr DWORD VersionMS(WORD a, WORD b) { return MAKELONG(b, a); }
constexpr DWORD VersionLS(WORD c, WORD d) { return MAKELONG(d, c); }
