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
    // The cyclic pass whose reads this transaction makes (0: reads a client asked for); its
    // device reads carry it (SODaSRequest::cyclePass).
    ULONGLONG cyclePass = 0;
    // Set by a device read of the request road whose handler gave its answer itself
    // (SODaSRequest::answerRead), cleared by every other read: the pass's first reader hands
    // it on to the tag's other readers of the pass (SODaSCache::endCyclePass).
    bool readAnswered = false;
    SODaSReadAnswer readAnswer;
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

// A cache read (SOCmnReadTagNoLock, not from the device) of a tag whose cache holds a number
// the client takes as it is, without a Variant: TRUE and out filled as that read fills it;
// FALSE (out untouched) for every other case, which the caller reads the usual way. cache:
// the tag's (heldCache), which the caller holds with the tag; only its line is looked at.
[[nodiscard]] bool SOCmnReadCachedBits(const SODaSCache* cache, VARTYPE requestedType, opcda::ItemBits& out);

// Whether a read that accepts a value maxAge ms old goes to the device: always for 0, never for
// 0xFFFFFFFF (a cache read), otherwise when the cache holds no value or an older one. now: the
// clock's file time.
[[nodiscard]] bool SOCmnMaxAgeWantsDevice(SODaSItemTag* tag, DWORD maxAge, ULONGLONG now);

// Writes the tags of one call. Each item is served at once (its result known), but the
// handlers may hold the writes back in the call's batch; finish() lands them together (a
// reader of a back-end sees all of the call's writes to it or none) and only then updates the
// caches of the written items, in the order they were written, so that no cache shows a
// value the back-end does not hold yet. A write that did not land after all (see
// SODaSWriteBatch) is answered by finish()'s refusals, which the caller puts in place of the
// item's result. The transaction's request-list lock is held by the caller from the first
// write() to finish(); the tags, values and vqts stay valid until then.
class SOCmnWriteCall {
public:
    SOCmnWriteCall(SOCmnTransaction& transaction, LCID locale) : m_transaction(transaction), m_locale(locale) {}
    SOCmnWriteCall(const SOCmnWriteCall&) = delete;
    SOCmnWriteCall& operator=(const SOCmnWriteCall&) = delete;
    // Lands what finish() has not.
    ~SOCmnWriteCall() { finish(); }

    // Serves the write of the call's item (the caller's index of it): its result (the cache is
    // updated by finish()). vqt (may be null) gives a quality and time stamp to keep in the cache.
    HRESULT write(size_t item, SODaSItemTag* tag, const Variant& value, const opcda::ItemVQT* vqt);
    // Lands the call; its items whose writes did not land, with their answers.
    const std::vector<SODaSWriteBatch::Refusal>& finish();
    // Room for the caches of n items to update.
    void reserve(size_t n) { m_written.reserve(n); }

private:
    // A served write whose cache update waits for the landing.
    struct Written {
        size_t item;
        SODaSItemTag* tag;
        Variant value; // converted to the tag's canonical type
        const opcda::ItemVQT* vqt;
        WORD quality;
        bool update;
        bool forced;
    };
    SOCmnTransaction& m_transaction;
    LCID m_locale;
    SODaSWriteBatch m_batch;
    std::vector<Written> m_written;
};

// The value for a client: converted to the requested type (empty stays empty).
HRESULT SOCmnConvertForClient(const Variant& value, VARTYPE requestedType, LCID locale, Variant& out);

// OPC_E_BADTYPE when a tag of the canonical type cannot be served as the requested type.
HRESULT SOCmnCheckType(VARTYPE canonicalType, VARTYPE requestedType);
