// The DA address space: tags (SODaSTag, leaves) and nodes (SODaSNode, SODaSNodeDefault,
// branches), both SODaSItemTag with access rights, canonical type, request route, "serve
// reads from cache" and a value cache (SODaSCache); item properties (SODaSProperty) as
// additional elements; the request (SODaSRequest) that carries one device read or write,
// or one property read, to the tag's handler (SODaSItemTag::serveRequest,
// SODaSItemTag::servePropertyRequest).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/element.h"
#include "kit/opcerror.h"
#include "win/variant.h"

#include <algorithm>
#include <atomic>

class SODaSItemTag;
class SODaSProperty;

// A group's standing confirmation of the tags it polls. While a group sees that none of its
// tags changed, one pass of it stands for a read of every one of them: it moves stamp and
// passes here instead of the time stamp of each cache, and a cache that the group armed
// (SODaSCache::armConfirmation) answers with the time of the latest such pass. A group arms
// a new one each time; the old one no longer moves (live false).
struct SODaSConfirmation {
    // The time of the group's latest quiet pass; written before passes is counted on.
    alignas(64) std::atomic<ULONGLONG> stamp{0};
    std::atomic<ULONGLONG> passes{0};
    std::atomic<bool> live{true};
    // Set by a cache it stands for when that cache changes in a way the back-end's stamps do
    // not show (a client's store, a forced report, a forgotten read, ...): the group walks.
    std::atomic<bool> spoiled{false};

    // A new confirmation. The memory of one that no longer counts is kept for a later one and
    // never given back: a cache's reader that took a confirmation without the lock may still
    // look at it, and tells by the cache's sequence count whether it stood for the cache.
    // passes keeps counting from the earlier one (only changes of it are looked at).
    [[nodiscard]] static std::shared_ptr<SODaSConfirmation> make();
};

// The answer of a cyclic pass's first read of a tag, as the cache's pass line holds it: what
// get() answered then, taken apart (see SODaSCache::answerValue).
struct SODaSPassAnswer {
    ULONGLONG meta = 0;
    ULONGLONG bits = 0;
    ULONGLONG time = 0;
    ULONGLONG version = 0;
};

// What a device read answered (see SODaSRequest::answerRead): the value in the tag's
// canonical type, its quality, the time of the read, and the version of the cache that holds
// it (0: the cache did not take it).
struct SODaSReadAnswer {
    Variant value;
    WORD quality = OPC_QUALITY_BAD;
    ULONGLONG timeStamp = 0;
    ULONGLONG version = 0;
};

// The value cache of a tag: value (in the tag's canonical type), quality and time stamp.
class SODaSCache : public SOCmnObject {
public:
    explicit SODaSCache(VARTYPE dataType = VT_EMPTY);

    // Converts value to the cache's type with the locale and stores it, stamped with
    // *timeStamp or, when null, the kit clock's current time. FALSE (cache unchanged) when
    // the value cannot be converted.
    BOOL storeValue(const Variant& value, const ULONGLONG* timeStamp = nullptr,
                    LCID locale = SOCMN_LOCALE_SYSTEM_DEFAULT);
    BOOL storeQuality(WORD quality, const ULONGLONG* timeStamp = nullptr);
    // A device read's value and quality in one step, stamped with the clock's current time.
    // generation: the tag's change generation taken before the read (0: not known); while
    // the tag's generation stays the same, the cache holds what a device read would answer
    // (any store that changes the value or quality forgets it).
    // stampA, stampB (may be null): where the tag's generation can be read, as the larger of
    // the two; the cache then tells by itself whether it still holds the current answer
    // (heldGeneration), without asking the tag. They must outlive the cache's use.
    // stored (may be null) gets what the cache holds right after the read.
    void storeRead(const Variant& value, WORD quality, ULONGLONG generation,
                   const std::atomic<ULONGLONG>* stampA = nullptr, const std::atomic<ULONGLONG>* stampB = nullptr,
                   SODaSReadAnswer* stored = nullptr);
    // The generation whose answer the cache holds when its stamps show that it is still the
    // tag's current one; 0 otherwise (no stamps, a change since, or no device read held).
    // moved (may be null): set when the stamps show that the tag changed since the read the
    // cache holds (so asking the tag would not spare the read either).
    [[nodiscard]] ULONGLONG heldGeneration(bool* moved = nullptr) const
    {
        if (moved != nullptr)
            *moved = false;
        const ULONGLONG held = m_readGeneration.load(std::memory_order_acquire);
        const std::atomic<ULONGLONG>* a = m_stampA.load(std::memory_order_acquire);
        if (held == 0 || a == nullptr)
            return 0;
        const std::atomic<ULONGLONG>* b = m_stampB.load(std::memory_order_acquire);
        const ULONGLONG now = std::max(a->load(std::memory_order_acquire),
                                       b != nullptr ? b->load(std::memory_order_acquire) : ULONGLONG{0});
        if (now == held)
            return held;
        if (moved != nullptr)
            *moved = true;
        return 0;
    }
    // Forgets that the cache holds a device read (the next cyclic pass asks the tag).
    void forgetRead()
    {
        std::lock_guard lock(m_lock);
        changedNoLock();
        publishNoLock();
    }
    // A device read whose answer is known to be what the cache holds: when the cache holds the
    // answer of generation (not 0), takes timeStamp as if read again and returns TRUE.
    // confirmed (may be null) gets that answer, taken with the confirmation: a store right
    // after it must not slip into the confirmed read.
    bool confirmRead(ULONGLONG generation, ULONGLONG timeStamp, SODaSReadAnswer* confirmed = nullptr);
    // What the cache holds, when it still holds the answer of generation (not 0); FALSE
    // otherwise (a store or another read since).
    bool heldAnswer(ULONGLONG generation, SODaSReadAnswer& answer) const;
    // A group's quiet pass stands for a read of this cache from now on: when the cache holds
    // the read of generation (not 0) and its forced count and version are still forced and
    // version, registers the confirmation, claims the cyclic pass (a first claim takes
    // timeStamp as confirmRead does) and names the stamps of the read (both null when the tag
    // must be asked). FALSE, and nothing done, otherwise. From then on every change the
    // back-end's stamps do not show spoils the confirmation (stores of clients, forced
    // reports, forgotten reads, device reads that went back or changed at the generation
    // held), and every store that changes the value or quality ends the registrations.
    bool armConfirmation(const std::shared_ptr<SODaSConfirmation>& confirmation, ULONGLONG generation,
                         DWORD forced, ULONGLONG version, ULONGLONG pass, ULONGLONG timeStamp,
                         const std::atomic<ULONGLONG>** stampA, const std::atomic<ULONGLONG>** stampB);
    // Counts the changes of value or quality (a store of the same value and quality, or of a
    // time stamp alone, counts none). Starts at 1.
    [[nodiscard]] ULONGLONG version() const { return m_version.load(std::memory_order_acquire); }
    // The generation whose read the cache holds (0: none), read without the lock.
    [[nodiscard]] ULONGLONG readGeneration() const { return m_readGeneration.load(std::memory_order_acquire); }

    // All three at once, as one consistent snapshot. A value that is a number is taken
    // without the lock (see m_pubSeq), so that the clients' threads reading the same tags at
    // the same time do not queue on it.
    void get(Variant& value, WORD& quality, ULONGLONG& timeStamp) const;
    // The same with the version the snapshot belongs to.
    void get(Variant& value, WORD& quality, ULONGLONG& timeStamp, ULONGLONG& version) const;
    // What get() answers without the lock, with the value as opcda::ItemBits holds a number:
    // FALSE (nothing set) when get() would take the lock (no value yet, a text, or a copy
    // being written).
    bool getBits(VARTYPE& vt, ULONGLONG& bits, WORD& quality, ULONGLONG& timeStamp) const;
    [[nodiscard]] Variant value() const;
    [[nodiscard]] WORD quality() const;
    [[nodiscard]] ULONGLONG timeStamp() const;
    // TRUE once a value was stored.
    [[nodiscard]] BOOL isSet() const { return m_setFlag.load(std::memory_order_acquire); }
    [[nodiscard]] VARTYPE dataType() const;
    void setDataType(VARTYPE dataType);

    // The value converted to type (VT_EMPTY: as stored).
    [[nodiscard]] HRESULT getValue(Variant& out, VARTYPE type, LCID locale = SOCMN_LOCALE_SYSTEM_DEFAULT) const;

    // A forced request makes every item of the tag report at its next cyclic update.
    void markForced()
    {
        std::lock_guard lock(m_lock);
        m_forced.fetch_add(1, std::memory_order_relaxed);
        spoilNoLock();
    }
    [[nodiscard]] DWORD forcedGeneration() const { return m_forced.load(std::memory_order_relaxed); }
    // TRUE for the first claim of a cyclic pass: later reads in that pass use the cache once
    // the first has ended its read (endCyclePass); until then they read for themselves.
    // A claim already made is seen without a write, so the clients that come later leave the
    // line shared.
    bool claimCyclePass(ULONGLONG pass)
    {
        return m_cyclePass.load(std::memory_order_relaxed) != pass &&
               m_cyclePass.exchange(pass, std::memory_order_relaxed) != pass;
    }
    // The line a cyclic pass looks at first, for the pass to ask for ahead.
    [[nodiscard]] const void* cycleLine() const { return &m_cyclePass; }
    // Kit-internal: the owning tag's read right (OPC_READABLE), kept beside what get() answers
    // so that a read of many caches looks at one line per cache (SOCmnReadCachedBits).
    void setReadable(bool readable) { m_readable.store(readable, std::memory_order_release); }
    [[nodiscard]] bool readable() const { return m_readable.load(std::memory_order_acquire); }
    // The line a read of the cache looks at (what get() answers without the lock), for a
    // caller that reads many caches to ask for ahead.
    [[nodiscard]] const void* readLine() const { return &m_setFlag; }
    // Ends the first read of the pass: what the cache holds now becomes the pass's answer
    // for its other readers (passRead), then the pass counts as done. answered false (a tag
    // that cannot be read): the pass has no answer, its other readers ask the tag.
    void endCyclePass(ULONGLONG pass, bool answered = true);
    // The same with the answer the first read gave itself (SODaSRequest::answerRead), which a
    // store after the read may no longer have left in the cache; one the cache did not take
    // goes under a version of its own, which no item has seen.
    void endCyclePass(ULONGLONG pass, const SODaSReadAnswer& answer);
    // The answer of the pass's first read, without the lock: FALSE when the pass has not
    // ended its read, another pass has since, or the value is not a number (the caller then
    // reads the cache).
    bool passRead(ULONGLONG pass, Variant& value, WORD& quality, ULONGLONG& timeStamp, ULONGLONG& version) const;
    // The same answer as it lies on the pass line, for a caller that hands it on: FALSE when
    // the pass has not ended its read, another pass has since, or the read left no answer.
    bool passAnswer(ULONGLONG pass, SODaSPassAnswer& answer) const;
    // What passRead gives for such an answer: FALSE when its value is not a number or the cache
    // held group confirmations (the caller then reads the cache).
    static bool answerValue(const SODaSPassAnswer& answer, Variant& value, WORD& quality, ULONGLONG& timeStamp,
                            ULONGLONG& version);
    // TRUE when a later pass has ended a read of this cache already (one of the next few:
    // pass numbers start lower again when the kit's slot changes): the cache may then hold
    // more than this pass's instant shows (see SODaSRequest::cyclePass), and the pass reads
    // the tag itself instead of confirming the cache.
    [[nodiscard]] bool overtaken(ULONGLONG pass) const
    {
        const ULONGLONG done = m_cycleDone.load(std::memory_order_acquire);
        return done > pass && done - pass < 16;
    }
    // Looks up to `tries` times whether the first read of the pass has ended: a device read of
    // the program takes well under a microsecond, so a short wait spares a second one.
    [[nodiscard]] bool cyclePassDone(ULONGLONG pass, int tries = 1) const
    {
        for (int i = 0; i < tries; ++i) {
            if (m_cycleDone.load(std::memory_order_acquire) == pass)
                return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause(); // spares the line and the sibling core while looking
#endif
        }
        return false;
    }

private:
    // One lock-free copy of what the cache answers: meta holds type (bits 0-15), quality
    // (16-31) and flags (32-); the value's bits, the time stamp, the version.
    struct Copy {
        ULONGLONG meta = 0, bits = 0, time = 0, version = 0;
    };
    struct CopyCells {
        std::atomic<ULONGLONG> meta{0}, bits{0}, time{0}, version{0};
        [[nodiscard]] Copy load() const
        {
            return {meta.load(std::memory_order_acquire), bits.load(std::memory_order_acquire),
                    time.load(std::memory_order_acquire), version.load(std::memory_order_acquire)};
        }
        void store(const Copy& c)
        {
            meta.store(c.meta, std::memory_order_release);
            bits.store(c.bits, std::memory_order_release);
            time.store(c.time, std::memory_order_release);
            version.store(c.version, std::memory_order_release);
        }
    };
    // A registration as the published copy holds it: the confirmation (never freed, see
    // SODaSConfirmation::make) and its passes when the time stamp was last written.
    struct PublishedConfirmation {
        std::atomic<const SODaSConfirmation*> confirmation{nullptr};
        std::atomic<ULONGLONG> passes{0};
    };
    static constexpr size_t PUBLISHED_CONFIRMATIONS = 4;
    // Under m_lock, after every store: the copy of what get() answers that readers take
    // without the lock.
    void publishNoLock();
    // That copy, when it is consistent and its value a number; FALSE otherwise (the caller
    // takes the lock).
    bool readPublished(Variant& value, WORD& quality, ULONGLONG& timeStamp, ULONGLONG& version) const;
    // The copy readPublished answers from, its confirmations taken into the time stamp; FALSE
    // as readPublished.
    bool readPublishedCopy(Copy& c) const;
    // The quality of that copy, or -1 while none is made or it is being written.
    [[nodiscard]] int publishedQuality() const;

    // Under m_lock: value and quality changed (or a store whose effect is not known).
    void changedNoLock()
    {
        m_readGeneration.store(0, std::memory_order_relaxed);
        m_version.fetch_add(1, std::memory_order_release);
        endConfirmationsNoLock();
    }
    // Under m_lock: a time stamp of a client's store, which stands until the next read or pass.
    void clientStampNoLock() { endConfirmationsNoLock(); }
    // Under m_lock: the groups whose quiet passes stand for this cache walk again.
    void spoilNoLock()
    {
        for (const Registration& r : m_confirmations)
            r.confirmation->spoiled.store(true, std::memory_order_release);
    }
    void endConfirmationsNoLock()
    {
        spoilNoLock();
        for (Registration& r : m_confirmations)
            retireNoLock(std::move(r.confirmation));
        m_confirmations.clear();
    }
    // Under m_lock: a registration that ended is let go by the next publishNoLock.
    void retireNoLock(std::shared_ptr<SODaSConfirmation>&& confirmation)
    {
        m_retired.push_back(std::move(confirmation));
        m_retiring = true;
    }
    // Under m_lock: the time stamp a read of the cache answers.
    [[nodiscard]] ULONGLONG timeStampNoLock() const;
    // Under m_lock: the time stamp was written; a confirmation counts again from its next pass.
    void stampedNoLock();


    // What the other clients' passes of a slot read of every tag is on one line of its own:
    // the claim of the pass, the answer of its first read (endCyclePass) and the forced count.
    // The answer is copied under a sequence count (odd while written; a reader that sees the
    // same even count before and after its reads has a consistent copy); a writer makes the
    // count odd by exchange, so that the first read of a later pass never writes at the same
    // time. m_passMeta as m_pubMeta below.
    alignas(64) std::atomic<ULONGLONG> m_cyclePass{0};
    std::atomic<ULONGLONG> m_cycleDone{0};
    std::atomic<uint32_t> m_passSeq{0};
    std::atomic<DWORD> m_forced{0};
    std::atomic<ULONGLONG> m_passOf{0};
    std::atomic<ULONGLONG> m_passMeta{0};
    std::atomic<ULONGLONG> m_passBits{0};
    std::atomic<ULONGLONG> m_passTime{0};
    std::atomic<ULONGLONG> m_passVersion{0};
    // What get() answers, copied by publishNoLock under a sequence count as above (only the
    // holder of m_lock writes it), on a pair of lines of its own that a read looks at alone.
    // Flags of m_pub.meta: "a number" (the value was stored and has no text), "confirmed"
    // (groups' confirmations stand for the cache), the number of them copied beside it
    // (none while confirmed: more than fit, the reader takes the lock).
    alignas(128) std::atomic<bool> m_setFlag{false}; // m_set, for isSet() without the lock
    std::atomic<bool> m_readable{true};              // the tag's read right (setReadable)
    std::atomic<uint32_t> m_pubSeq{0};
    CopyCells m_pub;
    PublishedConfirmation m_pubConfirmations[PUBLISHED_CONFIRMATIONS];
    // What the first read of a slot looks at, written by it and by stores.
    // The generation whose read the cache holds, or 0; written under m_lock.
    alignas(64) std::atomic<ULONGLONG> m_readGeneration{0};
    std::atomic<ULONGLONG> m_version{1}; // written under m_lock
    // The stamps of m_readGeneration, or null; written under m_lock before it.
    std::atomic<const std::atomic<ULONGLONG>*> m_stampA{nullptr};
    std::atomic<const std::atomic<ULONGLONG>*> m_stampB{nullptr};
    // The groups' confirmations that stand for reads of this cache (see armConfirmation);
    // guarded by m_lock.
    struct Registration {
        std::shared_ptr<SODaSConfirmation> confirmation;
        ULONGLONG passes; // the confirmation's passes when the time stamp was last written
    };
    std::vector<Registration> m_confirmations;
    // Guards every field below and m_confirmations.
    alignas(64) mutable std::mutex m_lock;
    ULONGLONG m_timeStamp = 0;
    WORD m_quality = OPC_QUALITY_WAITING_FOR_INITIAL_DATA;
    bool m_set = false;
    VARTYPE m_dataType;
    // Registrations that ended since the last copy: let go only once the copy that no longer
    // names them is made (a reader of the older copy may still look at them).
    bool m_retiring = false;
    alignas(64) Variant m_value;
    std::vector<std::shared_ptr<SODaSConfirmation>> m_retired;
};

// The writes of one call that handlers hold back and land together: a reader of a back-end
// then sees all of the call's writes to it or none of them. A handler keeps its share of the
// call in a part of its own (one per owner, e.g. per back-end); the call lands every part once
// all its items are served, before any written item's cache is updated. A write the back-end
// no longer takes when it lands (its state or set-up changed since it was served) is refused:
// the call answers the refusal for its item instead of the answer given when it was served.
class SODaSWriteBatch {
public:
    class Part {
    public:
        virtual ~Part() = default;
        // Applies every write held back, at once; refuse()s those that do not land.
        virtual void land(SODaSWriteBatch& batch) = 0;
    };
    // An item whose write did not land: its answer and the quality its cache takes.
    struct Refusal {
        size_t item;
        HRESULT error;
        WORD quality;
    };

    SODaSWriteBatch() = default;
    SODaSWriteBatch(const SODaSWriteBatch&) = delete;
    SODaSWriteBatch& operator=(const SODaSWriteBatch&) = delete;

    // The part of owner, or null when it has none yet.
    [[nodiscard]] Part* part(const void* owner) const
    {
        for (const auto& [o, p] : m_parts)
            if (o == owner)
                return p.get();
        return nullptr;
    }
    // Gives owner its part (owner has none yet).
    Part* addPart(const void* owner, std::unique_ptr<Part> part)
    {
        m_parts.emplace_back(owner, std::move(part));
        return m_parts.back().second.get();
    }
    // The item of the call being served (the index its caller gave), for a part to remember
    // with the write it holds back.
    [[nodiscard]] size_t item() const { return m_item; }
    void setItem(size_t item) { m_item = item; }
    // Lands every part in the order they were made, and forgets them. The refusals of this
    // landing stay until the next.
    void land()
    {
        m_refusals.clear();
        for (auto& [o, p] : m_parts)
            p->land(*this);
        m_parts.clear();
    }
    void refuse(size_t item, HRESULT error, WORD quality) { m_refusals.push_back({item, error, quality}); }
    [[nodiscard]] const std::vector<Refusal>& refusals() const { return m_refusals; }

private:
    std::vector<std::pair<const void*, std::unique_ptr<Part>>> m_parts;
    std::vector<Refusal> m_refusals;
    size_t m_item = 0;
};

// Access kinds of a request.
inline constexpr BYTE SODASREQUEST_READ = 0;
inline constexpr BYTE SODASREQUEST_WRITE = 1;
inline constexpr BYTE SODASREQUEST_PROPERTY = 2;

// One read or write of one tag (or one property read), handed to the tag's handler. The
// handler finishes it before it returns; an unfinished request counts as failed (E_FAIL).
class SODaSRequest : public SOCmnObject {
public:
    SODaSRequest(BYTE accessKind, SODaSItemTag* tag, SODaSProperty* property = nullptr);

    // 0 read, 1 write, 2 property read.
    [[nodiscard]] BYTE accessKind() const { return m_accessKind; }
    // The tag's value cache, with a reference.
    [[nodiscard]] SODaSCache* targetCache() const;
    // A copy of the value to write (converted to the tag's canonical type); empty for reads.
    [[nodiscard]] Variant valueToWrite() const { return m_valueToWrite; }
    // The batch of the call a write belongs to (null: the write lands at once). A handler may
    // hold the write back in it; the request is finished all the same, with the result and
    // quality the write will have when it lands.
    [[nodiscard]] SODaSWriteBatch* writeBatch() const { return m_writeBatch; }
    // The cyclic pass a device read belongs to (0: a read a client asked for, which must see
    // every write made before it). A handler may answer all reads of one pass from one copy of
    // its device taken at the pass's first read, so that the pass sees the device of one
    // instant.
    [[nodiscard]] ULONGLONG cyclePass() const { return m_cyclePass; }
    // A handler's device read that gives its answer itself: the caller takes it instead of
    // reading the cache after the request (a store meanwhile may have changed the cache). A
    // cyclic pass's read of a copy older than what the cache holds answers so without storing
    // (a read must never take the cache back); finish such a request without a cache update.
    void answerRead(const SODaSReadAnswer& answer)
    {
        m_answered = true;
        m_answer = answer;
    }
    [[nodiscard]] bool readAnswered() const { return m_answered; }
    [[nodiscard]] const SODaSReadAnswer& readAnswer() const { return m_answer; }
    // The tag, with a reference.
    [[nodiscard]] SODaSItemTag* itemTag() const;
    [[nodiscard]] DWORD propertyId() const;

    // Ends the request. result: the outcome for the client. qualityFlag: quality is the
    // item's quality (else reads keep the cache's and writes get good). forced: the next
    // cyclic update reports the item even when nothing changed. cacheUpdate: a successful
    // write puts the written value, the quality and a time stamp into the tag's cache.
    BOOL finish(HRESULT result, BOOL qualityFlag = FALSE, WORD quality = OPC_QUALITY_GOOD,
                BOOL forced = FALSE, BOOL cacheUpdate = TRUE);
    // The value of a property read.
    void storePropertyValue(const Variant& value);

    // What the kit reads back after the handler.
    [[nodiscard]] BOOL isFinished() const { return m_finished; }
    [[nodiscard]] HRESULT result() const { return m_result; }
    [[nodiscard]] BOOL qualityGiven() const { return m_qualityFlag; }
    [[nodiscard]] WORD quality() const { return m_quality; }
    [[nodiscard]] BOOL forced() const { return m_forced; }
    [[nodiscard]] BOOL cacheUpdate() const { return m_cacheUpdate; }
    [[nodiscard]] const Variant& propertyValue() const { return m_propertyValue; }

    // Set by the kit before the handler runs.
    void setValueToWrite(const Variant& value) { m_valueToWrite = value; }
    void setWriteBatch(SODaSWriteBatch* batch) { m_writeBatch = batch; }
    void setCyclePass(ULONGLONG pass) { m_cyclePass = pass; }

    // Kit-internal (the request road): a read or write request whose caller holds the tag for
    // the whole call borrows the tag instead of counting it, so a call of many items leaves
    // the tags' counts (which every client's thread touches) alone. keepTag() gives a request
    // that a handler kept beyond its call a reference of its own, before the caller lets the
    // tag go; rearm() readies a request that nobody else holds for the caller's next item.
    [[nodiscard]] static SODaSRequest* makeBorrowing(BYTE accessKind, SODaSItemTag* tag);
    void keepTag();
    void rearm(BYTE accessKind, SODaSItemTag* tag);

protected:
    ~SODaSRequest() override;

private:
    BYTE m_accessKind;
    SODaSItemTag* m_tag;           // with a reference, unless borrowed
    bool m_tagCounted = true;      // false: borrowed (see makeBorrowing)
    SODaSProperty* m_property;     // with a reference, or null
    Variant m_valueToWrite;
    SODaSWriteBatch* m_writeBatch = nullptr; // not owned: the call's
    ULONGLONG m_cyclePass = 0;
    bool m_answered = false;
    SODaSReadAnswer m_answer;
    Variant m_propertyValue;
    bool m_finished = false;
    HRESULT m_result = E_FAIL;
    BOOL m_qualityFlag = FALSE;
    WORD m_quality = OPC_QUALITY_GOOD;
    BOOL m_forced = FALSE;
    BOOL m_cacheUpdate = FALSE;
};

// Request routes of a tag.
inline constexpr BYTE SODASITEMTAG_ROUTE_CACHE = 0;   // the kit serves the tag from its cache
inline constexpr BYTE SODASITEMTAG_ROUTE_HANDLER = 1; // every device read and write goes to serveRequest

// Common base of tags and nodes.
class SODaSItemTag : public SOCmnElement {
public:
    SODaSItemTag();

    // OPC_READABLE | OPC_WRITEABLE bits. Default: readable.
    BOOL defineAccess(DWORD accessRights);
    [[nodiscard]] DWORD accessRights() const { return m_access.load(); }
    // The type clients see and the cache holds. Default VT_EMPTY.
    BOOL setCanonicalType(VARTYPE type);
    [[nodiscard]] VARTYPE canonicalType() const { return m_canonicalType.load(); }
    BOOL setRequestRoute(BYTE route);
    [[nodiscard]] BYTE requestRoute() const { return m_route.load(); }
    // TRUE (default): a device read of a tag whose cache holds a value is answered from it.
    BOOL setServeReadsFromCache(BOOL on);
    [[nodiscard]] BOOL serveReadsFromCache() const { return m_serveFromCache.load(); }
    // Engineering-unit range of an analog tag; groups apply their percent deadband to it.
    BOOL setEURange(double low, double high);
    [[nodiscard]] BOOL euRange(double& low, double& high) const;

    // The item ID: the names from the root down, joined with ".".
    [[nodiscard]] SOCmnText itemPath() const;
    // The value cache, with a reference.
    [[nodiscard]] SODaSCache* cache() const;
    // The value cache without a reference: valid while the caller holds the tag. Spares the
    // busy paths a count change on an object that every client's thread reads.
    [[nodiscard]] SODaSCache* heldCache() const { return m_cache; }
    // The line of the fields above, which every read and write looks at first: for a caller
    // that walks many tags to ask for ahead.
    [[nodiscard]] const void* requestLine() const { return &m_access; }

    // The change generation of what a device read of the tag answers: while it stays the
    // same, a read answers the same value and quality. 0 (default): not known, every cyclic
    // pass reads the device.
    [[nodiscard]] virtual ULONGLONG changeGeneration() { return 0; }

    // A cyclic pass of a group that holds the tag (first in its list) begins, before the pass
    // looks at any cache. A tag whose pass reads are answered from one copy of its device per
    // pass (SODaSRequest::cyclePass) has that copy taken now, so that the whole pass, the
    // caches it confirms included, stands for one instant. Default: nothing.
    virtual void passBegins(ULONGLONG /*pass*/) {}
    // changeGeneration as of the pass's instant (see passBegins): a cache whose read is newer
    // holds more than the pass may show. Default: changeGeneration.
    [[nodiscard]] virtual ULONGLONG passGeneration(ULONGLONG /*pass*/) { return changeGeneration(); }

    // Serves one device read or write. The default keeps the tag's value in its cache:
    // reads finish with the cache as it is, writes store the value.
    virtual BOOL serveRequest(SODaSRequest* request);
    // Serves a read of a property the kit does not answer itself. Default: finished with
    // OPC_E_INVALID_PID; returns TRUE when handled.
    virtual BOOL servePropertyRequest(SODaSProperty* property, SODaSRequest* request);

    // Tags are items; nodes are not (but can carry properties).
    [[nodiscard]] virtual bool isItem() const = 0;

protected:
    ~SODaSItemTag() override;

private:
    // One line: what the read and write roads look at for every request.
    alignas(64) std::atomic<DWORD> m_access{OPC_READABLE};
    std::atomic<VARTYPE> m_canonicalType{VT_EMPTY};
    std::atomic<BYTE> m_route{SODASITEMTAG_ROUTE_CACHE};
    std::atomic<BOOL> m_serveFromCache{TRUE};
    SODaSCache* m_cache; // owned reference
    // Guards the range.
    mutable std::mutex m_euLock;
    bool m_hasEU = false;
    double m_euLow = 0;
    double m_euHigh = 0;
};

// A leaf of the address space: an OPC item.
class SODaSTag : public SODaSItemTag {
public:
    SODaSTag();
    [[nodiscard]] bool isItem() const override { return true; }

protected:
    ~SODaSTag() override;
};

// A branch of the address space.
class SODaSNode : public SODaSItemTag {
public:
    SODaSNode();
    [[nodiscard]] bool isItem() const override { return false; }

protected:
    ~SODaSNode() override;
};

class SODaSNodeDefault : public SODaSNode {
public:
    SODaSNodeDefault();

protected:
    ~SODaSNodeDefault() override;
};

// An item property beyond the standard ones (1-6), attached to a tag or node as an
// additional element. Its value comes from the element's servePropertyRequest unless a
// constant value was set.
class SODaSProperty : public SOCmnElement {
public:
    SODaSProperty(DWORD propertyId, const char* description = nullptr, VARTYPE dataType = VT_EMPTY);
    [[nodiscard]] DWORD propertyId() const { return m_id; }
    [[nodiscard]] const SOCmnText& description() const { return m_description; }
    [[nodiscard]] VARTYPE dataType() const { return m_dataType; }
    void setConstantValue(const Variant& value);
    [[nodiscard]] BOOL constantValue(Variant& value) const;

protected:
    ~SODaSProperty() override;

private:
    DWORD m_id;
    SOCmnText m_description;
    VARTYPE m_dataType;
    mutable std::mutex m_lock; // guards the constant value
    bool m_hasConstant = false;
    Variant m_constant;
};

// A root of an address space (one per server instance) or of the object tree.
class SODaSNameSpaceRoot : public SOCmnElement {
public:
    explicit SODaSNameSpaceRoot(BYTE serverInstance);
    [[nodiscard]] bool isRoot() const override { return true; }
    [[nodiscard]] BYTE serverInstance() const { return m_instance; }

    // Resolves an item ID (names joined with ".") to an element of this address space, with
    // a reference: OPC_E_INVALIDITEMID for a malformed ID, OPC_E_UNKNOWNITEMID when nothing
    // has that path.
    HRESULT findElement(const char* itemId, SODaSItemTag** element) const;
    // The same, for tags only (a node is OPC_E_UNKNOWNITEMID).
    HRESULT findTag(const char* itemId, SODaSItemTag** tag) const;
    // findTag for every ID in one look-up: tags[i] with a reference and results[i] S_OK, or
    // null and the error.
    void findTags(const std::vector<std::string>& itemIds, std::vector<SOCmnPointer<SODaSItemTag>>& tags,
                  std::vector<HRESULT>& results) const;

protected:
    ~SODaSNameSpaceRoot() override;

private:
    // With the tree lock held; locks the memo.
    HRESULT findElementNoLock(std::string_view itemId, SODaSItemTag** element) const;

    BYTE m_instance;

    // The IDs resolved before, so that an ID walks the tree once (the address space is built
    // at start-up and then stays as it is). Holds no references: the entries are used only
    // while the tree generation is still m_memoGeneration, and any change of a kit tree
    // empties the memo at the next look-up.
    struct MemoHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    mutable std::mutex m_memoLock; // guards the two fields below
    mutable ULONGLONG m_memoGeneration = 0;
    mutable std::unordered_map<std::string, SODaSItemTag*, MemoHash, std::equal_to<>> m_memo;
};
