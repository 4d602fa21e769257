/*
 * Writes and removes the registry keys by which COM finds a class: the CLSID key with its plugin
 * path, and the ProgID keys that lead back to that CLSID. Registering overwrites what stood there
 * and logs a foreign path first. Unregistering removes a key only after reading it back and
 * finding that it still belongs to this build, so another build's registration survives. Neither
 * stops at a failure; the remaining steps are still tried and the result turns false.
 */
#include "tool/registration.h"

#include "win/guid.h"
#include "win/registry.h"

#include <climits>
#include <cstdlib>

namespace {

const std::string kClasses = "SOFTWARE\\Classes\\";

// Writes one text value under HKLM, creating the key when needed; a null name means the key's
// default value.
bool SetDefault(const std::string& key, const std::string& text, std::ostream& log, const char* name = nullptr)
{
    HKEY h = nullptr;
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
    if (rc == ERROR_SUCCESS) {
        // REG_SZ data counts its terminating zero, hence size() + 1: Apartment is stored as 10
        // bytes.
        rc = RegSetValueEx(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1));
        RegCloseKey(h);
    }
    if (rc != ERROR_SUCCESS) {
        log << "  cannot write HKLM\\" << key << ": error " << rc << "\n";
        return false;
    }
    return true;
}

// The text of a value; false when the key or a text value is missing.
bool GetText(const std::string& key, const char* name, std::string& out)
{
    HKEY h = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    bool ok = RegQueryValueEx(h, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ;
    if (ok) {
        std::string buf(size, '\0');
        ok = RegQueryValueEx(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) == ERROR_SUCCESS;
        // The stored text may or may not carry its terminating zero, so trailing zeros are
        // dropped; left in, they would make a comparison with a path fail.
        buf.resize(std::min<std::size_t>(size, buf.size()));
        while (!buf.empty() && buf.back() == '\0')
            buf.pop_back();
        out = buf;
    }
    RegCloseKey(h);
    return ok;
}

bool KeyExists(const std::string& key)
{
    HKEY h = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

// Compares the parsed values rather than the text; a text that does not parse equals nothing, not
// even itself.
bool SameGuid(const std::string& a, const std::string& b)
{
    auto ga = ParseGuid(a);
    auto gb = ParseGuid(b);
    return ga && gb && *ga == *gb;
}

// Whether a registered path names our plugin (the same text, or the same file).
bool SamePlugin(const std::string& registered, const std::string& ours)
{
    if (registered == ours)
        return true;
    char a[PATH_MAX], b[PATH_MAX];
    // realpath resolves links and relative parts but needs the file to exist, so a plugin already
    // deleted matches only by the text test above.
    return ::realpath(registered.c_str(), a) && ::realpath(ours.c_str(), b) && std::string(a) == b;
}

bool DeleteTree(const std::string& key, std::ostream& log)
{
    const LONG rc = RegDeleteTree(HKEY_LOCAL_MACHINE, key.c_str());
    // A key that is already gone counts as removed, not as a failure.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
        log << "  cannot remove HKLM\\" << key << ": error " << rc << "\n";
        return false;
    }
    log << "  removed HKLM\\" << key << "\n";
    return true;
}

// Removes a ProgID key that leads to clsid.
bool RemoveProgId(const std::string& progId, const std::string& clsid, std::ostream& log)
{
    if (progId.empty())
        return true;
    std::string registered;
    if (!GetText(kClasses + progId + "\\CLSID", nullptr, registered))
        return true;
    // A ProgID taken over by another class is left in place, and that counts as success.
    if (!SameGuid(registered, clsid)) {
        log << "  kept HKLM\\" << kClasses << progId << ": it leads to " << registered << "\n";
        return true;
    }
    return DeleteTree(kClasses + progId, log);
}

} // namespace

bool RegisterSimClasses(const std::vector<SimClass>& classes, std::ostream& log)
{
    bool ok = true;
    for (const SimClass& c : classes) {
        const std::string key = kClasses + "CLSID\\" + c.clsid;
        std::string before;
        if (GetText(key + "\\InprocServer32", nullptr, before) && !SamePlugin(before, c.path))
            log << "  " << c.clsid << " named " << before << " before\n";
        // &= does not short-circuit, so the later values are still written after one fails.
        ok &= SetDefault(key, c.description, log);
        ok &= SetDefault(key + "\\InprocServer32", c.path, log);
        ok &= SetDefault(key + "\\InprocServer32", "Apartment", log, "ThreadingModel");
        if (!c.progId.empty()) {
            ok &= SetDefault(key + "\\ProgID", c.progId, log);
            ok &= SetDefault(kClasses + c.progId, c.description, log);
            ok &= SetDefault(kClasses + c.progId + "\\CLSID", c.clsid, log);
        }
        if (!c.versionIndependentProgId.empty()) {
            ok &= SetDefault(key + "\\VersionIndependentProgID", c.versionIndependentProgId, log);
            ok &= SetDefault(kClasses + c.versionIndependentProgId, c.description, log);
            ok &= SetDefault(kClasses + c.versionIndependentProgId + "\\CLSID", c.clsid, log);
            if (!c.progId.empty())
                ok &= SetDefault(kClasses + c.versionIndependentProgId + "\\CurVer", c.progId, log);
        }
        log << "registered " << c.clsid << (c.progId.empty() ? "" : " " + c.progId) << " -> " << c.path << "\n";
    }
    return ok;
}

bool UnregisterSimClasses(const std::vector<SimClass>& classes, std::ostream& log)
{
    bool ok = true;
    for (const SimClass& c : classes) {
        const std::string key = kClasses + "CLSID\\" + c.clsid;
        std::string registered;
        const bool hasPath = GetText(key + "\\InprocServer32", nullptr, registered);
        // A foreign path keeps the whole class: continue skips its ProgIDs too.
        if (hasPath && !SamePlugin(registered, c.path)) {
            log << "kept " << c.clsid << ": it names " << registered << "\n";
            continue;
        }
        // A CLSID key without a plugin path cannot be shown to be ours, so it stays. With no key
        // at all the code goes on, to clear ProgIDs left behind.
        if (!hasPath && KeyExists(key)) {
            log << "kept " << c.clsid << ": it names no plugin of ours\n";
            continue;
        }
        if (hasPath)
            ok &= DeleteTree(key, log);
        ok &= RemoveProgId(c.progId, c.clsid, log);
        ok &= RemoveProgId(c.versionIndependentProgId, c.clsid, log);
        log << "unregistered " << c.clsid << "\n";
    }
    return ok;
}
