// Kit-internal: the request road of one tag. Device reads and writes go to the tag's
// handler through an SODaSRequest while the transaction's request-list lock is held;
// cache reads are answered from the tag's cache.
#pragma once

#include <mutex>

#include "kit/client.h"
#include "kit/tag.h"

struct SOCmnTransaction {
    // The request list lock: held while a handler runs, so one transaction's requests are
    // served one after another.
    std::mutex requestListLock;
    // A request of this transaction that no handler kept, for its next item (requestListLock).
    SOCmnPointer<SODaSRequest> spare;
};

// Reads a tag (which the caller holds). fromDevice: a device read (still answered from the cache when the tag
// serves reads from it and the cache holds a value); a cache read of a cache that holds no
// value reads the device.
void SOCmnReadTag(SOCmnTransaction& transaction, SODaSItemTag* tag, bool fromDevice, VARTYPE requestedType,
                  LCID locale, opcda::ItemValue& out);
// The same with the transaction's request-list lock held by the caller: a read of many items
// takes it once. The caller holds the tag.
void SOCmnReadTagNoLock(SOCmnTransaction& transaction, SODaSItemTag* tag, bool fromDevice, VARTYPE requestedType,
                        LCID locale, opcda::ItemValue& out);

// Whether a read that accepts a value maxAge ms old goes to the device: always for 0, never for
// 0xFFFFFFFF (a cache read), otherwise when the cache holds no value or an older one. now: the
// clock's file time.
[[nodiscard]] bool SOCmnMaxAgeWantsDevice(SODaSItemTag* tag, DWORD maxAge, ULONGLONG now);

// Writes a tag (which the caller holds). vqt (may be null) gives a quality and time stamp to keep in the cache.
HRESULT SOCmnWriteTag(SOCmnTransaction& transaction, SODaSItemTag* tag, const Variant& value,
                      const opcda::ItemVQT* vqt, LCID locale);
// The same with the transaction's request-list lock held by the caller: a write of many items
// takes it once. The caller holds the tag.
HRESULT SOCmnWriteTagNoLock(SOCmnTransaction& transaction, SODaSItemTag* tag, const Variant& value,
                            const opcda::ItemVQT* vqt, LCID locale);

// The value for a client: converted to the requested type (empty stays empty).
HRESULT SOCmnConvertForClient(const Variant& value, VARTYPE requestedType, LCID locale, Variant& out);

// OPC_E_BADTYPE when a tag of the canonical type cannot be served as the requested type.
HRESULT SOCmnCheckType(VARTYPE canonicalType, VARTYPE requestedType);
