#include "kit/pass_share.h"

#include <mutex>
#include <unordered_map>

namespace {

constexpr ULONGLONG ANSWERED = 1ULL << 32;

// The shares that lists hold, by a hash of their tags; an entry goes with its last holder.
struct Registry {
    std::mutex lock; // guards shares and looks
    std::unordered_multimap<size_t, std::weak_ptr<SODaSPassShare>> shares;
    size_t looks = 0;
};

Registry& registry()
{
    static Registry* r = new Registry; // never destroyed: work threads may end after exit starts
    return *r;
}

size_t hashOf(const std::vector<const SODaSItemTag*>& tags)
{
    size_t h = tags.size();
    for (const SODaSItemTag* t : tags)
        h = (h ^ reinterpret_cast<uintptr_t>(t)) * 0x100000001B3ULL;
    return h;
}

} // namespace

std::shared_ptr<SODaSPassShare> SODaSPassShare::of(const std::vector<const SODaSItemTag*>& tags)
{
    if (tags.size() < MIN_ITEMS)
        return nullptr;
    const size_t h = hashOf(tags);
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    // Now and then the entries of lists that are gone are swept out.
    if (++r.looks % 256 == 0)
        std::erase_if(r.shares, [](const auto& e) { return e.second.expired(); });
    auto [from, to] = r.shares.equal_range(h);
    for (auto it = from; it != to;) {
        std::shared_ptr<SODaSPassShare> held = it->second.lock();
        if (!held) {
            it = r.shares.erase(it);
            continue;
        }
        // A share held by a list holds that list's tags, so equal addresses are the same tags.
        if (held->tags() == tags)
            return held;
        ++it;
    }
    auto made = std::make_shared<SODaSPassShare>(tags);
    r.shares.emplace(h, made);
    return made;
}

SODaSPassShare::SODaSPassShare(std::vector<const SODaSItemTag*> tags)
    : m_tags(std::move(tags)), m_slots(new Slot[m_tags.size()]), m_claims(new Claim[chunks()])
{
}

size_t SODaSPassShare::firstChunk(uint32_t member) const
{
    uint32_t reversed = 0;
    for (int b = 0; b < 16; ++b)
        reversed |= ((member >> b) & 1u) << (15 - b);
    return static_cast<size_t>((static_cast<ULONGLONG>(chunks()) * reversed) >> 16);
}

SODaSPassShare::Chunk SODaSPassShare::claim(size_t c, ULONGLONG pass)
{
    std::atomic<ULONGLONG>& word = m_claims[c].word;
    ULONGLONG seen = word.load(std::memory_order_acquire);
    for (;;) {
        if (seen == pass * 2)
            return Chunk::Done;
        if (seen == pass * 2 + 1)
            return Chunk::Busy;
        // Only for a later slot, and never while another writes (an owner of an earlier slot
        // that is late): the answers are then the tags' own.
        if ((seen & 1) || seen > pass * 2)
            return Chunk::Elsewhere;
        if (word.compare_exchange_weak(seen, pass * 2 + 1, std::memory_order_acquire, std::memory_order_acquire))
            return Chunk::Mine;
    }
}

SODaSPassShare::Chunk SODaSPassShare::look(size_t c, ULONGLONG pass) const
{
    const ULONGLONG seen = m_claims[c].word.load(std::memory_order_acquire);
    if (seen == pass * 2)
        return Chunk::Done;
    if (seen == pass * 2 + 1)
        return Chunk::Busy;
    return Chunk::Elsewhere;
}

void SODaSPassShare::put(size_t i, const Answer& answer)
{
    // Release stores: a reader that sees one of them sees the claim before it (and so knows
    // the chunk changed under it).
    Slot& s = m_slots[i];
    s.meta.store(answer.read.meta, std::memory_order_release);
    s.bits.store(answer.read.bits, std::memory_order_release);
    s.time.store(answer.read.time, std::memory_order_release);
    s.version.store(answer.read.version, std::memory_order_release);
    s.forced.store(answer.forced | (answer.answered ? ANSWERED : 0), std::memory_order_release);
}

void SODaSPassShare::end(size_t c, ULONGLONG pass)
{
    m_claims[c].word.store(pass * 2, std::memory_order_release);
}

bool SODaSPassShare::take(size_t c, ULONGLONG pass, size_t first, size_t last, Answer* out) const
{
    const std::atomic<ULONGLONG>& word = m_claims[c].word;
    if (word.load(std::memory_order_acquire) != pass * 2)
        return false;
    for (size_t i = first; i < last; ++i) {
        const Slot& s = m_slots[i];
        Answer& a = out[i - first];
        const ULONGLONG forced = s.forced.load(std::memory_order_acquire);
        a.answered = (forced & ANSWERED) != 0;
        a.forced = static_cast<DWORD>(forced);
        if (!a.answered)
            continue;
        a.read.meta = s.meta.load(std::memory_order_acquire);
        a.read.bits = s.bits.load(std::memory_order_acquire);
        a.read.time = s.time.load(std::memory_order_acquire);
        a.read.version = s.version.load(std::memory_order_acquire);
    }
    // Acquire loads above: this look comes after them; a later owner's claim shows here.
    return word.load(std::memory_order_relaxed) == pass * 2;
}
