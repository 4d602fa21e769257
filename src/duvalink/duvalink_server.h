// CDuvalinkServer: the back-end of up to four Duvalink devices (device id 3).
#pragma once

#include "device/device_server.h"

class CDuvalinkServer : public CDeviceServer
{
public:
    // Number of devices the back-end serves.
    static constexpr int DEVICE_COUNT = 4;

    CDuvalinkServer();
    ~CDuvalinkServer() override;

    // The persistent per-device analog settings (settings section "Duvalink"), entry d-1 for
    // device d. Read at start-up before Init, written back at exit.
    LONG m_useAnalog[DEVICE_COUNT]{}; // analog inputs activated
    SHORT m_inRange[DEVICE_COUNT]{};  // 1: analog inputs use the "+/- 10 V" range
    SHORT m_outRange[DEVICE_COUNT]{}; // 1: analog outputs use the "+/- 10 V" range
};
