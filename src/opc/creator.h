// CCreatorDaS: the object factory handed to the kit, which makes the program's server,
// group and item classes in place of its own.
#pragma once

#include "kit/server.h"

class CCreatorDaS : public SODaSCreator
{
public:
    CCreatorDaS();

    SODaSServer* makeServer(BOOL publicGroups, BYTE serverInstance) override;
    SODaSGroup* makeGroup(SODaSServer* server) override;
    // An item on the tag, named by the tag's own item ID.
    SODaSItem* makeItem(SODaSGroup* group, SODaSItemTag* tag) override;
    // Never called: the back-ends make every tag themselves.
    SODaSTag* makeTag(const char* itemId) override;

protected:
    ~CCreatorDaS() override;
};
