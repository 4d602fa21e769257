#include "opc/device_tag.h"

CDeviceTag::CDeviceTag(CDeviceServer* server) : m_pServer(server)
{
    (void)setRequestRoute(SODASITEMTAG_ROUTE_HANDLER);
}

CDeviceTag::CDeviceTag() : CDeviceTag(nullptr) {}

CDeviceTag::~CDeviceTag() = default;

BOOL CDeviceTag::serveRequest(SODaSRequest* request)
{
    if (request->accessKind() == SODASREQUEST_READ)
        ServeRead(request);
    else
        ServeWrite(request);
    return TRUE;
}

void CDeviceTag::KnowNames()
{
    std::call_once(m_namesOnce, [this] {
        m_tagName = currentName();
        m_itemId = itemPath();
    });
}

void CDeviceTag::ServeRead(SODaSRequest* request)
{
    SOCmnPointer<SODaSCache> cache(request->targetCache());
    KnowNames();
    const SOCmnText& tagName = m_tagName;
    const SOCmnText& itemId = m_itemId;
    VARIANT value;
    OpcQuality quality = OPCQ_BAD;
    if (m_pServer != nullptr)
        quality = LOWORD(m_pServer->ReadItem(itemId.c_str(), tagName.c_str(), &value));
    if (cache) {
        (void)cache->storeValue(value, nullptr, SOCMN_LOCALE_SYSTEM_DEFAULT);
        (void)cache->storeQuality(quality, nullptr);
    }
    (void)request->finish(S_OK, TRUE, quality, FALSE, TRUE);
}

void CDeviceTag::ServeWrite(SODaSRequest* request)
{
    const VARIANT value = request->valueToWrite();
    KnowNames();
    const SOCmnText& tagName = m_tagName;
    const SOCmnText& itemId = m_itemId;
    OpcQuality quality = OPCQ_BAD;
    // The back-end gets a copy of its own.
    if (m_pServer != nullptr)
        quality = LOWORD(m_pServer->WriteItem(itemId.c_str(), tagName.c_str(), VARIANT(value)));
    (void)request->finish(S_OK, TRUE, quality, FALSE, TRUE);
}

BOOL CDeviceTag::servePropertyRequest(SODaSProperty* /*property*/, SODaSRequest* request)
{
    FinishPropertyRequest(request);
    return TRUE;
}

void FinishPropertyRequest(SODaSRequest* request)
{
    (void)request->finish(S_OK, FALSE, OPCQ_UNCERTAIN, FALSE, TRUE);
}
