#include "virtualplc/virtualplc_server.h"

CVirtualPLCServer::CVirtualPLCServer()
{
    m_deviceId = DEVID_VIRTUALPLC;
    SetState(DS_NOT_AVAILABLE);
    m_lowest = IoTriple{0, 0, 0};
    m_highest = IoTriple{255, 1023, 1023};
    m_start = IoTriple{0, 0, 0};
    m_count = IoTriple{16, 16, 16};
}

CVirtualPLCServer::~CVirtualPLCServer() = default;

// Keeps the mode only: the switch of the start address, the lock and the messages come with
// the client counting of the server instances.
LONG CVirtualPLCServer::SetActMode(LONG mode)
{
    m_mode.store(mode);
    return 1;
}
