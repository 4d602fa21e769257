/*
 * Counts a client connection in when the server object is built and out when it is destroyed. Both
 * sides apply the same public-groups test, so the calls stay paired.
 */
#include "opc/bexor_server.h"

#include "app/server_manager.h"

CBexorServer::CBexorServer(BOOL publicGroups, BYTE serverInstance)
    : SODaSServer(publicGroups, serverInstance, SOCMN_INFINITE)
{
    if (!publicGroups) {
        if (CServerManager* manager = GetServerManager())
            (void)manager->ChangeServerCounter(TRUE, serverInstance);
    }
}

CBexorServer::~CBexorServer()
{
    if (!isPublicGroups()) {
        if (CServerManager* manager = GetServerManager())
            (void)manager->ChangeServerCounter(FALSE, serverInstance());
    }
}
