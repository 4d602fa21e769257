/*
 * Makes the program's own server, group and item objects when the kit asks for them, each
 * allocated through SOCmnNew.
 */
#include "opc/creator.h"

#include "opc/bexor_group.h"
#include "opc/bexor_server.h"
#include "opc/device_tag.h"
#include "opc/s_item.h"
#include "win/msgbox.h"

CCreatorDaS::CCreatorDaS() = default;

CCreatorDaS::~CCreatorDaS() = default;

SODaSServer* CCreatorDaS::makeServer(BOOL publicGroups, BYTE serverInstance)
{
    return SOCmnNew<CBexorServer>(publicGroups, serverInstance);
}

SODaSGroup* CCreatorDaS::makeGroup(SODaSServer* /*server*/) { return SOCmnNew<CBexorGroup>(); }

SODaSItem* CCreatorDaS::makeItem(SODaSGroup* /*group*/, SODaSItemTag* tag)
{
    // Without a tag the item gets an empty ID. The local keeps the text alive while the
    // constructor uses its c_str() pointer.
    const SOCmnText itemId = tag != nullptr ? tag->itemPath() : SOCmnText();
    return SOCmnNew<CSItem>(itemId.c_str());
}

SODaSTag* CCreatorDaS::makeTag(const char* /*itemId*/)
{
    (void)AfxMessageBox("HALLO", MB_OK);
    return SOCmnNew<CDeviceTag>();
}
