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
