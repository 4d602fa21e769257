// Test helpers of the Duvalink suites: a control double over the simulated devices, a
// back-end that makes it, and the control's class registration in the suite's own hive.
#pragma once

#include "duvalink/duvalink.h"
#include "duvalink/duvalink_server.h"
#include "duvalink_sim.h"
#include "win/guid.h"
#include "win/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace duvalink_test {

// The settings file of the simulated devices for this suite (below its private config folder).
inline std::string SimSettingsPath() { return duvalink_sim::SettingsPath(); }

// Writes the simulated devices: one "ComPort Model" pair per position (0 0: none).
inline void WriteSimSettings(std::initializer_list<duvalink_sim::DeviceSpec> devices, bool loopBack = true)
{
    duvalink_sim::Settings s;
    s.loopBack = loopBack;
    int d = 0;
    for (const auto& setup : devices)
        s.devices[d++] = setup;
    const std::filesystem::path path(SimSettingsPath());
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << duvalink_sim::FormatSettings(s);
}

inline void RemoveSimSettings()
{
    std::error_code ec;
    std::filesystem::remove(SimSettingsPath(), ec);
}

// Registers the control's class with the file that its version is read from; an empty path
// removes the registration.
inline void RegisterControlFile(const std::string& path)
{
    char clsid[64] = {};
    (void)StringFromGUID2(CLSID_DuvalinkControl, clsid, sizeof clsid);
    const std::string classKey = std::string("SOFTWARE\\Classes\\CLSID\\") + clsid;
    (void)RegDeleteTree(HKEY_LOCAL_MACHINE, classKey.c_str());
    (void)RegDeleteKey(HKEY_LOCAL_MACHINE, classKey.c_str());
    if (path.empty())
        return;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, (classKey + "\\InprocServer32").c_str(), 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                            static_cast<DWORD>(path.size() + 1)),
              ERROR_SUCCESS);
    (void)RegCloseKey(key);
}

// The control, played by the simulated devices; its window is a plain hidden child.
class CSimControl : public CDuvalink
{
public:
    CSimControl(duvalink_sim::CSimDevices& devices, bool creatable, std::vector<std::thread::id>& callThreads)
        : m_devices(devices), m_creatable(creatable), m_callThreads(callThreads)
    {
    }

    BOOL CreateControlWindow(CWnd* pParent) override
    {
        if (!m_creatable)
            return FALSE;
        return CWnd::Create(nullptr, nullptr, WS_DISABLED, RECT{0, 0, 0, 0}, pParent, IDC_DUVALINK_CONTROL_ID);
    }
    short OpenDevices() override { return Note(), m_devices.OpenDevices(); }
    void CloseDevices() override { Note(), m_devices.CloseDevices(); }
    short GetComPort(short d) override { return Note(), m_devices.GetComPort(d); }
    short GetDeviceType(short d) override { return Note(), m_devices.GetDeviceType(d); }
    void WriteOutput(short d, short c, long v) override { Note(), m_devices.WriteOutput(d, c, static_cast<std::int32_t>(v)); }
    void SetAnalogRange(short d, short g, short f) override { Note(), m_devices.SetAnalogRange(d, g, f); }
    void EnableAnalogInputs(short d, short m) override { Note(), m_devices.EnableAnalogInputs(d, m); }

private:
    void Note() { m_callThreads.push_back(std::this_thread::get_id()); }

    duvalink_sim::CSimDevices& m_devices;
    bool m_creatable;
    std::vector<std::thread::id>& m_callThreads;
};

// The back-end with the simulated control. Events the devices raise reach OnInputChanged when
// the test delivers them, as the control's event would on the GUI thread.
class CTestDuvalinkServer : public CDuvalinkServer
{
public:
    explicit CTestDuvalinkServer(bool creatable = true) : m_creatable(creatable) {}

    duvalink_sim::CSimDevices devices{SimSettingsPath()};
    std::vector<std::thread::id> callThreads; // thread of every control call, GUI thread only

    // Hands every waiting input event to the back-end.
    void DeliverEvents()
    {
        for (const auto& e : devices.TakeEvents())
            OnInputChanged(e.device, e.port, static_cast<WORD>(e.value & 0xFFFF));
    }
    // Cycles (with the events) until the state is reached, at most n cycles.
    bool CycleUntil(DeviceState wanted, int n = 50)
    {
        for (int i = 0; i < n && GetState() != wanted; ++i) {
            (void)Cycle();
            DeliverEvents();
        }
        return GetState() == wanted;
    }
    // Calls of the control's methods that the devices recorded, by name.
    std::vector<duvalink_sim::Call> CallsNamed(const std::string& name) const
    {
        std::vector<duvalink_sim::Call> out;
        for (const auto& c : devices.Calls())
            if (c.name == name)
                out.push_back(c);
        return out;
    }
    void PutModel(int i, SHORT model) { m_model[i].store(model); }

    using CDuvalinkServer::StoreStateNoNotify;

protected:
    CDuvalink* NewControl() override { return new CSimControl(devices, m_creatable, callThreads); }

private:
    bool m_creatable;
};

}  // namespace duvalink_test
