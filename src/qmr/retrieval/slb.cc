#include "qmr/retrieval/slb.h"

#include <cmath>

#include "qmr/retrieval/int8_vector.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr {

namespace {
// Freed slots are compacted once they outnumber the held ones (and this
// floor), which keeps removal amortised O(1) and memory bounded.
constexpr std::size_t kCompactFloor = 64;
}  // namespace

SLB::SLB(std::size_t capacity, std::size_t dim) : capacity_(capacity), dim_(dim) {}

void SLB::set_access(Slot& slot, std::uint64_t access) {
    if (slot.occupied) lru_.erase({slot.last_access, slot.order});
    slot.last_access = access;
    lru_.emplace(LruKey{slot.last_access, slot.order}, slot.cell_id);
}

void SLB::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
    ++clock_;
    Int8Vector q = quantize_int8_vector(key);
    if (auto it = index_.find(cell_id); it != index_.end()) {
        Slot& slot = slots_[it->second];
        slot.codes = std::move(q.codes);
        slot.scale = q.scale;
        set_access(slot, clock_);
        return;
    }
    // Evict the least recently used key; the buffer never holds more than
    // max(capacity, 1) keys.
    if (index_.size() >= capacity_ && !lru_.empty()) remove(lru_.begin()->second);
    Slot slot;
    slot.codes = std::move(q.codes);
    slot.scale = q.scale;
    slot.cell_id = cell_id;
    slot.owner = owner;
    slot.order = next_order_++;
    set_access(slot, clock_);
    slot.occupied = true;
    index_.emplace(cell_id, slots_.size());
    slots_.push_back(std::move(slot));
}

std::vector<SearchHit> SLB::search(std::span<const float> query, std::size_t k) {
    ++clock_;
    std::vector<SearchHit> hits;
    // A query of another length cannot be compared with the held keys, and a
    // dimension of 0 has no meaningful score (1/sqrt(0)): no hits.
    if (k == 0 || dim_ == 0 || query.size() != dim_) return hits;
    const Int8Vector q = quantize_int8_vector(query);
    const float inv = 1.0f / std::sqrt(static_cast<float>(dim_));
    hits.reserve(index_.size());
    for (const Slot& slot : slots_) {
        if (!slot.occupied || slot.codes.size() != q.codes.size()) continue;
        const float dot = static_cast<float>(dot_i8(q.codes, slot.codes));
        hits.push_back({slot.cell_id, slot.owner, ((dot * q.scale) * slot.scale) * inv});
    }
    sort_hits(hits, k);
    for (const SearchHit& h : hits) set_access(slots_[index_.at(h.cell_id)], clock_);
    return hits;
}

void SLB::remove(CellId cell_id) {
    auto it = index_.find(cell_id);
    if (it == index_.end()) return;
    Slot& slot = slots_[it->second];
    lru_.erase({slot.last_access, slot.order});
    slot.occupied = false;
    slot.codes = {};
    index_.erase(it);
    compact_if_sparse();
}

void SLB::compact_if_sparse() {
    const std::size_t freed = slots_.size() - index_.size();
    if (freed < kCompactFloor || freed <= index_.size()) return;
    std::size_t out = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].occupied) continue;
        if (out != i) slots_[out] = std::move(slots_[i]);
        index_[slots_[out].cell_id] = out;
        ++out;
    }
    slots_.resize(out);
}

}  // namespace qmr
