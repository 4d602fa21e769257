// CBexorServer: the server object of one client connection. It counts the connections of its
// server instance in the server manager; the kit's public-groups server is not counted.
#pragma once

#include "kit/server.h"

class CBexorServer : public SODaSServer
{
public:
    CBexorServer(BOOL publicGroups, BYTE serverInstance);

protected:
    ~CBexorServer() override;
};
