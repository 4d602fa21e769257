#include "codesys/codesys_server.h"

CCoDeSysServer::CCoDeSysServer()
{
    m_deviceId = DEVID_CODESYS;
    m_lowest = IoTriple{0, 0, 0};
    m_highest = IoTriple{255, 1023, 1023};
    m_start = IoTriple{0, 0, 0};
    m_count = IoTriple{2, 2, 2};
    SetState(DS_NOT_AVAILABLE);
}

CCoDeSysServer::~CCoDeSysServer() = default;
