// Small socket helpers shared by PLCHandlerDll and the simulated runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Connects a TCP socket to host:port (IPv4). Returns the descriptor, or -1 with why.
int ConnectTcp(const std::string& host, uint16_t port, std::string& why);
// Sends all bytes, blocking; false when the connection is gone.
bool SendAll(int fd, const uint8_t* data, size_t size);
// Milliseconds of a monotonic clock.
uint64_t MonotonicMs();
