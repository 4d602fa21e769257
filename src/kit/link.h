// Kit-internal: the link between a client's Connection and its server object.
#pragma once

#include <mutex>

#include "kit/client.h"
#include "kit/server.h"

namespace opcda {

struct ConnectionLink {
    // Guards server.
    std::mutex lock;
    SODaSServer* server = nullptr; // with a reference until released

    // The server object with a reference, or null once released.
    SOCmnPointer<SODaSServer> get()
    {
        std::lock_guard l(lock);
        return SOCmnPointer<SODaSServer>::share(server);
    }
    // Gives the server object up (once): its groups and items go on this thread.
    void release();
};

} // namespace opcda
