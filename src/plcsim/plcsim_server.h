// CPLCSIMServer: the back-end of a simulated Siemens controller (device id 4).
#pragma once

#include "device/device_server.h"

#include <atomic>

class CPLCSIMServer : public CDeviceServer
{
public:
    CPLCSIMServer();
    ~CPLCSIMServer() override;

    // 1: use the PLCSIM Advanced runtime at the next Init (settings "PLCSIM", "Version";
    // the page's check box). Any nonzero value given sets it to 1.
    [[nodiscard]] LONG GetAdvancedFlag() const { return m_advanced.load(); }
    void SetAdvancedFlag(LONG flag) { m_advanced.store(flag != 0 ? 1 : 0); }

protected:
    std::atomic<LONG> m_advanced{0};
};
