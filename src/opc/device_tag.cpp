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
        if (m_pServer == nullptr || !m_pServer->ParseItem(m_tagName.c_str(), m_ref))
            m_ref = DeviceItemRef();
    });
}

ULONGLONG CDeviceTag::changeGeneration()
{
    if (m_pServer == nullptr)
        return 0;
    KnowNames();
    return m_ref.form != 0 ? m_pServer->ItemGeneration(m_ref, nullptr) : 0;
}

void CDeviceTag::ServeRead(SODaSRequest* request)
{
    // The request is for this tag, which holds its cache.
    SODaSCache* cache = heldCache();
    KnowNames();
    const SOCmnText& tagName = m_tagName;
    const SOCmnText& itemId = m_itemId;
    VARIANT value;
    OpcQuality quality = OPCQ_BAD;
    // The generation is taken before the read: a change meanwhile leaves a newer one.
    ULONGLONG generation = 0;
    DeviceItemStamps stamps;
    if (m_pServer != nullptr) {
        if (m_ref.form != 0) {
            generation = m_pServer->ItemGeneration(m_ref, &stamps);
            quality = LOWORD(m_pServer->ReadItemRef(m_ref, itemId.c_str(), tagName.c_str(), &value));
        } else {
            quality = LOWORD(m_pServer->ReadItem(itemId.c_str(), tagName.c_str(), &value));
        }
    }
    if (cache)
        cache->storeRead(value, quality, generation, stamps.context, stamps.element);
    (void)request->finish(S_OK, TRUE, quality, FALSE, TRUE);
}

HRESULT WriteResultOfQuality(OpcQuality quality)
{
    if ((quality & OPC_QUALITY_MASK) != OPC_QUALITY_BAD)
        return S_OK;
    const WORD status = quality & OPC_STATUS_MASK;
    // Bad without a reason, or a configuration error: the back-end does not take this item
    // or value as it is set up.
    if (status == OPCQ_BAD || status == OPCQ_CONFIG_ERROR)
        return OPC_E_RANGE;
    // Not connected: a back-end that keeps the value in its image hands it to the device
    // when it connects; telling the writer it failed would make a later arrival a surprise.
    if (status == OPCQ_NOT_CONNECTED)
        return S_OK;
    // Device, sensor or communication failure, out of service: the device did not take it.
    return E_FAIL;
}

void CDeviceTag::ServeWrite(SODaSRequest* request)
{
    const VARIANT value = request->valueToWrite();
    KnowNames();
    const SOCmnText& tagName = m_tagName;
    const SOCmnText& itemId = m_itemId;
    OpcQuality quality = OPCQ_BAD;
    // The back-end gets a copy of its own; a name parsed once is not parsed again.
    if (m_pServer != nullptr) {
        if (m_ref.form != 0)
            quality = LOWORD(m_pServer->WriteItemRef(m_ref, itemId.c_str(), tagName.c_str(), VARIANT(value)));
        else
            quality = LOWORD(m_pServer->WriteItem(itemId.c_str(), tagName.c_str(), VARIANT(value)));
    }
    const HRESULT result = WriteResultOfQuality(quality);
    if (FAILED(result)) {
        // The writer learns that the device did not take the value. The cache takes the value
        // and the quality as after any write: the kit stores only after a success. (The
        // request is for this tag, which holds its cache.)
        if (SODaSCache* cache = heldCache()) {
            (void)cache->storeValue(value, nullptr, SOCMN_LOCALE_SYSTEM_DEFAULT);
            (void)cache->storeQuality(quality, nullptr);
        }
        (void)request->finish(result, TRUE, quality, FALSE, FALSE);
        return;
    }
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
