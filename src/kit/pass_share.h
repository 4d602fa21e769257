// The answers of a slot's reads, shared by every group whose item list names the same tags in
// the same order (the clients of a load that all poll one address space, or one client's
// groups of one list at different rates).
//
// Threads: the work threads of the server objects run the passes; each group holds its list's
// share for as long as it holds the list. Within a slot the first pass to claim a chunk of the
// list answers its tags (the tag's own first read, as a pass that shares nothing would), and
// the other passes of the slot take those answers from the chunk in sequence instead of going
// to each tag's cache. A chunk's claim word is its sequence count: a pass claims it only for a
// later slot than the one it holds and while nobody writes it, so two writers never meet and
// a reader that finds the word as it was before its reads has answers of that slot alone.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "kit/tag.h"

class SODaSPassShare {
public:
    static constexpr size_t CHUNK = 64;
    // Shorter lists share nothing: they read their tags as before.
    static constexpr size_t MIN_ITEMS = CHUNK;

    // The share of the lists that name tags in this order; made when no list holds one yet.
    // Null for a list too short to share.
    static std::shared_ptr<SODaSPassShare> of(const std::vector<const SODaSItemTag*>& tags);

    explicit SODaSPassShare(std::vector<const SODaSItemTag*> tags);
    SODaSPassShare(const SODaSPassShare&) = delete;
    SODaSPassShare& operator=(const SODaSPassShare&) = delete;

    [[nodiscard]] size_t size() const { return m_tags.size(); }
    [[nodiscard]] size_t chunks() const { return (m_tags.size() + CHUNK - 1) / CHUNK; }
    [[nodiscard]] const std::vector<const SODaSItemTag*>& tags() const { return m_tags; }
    // A number for each list that takes the share (0, 1, 2, ...): where its walks begin.
    uint32_t join() { return m_members.fetch_add(1, std::memory_order_relaxed); }
    // The first chunk of a walk of member's list: members spread over the list (0, 1/2, 1/4,
    // 3/4, ...) and keep their places from slot to slot, so that each mostly answers the same
    // chunks and their tags' lines stay with it.
    [[nodiscard]] size_t firstChunk(uint32_t member) const;

    // One answer: what the tag's first read of the slot left (SODaSCache::passAnswer), or
    // none (answered false): the pass then asks the tag's cache itself.
    struct Answer {
        SODaSPassAnswer read;
        DWORD forced = 0;
        bool answered = false;
    };

    enum class Chunk {
        Mine,    // claimed by this call: write every answer, then end()
        Done,    // answered for this pass: take()
        Busy,    // being answered for this pass: come back later
        Elsewhere // held by another pass (a late pass, or a writer of an earlier slot that is
                  // still at it): the pass asks the tags itself
    };
    // Claims chunk c for pass, or tells its state.
    Chunk claim(size_t c, ULONGLONG pass);
    // The state of chunk c for pass, without claiming.
    [[nodiscard]] Chunk look(size_t c, ULONGLONG pass) const;
    // The owner of the chunk: the answer of tag i (in the chunk it claimed).
    void put(size_t i, const Answer& answer);
    // The owner: every answer of chunk c is written.
    void end(size_t c, ULONGLONG pass);
    // Copies the answers of chunk c's tags [first, last) into out (at out[i - first]); FALSE
    // when the chunk is not (or no longer) answered for pass: out is then not to be used.
    bool take(size_t c, ULONGLONG pass, size_t first, size_t last, Answer* out) const;

private:
    struct alignas(8) Slot {
        std::atomic<ULONGLONG> meta{0};
        std::atomic<ULONGLONG> bits{0};
        std::atomic<ULONGLONG> time{0};
        std::atomic<ULONGLONG> version{0};
        std::atomic<ULONGLONG> forced{0}; // the forced count, and bit 32: answered
    };
    // Per chunk: the slot it answers (pass * 2), plus 1 while its owner writes it.
    struct alignas(64) Claim {
        std::atomic<ULONGLONG> word{0};
    };

    const std::vector<const SODaSItemTag*> m_tags; // compared by address only
    std::unique_ptr<Slot[]> m_slots;
    std::unique_ptr<Claim[]> m_claims;
    std::atomic<uint32_t> m_members{0};
};
