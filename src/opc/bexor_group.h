// CBexorGroup: a group that also accepts the item IDs of older clients.
#pragma once

#include "kit/server.h"

#include <string>

class CBexorGroup : public SODaSGroupDefault
{
public:
    CBexorGroup();

    // Rewrites a legacy item ID, then runs the kit's own check with it.
    HRESULT checkItemSpec(const char* itemId, const char* accessPath, VARTYPE requestedType,
                          VARTYPE* nativeType, DWORD* accessRights, SODaSItemTag** tag) override;

protected:
    ~CBexorGroup() override;
};

// The item ID a legacy one stands for: "VirtualPlc." at the start becomes "VirtualPLC.";
// otherwise "PLCSIM.Analog.P" at the start loses its "P". Both tests are case-sensitive;
// every other ID comes back unchanged.
[[nodiscard]] std::string RewriteLegacyItemId(const char* itemId);
