// COM registration of the prepared class in the registry, and its removal.
#include <filesystem>

#include "kit/entry_impl.h"
#include "kit/trace.h"
#include "win/registry.h"

namespace {

// Ends in a backslash, so the helpers below append a subkey as it stands; a subkey passed to them
// must not begin with one.
constexpr const char* kClasses = "SOFTWARE\\Classes\\";

// catid serves twice as a key name: below the class's own Implemented Categories, and below the
// machine-wide Component Categories, where description is stored.
struct Category {
    const char* catid;
    const char* description;
};
constexpr Category kCategories[] = {
    {CATID_OPCDAServer10_TEXT, "OPC Data Access Servers Version 1.0"},
    {CATID_OPCDAServer20_TEXT, "OPC Data Access Servers Version 2.0"},
    {CATID_OPCDAServer30_TEXT, "OPC Data Access Servers Version 3.0"},
};

// Writes the default value (or a named one) of a key below HKLM\SOFTWARE\Classes, creating
// the key. Returns a Windows error code.
LONG setText(const std::string& subKey, const char* name, const std::string& text)
{
    HKEY key = nullptr;
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, (kClasses + subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The size of a REG_SZ value counts its terminating zero: a text of 3 characters is written as
    // 4 bytes.
    rc = RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    return rc;
}

// Creates a key that needs no value, with any missing parents. A key that exists already is just
// opened, so registering again succeeds.
LONG createKey(const std::string& subKey)
{
    HKEY key = nullptr;
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, (kClasses + subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_WRITE, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS)
        RegCloseKey(key);
    return rc;
}

// An empty result stands for a missing key or value, a value of another type and a failed read
// alike; callers treat them all as not registered.
std::string readText(const std::string& subKey, const char* name = nullptr)
{
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (kClasses + subKey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    char buf[1024] = {};
    // The byte held back stays zero and ends the text even if the stored value has no terminator.
    // A value over 1023 bytes fails the query and reads as empty.
    DWORD size = sizeof buf - 1;
    DWORD type = 0;
    LONG rc = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_SZ ? std::string(buf) : std::string();
}

// Deletes the key with everything below it. A key that is already gone counts as success, so a
// removal can be repeated.
LONG deleteTree(const std::string& subKey)
{
    LONG rc = RegDeleteTree(HKEY_LOCAL_MACHINE, (kClasses + subKey).c_str());
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// A ProgID names a key of its own: refuse texts that would reach another key.
bool validProgId(const std::string& progId)
{
    // The empty text matters most: joined to kClasses it would name the Classes key itself, and
    // deleteTree would take the whole tree. 255 characters pass, 256 do not.
    return !progId.empty() && progId.find('\\') == std::string::npos && progId.size() < 256;
}

// Lets a sequence run to its end and still report its first failure: results 0, 5, 0, 2 leave 5 in
// first.
void keep(LONG& first, LONG rc)
{
    if (first == ERROR_SUCCESS && rc != ERROR_SUCCESS)
        first = rc;
}

std::string programPath(const std::string& set)
{
    if (!set.empty())
        return set;
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

} // namespace

// The class's own key only marks membership by its presence. The description goes to a key that
// other servers use too, which is why removeCategoryKeys leaves that one in place.
static void SOSrvEntryRegistrationWriteCategories(const std::string& clsid, LONG& first)
{
    for (const Category& c : kCategories) {
        keep(first, createKey("CLSID\\" + clsid + "\\Implemented Categories\\" + c.catid));
        keep(first, setText(std::string("Component Categories\\") + c.catid, "409", c.description));
    }
}

HRESULT SOSrvEntry::writeComRegistration()
{
    SOSrvClassIdentity id;
    std::string path;
    {
        // Works on a copy, so the lock is not held during the registry writes below.
        std::lock_guard l(m_impl->lock);
        id = m_impl->classes[m_impl->prepared].identity;
        id.vendor = m_impl->vendor;
        path = m_impl->programPath;
    }
    if (id.clsid.empty())
        return E_UNEXPECTED; // nothing prepared
    id.programPath = programPath(path);
    const std::string clsidKey = "CLSID\\" + id.clsid;
    // From here each write is tried even after a failure, and nothing is rolled back: an error
    // return can leave a partial registration.
    LONG rc = ERROR_SUCCESS;
    keep(rc, setText(clsidKey, nullptr, id.description));
    keep(rc, setText(clsidKey, "AppID", id.clsid));
    keep(rc, setText(clsidKey + "\\LocalServer32", nullptr, id.programPath));
    if (validProgId(id.progId))
        keep(rc, setText(clsidKey + "\\ProgID", nullptr, id.progId));
    if (validProgId(id.versionIndependentProgId))
        keep(rc, setText(clsidKey + "\\VersionIndependentProgID", nullptr, id.versionIndependentProgId));
    keep(rc, setText("AppID\\" + id.clsid, nullptr, id.description));
    // The link from the ProgID back to the class is what removeComRegistration checks before it
    // deletes the ProgID's key.
    if (validProgId(id.progId)) {
        keep(rc, setText(id.progId, nullptr, id.description));
        keep(rc, setText(id.progId + "\\CLSID", nullptr, id.clsid));
    }
    // Shared by every class of the program: it names the class registered last.
    if (validProgId(id.versionIndependentProgId)) {
        keep(rc, setText(id.versionIndependentProgId, nullptr, id.description));
        keep(rc, setText(id.versionIndependentProgId + "\\CLSID", nullptr, id.clsid));
        if (validProgId(id.progId))
            keep(rc, setText(id.versionIndependentProgId + "\\CurVer", nullptr, id.progId));
    }
    SOSrvEntryRegistrationWriteCategories(id.clsid, rc);
    if (rc != ERROR_SUCCESS) {
        SOCMN_TRACE(SOCMNTRACE_L_ERR, SOCMNTRACE_G_REGISTER, "[entry]", "registration of %s failed: error %ld",
                    id.clsid.c_str(), static_cast<long>(rc));
        return HRESULT_FROM_WIN32(rc);
    }
    // Reached only when every write succeeded. The listeners are called without the lock, so they
    // may call methods that take it; the copied pointers do not keep a listener alive.
    std::vector<SOSrvEntryListener*> listeners;
    {
        std::lock_guard l(m_impl->lock);
        listeners = m_impl->listeners;
    }
    for (auto* listener : listeners)
        listener->comRegistrationWritten(id);
    return S_OK;
}

HRESULT SOSrvEntry::writeCategoryKeys()
{
    std::string clsid;
    {
        std::lock_guard l(m_impl->lock);
        clsid = m_impl->classes[m_impl->prepared].identity.clsid;
    }
    if (clsid.empty())
        return E_UNEXPECTED;
    LONG rc = ERROR_SUCCESS;
    SOSrvEntryRegistrationWriteCategories(clsid, rc);
    return HRESULT_FROM_WIN32(rc);
}

// Covers every defined class, while writeCategoryKeys writes for the prepared one only.
HRESULT SOSrvEntry::removeCategoryKeys()
{
    std::vector<std::string> clsids;
    {
        std::lock_guard l(m_impl->lock);
        for (auto& c : m_impl->classes)
            if (c.defined)
                clsids.push_back(c.identity.clsid);
    }
    LONG rc = ERROR_SUCCESS;
    for (auto& clsid : clsids) {
        HKEY key = nullptr;
        // Only a class that is still registered has categories to remove.
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (kClasses + std::string("CLSID\\") + clsid).c_str(), 0, KEY_READ,
                         &key) != ERROR_SUCCESS)
            continue;
        RegCloseKey(key);
        keep(rc, deleteTree("CLSID\\" + clsid + "\\Implemented Categories"));
    }
    return HRESULT_FROM_WIN32(rc);
}

HRESULT SOSrvEntry::removeComRegistration()
{
    std::vector<SOSrvClassIdentity> ids;
    {
        std::lock_guard l(m_impl->lock);
        for (auto& c : m_impl->classes) {
            if (!c.defined)
                continue;
            ids.push_back(c.identity);
            ids.back().vendor = m_impl->vendor;
        }
    }
    LONG rc = ERROR_SUCCESS;
    // keep() takes Windows error codes and removeCategoryKeys returns an HRESULT, so any failure
    // there is recorded as access denied.
    keep(rc, static_cast<LONG>(removeCategoryKeys() == S_OK ? ERROR_SUCCESS : ERROR_ACCESS_DENIED));
    for (auto& id : ids) {
        const std::string clsidKey = "CLSID\\" + id.clsid;
        // The ProgIDs as registered, else as set in this run.
        std::string progId = readText(clsidKey + "\\ProgID");
        // Both ProgIDs must be read before clsidKey is deleted further down, since they are stored
        // below it.
        std::string viProgId = readText(clsidKey + "\\VersionIndependentProgID");
        if (progId.empty())
            progId = id.progId;
        if (viProgId.empty())
            viProgId = id.versionIndependentProgId;
        // Deleted only while it still points at this class; a ProgID that another class has taken
        // over stays.
        if (validProgId(progId) && readText(progId + "\\CLSID") == id.clsid)
            keep(rc, deleteTree(progId));
        if (validProgId(viProgId) && readText(viProgId + "\\CLSID") == id.clsid)
            keep(rc, deleteTree(viProgId));
        keep(rc, deleteTree("AppID\\" + id.clsid));
        keep(rc, deleteTree(clsidKey));
        // Kept for the second loop and for the listeners, which get the names actually looked up.
        id.progId = progId;
        id.versionIndependentProgId = viProgId;
    }
    // A version-independent ProgID left pointing at a removed class of ours goes too.
    for (auto& id : ids) {
        const std::string& vi = id.versionIndependentProgId;
        if (!validProgId(vi))
            continue;
        // Example: class A records V, V's CLSID names class B, and B records W. The loop above
        // leaves V, as it does not point at A; here it matches B and goes.
        std::string target = readText(vi + "\\CLSID");
        for (auto& other : ids)
            if (target == other.clsid)
                keep(rc, deleteTree(vi));
    }
    std::vector<SOSrvEntryListener*> listeners;
    {
        std::lock_guard l(m_impl->lock);
        listeners = m_impl->listeners;
    }
    // Unlike after a registration, the listeners are told of each defined class even when some
    // deletions failed.
    for (auto& id : ids)
        for (auto* listener : listeners)
            listener->comRegistrationRemoved(id);
    return HRESULT_FROM_WIN32(rc);
}

// Takes effect at the next writeComRegistration; an empty path makes that call use the running
// program's own.
void SOSrvEntry::setProgramPath(const std::string& path)
{
    std::lock_guard l(m_impl->lock);
    m_impl->programPath = path;
}
