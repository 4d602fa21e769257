// CIni: the settings file "Bexor.ini", a typed layer over the private-profile functions, and
// the table of every section and key the program keeps in it.
//
// Text forms: integers as "%d", booleans as "Y"/"N"; a boolean reads true when its first
// character is '1', 'O' or 'Y' in any case. Values are read through a buffer of 1024
// characters, so a value has at most 1023 characters.
#pragma once

#include "win/types.h"

#include <memory>
#include <string>

class CProfileCache;
class CVirtualPLCServer;
class CDuvalinkServer;
class CPLCSIMServer;
class CCoDeSysServer;

class CIni
{
public:
    // Longest value read, without the terminating zero.
    static constexpr int MAX_VALUE = 1023;

    CIni();
    explicit CIni(const char* fileName);
    // Lets the system write out what it holds of the file (a pending EndWrites included).
    virtual ~CIni();

    CIni(const CIni&) = delete;
    CIni& operator=(const CIni&) = delete;

    // Stores the file name (null or empty: no file). TRUE when the new name is empty.
    BOOL SetFileName(const char* fileName);
    [[nodiscard]] const std::string& GetFileName() const { return m_fileName; }

    // The value; the default when the file yields no characters; empty while no file is set.
    [[nodiscard]] std::string GetString(const char* section, const char* key, const char* defaultValue) const;
    // The value's leading decimal number; the default for a missing key or an empty value,
    // 0 for text without leading digits and while no file is set.
    [[nodiscard]] LONG GetInt(const char* section, const char* key, LONG defaultValue) const;
    // The value as a boolean; the default when it is empty or missing, or no file is set.
    [[nodiscard]] BOOL GetBool(const char* section, const char* key, BOOL defaultValue) const;

    // Nonzero on success; 2 while no file is set.
    LONG WriteString(const char* section, const char* key, const char* text);
    LONG WriteInt(const char* section, const char* key, LONG value);
    LONG WriteBool(const char* section, const char* key, BOOL value);
    LONG DeleteKey(const char* section, const char* key);
    LONG DeleteSection(const char* section);

    // The writes between BeginWrites and EndWrites reach the file together, in one atomic
    // replacement of it, as the platform's profile cache writes a file. EndWrites: TRUE when
    // the file was written (or nothing was pending or no file is set).
    void BeginWrites();
    BOOL EndWrites();

    // A write that failed: the file, the reason and that the settings are not saved, on
    // stderr and in the trace.
    void ReportWriteFailure(int error) const;

private:
    // The result of a write, reported when it failed.
    LONG Checked(BOOL written) const;

    std::string m_fileName; // empty: no file set
    std::unique_ptr<CProfileCache> m_cache; // between BeginWrites and EndWrites
};

// The one settings-file object; start-up gives it the data folder's "Bexor.ini".
extern CIni theIni;

// Reads every back-end's keys from the settings file, section by section: "VirtualPLC" (the
// version mode applied at once after the section's other keys), "Duvalink", "PLCSIM",
// "CoDeSys". Missing keys give their defaults. Runs at start-up before Init, so the windows
// are written straight into the back-ends and then brought within each back-end's image.
void LoadDeviceSettings(CIni& ini, CVirtualPLCServer& virtualPlc, CDuvalinkServer& duvalink,
                        CPLCSIMServer& plcsim, CCoDeSysServer& codesys);

// Writes the same 35 keys in the same order from what the back-ends hold now, as one write of
// the file.
void SaveDeviceSettings(CIni& ini, CVirtualPLCServer& virtualPlc, CDuvalinkServer& duvalink,
                        CPLCSIMServer& plcsim, CCoDeSysServer& codesys);
