/*
 * Implements the SLB on parallel slot arrays, with index_ mapping each held cell to its slot and a
 * recency list over the occupied slots, ordered by (last access, creation order), whose head is
 * the next to be evicted. Every insert or search ticks clock_ once. Inserts quantize the key
 * through prepare, store its codes and relink the slot at the latest tick. Search scores each
 * occupied, matching slot with the INT8 dot product. Eviction frees a slot, and compaction later
 * slides the held slots down, remapping index_ and the list links.
 */
#include "qmr/retrieval/slb.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "qmr/core/fatal.h"
#include "qmr/core/vector_room.h"
#include "qmr/retrieval/int8_vector.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr {

namespace {
// Freed slots are compacted once they outnumber the held ones (and this
// floor), which keeps removal amortised O(1) and memory bounded.
constexpr std::size_t kCompactFloor = 64;
}  // namespace

SLB::SLB(std::size_t capacity, std::size_t dim) : capacity_(capacity), dim_(dim) {}

// The new slot has zeroed codes, scale 1 and no access, and it is neither occupied nor linked, so
// callers follow with store_key and set_access.
std::size_t SLB::append_slot(CellId cell_id, OwnerId owner) {
    const std::size_t slot = cells_.size();
    codes_.resize(codes_.size() + dim_, 0);
    scales_.push_back(1.0f);
    cells_.push_back(cell_id);
    owners_.push_back(owner);
    last_access_.push_back(0);
    order_.push_back(next_order_++);
    occupied_.push_back(0);
    matches_.push_back(0);
    prev_.push_back(kNoSlot);
    next_.push_back(kNoSlot);
    return slot;
}

void SLB::make_room(std::size_t n) {
    touch_room(codes_, n * dim_);
    touch_room(scales_, n);
    touch_room(cells_, n);
    touch_room(owners_, n);
    touch_room(last_access_, n);
    touch_room(order_, n);
    touch_room(occupied_, n);
    touch_room(matches_, n);
    touch_room(prev_, n);
    touch_room(next_, n);
    // The keys evicted first, oldest first.
    for (std::size_t i = 0, slot = head_; i < n && slot != kNoSlot; ++i, slot = next_[slot]) index_.prefetch(cells_[slot]);
}

SLB::Prepared SLB::prepare(std::span<const float> key, std::span<std::int8_t> room) const {
    Prepared p;
    p.len = key.size();
    // A key of another length yields only its len with null codes; store_key then marks the slot
    // unmatched without reading any codes.
    if (p.len != dim_) return p;
    fatal_check(room.size() >= dim_, "SLB key prepared into too little room");
    p.scale = quantize_int8_into(key, room.data());
    p.codes = room.data();
    return p;
}

void SLB::store_key(std::size_t slot, const Prepared& key) {
    // A held id reinserted with a key of the wrong length keeps its old codes, but search skips
    // the slot because matches_ is 0.
    matches_[slot] = key.len == dim_;
    if (!matches_[slot]) return;
    fatal_check(key.codes != nullptr || dim_ == 0, "SLB key prepared for another dimension");
    std::copy_n(key.codes, dim_, codes_.begin() + static_cast<std::ptrdiff_t>(slot * dim_));
    scales_[slot] = key.scale;
}

void SLB::unlink(std::size_t slot) {
    // A missing neighbour means the slot was the head or tail, and that end pointer takes over the
    // link. The slot must be linked, which set_access checks through occupied_.
    const std::size_t p = prev_[slot], n = next_[slot];
    (p == kNoSlot ? head_ : next_[p]) = n;
    (n == kNoSlot ? tail_ : prev_[n]) = p;
    prev_[slot] = next_[slot] = kNoSlot;
}

void SLB::link(std::size_t slot) {
    // Walks back from the tail past every slot the new one precedes. A fresh access is the latest
    // tick, so this usually stops at the tail. Example: a search refreshes A (order 5), then B
    // (order 2), both at tick 10; B steps back past A because its creation order is lower.
    std::size_t after = tail_;
    while (after != kNoSlot && precedes(slot, after)) after = prev_[after];
    const std::size_t before = after == kNoSlot ? head_ : next_[after];
    prev_[slot] = after;
    next_[slot] = before;
    (after == kNoSlot ? head_ : next_[after]) = slot;
    (before == kNoSlot ? tail_ : prev_[before]) = slot;
}

void SLB::set_access(std::size_t slot, std::uint64_t access) {
    if (occupied_[slot]) unlink(slot);
    last_access_[slot] = access;
    occupied_[slot] = 1;
    link(slot);
}

void SLB::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
    std::vector<std::int8_t> room(key.size() == dim_ ? dim_ : 0);
    insert(cell_id, owner, prepare(key, room));
}

void SLB::insert(CellId cell_id, OwnerId owner, const Prepared& key) {
    ++clock_;
    // A held id keeps its slot and owner, so nothing is evicted.
    if (const std::size_t* held = index_.find(cell_id)) {
        store_key(*held, key);
        set_access(*held, clock_);
        return;
    }
    // Evict the least recently used key; the buffer never holds more than
    // max(capacity, 1) keys.
    if (index_.size() >= capacity_ && head_ != kNoSlot) evict(head_);
    const std::size_t slot = append_slot(cell_id, owner);
    store_key(slot, key);
    set_access(slot, clock_);
    index_.try_emplace(cell_id, slot);
}

void SLB::insert_run(std::span<const Entry> entries) {
    std::vector<CellId> ids;
    std::vector<OwnerId> owners;
    ids.reserve(entries.size());
    owners.reserve(entries.size());
    for (const Entry& e : entries) {
        ids.push_back(e.cell_id);
        owners.push_back(e.owner);
    }
    insert_run(ids, owners, [&](std::size_t i) { return entries[i].key; });
}

std::size_t SLB::run_start(std::span<const CellId> ids) {
    const std::size_t room = std::max<std::size_t>(capacity_, 1);
    // A run is skipped into only if it is longer than the room and all its ids are new and
    // distinct; otherwise it starts at 0. Example: capacity 3 and 5 fresh distinct ids give first
    // = 2, and the clock and creation numbers advance by 2, as the two skipped inserts would have
    // moved them.
    bool fresh = ids.size() > room;
    for (std::size_t i = 0; fresh && i < ids.size(); ++i) fresh = !index_.contains(ids[i]);
    // Ascending ids are distinct; others are told by sorting a copy.
    if (fresh && std::ranges::adjacent_find(ids, std::ranges::greater_equal{}) != ids.end()) {
        std::vector<CellId> sorted(ids.begin(), ids.end());
        std::ranges::sort(sorted);
        fresh = std::ranges::adjacent_find(sorted) == sorted.end();
    }
    if (!fresh) return 0;
    // Every entry is newer than every held key and none is inserted twice,
    // so the last `room` entries stay and evict all else: the held keys (as
    // they are inserted) and the earlier entries, each of which only takes
    // one tick of the clock and one creation number.
    const std::size_t first = ids.size() - room;
    clock_ += first;
    next_order_ += first;
    return first;
}

std::vector<SearchHit> SLB::search(std::span<const float> query, std::size_t k) {
    ++clock_;
    // A query of another length cannot be compared with the held keys, and a
    // dimension of 0 has no meaningful score (1/sqrt(0)): no hits.
    if (k == 0 || dim_ == 0 || query.size() != dim_) return {};
    const Int8Vector q = quantize_int8_vector(query);
    // The product of the codes' dot and both scales approximates the float dot product; dividing
    // by sqrt(dim) gives the score. Example: dim 4 gives inv 0.5.
    const float inv = 1.0f / std::sqrt(static_cast<float>(dim_));
    TopHits top(k, HitScore{});
    const std::span<const std::int8_t> qc(q.codes);
    for (std::size_t slot = 0; slot < cells_.size(); ++slot) {
        if (!occupied_[slot] || !matches_[slot]) continue;
        const float dot = static_cast<float>(dot_i8(qc, {codes_.data() + slot * dim_, dim_}));
        top.push({cells_[slot], owners_[slot], ((dot * q.scale) * scales_[slot]) * inv});
    }
    std::vector<SearchHit> hits = top.take();
    // Hits are refreshed best first, all at this search's tick, so link orders them among
    // themselves by creation order.
    for (const SearchHit& h : hits) set_access(index_.at(h.cell_id), clock_);
    return hits;
}

void SLB::remove(CellId cell_id) {
    const std::size_t* held = index_.find(cell_id);
    if (!held) return;
    evict(*held);
}

void SLB::evict(std::size_t slot) {
    unlink(slot);
    occupied_[slot] = 0;
    index_.erase(cells_[slot]);
    compact_if_sparse();
}

void SLB::compact_if_sparse() {
    const std::size_t slots = cells_.size();
    const std::size_t freed = slots - index_.size();
    // Example: 200 slots with 60 held gives 140 freed, which compacts; 100 slots with 40 held
    // gives 60 freed, which is below the floor.
    if (freed < kCompactFloor || freed <= index_.size()) return;
    // The recency list keeps its order; its links follow the slots moved.
    std::vector<std::size_t> moved_to(slots, kNoSlot);
    std::size_t out = 0;
    for (std::size_t i = 0; i < slots; ++i) {
        if (!occupied_[i]) continue;
        // out never exceeds i, so copying in ascending order only overwrites slots already read or
        // freed.
        moved_to[i] = out;
        if (out != i) {
            const auto from = codes_.begin() + static_cast<std::ptrdiff_t>(i * dim_);
            std::copy(from, from + static_cast<std::ptrdiff_t>(dim_), codes_.begin() + static_cast<std::ptrdiff_t>(out * dim_));
            scales_[out] = scales_[i];
            cells_[out] = cells_[i];
            owners_[out] = owners_[i];
            last_access_[out] = last_access_[i];
            order_[out] = order_[i];
            occupied_[out] = 1;
            matches_[out] = matches_[i];
            prev_[out] = prev_[i];
            next_[out] = next_[i];
        }
        index_[cells_[out]] = out;
        ++out;
    }
    // prev_ and next_ were copied with old slot numbers; linked neighbours are always occupied, so
    // each maps to its new slot.
    const auto moved = [&](std::size_t slot) { return slot == kNoSlot ? kNoSlot : moved_to[slot]; };
    for (std::size_t i = 0; i < out; ++i) {
        prev_[i] = moved(prev_[i]);
        next_[i] = moved(next_[i]);
    }
    head_ = moved(head_);
    tail_ = moved(tail_);
    prev_.resize(out);
    next_.resize(out);
    codes_.resize(out * dim_);
    scales_.resize(out);
    cells_.resize(out);
    owners_.resize(out);
    last_access_.resize(out);
    order_.resize(out);
    occupied_.resize(out);
    matches_.resize(out);
}

}  // namespace qmr
