#include "duvalink/duvalink_server.h"

CDuvalinkServer::CDuvalinkServer()
{
    m_deviceId = DEVID_DUVALINK;
    SetState(DS_NOT_AVAILABLE);
    // Two ports per device, four analog inputs and two analog outputs per device; nothing
    // changes these windows.
    m_lowest = IoTriple{0, 0, 0};
    m_highest = IoTriple{7, 15, 7};
    m_start = IoTriple{0, 0, 0};
    m_count = IoTriple{8, 16, 8};
}

CDuvalinkServer::~CDuvalinkServer() = default;
