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

void CDeviceTag::passBegins(ULONGLONG pass)
{
    if (m_pServer != nullptr)
        m_pServer->BeginPass(pass);
}

ULONGLONG CDeviceTag::passGeneration(ULONGLONG pass)
{
    if (m_pServer == nullptr)
        return 0;
    KnowNames();
    return m_ref.form != 0 ? m_pServer->ItemGenerationInPass(pass, m_ref) : 0;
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
    if (m_pServer != nullptr && m_ref.form != 0) {
        const ULONGLONG pass = request->cyclePass();
        if (pass != 0) {
            // A cyclic pass reads the back-end as it was at the pass's first read, and answers
            // what it read (a store after the read must not slip into the pass). When the cache
            // holds something newer than the copy (a client's write, or a read, after it), the
            // read leaves the cache alone: the cache never goes back. A read without a
            // generation is of the device as it is now (a coupled side), never of a copy.
            quality = LOWORD(m_pServer->ReadItemInPass(pass, m_ref, itemId.c_str(), tagName.c_str(), &value,
                                                       generation, &stamps));
            const ULONGLONG held = cache ? cache->readGeneration() : 0;
            const bool newer = generation != 0 && (held != 0 ? held > generation
                                                             : m_pServer->ItemGeneration(m_ref, nullptr) != generation);
            SODaSReadAnswer answer;
            if (newer && cache && cache->isSet()) {
                answer = {value, quality, SOCmnGetClock()->fileTimeNow(), 0};
                // In the cache's type, as a stored read would be; one that cannot be converted
                // is stored as any read is.
                const VARTYPE type = cache->dataType();
                if (type != VT_EMPTY && !value.IsEmpty() && value.vt() != type &&
                    FAILED(value.ChangeTypeTo(answer.value, type, SOCMN_LOCALE_SYSTEM_DEFAULT)))
                    cache->storeRead(value, quality, generation, stamps.context, stamps.element, &answer);
            } else if (cache) {
                cache->storeRead(value, quality, generation, stamps.context, stamps.element, &answer);
            } else {
                answer = {value, quality, SOCmnGetClock()->fileTimeNow(), 0};
            }
            request->answerRead(answer);
            (void)request->finish(S_OK, TRUE, quality, FALSE, FALSE);
            return;
        }
        generation = m_pServer->ItemGeneration(m_ref, &stamps);
        quality = LOWORD(m_pServer->ReadItemRef(m_ref, itemId.c_str(), tagName.c_str(), &value));
    } else if (m_pServer != nullptr) {
        quality = LOWORD(m_pServer->ReadItem(itemId.c_str(), tagName.c_str(), &value));
    }
    if (cache)
        cache->storeRead(value, quality, generation, stamps.context, stamps.element);
    (void)request->finish(S_OK, TRUE, quality, FALSE, TRUE);
}

namespace {

// A back-end's share of a write call: the writes it holds back until the call lands them,
// each with the call's item it answers for.
class CDeviceWritePart : public SODaSWriteBatch::Part
{
public:
    explicit CDeviceWritePart(CDeviceServer* server) : m_server(server)
    {
        m_writes.writes.reserve(64);
        m_items.reserve(64);
    }
    void land(SODaSWriteBatch& batch) override
    {
        if (m_writes.writes.empty())
            return;
        m_server->LandWrites(m_writes);
        for (size_t i = 0; i < m_writes.writes.size(); ++i) {
            // Refused as a single write at that instant would be.
            if (i < m_writes.landed.size() && m_writes.landed[i] < 0)
                batch.refuse(m_items[i], WriteResultOfQuality(OPCQ_CONFIG_ERROR), OPCQ_CONFIG_ERROR);
        }
    }
    // Stages item's write: what the back-end holds back for it answers for item.
    OpcQuality Stage(size_t item, const DeviceItemRef& ref, const char* itemId, const char* tagName, VARIANT value)
    {
        const OpcQuality quality = m_server->StageWriteRef(m_writes, ref, itemId, tagName, std::move(value));
        m_items.resize(m_writes.writes.size(), item);
        return quality;
    }

private:
    CDeviceServer* m_server;
    DeviceWriteBatch m_writes;
    std::vector<size_t> m_items; // the call's item of each write held back
};

// The part of server in batch, made at its first write of the call.
CDeviceWritePart& PartOf(SODaSWriteBatch& batch, CDeviceServer* server)
{
    SODaSWriteBatch::Part* part = batch.part(server);
    if (part == nullptr)
        part = batch.addPart(server, std::make_unique<CDeviceWritePart>(server));
    return *static_cast<CDeviceWritePart*>(part);
}

} // namespace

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
        // The write of a call lands with the call's other writes to the back-end.
        SODaSWriteBatch* batch = request->writeBatch();
        if (m_ref.form != 0 && batch != nullptr)
            quality = LOWORD(PartOf(*batch, m_pServer).Stage(batch->item(), m_ref, itemId.c_str(), tagName.c_str(),
                                                             VARIANT(value)));
        else if (m_ref.form != 0)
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
