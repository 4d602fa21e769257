// CVersionInfo: the version resource of a program file (fixed block, translation, string
// values); GetOwnVersion: the program's own file version.
#pragma once

#include "win/types.h"
#include "win/version.h"

#include <memory>
#include <string>

class CVersionInfo
{
public:
    CVersionInfo();
    ~CVersionInfo();
    CVersionInfo(const CVersionInfo&) = delete;
    CVersionInfo& operator=(const CVersionInfo&) = delete;

    // Loads the file's version resource and its first translation. FALSE when the file has
    // none or it cannot be read; the object is then empty.
    BOOL Open(const char* filePath);
    // Frees the data; the translation becomes 0.
    void Free();

    // Copies the fixed block. FALSE with nothing loaded or no fixed block.
    [[nodiscard]] BOOL GetFixedInfo(VS_FIXEDFILEINFO& out) const;
    // "%u,%u,%u,%u" of the file (product) version; empty without a fixed block.
    [[nodiscard]] std::string GetFileVersionString() const;
    [[nodiscard]] std::string GetProductVersionString() const;
    // A string value of the given translation (0: the object's own); empty when missing.
    [[nodiscard]] std::string QueryString(const char* valueName, DWORD translation = 0) const;

    // Language << 16 | code page of the first translation; 0 when nothing is loaded.
    [[nodiscard]] DWORD GetTranslation() const { return m_translation; }

private:
    std::unique_ptr<BYTE[]> m_pData; // the whole version resource, null when nothing is loaded
    DWORD m_translation = 0;
};

// The program's own file version: major, minor, build (0, 0, 0 when it cannot be read). Any
// pointer may be null.
void GetOwnVersion(WORD* major, WORD* minor, WORD* build);
