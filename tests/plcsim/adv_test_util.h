// Helpers of the PLCSIM Advanced suites: the registry value that names the runtime's folder,
// and the stand-in runtime's test interface, reached through a reference of the test's own.
#pragma once

#include "plcsim/adv_sim_api.h"
#include "win/library.h"
#include "win/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace plcsim_test {

inline constexpr char kRuntimeKey[] = "SOFTWARE\\Wow6432Node\\Siemens\\Shared Tools\\PLCSIMADV_SimRT";

// Writes (or with null removes) the registry value "Path" of the runtime.
inline void SetRuntimePath(const char* folder)
{
    if (folder == nullptr) {
        (void)RegDeleteTree(HKEY_LOCAL_MACHINE, kRuntimeKey);
        return;
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kRuntimeKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                            static_cast<DWORD>(std::string(folder).size() + 1)),
              ERROR_SUCCESS);
    (void)RegCloseKey(key);
}

// Registers (path non-null) or removes a class with its plugin, and a ProgID leading to it.
inline void RegisterClass(const char* clsid, const char* path, const char* progId = nullptr)
{
    const std::string classKey = std::string("SOFTWARE\\Classes\\CLSID\\") + clsid;
    const std::string progIdKey = progId != nullptr ? std::string("SOFTWARE\\Classes\\") + progId : std::string();
    if (path == nullptr) {
        (void)RegDeleteTree(HKEY_LOCAL_MACHINE, classKey.c_str());
        if (progId != nullptr)
            (void)RegDeleteTree(HKEY_LOCAL_MACHINE, progIdKey.c_str());
        return;
    }
    auto setDefault = [](const std::string& keyPath, const char* value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueEx(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                static_cast<DWORD>(std::string(value).size() + 1)),
                  ERROR_SUCCESS);
        (void)RegCloseKey(key);
    };
    setDefault(classKey + "\\InprocServer32", path);
    if (progId != nullptr)
        setDefault(progIdKey + "\\CLSID", clsid);
}

// The S7-PLCSIM COM object and control of the stand-in plugin.
inline void RegisterComObject(bool on)
{
    RegisterClass(BEXOR_S7PROSIM_OBJECT_CLSID, on ? BEXOR_S7PROSIM_PLUGIN : nullptr, "S7wspsmx.S7ProSim");
}
inline void RegisterControl(bool on)
{
    RegisterClass(BEXOR_S7PROSIM_CONTROL_CLSID, on ? BEXOR_S7PROSIM_PLUGIN : nullptr);
}

// The stand-in runtime, loaded by the test itself (so its counters outlive the wrapper's
// Unload).
class StandInRuntime
{
public:
    StandInRuntime() : m_module(LoadLibrary(BEXOR_PLCSIM_ADV_DIR "/Siemens.Simatic.Simulation.Runtime.Api.x86.dll"))
    {
        if (m_module != nullptr)
            ResetCounts();
    }
    ~StandInRuntime()
    {
        if (m_module != nullptr) {
            SetApiVersion(0x00020000);
            SetReady(1);
            (void)FreeLibrary(m_module);
        }
    }
    StandInRuntime(const StandInRuntime&) = delete;
    StandInRuntime& operator=(const StandInRuntime&) = delete;

    [[nodiscard]] bool Loaded() const { return m_module != nullptr; }
    void SetApiVersion(std::uint32_t v) { Fn<void (*)(std::uint32_t)>("BexorAdvSim_SetApiVersion")(v); }
    void SetReady(std::uint8_t r) { Fn<void (*)(std::uint8_t)>("BexorAdvSim_SetReady")(r); }
    std::uint32_t Calls(const char* member) { return Fn<std::uint32_t (*)(const char*)>("BexorAdvSim_CallCount")(member); }
    void ResetCounts() { Fn<void (*)()>("BexorAdvSim_ResetCounts")(); }
    std::uint32_t LiveObjects() { return Fn<std::uint32_t (*)()>("BexorAdvSim_LiveObjects")(); }
    template <class F>
    F Fn(const char* name)
    {
        return reinterpret_cast<F>(GetProcAddress(m_module, name));
    }

private:
    HMODULE m_module;
};

}  // namespace plcsim_test
