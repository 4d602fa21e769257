/*
 * Loads a file's version resource into one heap block and answers queries from it. Open fills the
 * block and the translation together; the getters get pointers into that block from VerQueryValue
 * and copy the data out, so their results outlive a later Free. With no block loaded they answer
 * FALSE or an empty string. GetOwnVersion takes the same path for the running program's own file.
 */
#include "app/version_info.h"

#include "win/paths.h"

#include <cstdio>
#include <cstring>

CVersionInfo::CVersionInfo() = default;

CVersionInfo::~CVersionInfo() = default;

BOOL CVersionInfo::Open(const char* filePath)
{
    // A second Open replaces what the object held instead of leaking it.
    Free();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSize(filePath, &handle);
    if (size == 0)
        return FALSE;
    m_pData = std::make_unique<BYTE[]>(size);
    void* translation = nullptr;
    UINT length = 0;
    if (GetFileVersionInfo(filePath, handle, size, m_pData.get())
        && VerQueryValue(m_pData.get(), "\\VarFileInfo\\Translation", &translation, &length)
        && length >= 2 * sizeof(WORD)) {
        WORD pair[2];
        std::memcpy(pair, translation, sizeof pair);
        // MAKELONG takes the low word first, so the language, stored first in the resource, is
        // passed second here only after being swapped by index: language 0x0409 with code page
        // 0x04B0 gives 0x040904B0.
        m_translation = MAKELONG(pair[1], pair[0]); // language << 16 | code page
        return TRUE;
    }
    // The block may already be allocated when a later call fails. Dropping it keeps the rule that
    // a non-null m_pData comes with its translation.
    Free();
    return FALSE;
}

void CVersionInfo::Free()
{
    m_pData.reset();
    m_translation = 0;
}

BOOL CVersionInfo::GetFixedInfo(VS_FIXEDFILEINFO& out) const
{
    if (!m_pData)
        return FALSE;
    void* fixed = nullptr;
    UINT length = 0;
    // A shorter answer is refused because the copy below reads a full structure.
    if (!VerQueryValue(m_pData.get(), "\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO))
        return FALSE;
    std::memcpy(&out, fixed, sizeof out);
    return TRUE;
}

namespace {

std::string FormatVersion(DWORD ms, DWORD ls)
{
    char text[64];
    // Each DWORD holds two 16-bit parts, high word first: ms 0x00020005 and ls 0x00010007 give
    // "2,5,1,7".
    std::snprintf(text, sizeof text, "%u,%u,%u,%u", unsigned{HIWORD(ms)}, unsigned{LOWORD(ms)},
                  unsigned{HIWORD(ls)}, unsigned{LOWORD(ls)});
    return text;
}

} // namespace

std::string CVersionInfo::GetFileVersionString() const
{
    VS_FIXEDFILEINFO info;
    if (!GetFixedInfo(info))
        return {};
    return FormatVersion(info.dwFileVersionMS, info.dwFileVersionLS);
}

std::string CVersionInfo::GetProductVersionString() const
{
    VS_FIXEDFILEINFO info;
    if (!GetFixedInfo(info))
        return {};
    return FormatVersion(info.dwProductVersionMS, info.dwProductVersionLS);
}

std::string CVersionInfo::QueryString(const char* valueName, DWORD translation) const
{
    if (!m_pData || !valueName)
        return {};
    if (translation == 0)
        translation = m_translation;
    char table[32];
    // The table name needs exactly eight hex digits, so the number is padded with zeros:
    // 0x040904B0 gives "\StringFileInfo\040904b0\".
    std::snprintf(table, sizeof table, "\\StringFileInfo\\%08lx\\", static_cast<unsigned long>(translation));
    const std::string path = table + std::string(valueName);
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValue(m_pData.get(), path.c_str(), &value, &length) || !value || length == 0)
        return {};
    return std::string(static_cast<const char*>(value));
}

void GetOwnVersion(WORD* major, WORD* minor, WORD* build)
{
    // These zeros remain when a step below fails, so the caller gets defined numbers either way.
    WORD v[3] = {0, 0, 0};
    // The whole path: a Linux path may be longer than Windows' MAX_PATH.
    const std::string self = ModuleFileName();
    CVersionInfo info;
    VS_FIXEDFILEINFO fixed;
    if (!self.empty() && info.Open(self.c_str()) && info.GetFixedInfo(fixed)) {
        v[0] = HIWORD(fixed.dwFileVersionMS);
        v[1] = LOWORD(fixed.dwFileVersionMS);
        v[2] = HIWORD(fixed.dwFileVersionLS);
    }
    if (major)
        *major = v[0];
    if (minor)
        *minor = v[1];
    if (build)
        *build = v[2];
}
