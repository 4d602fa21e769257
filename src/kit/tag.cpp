#include "kit/tag.h"

namespace {

// The same stored value: same type and same contents. Floating values always count as changed
// (0.0 and -0.0, and NaNs, compare equal but are not the same value).
bool sameStored(const Variant& a, const Variant& b)
{
    if (a.vt() != b.vt())
        return false;
    switch (a.vt()) {
    case VT_R4:
    case VT_R8:
    case VT_DATE: return false;
    default: return a == b;
    }
}

} // namespace

SODaSCache::QuietChanges SODaSCache::s_quietChanges;

SODaSCache::SODaSCache(VARTYPE dataType) : m_dataType(dataType) {}

ULONGLONG SODaSCache::timeStampNoLock() const
{
    // The latest pass of a group whose confirmation came after the last write of the stamp.
    bool confirmed = false;
    ULONGLONG latest = 0;
    for (const Registration& r : m_confirmations) {
        if (r.confirmation->passes.load(std::memory_order_acquire) == r.passes)
            continue;
        const ULONGLONG stamp = r.confirmation->stamp.load(std::memory_order_acquire);
        if (!confirmed || stamp > latest)
            latest = stamp;
        confirmed = true;
    }
    return confirmed ? latest : m_timeStamp;
}

void SODaSCache::stampedNoLock()
{
    // A confirmation that no longer moves can never again come after this write.
    std::erase_if(m_confirmations,
                  [](const Registration& r) { return !r.confirmation->live.load(std::memory_order_acquire); });
    for (Registration& r : m_confirmations)
        r.passes = r.confirmation->passes.load(std::memory_order_acquire);
}

bool SODaSCache::armConfirmation(const std::shared_ptr<SODaSConfirmation>& confirmation, ULONGLONG generation,
                                 ULONGLONG pass, ULONGLONG timeStamp, const std::atomic<ULONGLONG>** stampA,
                                 const std::atomic<ULONGLONG>** stampB)
{
    std::lock_guard lock(m_lock);
    if (generation == 0 || m_readGeneration.load(std::memory_order_relaxed) != generation || !m_set)
        return false;
    // The confirmations so far are taken into the time stamp, then the new one counts.
    m_timeStamp = timeStampNoLock();
    stampedNoLock();
    if (claimCyclePass(pass)) {
        m_timeStamp = timeStamp;
        endCyclePass(pass);
    }
    std::erase_if(m_confirmations, [&](const Registration& r) { return r.confirmation == confirmation; });
    m_confirmations.push_back({confirmation, confirmation->passes.load(std::memory_order_acquire)});
    *stampA = m_stampA.load(std::memory_order_relaxed);
    *stampB = *stampA != nullptr ? m_stampB.load(std::memory_order_relaxed) : nullptr;
    return true;
}

BOOL SODaSCache::storeValue(const Variant& value, const ULONGLONG* timeStamp, LCID locale)
{
    ULONGLONG stamp = timeStamp ? *timeStamp : SOCmnGetClock()->fileTimeNow();
    std::lock_guard lock(m_lock);
    Variant converted;
    // An empty value (a device that had nothing to give) is kept empty.
    if (m_dataType == VT_EMPTY || value.IsEmpty() || value.vt() == m_dataType) {
        converted = value;
    } else if (FAILED(value.ChangeTypeTo(converted, m_dataType, locale))) {
        return FALSE;
    }
    if (!m_set || !sameStored(m_value, converted))
        changedNoLock();
    else
        clientStampNoLock();
    m_value = std::move(converted);
    m_timeStamp = stamp;
    m_set = true;
    return TRUE;
}

BOOL SODaSCache::storeQuality(WORD quality, const ULONGLONG* timeStamp)
{
    std::lock_guard lock(m_lock);
    if (m_quality != quality)
        changedNoLock();
    else if (timeStamp)
        clientStampNoLock();
    m_quality = quality;
    if (timeStamp)
        m_timeStamp = *timeStamp;
    return TRUE;
}

void SODaSCache::storeRead(const Variant& value, WORD quality, ULONGLONG generation,
                           const std::atomic<ULONGLONG>* stampA, const std::atomic<ULONGLONG>* stampB)
{
    ULONGLONG stamp = SOCmnGetClock()->fileTimeNow();
    std::lock_guard lock(m_lock);
    Variant converted;
    bool valueStored = true;
    if (m_dataType == VT_EMPTY || value.IsEmpty() || value.vt() == m_dataType)
        converted = value;
    else
        valueStored = SUCCEEDED(value.ChangeTypeTo(converted, m_dataType, SOCMN_LOCALE_SYSTEM_DEFAULT));
    if (!valueStored) {
        // As a failed storeValue: the value and time stamp stay, the quality is taken; what
        // the cache holds is then not the read's answer.
        m_quality = quality;
        changedNoLock();
        return;
    }
    // A read of a newer generation is a change the stamps show by themselves; any other
    // change, a read that went back or forgets the generation, and other stamps are counted
    // for the groups' quiet passes.
    const ULONGLONG prior = m_readGeneration.load(std::memory_order_relaxed);
    const bool newer = generation != 0 && generation > prior && prior != 0 &&
                       stampA == m_stampA.load(std::memory_order_relaxed) &&
                       stampB == m_stampB.load(std::memory_order_relaxed);
    if (!m_set || m_quality != quality || !sameStored(m_value, converted)) {
        m_version.fetch_add(1, std::memory_order_release);
        m_confirmations.clear();
        if (prior != 0 && !newer)
            noteQuietChange();
        m_value = std::move(converted);
        m_quality = quality;
    } else {
        if (prior != 0 && !newer && generation != prior)
            noteQuietChange();
        stampedNoLock();
    }
    m_timeStamp = stamp;
    m_set = true;
    m_stampA.store(generation != 0 ? stampA : nullptr, std::memory_order_relaxed);
    m_stampB.store(generation != 0 ? stampB : nullptr, std::memory_order_relaxed);
    m_readGeneration.store(generation, std::memory_order_release);
}

bool SODaSCache::confirmRead(ULONGLONG generation, ULONGLONG timeStamp)
{
    std::lock_guard lock(m_lock);
    if (generation == 0 || m_readGeneration.load(std::memory_order_relaxed) != generation || !m_set)
        return false;
    m_timeStamp = timeStamp;
    stampedNoLock();
    return true;
}

void SODaSCache::get(Variant& value, WORD& quality, ULONGLONG& timeStamp) const
{
    std::lock_guard lock(m_lock);
    value = m_value;
    quality = m_quality;
    timeStamp = timeStampNoLock();
}

void SODaSCache::get(Variant& value, WORD& quality, ULONGLONG& timeStamp, ULONGLONG& version) const
{
    std::lock_guard lock(m_lock);
    value = m_value;
    quality = m_quality;
    timeStamp = timeStampNoLock();
    version = m_version.load(std::memory_order_relaxed);
}

Variant SODaSCache::value() const
{
    std::lock_guard lock(m_lock);
    return m_value;
}

WORD SODaSCache::quality() const
{
    std::lock_guard lock(m_lock);
    return m_quality;
}

ULONGLONG SODaSCache::timeStamp() const
{
    std::lock_guard lock(m_lock);
    return timeStampNoLock();
}

BOOL SODaSCache::isSet() const
{
    std::lock_guard lock(m_lock);
    return m_set;
}

VARTYPE SODaSCache::dataType() const
{
    std::lock_guard lock(m_lock);
    return m_dataType;
}

void SODaSCache::setDataType(VARTYPE dataType)
{
    std::lock_guard lock(m_lock);
    m_dataType = dataType;
    changedNoLock();
}

HRESULT SODaSCache::getValue(Variant& out, VARTYPE type, LCID locale) const
{
    std::lock_guard lock(m_lock);
    if (type == VT_EMPTY || m_value.IsEmpty() || m_value.vt() == type) {
        out = m_value;
        return S_OK;
    }
    return m_value.ChangeTypeTo(out, type, locale);
}

// Request.

SODaSRequest::SODaSRequest(BYTE accessKind, SODaSItemTag* tag, SODaSProperty* property)
    : m_accessKind(accessKind), m_tag(tag), m_property(property)
{
    if (m_tag)
        m_tag->addRef();
    if (m_property)
        m_property->addRef();
}

SODaSRequest::~SODaSRequest()
{
    if (m_property)
        m_property->release();
    if (m_tag && m_tagCounted)
        m_tag->release();
}

SODaSRequest* SODaSRequest::makeBorrowing(BYTE accessKind, SODaSItemTag* tag)
{
    auto* request = SOCmnNew<SODaSRequest>(accessKind, nullptr);
    request->m_tag = tag;
    request->m_tagCounted = false;
    return request;
}

void SODaSRequest::keepTag()
{
    if (m_tag && !m_tagCounted) {
        m_tag->addRef();
        m_tagCounted = true;
    }
}

void SODaSRequest::rearm(BYTE accessKind, SODaSItemTag* tag)
{
    // Only for a borrowing request of no property that nobody else holds.
    m_accessKind = accessKind;
    m_tag = tag;
    m_valueToWrite.Clear();
    m_propertyValue.Clear();
    m_finished = false;
    m_result = E_FAIL;
    m_qualityFlag = FALSE;
    m_quality = OPC_QUALITY_GOOD;
    m_forced = FALSE;
    m_cacheUpdate = FALSE;
}

SODaSCache* SODaSRequest::targetCache() const
{
    return m_tag ? m_tag->cache() : nullptr;
}

SODaSItemTag* SODaSRequest::itemTag() const
{
    if (m_tag)
        m_tag->addRef();
    return m_tag;
}

DWORD SODaSRequest::propertyId() const
{
    return m_property ? m_property->propertyId() : 0;
}

BOOL SODaSRequest::finish(HRESULT result, BOOL qualityFlag, WORD quality, BOOL forced, BOOL cacheUpdate)
{
    if (m_finished)
        return FALSE;
    m_result = result;
    m_qualityFlag = qualityFlag;
    m_quality = quality;
    m_forced = forced;
    m_cacheUpdate = cacheUpdate;
    m_finished = true;
    return TRUE;
}

void SODaSRequest::storePropertyValue(const Variant& value)
{
    m_propertyValue = value;
}

// Item tags.

SODaSItemTag::SODaSItemTag() : m_cache(new SODaSCache(VT_EMPTY)) {}

SODaSItemTag::~SODaSItemTag()
{
    m_cache->release();
}

BOOL SODaSItemTag::defineAccess(DWORD accessRights)
{
    m_access.store(accessRights & (OPC_READABLE | OPC_WRITEABLE));
    // A pass that trusts the cache asks the tag again, and sees the rights.
    m_cache->forgetRead();
    return TRUE;
}

BOOL SODaSItemTag::setCanonicalType(VARTYPE type)
{
    if (type != VT_EMPTY && !IsSupportedVarType(type))
        return FALSE;
    m_canonicalType.store(type);
    m_cache->setDataType(type);
    return TRUE;
}

BOOL SODaSItemTag::setRequestRoute(BYTE route)
{
    if (route != SODASITEMTAG_ROUTE_CACHE && route != SODASITEMTAG_ROUTE_HANDLER)
        return FALSE;
    m_route.store(route);
    return TRUE;
}

BOOL SODaSItemTag::setServeReadsFromCache(BOOL on)
{
    m_serveFromCache.store(on ? TRUE : FALSE);
    return TRUE;
}

BOOL SODaSItemTag::setEURange(double low, double high)
{
    if (!(high > low))
        return FALSE;
    std::lock_guard lock(m_euLock);
    m_hasEU = true;
    m_euLow = low;
    m_euHigh = high;
    return TRUE;
}

BOOL SODaSItemTag::euRange(double& low, double& high) const
{
    std::lock_guard lock(m_euLock);
    low = m_euLow;
    high = m_euHigh;
    return m_hasEU;
}

SOCmnText SODaSItemTag::itemPath() const
{
    return pathFromRoot();
}

SODaSCache* SODaSItemTag::cache() const
{
    m_cache->addRef();
    return m_cache;
}

BOOL SODaSItemTag::serveRequest(SODaSRequest* request)
{
    // A memory tag: reads answer the cache, writes keep the value.
    request->finish(S_OK, FALSE, OPC_QUALITY_GOOD, FALSE, TRUE);
    return TRUE;
}

BOOL SODaSItemTag::servePropertyRequest(SODaSProperty* /*property*/, SODaSRequest* request)
{
    request->finish(OPC_E_INVALID_PID, FALSE, OPC_QUALITY_BAD, FALSE, FALSE);
    return FALSE;
}

SODaSTag::SODaSTag() = default;
SODaSTag::~SODaSTag() = default;
SODaSNode::SODaSNode() = default;
SODaSNode::~SODaSNode() = default;
SODaSNodeDefault::SODaSNodeDefault() = default;
SODaSNodeDefault::~SODaSNodeDefault() = default;

SODaSProperty::SODaSProperty(DWORD propertyId, const char* description, VARTYPE dataType)
    : m_id(propertyId), m_description(description ? description : ""), m_dataType(dataType)
{
    assignName(std::to_string(propertyId).c_str());
}

SODaSProperty::~SODaSProperty() = default;

void SODaSProperty::setConstantValue(const Variant& value)
{
    std::lock_guard lock(m_lock);
    m_constant = value;
    m_hasConstant = true;
}

BOOL SODaSProperty::constantValue(Variant& value) const
{
    std::lock_guard lock(m_lock);
    if (m_hasConstant)
        value = m_constant;
    return m_hasConstant;
}

SODaSNameSpaceRoot::SODaSNameSpaceRoot(BYTE serverInstance) : m_instance(serverInstance) {}
SODaSNameSpaceRoot::~SODaSNameSpaceRoot() = default;

HRESULT SODaSNameSpaceRoot::findElementNoLock(std::string_view itemId, SODaSItemTag** element) const
{
    *element = nullptr;
    std::lock_guard memoLock(m_memoLock);
    const ULONGLONG generation = treeGeneration();
    if (m_memoGeneration != generation) {
        m_memo.clear();
        m_memoGeneration = generation;
    }
    if (auto it = m_memo.find(itemId); it != m_memo.end()) {
        it->second->addRef();
        *element = it->second;
        return S_OK;
    }
    SOCmnElement* found = nullptr;
    HRESULT hr = resolvePathNoLock(itemId, &found);
    if (FAILED(hr))
        return hr;
    auto* tag = dynamic_cast<SODaSItemTag*>(found);
    if (!tag) {
        // The tree holds the element too: never the last reference, so fine under the lock.
        found->release();
        return OPC_E_UNKNOWNITEMID;
    }
    // Bounded by what the tree can resolve; the cap only keeps a pathological tree in check.
    if (m_memo.size() >= 1u << 20)
        m_memo.clear();
    m_memo.emplace(std::string(itemId), tag);
    *element = tag;
    return S_OK;
}

HRESULT SODaSNameSpaceRoot::findElement(const char* itemId, SODaSItemTag** element) const
{
    *element = nullptr;
    if (!itemId || !*itemId)
        return OPC_E_INVALIDITEMID;
    TreeReadLock lock;
    return findElementNoLock(itemId, element);
}

HRESULT SODaSNameSpaceRoot::findTag(const char* itemId, SODaSItemTag** tag) const
{
    HRESULT hr = findElement(itemId, tag);
    if (SUCCEEDED(hr) && !(*tag)->isItem()) {
        (*tag)->release();
        *tag = nullptr;
        return OPC_E_UNKNOWNITEMID;
    }
    return hr;
}

void SODaSNameSpaceRoot::findTags(const std::vector<std::string>& itemIds,
                                  std::vector<SOCmnPointer<SODaSItemTag>>& tags, std::vector<HRESULT>& results) const
{
    tags.clear();
    tags.resize(itemIds.size());
    results.assign(itemIds.size(), S_OK);
    TreeReadLock lock;
    for (size_t i = 0; i < itemIds.size(); ++i) {
        SODaSItemTag* found = nullptr;
        // An ID ends at its first NUL, as a C string would.
        HRESULT hr = itemIds[i].empty() || !itemIds[i][0] ? OPC_E_INVALIDITEMID
                                                          : findElementNoLock(itemIds[i].c_str(), &found);
        if (SUCCEEDED(hr) && !found->isItem()) {
            // The tree still holds the node: never the last reference.
            found->release();
            found = nullptr;
            hr = OPC_E_UNKNOWNITEMID;
        }
        results[i] = hr;
        tags[i].reset(found);
    }
}
