// Registration of test classes in the test's private hive, the trace of the component
// layers, and whether a plugin is loaded.
#pragma once

#include "com/com.h"
#include "win/registry.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace comtest {

// Puts class, ProgID and current-version entries into the registry as default key values, each
// through the one writer below, so that a lookup can lead from a name to a class ID and from there
// to a plugin path. A separate part records component trace lines: TraceCapture empties a static
// list, then installs its sink, and its destructor removes the sink. List and mutex are shared by
// all captures, so two alive at once would mix their lines.
inline void SetDefault(const std::string& path, const std::string& text)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // REG_SZ data includes its terminating zero, hence the + 1: a path of 11 characters is written
    // as 12 bytes.
    RegSetValueEx(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                  static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
}

inline void RegisterInproc(REFCLSID clsid, const std::string& path)
{
    SetDefault(ClsidKeyPath(clsid) + "\\InprocServer32", path);
}

inline void RegisterProgId(const std::string& progId, const std::string& clsidText)
{
    SetDefault("SOFTWARE\\Classes\\" + progId + "\\CLSID", clsidText);
}

inline void RegisterCurVer(const std::string& progId, const std::string& current)
{
    SetDefault("SOFTWARE\\Classes\\" + progId + "\\CurVer", current);
}

inline void Unregister(REFCLSID clsid) { RegDeleteTree(HKEY_LOCAL_MACHINE, ClsidKeyPath(clsid).c_str()); }

// A file in the suite's private home.
inline std::string HomeFile(const std::string& name)
{
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/" + name;
}

// True while the plugin at path is loaded in this process.
inline bool IsLoaded(const char* path)
{
    // RTLD_NOLOAD turns dlopen into a query that returns null instead of loading. A hit still adds
    // a reference, which dlclose must give back, or the check itself would keep the plugin loaded.
    void* h = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return false;
    ::dlclose(h);
    return true;
}

// Collects the trace lines of the component layers while it lives.
class TraceCapture
{
public:
    TraceCapture()
    {
        {
            std::lock_guard lock(Lock());
            Lines().clear();
        }
        SetComTraceSink(&Sink);
    }
    ~TraceCapture() { SetComTraceSink(nullptr); }

    [[nodiscard]] std::vector<std::pair<DWORD, std::string>> Get() const
    {
        std::lock_guard lock(Lock());
        return Lines();
    }
    [[nodiscard]] bool Contains(DWORD level, const std::string& part) const
    {
        // Get hands back a copy made under the lock, so this search does not block the sink.
        for (const auto& [l, text] : Get()) {
            if (l == level && text.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
    [[nodiscard]] std::string All() const
    {
        std::string all;
        for (const auto& [l, text] : Get())
            all += std::to_string(l) + ": " + text + "\n";
        return all;
    }

private:
    static std::mutex& Lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<DWORD, std::string>>& Lines()
    {
        static std::vector<std::pair<DWORD, std::string>> v;
        return v;
    }
    static void Sink(DWORD level, const char* line)
    {
        std::lock_guard lock(Lock());
        Lines().emplace_back(level, line);
    }
};

} // namespace comtest
