// CCoDeSysServer: the back-end of a CoDeSys controller (device id 5).
#pragma once

#include "device/device_server.h"

#include <atomic>

class CCoDeSysServer : public CDeviceServer
{
public:
    CCoDeSysServer();
    ~CCoDeSysServer() override;

    // 0: CoDeSys V2.3, 1: CoDeSys V3 (settings "CoDeSys", "Version"; the CoDeSys page).
    [[nodiscard]] LONG GetVersionFlag() const { return m_versionFlag.load(); }
    void SetVersionFlag(LONG flag) { m_versionFlag.store(flag); }

protected:
    std::atomic<LONG> m_versionFlag{0};
};
