// CDeviceNode: a branch of the program's address space ("VirtualPLC", "Duvalink1", "Bits",
// "Analog", ...).
#pragma once

#include "kit/tag.h"

class CDeviceNode : public SODaSNodeDefault
{
public:
    explicit CDeviceNode(const char* name);

    // A property request the kit does not answer itself: finished at once, without a value.
    BOOL servePropertyRequest(SODaSProperty* property, SODaSRequest* request) override;

protected:
    ~CDeviceNode() override;
};
