/*
 * Keeps a tag's latest value, quality and time stamp, and answers readers from a lock-free copy
 * where it can. Writers change the cache under m_lock and put out a new copy through
 * publishNoLock, guarded by a counter; readers fall back to the lock when that copy is unstable,
 * holds text or has too many confirmations. A second copy of this kind carries the answer of one
 * cyclic pass to the others that share it. Confirmations let a group move the time stamps of many
 * caches at once. Requests carry reads and writes to the tags, and the name space root turns item
 * IDs into tags.
 */
#include "kit/tag.h"

#include <bit>

namespace {

// The same stored value: same type and same contents. Floating values always count as changed
// (0.0 and -0.0, and NaNs, compare equal but are not the same value).
bool sameStored(const Variant& a, const Variant& b)
{
    // A different type is a change even when the numbers agree: 5 as VT_I2 and 5 as VT_I4 are not
    // the same stored value.
    if (a.vt() != b.vt())
        return false;
    switch (a.vt()) {
    case VT_R4:
    case VT_R8:
    case VT_DATE: return false;
    default: return a == b;
    }
}

// The value's bits when it is a number (no text, nothing owned): it can then be copied
// as a type and 64 bits.
bool plainBits(const Variant& v, ULONGLONG& bits)
{
    // Text and other types that own memory end in the default: a reader without the lock could
    // otherwise follow a pointer that a writer has just freed.
    switch (v.vt()) {
    case VT_EMPTY: bits = 0; return true;
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_BOOL:
    // The bits above a narrow type's width do not matter, because fromPlainBits casts back to that
    // width: an int8_t of -1 returns from its low byte 0xFF whatever lies above it.
    case VT_ERROR: bits = v.ullVal(); return true;
    case VT_R4: bits = std::bit_cast<uint32_t>(v.fltVal()); return true;
    case VT_R8:
    case VT_DATE: bits = std::bit_cast<ULONGLONG>(v.dblVal()); return true;
    default: return false;
    }
}

// The value plainBits took apart.
Variant fromPlainBits(VARTYPE vt, ULONGLONG bits)
{
    // The types that share a C++ type with another go through the named makers, so that the type
    // survives the round trip: a plain double would come back as VT_R8 where VT_DATE went in.
    switch (vt) {
    case VT_I1: return Variant(static_cast<int8_t>(bits));
    case VT_UI1: return Variant(static_cast<uint8_t>(bits));
    case VT_I2: return Variant(static_cast<int16_t>(bits));
    case VT_UI2: return Variant(static_cast<uint16_t>(bits));
    case VT_I4: return Variant(static_cast<int32_t>(bits));
    case VT_UI4: return Variant(static_cast<uint32_t>(bits));
    case VT_I8: return Variant(static_cast<int64_t>(bits));
    case VT_UI8: return Variant(static_cast<uint64_t>(bits));
    case VT_INT: return Variant::FromInt(static_cast<INT>(bits));
    case VT_UINT: return Variant::FromUInt(static_cast<UINT>(bits));
    case VT_BOOL: return Variant::FromVariantBool(static_cast<VARIANT_BOOL>(bits));
    case VT_ERROR: return Variant::FromError(static_cast<SCODE>(bits));
    case VT_R4: return Variant(std::bit_cast<float>(static_cast<uint32_t>(bits)));
    case VT_R8: return Variant(std::bit_cast<double>(bits));
    case VT_DATE: return Variant::FromDate(std::bit_cast<double>(bits));
    default: return Variant();
    }
}

// The meta word holds the type in bits 0-15, the quality in bits 16-31 and these flags above. A
// VT_I4 (3) of quality 0xC0 without confirmations gives 0x500C00003: PUB_PLAIN and PUB_MADE are
// the leading 5.
constexpr ULONGLONG PUB_PLAIN = 1ULL << 32;
constexpr ULONGLONG PUB_CONFIRMED = 1ULL << 33; // the cache has registered confirmations
constexpr ULONGLONG PUB_MADE = 1ULL << 34;      // set by every publishNoLock
constexpr int PUB_COUNT_SHIFT = 36;             // bits 36-38: confirmations copied beside
constexpr ULONGLONG PUB_COUNT_MASK = 7ULL << PUB_COUNT_SHIFT;

// What a lock-free copy of the cache answers, if it may answer: a number, and no group
// confirmation (a confirmed cache answers its time under the lock).
bool answerCopy(ULONGLONG meta, ULONGLONG bits, ULONGLONG time, ULONGLONG ver, Variant& value, WORD& quality,
                ULONGLONG& timeStamp, ULONGLONG& version)
{
    // On FALSE the out arguments are left as they were, and the caller has to get its answer
    // another way.
    if (!(meta & PUB_PLAIN) || (meta & PUB_CONFIRMED))
        return false;
    value = fromPlainBits(static_cast<VARTYPE>(meta & 0xFFFF), bits);
    quality = static_cast<WORD>(meta >> 16);
    timeStamp = time;
    version = ver;
    return true;
}

} // namespace

// Hands out a confirmation from a pool. The memory goes back to the pool instead of being freed,
// because a lock-free reader may still hold the bare pointer it took from an older published copy.
std::shared_ptr<SODaSConfirmation> SODaSConfirmation::make()
{
    // Never destroyed: the kept confirmations stay reachable until the process ends.
    struct Kept {
        std::mutex lock;
        std::vector<SODaSConfirmation*> free;
    };
    static Kept* const kept = new Kept;
    SODaSConfirmation* c = nullptr;
    {
        std::lock_guard lock(kept->lock);
        if (!kept->free.empty()) {
            c = kept->free.back();
            kept->free.pop_back();
        }
    }
    if (c == nullptr) {
        c = new SODaSConfirmation;
    } else {
        // The pass count and the stamp keep what the last use left in them. That is harmless,
        // since a registration notes the count it finds and only later moves of it matter.
        c->live.store(true, std::memory_order_release);
        c->spoiled.store(false, std::memory_order_release);
    }
    // This deleter may run while a cache holds its own lock and drops the last reference. Code
    // under the pool's lock must therefore never take a cache's lock.
    return std::shared_ptr<SODaSConfirmation>(c, [](SODaSConfirmation* gone) {
        std::lock_guard lock(kept->lock);
        kept->free.push_back(gone);
    });
}

SODaSCache::SODaSCache(VARTYPE dataType) : m_dataType(dataType) {}

// Call with m_lock held after a change to the value, quality, time stamp, version or
// confirmations. Until then the lock-free readers go on answering the former state.
void SODaSCache::publishNoLock()
{
    ULONGLONG bits = 0;
    // A cache that was never written is not plain, so its readers take the lock.
    const bool plain = m_set && plainBits(m_value, bits);
    // The registrations go beside the copy when they fit; more: the reader takes the lock.
    const size_t confirmations = m_confirmations.size();
    // Too many registrations are written as a count of 0 beside PUB_CONFIRMED. readPublishedCopy
    // takes that pair as the sign to give up, so the count must not be cut to the part that would
    // fit.
    const ULONGLONG copied = confirmations <= PUBLISHED_CONFIRMATIONS ? confirmations : 0;
    const ULONGLONG meta = static_cast<ULONGLONG>(m_value.vt()) | (static_cast<ULONGLONG>(m_quality) << 16) |
                           (plain ? PUB_PLAIN : 0) | (confirmations == 0 ? 0 : PUB_CONFIRMED) |
                           (copied << PUB_COUNT_SHIFT) | PUB_MADE;
    // Only the holder of m_lock writes: odd count, the copy, even count. The release stores
    // keep the copy after the odd count and before the even one.
    const uint32_t seq = m_pubSeq.load(std::memory_order_relaxed);
    // With a count of 6, readers see 7 while the copy is being written and 8 once it is whole. One
    // that began at 6 finds another number at its second look and drops what it loaded.
    m_pubSeq.store(seq + 1, std::memory_order_release);
    m_pub.store({meta, bits, m_timeStamp, m_version.load(std::memory_order_relaxed)});
    for (size_t i = 0; i < copied; ++i) {
        m_pubConfirmations[i].confirmation.store(m_confirmations[i].confirmation.get(), std::memory_order_release);
        m_pubConfirmations[i].passes.store(m_confirmations[i].passes, std::memory_order_release);
    }
    m_pubSeq.store(seq + 2, std::memory_order_release);
    m_setFlag.store(m_set, std::memory_order_release);
    // A reader of an older copy that looks at an ended registration's confirmation after this
    // sees the count moved; the memory stays a confirmation's (SODaSConfirmation::make).
    if (m_retiring) {
        m_retired.clear();
        m_retiring = false;
    }
}

// Ends a pass with what the cache has published, for the other groups of the same pass. It takes
// no lock, so armConfirmation can call it with m_lock held. With answered false no answer is left,
// but the pass still counts as done.
void SODaSCache::endCyclePass(ULONGLONG pass, bool answered)
{
    uint32_t seq = m_passSeq.load(std::memory_order_relaxed);
    // The odd count doubles as a try-lock among writers. One that finds another at work leaves the
    // copy to it and does not wait.
    if (!(seq & 1) && m_passSeq.compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) {
        // The copy of what the cache holds now; a reader that cannot take it sees another pass.
        ULONGLONG meta = 0, bits = 0, time = 0, version = 0;
        bool taken = false;
        for (int attempt = 0; answered && attempt < 4 && !taken; ++attempt) {
            const uint32_t pub = m_pubSeq.load(std::memory_order_acquire);
            if (pub & 1)
                continue;
            const Copy c = m_pub.load();
            meta = c.meta;
            bits = c.bits;
            time = c.time;
            version = c.version;
            taken = m_pubSeq.load(std::memory_order_relaxed) == pub;
        }
        // Pass numbers from SODaSPassAt begin at 1, so 0 matches no pass and passAnswer refuses
        // the copy.
        m_passOf.store(taken ? pass : 0, std::memory_order_release);
        m_passMeta.store(meta, std::memory_order_release);
        m_passBits.store(bits, std::memory_order_release);
        m_passTime.store(time, std::memory_order_release);
        m_passVersion.store(version, std::memory_order_release);
        m_passSeq.store(seq + 2, std::memory_order_release);
    }
    // Stored last, so that a reader who sees the pass as done also finds the answer written before
    // it. It is stored even when no copy was made; otherwise those waiting for this pass would
    // wait in vain.
    m_cycleDone.store(pass, std::memory_order_release);
}

// Ends a pass with an answer given by the caller, which the cache itself may not have taken. The
// time stamp is already final, so PUB_CONFIRMED is left out and answerValue can serve the copy if
// the value is a number.
void SODaSCache::endCyclePass(ULONGLONG pass, const SODaSReadAnswer& answer)
{
    // Versions of answers the cache did not take: unique, and never a cache's own.
    static std::atomic<ULONGLONG> s_apartVersions{1ULL << 63};
    uint32_t seq = m_passSeq.load(std::memory_order_relaxed);
    if (!(seq & 1) && m_passSeq.compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) {
        ULONGLONG bits = 0;
        const bool plain = plainBits(answer.value, bits);
        const ULONGLONG meta = static_cast<ULONGLONG>(answer.value.vt()) |
                               (static_cast<ULONGLONG>(answer.quality) << 16) | (plain ? PUB_PLAIN : 0) | PUB_MADE;
        m_passOf.store(pass, std::memory_order_release);
        m_passMeta.store(meta, std::memory_order_release);
        m_passBits.store(bits, std::memory_order_release);
        m_passTime.store(answer.timeStamp, std::memory_order_release);
        // An answer without a version gets one from 2^63 upwards. Such a number differs from the
        // version of any earlier answer, so a group that remembers the last version it saw will
        // compare this one.
        const ULONGLONG version =
            answer.version != 0 ? answer.version : s_apartVersions.fetch_add(1, std::memory_order_relaxed);
        m_passVersion.store(version, std::memory_order_release);
        m_passSeq.store(seq + 2, std::memory_order_release);
    }
    m_cycleDone.store(pass, std::memory_order_release);
}

// Takes the copy of one pass whole. FALSE means that it belongs to another pass or kept changing
// for four attempts; answer may then hold loaded fields that must not be used. TRUE does not yet
// mean a number: answerValue decides that.
bool SODaSCache::passAnswer(ULONGLONG pass, SODaSPassAnswer& answer) const
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t seq = m_passSeq.load(std::memory_order_acquire);
        if (seq & 1)
            continue;
        const ULONGLONG of = m_passOf.load(std::memory_order_acquire);
        answer.meta = m_passMeta.load(std::memory_order_acquire);
        answer.bits = m_passBits.load(std::memory_order_acquire);
        answer.time = m_passTime.load(std::memory_order_acquire);
        answer.version = m_passVersion.load(std::memory_order_acquire);
        if (m_passSeq.load(std::memory_order_relaxed) != seq)
            continue;
        return of == pass;
    }
    return false;
}

bool SODaSCache::answerValue(const SODaSPassAnswer& answer, Variant& value, WORD& quality, ULONGLONG& timeStamp,
                             ULONGLONG& version)
{
    return answerCopy(answer.meta, answer.bits, answer.time, answer.version, value, quality, timeStamp, version);
}

bool SODaSCache::passRead(ULONGLONG pass, Variant& value, WORD& quality, ULONGLONG& timeStamp,
                          ULONGLONG& version) const
{
    SODaSPassAnswer answer;
    return passAnswer(pass, answer) && answerValue(answer, value, quality, timeStamp, version);
}

// Looks once, without retrying. The result is 0 to 65535 or -1, and as -1 equals no WORD,
// storeQuality then simply goes on to take the lock.
int SODaSCache::publishedQuality() const
{
    const uint32_t seq = m_pubSeq.load(std::memory_order_acquire);
    const ULONGLONG meta = m_pub.meta.load(std::memory_order_acquire);
    if ((seq & 1) || !(meta & PUB_MADE) || m_pubSeq.load(std::memory_order_relaxed) != seq)
        return -1;
    return static_cast<int>((meta >> 16) & 0xFFFF);
}

// Takes a stable copy with its time stamp already settled. FALSE comes after four disturbed
// attempts, or at once when the registrations were not copied or the value of a confirmed cache is
// not a number.
bool SODaSCache::readPublishedCopy(Copy& out) const
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t seq = m_pubSeq.load(std::memory_order_acquire);
        if (seq & 1)
            continue;
        // Acquire loads: the second look at the count comes after them.
        Copy c = m_pub.load();
        if (c.meta & PUB_CONFIRMED) {
            // The time stamp as timeStampNoLock gives it, from the registrations copied beside.
            const auto count = static_cast<size_t>((c.meta & PUB_COUNT_MASK) >> PUB_COUNT_SHIFT);
            if (count == 0 || count > PUBLISHED_CONFIRMATIONS || !(c.meta & PUB_PLAIN))
                return false;
            bool confirmed = false;
            ULONGLONG latest = 0;
            for (size_t i = 0; i < count; ++i) {
                const SODaSConfirmation* confirmation =
                    m_pubConfirmations[i].confirmation.load(std::memory_order_acquire);
                const ULONGLONG passes = m_pubConfirmations[i].passes.load(std::memory_order_acquire);
                // An unchanged count means that the group has not confirmed since the stamp was
                // last written, so its stamp is older news and is passed over.
                if (confirmation == nullptr || confirmation->passes.load(std::memory_order_acquire) == passes)
                    continue;
                const ULONGLONG stamp = confirmation->stamp.load(std::memory_order_acquire);
                if (!confirmed || stamp > latest)
                    latest = stamp;
                confirmed = true;
            }
            if (confirmed)
                c.time = latest;
            // The time stamp now includes the confirmations, so the flag is cleared; answerCopy
            // would refuse the copy otherwise.
            c.meta &= ~PUB_CONFIRMED;
        }
        if (m_pubSeq.load(std::memory_order_relaxed) != seq)
            continue;
        out = c;
        return true;
    }
    return false;
}

bool SODaSCache::readPublished(Variant& value, WORD& quality, ULONGLONG& timeStamp, ULONGLONG& version) const
{
    Copy c;
    return readPublishedCopy(c) && answerCopy(c.meta, c.bits, c.time, c.version, value, quality, timeStamp, version);
}

// Gives the value as a type and 64 bits, without building a Variant. FALSE sends the caller to
// another road, for instance for text; the out arguments are then unchanged.
bool SODaSCache::getBits(VARTYPE& vt, ULONGLONG& bits, WORD& quality, ULONGLONG& timeStamp) const
{
    Copy c;
    if (!readPublishedCopy(c) || !(c.meta & PUB_PLAIN) || (c.meta & PUB_CONFIRMED))
        return false;
    quality = static_cast<WORD>(c.meta >> 16);
    timeStamp = c.time;
    // As answerCopy's Variant would give them (fromPlainBits, then opcda::ValueBits).
    const auto type = static_cast<VARTYPE>(c.meta & 0xFFFF);
    vt = type;
    switch (type) {
    // Signed types are widened with their sign: an int8_t of -1 becomes 0xFFFFFFFFFFFFFFFF, while
    // a uint8_t of 255 becomes 0xFF.
    case VT_I1: bits = static_cast<ULONGLONG>(static_cast<int64_t>(static_cast<int8_t>(c.bits))); break;
    case VT_UI1: bits = static_cast<uint8_t>(c.bits); break;
    case VT_I2:
    case VT_BOOL: bits = static_cast<ULONGLONG>(static_cast<int64_t>(static_cast<int16_t>(c.bits))); break;
    case VT_UI2: bits = static_cast<uint16_t>(c.bits); break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR: bits = static_cast<ULONGLONG>(static_cast<int64_t>(static_cast<int32_t>(c.bits))); break;
    case VT_UI4:
    case VT_UINT: bits = static_cast<uint32_t>(c.bits); break;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE: bits = c.bits; break;
    case VT_R4:
        // A float is given as the bits of the equal double, though vt stays VT_R4. The receiver
        // must read 64 bits as a double for both floating types.
        bits = std::bit_cast<ULONGLONG>(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(c.bits))));
        break;
    default: // VT_EMPTY, and whatever fromPlainBits makes empty
        vt = VT_EMPTY;
        bits = 0;
        break;
    }
    return true;
}

// A registration keeps the pass count seen at the last write of the stamp. With m_timeStamp 100
// and a noted count of 5, a confirmation now at count 7 and stamp 140 makes the answer 140; with
// the count still at 5 the answer is 100.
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

// Makes m_timeStamp the valid stamp again by noting the present count of each registration.
// Whoever wants to keep a confirmed time must put timeStampNoLock's result into m_timeStamp first,
// as it can no longer be derived afterwards.
void SODaSCache::stampedNoLock()
{
    // A confirmation that no longer moves can never again come after this write.
    std::erase_if(m_confirmations, [this](Registration& r) {
        if (r.confirmation->live.load(std::memory_order_acquire))
            return false;
        retireNoLock(std::move(r.confirmation));
        return true;
    });
    for (Registration& r : m_confirmations)
        r.passes = r.confirmation->passes.load(std::memory_order_acquire);
}

// Registers a group's confirmation, provided the cache is still as the group found it: same read
// generation, forced count and version. On FALSE nothing is changed. On TRUE the caller gets the
// back-end stamps to watch; the second is null whenever the first is.
bool SODaSCache::armConfirmation(const std::shared_ptr<SODaSConfirmation>& confirmation, ULONGLONG generation,
                                 DWORD forced, ULONGLONG version, ULONGLONG pass, ULONGLONG timeStamp,
                                 const std::atomic<ULONGLONG>** stampA, const std::atomic<ULONGLONG>** stampB)
{
    std::lock_guard lock(m_lock);
    if (generation == 0 || m_readGeneration.load(std::memory_order_relaxed) != generation || !m_set ||
        m_forced.load(std::memory_order_relaxed) != forced || m_version.load(std::memory_order_relaxed) != version)
        return false;
    // The confirmations so far are taken into the time stamp, then the new one counts.
    m_timeStamp = timeStampNoLock();
    stampedNoLock();
    // If no one has claimed this pass yet, this call stands for its read and the pass's time
    // becomes the stamp. Otherwise the read made earlier in the pass keeps its time.
    const bool first = claimCyclePass(pass);
    if (first)
        m_timeStamp = timeStamp;
    // Arming the same confirmation again replaces its registration, so that it takes only one of
    // the few places in the published copy.
    std::erase_if(m_confirmations, [&](Registration& r) {
        if (r.confirmation != confirmation)
            return false;
        retireNoLock(std::move(r.confirmation));
        return true;
    });
    // The count noted here is the starting point: passes made before this moment do not move this
    // cache's time stamp.
    m_confirmations.push_back({confirmation, confirmation->passes.load(std::memory_order_acquire)});
    publishNoLock();
    // Comes after publishNoLock, since endCyclePass copies the published state. That copy carries
    // PUB_CONFIRMED, so passRead refuses it and its callers have to ask the cache.
    if (first)
        endCyclePass(pass);
    *stampA = m_stampA.load(std::memory_order_relaxed);
    *stampB = *stampA != nullptr ? m_stampB.load(std::memory_order_relaxed) : nullptr;
    return true;
}

// Stores a value in the cache's data type and leaves the quality alone. Without a time stamp the
// clock's present time is used. If the conversion fails, it returns FALSE and the cache stays as
// it was.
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
    // Asked before m_value is replaced, as the old value is needed for it. A floating value takes
    // the first branch even when the same number is stored again.
    if (!m_set || !sameStored(m_value, converted))
        changedNoLock();
    else
        clientStampNoLock();
    m_value = std::move(converted);
    m_timeStamp = stamp;
    m_set = true;
    publishNoLock();
    return TRUE;
}

// Stores the quality and, if one is given, the time stamp; the value stays.
BOOL SODaSCache::storeQuality(WORD quality, const ULONGLONG* timeStamp)
{
    // The quality the cache holds, without a time stamp: nothing to store (a read's answer
    // that its handler stored already).
    if (timeStamp == nullptr && publishedQuality() == quality)
        return TRUE;
    std::lock_guard lock(m_lock);
    if (m_quality != quality)
        changedNoLock();
    else if (timeStamp)
        clientStampNoLock();
    m_quality = quality;
    if (timeStamp)
        m_timeStamp = *timeStamp;
    publishNoLock();
    return TRUE;
}

// Stores the answer of a device read. generation and the two stamps describe the back-end's state
// at the read, 0 meaning that it has none to offer. stored, when given, receives what the cache
// holds afterwards, which after a failed conversion is the former value with the new quality.
void SODaSCache::storeRead(const Variant& value, WORD quality, ULONGLONG generation,
                           const std::atomic<ULONGLONG>* stampA, const std::atomic<ULONGLONG>* stampB,
                           SODaSReadAnswer* stored)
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
        publishNoLock();
        if (stored != nullptr)
            *stored = {m_value, m_quality, timeStampNoLock(), m_version.load(std::memory_order_relaxed)};
        return;
    }
    // A read of a newer generation is a change the stamps show by themselves; any other
    // change, a read that went back or forgets the generation, and other stamps spoil the
    // groups' confirmations.
    const ULONGLONG prior = m_readGeneration.load(std::memory_order_relaxed);
    // With a prior generation of 7 and the same stamps, 9 is newer and leaves the confirmations
    // valid if the value is unchanged; 5 or 0 spoils them. A prior generation of 0 is never the
    // base of a newer one.
    const bool newer = generation != 0 && generation > prior && prior != 0 &&
                       stampA == m_stampA.load(std::memory_order_relaxed) &&
                       stampB == m_stampB.load(std::memory_order_relaxed);
    if (!m_set || m_quality != quality || !sameStored(m_value, converted)) {
        // The version moves only when the value or quality changed. An equal read leaves it alone,
        // and so the cyclic passes can skip their comparison.
        m_version.fetch_add(1, std::memory_order_release);
        endConfirmationsNoLock();
        m_value = std::move(converted);
        m_quality = quality;
    } else {
        if (prior != 0 && !newer && generation != prior)
            spoilNoLock();
        stampedNoLock();
    }
    m_timeStamp = stamp;
    m_set = true;
    // Without a generation the stamps are dropped too: armConfirmation refuses such a cache, so no
    // group may go on watching them.
    m_stampA.store(generation != 0 ? stampA : nullptr, std::memory_order_relaxed);
    m_stampB.store(generation != 0 ? stampB : nullptr, std::memory_order_relaxed);
    m_readGeneration.store(generation, std::memory_order_release);
    publishNoLock();
    if (stored != nullptr)
        *stored = {m_value, m_quality, timeStampNoLock(), m_version.load(std::memory_order_relaxed)};
}

// Takes the held value as read again when the back-end still stands at the generation of the last
// read. Only the time stamp moves; the version stays, so no group has to compare. FALSE means that
// a real read is needed.
bool SODaSCache::confirmRead(ULONGLONG generation, ULONGLONG timeStamp, SODaSReadAnswer* confirmed)
{
    // Another generation is told without the lock (it is written under it).
    if (generation == 0 || m_readGeneration.load(std::memory_order_acquire) != generation)
        return false;
    std::lock_guard lock(m_lock);
    // Checked a second time because another read may have been stored between the first look and
    // the lock.
    if (generation == 0 || m_readGeneration.load(std::memory_order_relaxed) != generation || !m_set)
        return false;
    m_timeStamp = timeStamp;
    stampedNoLock();
    publishNoLock();
    if (confirmed != nullptr)
        *confirmed = {m_value, m_quality, timeStampNoLock(), m_version.load(std::memory_order_relaxed)};
    return true;
}

// The answer as confirmRead gives it, but without moving the time stamp.
bool SODaSCache::heldAnswer(ULONGLONG generation, SODaSReadAnswer& answer) const
{
    std::lock_guard lock(m_lock);
    if (generation == 0 || m_readGeneration.load(std::memory_order_relaxed) != generation || !m_set)
        return false;
    answer = {m_value, m_quality, timeStampNoLock(), m_version.load(std::memory_order_relaxed)};
    return true;
}

// Tries the lock-free copy first and takes the lock only when that gives no answer, so that text
// and caches never written are served too. Either way the three results belong to one state of the
// cache.
void SODaSCache::get(Variant& value, WORD& quality, ULONGLONG& timeStamp) const
{
    ULONGLONG version;
    if (readPublished(value, quality, timeStamp, version))
        return;
    std::lock_guard lock(m_lock);
    value = m_value;
    quality = m_quality;
    timeStamp = timeStampNoLock();
}

void SODaSCache::get(Variant& value, WORD& quality, ULONGLONG& timeStamp, ULONGLONG& version) const
{
    if (readPublished(value, quality, timeStamp, version))
        return;
    std::lock_guard lock(m_lock);
    value = m_value;
    quality = m_quality;
    timeStamp = timeStampNoLock();
    version = m_version.load(std::memory_order_relaxed);
}

// This and the next two getters lock separately, so a writer may come in between two of them. Use
// get when value, quality and time stamp must belong together.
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

VARTYPE SODaSCache::dataType() const
{
    std::lock_guard lock(m_lock);
    return m_dataType;
}

// The value held is not converted; it keeps its old type until the next store. The call still
// counts as a change, so that clients do not rely on what they saw before.
void SODaSCache::setDataType(VARTYPE dataType)
{
    std::lock_guard lock(m_lock);
    m_dataType = dataType;
    changedNoLock();
    publishNoLock();
}

HRESULT SODaSCache::getValue(Variant& out, VARTYPE type, LCID locale) const
{
    std::lock_guard lock(m_lock);
    // VT_EMPTY asks for the value as it is. An empty value is given back empty whatever type was
    // asked for, since there is nothing to convert.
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
    // A borrowed tag was never counted for this request, so releasing it would take away somebody
    // else's reference.
    if (m_tag && m_tagCounted)
        m_tag->release();
}

// Makes a request without counting the tag, which saves two count changes per read. The caller
// must keep the tag alive until the request is gone or keepTag has been called.
SODaSRequest* SODaSRequest::makeBorrowing(BYTE accessKind, SODaSItemTag* tag)
{
    // The constructor gets null because it would add a reference to any tag passed to it.
    auto* request = SOCmnNew<SODaSRequest>(accessKind, nullptr);
    request->m_tag = tag;
    request->m_tagCounted = false;
    return request;
}

// Turns a borrowed tag into a counted one, for a request that outlives its caller's hold. Call it
// while that hold still lasts; a second call does nothing.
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
    // The former tag is overwritten without a release. A request that has been through keepTag
    // must therefore not be used again this way: its reference would be lost.
    m_tag = tag;
    m_valueToWrite.Clear();
    m_writeBatch = nullptr;
    m_cyclePass = 0;
    m_answered = false;
    m_answer.value.Clear();
    m_propertyValue.Clear();
    m_finished = false;
    // Until finish is called the request counts as failed, so a handler that forgets to answer
    // does not look successful.
    m_result = E_FAIL;
    m_qualityFlag = FALSE;
    m_quality = OPC_QUALITY_GOOD;
    m_forced = FALSE;
    m_cacheUpdate = FALSE;
}

// The cache comes with a reference that the caller has to release; null when the request has no
// tag.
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

// The first answer wins: a later call returns FALSE and changes nothing, so a default answer may
// follow a handler's own without overwriting it.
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
    // Gives up only the tag's own reference. Whoever got the cache from cache() may use it beyond
    // the tag's life.
    m_cache->release();
}

// Bits other than the two rights are dropped: 7 is kept as 3, readable and writeable. The cache
// gets its own note of readability.
BOOL SODaSItemTag::defineAccess(DWORD accessRights)
{
    m_access.store(accessRights & (OPC_READABLE | OPC_WRITEABLE));
    m_cache->setReadable((accessRights & OPC_READABLE) != 0);
    // A pass that trusts the cache asks the tag again, and sees the rights.
    m_cache->forgetRead();
    return TRUE;
}

// VT_EMPTY is allowed and lets the cache take values of any type. An unsupported type is refused
// before the tag or the cache is touched, so the two never disagree because of it.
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
    // Written as a negation so that NaN is refused as well: every comparison with NaN is false.
    // Equal limits are refused too, so an accepted range is never zero wide.
    if (!(high > low))
        return FALSE;
    std::lock_guard lock(m_euLock);
    m_hasEU = true;
    m_euLow = low;
    m_euHigh = high;
    return TRUE;
}

// Both limits are read under one lock and so belong to the same setEURange call. They are written
// even when no range was set; the return value tells whether they count.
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

// A tag that offers computed properties has to override this; here every property request is
// answered as an unknown ID.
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
    // The element's name is the ID in decimal, so property 5 is named "5".
    assignName(std::to_string(propertyId).c_str());
}

SODaSProperty::~SODaSProperty() = default;

void SODaSProperty::setConstantValue(const Variant& value)
{
    std::lock_guard lock(m_lock);
    m_constant = value;
    m_hasConstant = true;
}

// value is left untouched when no constant was set, which the FALSE result tells.
BOOL SODaSProperty::constantValue(Variant& value) const
{
    std::lock_guard lock(m_lock);
    if (m_hasConstant)
        value = m_constant;
    return m_hasConstant;
}

SODaSNameSpaceRoot::SODaSNameSpaceRoot(BYTE serverInstance) : m_instance(serverInstance) {}
SODaSNameSpaceRoot::~SODaSNameSpaceRoot() = default;

// Resolves an ID through a memo of earlier results; the caller must hold the tree lock. The memo's
// pointers carry no reference of their own and are good only for the tree generation they were
// found in. IDs that fail are not remembered and are resolved anew each time.
HRESULT SODaSNameSpaceRoot::findElementNoLock(std::string_view itemId, SODaSItemTag** element) const
{
    *element = nullptr;
    // The tree's read lock does not protect the memo, which this const method changes, so the memo
    // has a lock of its own.
    std::lock_guard memoLock(m_memoLock);
    const ULONGLONG generation = treeGeneration();
    // A changed tree may have lost elements the memo points to. The memo must be emptied before
    // the lookup below, or that could add a reference to an object already gone.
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
    // The reference from resolvePathNoLock goes to the caller; the memo only notes the pointer.
    m_memo.emplace(std::string(itemId), tag);
    *element = tag;
    return S_OK;
}

// Also finds elements that are not items, such as branches of the tree; findTag refuses those. A
// null or empty ID is refused without taking the tree lock.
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
    // Here the tree lock is already free, so this release may be the last one if the element was
    // removed meanwhile.
    if (SUCCEEDED(hr) && !(*tag)->isItem()) {
        (*tag)->release();
        *tag = nullptr;
        return OPC_E_UNKNOWNITEMID;
    }
    return hr;
}

// Finds many tags under one tree lock, so that all IDs are looked up in the same state of the
// tree. tags and results have one entry per ID in the same order; a failed ID leaves a null tag
// and does not stop the others.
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
