// Kit-internal: the link between a client's Connection and its server object.
#pragma once

#include <condition_variable>
#include <mutex>

#include "kit/client.h"
#include "kit/server.h"

namespace opcda {

struct ConnectionLink {
    // Guards server and releasing.
    std::mutex lock;
    std::condition_variable releaseEnded;
    SODaSServer* server = nullptr; // with a reference until released
    bool releasing = false;        // a release runs on some thread

    // The server object with a reference, or null once released.
    SOCmnPointer<SODaSServer> get()
    {
        std::lock_guard l(lock);
        return SOCmnPointer<SODaSServer>::share(server);
    }
    // Gives the server object up (once): its groups and items go on this thread. A second
    // caller (the client and the client check at once) returns only when the first is done,
    // so that either one may count on the objects being gone. True for the caller that released.
    bool release();

private:
    static void releaseNow(SODaSServer* s);
};

} // namespace opcda
