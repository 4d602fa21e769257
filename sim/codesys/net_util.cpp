/*
 * Opens IPv4 TCP connections, writes whole buffers to them and supplies the clock for timeouts.
 * The descriptor from ConnectTcp belongs to the caller, who must close it.
 */
#include "net_util.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

int ConnectTcp(const std::string& host, uint16_t port, std::string& why)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
        why = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return -1;
    }
    sockaddr_in addr{};
    // Takes the first address found and tries no other. The port is filled in below, since the
    // lookup was given no service.
    std::memcpy(&addr, list->ai_addr, sizeof addr);
    freeaddrinfo(list);
    addr.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        why = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Small frames go out at once instead of waiting to be merged with later ones.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SendAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

uint64_t MonotonicMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
