#include "kit/io.h"

#include <algorithm>

namespace {
HRESULT conversionError(HRESULT hr)
{
    return hr == DISP_E_OVERFLOW ? OPC_E_RANGE : OPC_E_BADTYPE;
}

// A request for the tag: the transaction's spare one, or a new one; either borrows the tag,
// which the caller holds. requestListLock held.
SOCmnPointer<SODaSRequest> takeRequest(SOCmnTransaction& transaction, BYTE accessKind, SODaSItemTag* tag)
{
    SOCmnPointer<SODaSRequest> request = std::move(transaction.spare);
    if (request)
        request->rearm(accessKind, tag);
    else
        request.reset(SODaSRequest::makeBorrowing(accessKind, tag));
    if (accessKind == SODASREQUEST_READ)
        request->setCyclePass(transaction.cyclePass);
    return request;
}

// After the handler: a request the handler kept counts its tag from now on (the caller lets
// the tag go after the call); one that nobody else holds serves the next item.
void giveBack(SOCmnTransaction& transaction, SOCmnPointer<SODaSRequest>& request)
{
    if (request->refCount() == 1) {
        transaction.spare = std::move(request);
        return;
    }
    request->keepTag();
    request.reset();
}
} // namespace

HRESULT SOCmnConvertForClient(const Variant& value, VARTYPE requestedType, LCID locale, Variant& out)
{
    if (requestedType == VT_EMPTY || value.IsEmpty() || value.vt() == requestedType) {
        out = value;
        return S_OK;
    }
    HRESULT hr = value.ChangeTypeTo(out, requestedType, locale);
    return FAILED(hr) ? conversionError(hr) : S_OK;
}

HRESULT SOCmnCheckType(VARTYPE canonicalType, VARTYPE requestedType)
{
    if (requestedType == VT_EMPTY)
        return S_OK;
    if (!IsSupportedVarType(requestedType) || requestedType == VT_NULL)
        return OPC_E_BADTYPE;
    if (canonicalType == VT_EMPTY || canonicalType == requestedType)
        return S_OK;
    Variant zero;
    if (FAILED(Variant(0).ChangeTypeTo(zero, canonicalType)))
        return S_OK; // a type we cannot try: let the value decide
    Variant out;
    HRESULT hr = zero.ChangeTypeTo(out, requestedType);
    return hr == DISP_E_TYPEMISMATCH || hr == DISP_E_BADVARTYPE ? OPC_E_BADTYPE : S_OK;
}

bool SOCmnMaxAgeWantsDevice(SODaSItemTag* tag, DWORD maxAge, ULONGLONG now)
{
    if (maxAge == 0)
        return true;
    if (maxAge == 0xFFFFFFFFu)
        return false;
    // The caller holds the tag, and with it the cache.
    SODaSCache* cache = tag->heldCache();
    return !cache->isSet() || now - cache->timeStamp() > static_cast<ULONGLONG>(maxAge) * 10000;
}

void SOCmnReadTag(SOCmnTransaction& transaction, SODaSItemTag* tag, bool fromDevice, VARTYPE requestedType,
                  LCID locale, opcda::ItemValue& out)
{
    std::lock_guard lock(transaction.requestListLock);
    SOCmnReadTagNoLock(transaction, tag, fromDevice, requestedType, locale, out);
}

void SOCmnReadTagNoLock(SOCmnTransaction& transaction, SODaSItemTag* tag, bool fromDevice, VARTYPE requestedType,
                        LCID locale, opcda::ItemValue& out)
{
    out.value.Clear();
    transaction.readAnswered = false;
    if (!(tag->accessRights() & OPC_READABLE)) {
        out.error = OPC_E_BADRIGHTS;
        out.quality = OPC_QUALITY_BAD;
        out.timeStamp = 0;
        return;
    }
    SODaSCache* cache = tag->heldCache();
    bool device = fromDevice ? !(tag->serveReadsFromCache() && cache->isSet()) : !cache->isSet();
    bool qualityGiven = false;
    WORD quality = 0;
    if (device && tag->requestRoute() == SODASITEMTAG_ROUTE_HANDLER) {
        SOCmnPointer<SODaSRequest> request = takeRequest(transaction, SODASREQUEST_READ, tag);
        tag->serveRequest(request.get());
        HRESULT result = request->isFinished() ? request->result() : E_FAIL;
        const bool given = request->qualityGiven();
        const WORD answered = request->quality();
        const bool update = request->cacheUpdate();
        const bool forced = request->forced();
        const bool own = request->readAnswered() && SUCCEEDED(result);
        if (own)
            transaction.readAnswer = request->readAnswer();
        giveBack(transaction, request);
        if (FAILED(result)) {
            out.error = result;
            out.quality = OPC_QUALITY_BAD;
            out.timeStamp = SOCmnGetClock()->fileTimeNow();
            return;
        }
        if (own) {
            // The read's own answer, whatever a store has left in the cache since.
            if (forced)
                cache->markForced();
            transaction.readAnswered = true;
            out.quality = transaction.readAnswer.quality;
            out.timeStamp = transaction.readAnswer.timeStamp;
            out.error = SOCmnConvertForClient(transaction.readAnswer.value, requestedType, locale, out.value);
            if (FAILED(out.error)) {
                out.quality = OPC_QUALITY_BAD;
                out.value.Clear();
            }
            return;
        }
        if (given) {
            qualityGiven = true;
            quality = answered;
            if (update)
                cache->storeQuality(quality);
        }
        if (forced)
            cache->markForced();
    }
    // The cache's snapshot goes straight into the answer (a number without the cache's lock);
    // only a value of another type than asked for is copied again.
    WORD cacheQuality;
    cache->get(out.value, cacheQuality, out.timeStamp);
    out.quality = qualityGiven ? quality : cacheQuality;
    if (requestedType != VT_EMPTY && !out.value.IsEmpty() && out.value.vt() != requestedType) {
        Variant converted;
        HRESULT hr = out.value.ChangeTypeTo(converted, requestedType, locale);
        if (FAILED(hr)) {
            out.error = conversionError(hr);
            out.quality = OPC_QUALITY_BAD;
            out.value.Clear();
            return;
        }
        out.value = std::move(converted);
    }
    out.error = S_OK;
}

bool SOCmnReadCachedBits(const SODaSCache* cache, VARTYPE requestedType, opcda::ItemBits& out)
{
    if (!cache->readable() || !cache->isSet())
        return false;
    VARTYPE vt;
    ULONGLONG bits, timeStamp;
    WORD quality;
    if (!cache->getBits(vt, bits, quality, timeStamp))
        return false;
    // A value of another type than asked for is converted by the usual read.
    if (requestedType != VT_EMPTY && vt != VT_EMPTY && vt != requestedType)
        return false;
    out.vt = vt;
    out.bits = bits;
    out.timeStamp = timeStamp;
    out.quality = quality;
    out.error = S_OK;
    return true;
}

HRESULT SOCmnWriteCall::write(size_t item, SODaSItemTag* tag, const Variant& value, const opcda::ItemVQT* vqt)
{
    if (!(tag->accessRights() & OPC_WRITEABLE))
        return OPC_E_BADRIGHTS;
    VARTYPE type = tag->canonicalType();
    Variant converted;
    if (type == VT_EMPTY || value.IsEmpty() || value.vt() == type) {
        converted = value;
    } else {
        HRESULT hr = value.ChangeTypeTo(converted, type, m_locale);
        if (FAILED(hr))
            return conversionError(hr);
    }
    HRESULT result = S_OK;
    WORD quality = OPC_QUALITY_GOOD;
    bool update = true;
    bool forced = false;
    if (tag->requestRoute() == SODASITEMTAG_ROUTE_HANDLER) {
        SOCmnPointer<SODaSRequest> request = takeRequest(m_transaction, SODASREQUEST_WRITE, tag);
        request->setValueToWrite(converted);
        m_batch.setItem(item);
        request->setWriteBatch(&m_batch);
        tag->serveRequest(request.get());
        result = request->isFinished() ? request->result() : E_FAIL;
        const bool given = request->qualityGiven();
        const WORD answered = request->quality();
        update = request->cacheUpdate();
        forced = request->forced();
        // A request the handler keeps beyond its call must not name the batch, which ends
        // with the call.
        request->setWriteBatch(nullptr);
        giveBack(m_transaction, request);
        if (FAILED(result))
            return result;
        if (given)
            quality = answered;
    }
    if (update || forced)
        m_written.push_back({item, tag, std::move(converted), vqt, quality, update, forced});
    return result;
}

const std::vector<SODaSWriteBatch::Refusal>& SOCmnWriteCall::finish()
{
    m_batch.land();
    const auto& refusals = m_batch.refusals();
    // By item, to be found for each written one (a locked back-end refuses every write).
    std::vector<SODaSWriteBatch::Refusal> byItem(refusals);
    auto earlier = [](const SODaSWriteBatch::Refusal& r, size_t item) { return r.item < item; };
    std::sort(byItem.begin(), byItem.end(),
              [](const SODaSWriteBatch::Refusal& a, const SODaSWriteBatch::Refusal& b) { return a.item < b.item; });
    for (Written& w : m_written) {
        SODaSCache* cache = w.tag->heldCache();
        const auto refused = std::lower_bound(byItem.begin(), byItem.end(), w.item, earlier);
        if (refused != byItem.end() && refused->item == w.item) {
            // As a write the back-end refuses when served: the value with the refusal's quality.
            cache->storeValue(w.value, nullptr, m_locale);
            cache->storeQuality(refused->quality);
            continue;
        }
        if (w.forced)
            cache->markForced();
        if (!w.update)
            continue;
        WORD quality = w.quality;
        if (w.vqt && w.vqt->qualitySpecified)
            quality = w.vqt->quality;
        const ULONGLONG* stamp = w.vqt && w.vqt->timeStampSpecified ? &w.vqt->timeStamp : nullptr;
        cache->storeValue(w.value, stamp, m_locale);
        cache->storeQuality(quality);
    }
    m_written.clear();
    return refusals;
}
