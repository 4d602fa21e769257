#include "plcsim/plcsim_server.h"

CPLCSIMServer::CPLCSIMServer()
{
    m_lowest = IoTriple{0, 0, 0};
    m_highest = IoTriple{255, 1023, 1023};
    // Analog addresses are byte addresses of 16-bit words; the counts count words.
    m_start = IoTriple{0, 752, 752};
    m_count = IoTriple{16, 16, 16};
    m_analogUnit = 2;
    m_deviceId = DEVID_PLCSIM;
    SetState(DS_NOT_AVAILABLE);
}

CPLCSIMServer::~CPLCSIMServer() = default;
