/*
 * Names an address-space branch at construction and hands its property requests straight to
 * FinishPropertyRequest.
 */
#include "opc/device_node.h"

#include "opc/device_tag.h"

CDeviceNode::CDeviceNode(const char* name) { (void)assignName(name); }

CDeviceNode::~CDeviceNode() = default;

BOOL CDeviceNode::servePropertyRequest(SODaSProperty* /*property*/, SODaSRequest* request)
{
    FinishPropertyRequest(request);
    return TRUE;
}
