#include "kit/io.h"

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
    if (request) {
        request->rearm(accessKind, tag);
        return request;
    }
    return SOCmnPointer<SODaSRequest>(SODaSRequest::makeBorrowing(accessKind, tag));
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
        giveBack(transaction, request);
        if (FAILED(result)) {
            out.error = result;
            out.quality = OPC_QUALITY_BAD;
            out.timeStamp = SOCmnGetClock()->fileTimeNow();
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

HRESULT SOCmnWriteTag(SOCmnTransaction& transaction, SODaSItemTag* tag, const Variant& value,
                      const opcda::ItemVQT* vqt, LCID locale)
{
    std::lock_guard lock(transaction.requestListLock);
    return SOCmnWriteTagNoLock(transaction, tag, value, vqt, locale);
}

HRESULT SOCmnWriteTagNoLock(SOCmnTransaction& transaction, SODaSItemTag* tag, const Variant& value,
                            const opcda::ItemVQT* vqt, LCID locale)
{
    if (!(tag->accessRights() & OPC_WRITEABLE))
        return OPC_E_BADRIGHTS;
    VARTYPE type = tag->canonicalType();
    Variant converted;
    if (type == VT_EMPTY || value.IsEmpty() || value.vt() == type) {
        converted = value;
    } else {
        HRESULT hr = value.ChangeTypeTo(converted, type, locale);
        if (FAILED(hr))
            return conversionError(hr);
    }
    SODaSCache* cache = tag->heldCache();
    HRESULT result = S_OK;
    WORD quality = OPC_QUALITY_GOOD;
    bool update = true;
    if (tag->requestRoute() == SODASITEMTAG_ROUTE_HANDLER) {
        SOCmnPointer<SODaSRequest> request = takeRequest(transaction, SODASREQUEST_WRITE, tag);
        request->setValueToWrite(converted);
        tag->serveRequest(request.get());
        result = request->isFinished() ? request->result() : E_FAIL;
        const bool given = request->qualityGiven();
        const WORD answered = request->quality();
        update = request->cacheUpdate();
        const bool forced = request->forced();
        giveBack(transaction, request);
        if (FAILED(result))
            return result;
        if (given)
            quality = answered;
        if (forced)
            cache->markForced();
    }
    if (update) {
        if (vqt && vqt->qualitySpecified)
            quality = vqt->quality;
        const ULONGLONG* stamp = vqt && vqt->timeStampSpecified ? &vqt->timeStamp : nullptr;
        cache->storeValue(converted, stamp, locale);
        cache->storeQuality(quality);
    }
    return result;
}
