/*
 * Implements FlatIndex. Entries are grouped by pooled key length, and each group keeps key blocks
 * plus cells, owners and live arrays indexed by lane. The place map (first_place_, then
 * later_places_) leads from a cell to its lanes. Inserts take one of three paths: straight in,
 * through held keys and a place run during block writes, or in two phases through prepare_inserts,
 * then commit_inserts or drop_inserts. remove marks lanes dead and erases or compacts a group.
 * scan pools the query and scores its length's group in kernel chunks.
 */
#include "qmr/retrieval/flat_index.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "qmr/core/fatal.h"
#include "qmr/core/prefetch_ahead.h"
#include "qmr/core/vector_room.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr {

namespace {
// Removed entries are tombstones until they outnumber the live ones of their
// group (and this floor); then the group is rebuilt in order.
constexpr std::size_t kCompactFloor = 64;
// Blocks scored per kernel call: a small stack buffer of scores.
constexpr std::size_t kChunkBlocks = 32;
}  // namespace

// The four arrays grow together, so an entry's lane is its index in cells.
void FlatIndex::Group::append(CellId cell_id, OwnerId owner, std::span<const float> key) {
    blocks.append(key);
    cells.push_back(cell_id);
    owners.push_back(owner);
    live.push_back(1);
}

void FlatIndex::Group::append_held(CellId cell_id, OwnerId owner, std::span<const float> key) {
    // Until a block starts, keys go in one by one.
    if (dim == 0 || (held_count == 0 && blocks.slots() % F32_LANES != 0)) {
        append(cell_id, owner, key);
        return;
    }
    // The buffer for one block is allocated on first use and freed by release_held.
    if (held.empty()) held.resize(F32_LANES * dim);
    std::copy(key.begin(), key.end(), held.begin() + static_cast<std::ptrdiff_t>(held_count * dim));
    // The arrays grow at once so lanes stay the cells index, while the blocks lag behind by
    // held_count keys.
    cells.push_back(cell_id);
    owners.push_back(owner);
    live.push_back(1);
    if (++held_count == F32_LANES) {
        blocks.append_block(held.data());
        held_count = 0;
    }
}

void FlatIndex::Group::release_held() {
    // A partial block goes in key by key, and the swap frees the buffer.
    for (std::size_t k = 0; k < held_count; ++k) blocks.append(std::span<const float>(held.data() + k * dim, dim));
    held_count = 0;
    std::vector<float>().swap(held);
}

void FlatIndex::end_block_writes() {
    // The pending run is entered and the held keys are released before the stage is read again.
    // Until then the place map and the blocks lag behind the cells.
    block_writes_ = false;
    enter_place_run();
    places_wanted_ = 0;
    for (auto& [len, group] : groups_) group.release_held();
}

void FlatIndex::enter_place_run() {
    // The exchange empties place_run_, so a second call adds nothing.
    const PlaceRun run = std::exchange(place_run_, PlaceRun{});
    if (run.count == 0) return;
    first_place_.reserve(std::exchange(places_wanted_, 0));
    const Group& group = groups_.at(run.len);
    const auto place = [&](std::size_t i) { return Place{run.len, run.first + i}; };
    // The third callback sends a place to later_places_, as push_pooled does when try_emplace
    // finds the cell already present.
    first_place_.insert_run(
        run.count, [&](std::size_t i) { return group.cells[run.first + i]; }, place,
        [&](std::size_t i) { later_places_[group.cells[run.first + i]].push_back(place(i)); });
}

float FlatIndex::Group::value(std::size_t lane, std::size_t j) const { return blocks.value(lane, j); }

FlatIndex::Group& FlatIndex::group_of(std::size_t len) {
    // Keys have one length as a rule: the only group is found without
    // hashing.
    if (groups_.size() == 1 && groups_.begin()->first == len) return groups_.begin()->second;
    // A new group gets its length and empty blocks of that width.
    auto [it, fresh] = groups_.try_emplace(len);
    if (fresh) {
        it->second.dim = len;
        it->second.blocks = KeyBlocks(len);
    }
    return it->second;
}

void FlatIndex::reserve(std::size_t cells, std::size_t len) {
    Group& group = group_of(len);
    const std::size_t total = group.cells.size() + cells;
    group.blocks.reserve(total);
    // The blocks grow a chunk at a time; these arrays would move whole.
    group.cells.reserve(with_growth(total));
    group.owners.reserve(with_growth(total));
    group.live.reserve(with_growth(total));
    // During block writes the place map takes its room when it is written.
    places_wanted_ = std::max(places_wanted_, first_place_.size() + place_run_.count + cells);
    if (!block_writes_) first_place_.reserve(std::exchange(places_wanted_, 0));
}

void FlatIndex::make_room(std::size_t cells, std::size_t len) {
    const auto it = groups_.find(len);
    // Unlike reserve, this creates no group.
    if (it == groups_.end()) return;
    it->second.blocks.make_room(cells);
    first_place_.reserve(first_place_.size() + cells);
}

void FlatIndex::places_of(CellId cell_id, std::vector<Place>& out) const {
    out.clear();
    const Place* first = first_place_.find(cell_id);
    if (!first) return;
    out.push_back(*first);
    if (const auto it = later_places_.find(cell_id); it != later_places_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
}

void FlatIndex::move_place(CellId cell_id, Place from, Place to) {
    // The first place is tried first. Otherwise every later place equal to `from` is moved.
    if (Place* first = first_place_.find(cell_id); first && *first == from) {
        *first = to;
        return;
    }
    if (const auto it = later_places_.find(cell_id); it != later_places_.end()) {
        for (Place& p : it->second) {
            if (p == from) p = to;
        }
    }
}

const KeyBlocks* FlatIndex::keys_if_entries(std::size_t len, std::span<const CellId> cells) const {
    const auto g = groups_.find(len);
    if (g == groups_.end()) return nullptr;
    const Group& group = g->second;
    // A group with tombstones never qualifies, even when its live cells match.
    if (group.dead != 0 || !std::ranges::equal(group.cells, cells)) return nullptr;
    return &group.blocks;
}

std::vector<float> FlatIndex::latest_key(CellId cell_id, std::size_t len) const {
    std::vector<Place> places;
    places_of(cell_id, places);
    // Places run oldest first, so walking backwards finds the latest entry of this length.
    for (auto p = places.rbegin(); p != places.rend(); ++p) {
        if (p->len != len) continue;
        const Group& group = groups_.at(len);
        std::vector<float> key(len);
        for (std::size_t j = 0; j < len; ++j) key[j] = group.value(p->lane, j);
        return key;
    }
    throw FatalCheck("no key of length " + std::to_string(len) + " for cell " + std::to_string(cell_id) +
                     " in the flat stage");
}

void FlatIndex::push_key(CellId cell_id, OwnerId owner, std::span<const float> key) {
    const KeyView view = KeyView::decode(key);
    if (view.is_malformed()) return;
    push_pooled(cell_id, owner, view.to_vector());
}

void FlatIndex::insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                              std::span<const float> pooled) {
    // Only the malformed test uses `key`. The stored form is the caller's `pooled`, which is not
    // recomputed.
    if (KeyView::decode(key).is_malformed()) return;
    push_pooled(cell_id, owner, pooled);
}

void FlatIndex::push_pooled(CellId cell_id, OwnerId owner, std::span<const float> pooled) {
    Group& group = group_of(pooled.size());
    // The lane is taken before the append, so it is the new entry's index.
    const Place place{group.dim, group.cells.size()};
    if (block_writes_) {
        // A run covers lanes of one group, so a key of another length first writes the run out.
        if (place_run_.other_length(group.dim)) enter_place_run();
        place_run_.add(group.dim, place.lane);
        group.append_held(cell_id, owner, pooled);
    } else {
        // try_emplace fails when the cell already has an entry. The new place then goes to the
        // back of later_places_, which keeps them oldest first.
        if (!first_place_.try_emplace(cell_id, place).second) later_places_[cell_id].push_back(place);
        group.append(cell_id, owner, pooled);
    }
    ++live_;
}

bool FlatIndex::prepare_inserts(std::span<const PendingKey> keys) {
    // Every refusal returns before any state changes.
    if (block_writes_ || keys.empty()) return false;
    const std::size_t len = keys.front().pooled.size();
    const auto g = groups_.find(len);
    if (len == 0 || g == groups_.end()) return false;
    for (const PendingKey& k : keys) {
        if (k.pooled.size() != len || KeyView::decode(k.key).is_malformed()) return false;
    }
    Group& group = g->second;
    group.blocks.make_room(keys.size());
    touch_room(group.cells, keys.size());
    touch_room(group.owners, keys.size());
    touch_room(group.live, keys.size());
    first_place_.reserve(first_place_.size() + keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) group.blocks.write_ahead(i, keys[i].pooled);
    // pending_ only views the caller's keys, so they must live until commit_inserts or
    // drop_inserts.
    pending_ = keys;
    return true;
}

void FlatIndex::commit_inserts() {
    // This runs only after prepare_inserts returned true, so pending_ is not empty.
    Group& group = groups_.at(pending_.front().pooled.size());
    const auto prefetch = [&](std::size_t i) { first_place_.prefetch(pending_[i].cell_id); };
    // Each cell's map slot is prefetched ahead of its turn. The place logic matches push_pooled.
    for_each_prefetched(pending_.size(), prefetch, [&](std::size_t i) {
        const PendingKey& k = pending_[i];
        const Place place{group.dim, group.cells.size()};
        if (!first_place_.try_emplace(k.cell_id, place).second) later_places_[k.cell_id].push_back(place);
        group.cells.push_back(k.cell_id);
        group.owners.push_back(k.owner);
        group.live.push_back(1);
    });
    // The written-ahead keys become part of the blocks after the arrays have grown.
    group.blocks.take_ahead(pending_.size());
    live_ += pending_.size();
    pending_ = {};
}

void FlatIndex::drop_inserts() {
    groups_.at(pending_.front().pooled.size()).blocks.drop_ahead(pending_.size());
    pending_ = {};
}

void FlatIndex::remove(CellId cell_id) {
    std::vector<Place> places;
    places_of(cell_id, places);
    if (places.empty()) return;
    // The cell leaves the maps before any group changes, so compact's move_place calls below never
    // meet its old places.
    first_place_.erase(cell_id);
    if (places.size() > 1) later_places_.erase(cell_id);
    for (const auto& [dim, lane] : places) {
        Group& group = groups_.at(dim);
        group.live[lane] = 0;
        ++group.dead;
        --live_;
    }
    // Each group is looked up again because an earlier place may have erased it. Two dead places
    // in one fully dead group erase it once.
    for (const auto& [dim, lane] : places) {
        auto g = groups_.find(dim);
        if (g == groups_.end()) continue;
        Group& group = g->second;
        if (group.dead == group.cells.size()) {
            groups_.erase(g);
        } else if (group.dead >= kCompactFloor && group.dead * 2 > group.cells.size()) {
            compact(group);
        }
    }
}

void FlatIndex::compact(Group& group) {
    Group fresh;
    fresh.dim = group.dim;
    fresh.blocks = KeyBlocks(group.dim);
    fresh.blocks.reserve(group.cells.size() - group.dead);
    std::vector<float> key(group.dim);
    // Live entries are copied in lane order, so the order is kept. move_place points each cell at
    // its new lane, and `dead` starts again at 0.
    for (std::size_t lane = 0; lane < group.cells.size(); ++lane) {
        if (!group.live[lane]) continue;
        for (std::size_t j = 0; j < group.dim; ++j) key[j] = group.value(lane, j);
        const CellId cell = group.cells[lane];
        move_place(cell, Place{group.dim, lane}, Place{group.dim, fresh.cells.size()});
        fresh.append(cell, group.owners[lane], key);
    }
    group = std::move(fresh);
}

std::vector<SearchHit> FlatIndex::scan(std::span<const float> query, std::size_t k,
                                       std::optional<OwnerId> owner) const {
    std::vector<SearchHit> hits;
    if (query.empty() || k == 0) return hits;
    const KeyView view = KeyView::decode(query);
    if (view.is_malformed()) return hits;
    const std::vector<float> pooled = view.to_vector();
    const std::size_t n = pooled.size();
    auto g = groups_.find(n);
    if (g == groups_.end()) return hits;
    const Group& group = g->second;
    // For example, n = 64 gives a scale of 0.125.
    const float inv = 1.0f / std::sqrt(static_cast<float>(n));
    const std::size_t lanes = group.cells.size();
    TopHits top(k, HitScore{});
    float dots[kChunkBlocks * F32_LANES];
    // Each lane's dot is summed on its own, so how the blocks are cut into
    // kernel calls changes no score.
    group.blocks.for_each_run([&](std::size_t first_slot, const float* blocks, std::size_t run_blocks) {
        for (std::size_t first = 0; first < run_blocks; first += kChunkBlocks) {
            const std::size_t count = std::min(kChunkBlocks, run_blocks - first);
            // Each block holds F32_LANES keys of n floats, hence the offset of first * n *
            // F32_LANES floats.
            dot_f32_blocks(pooled.data(), blocks + first * n * F32_LANES, n, count, dots);
            const std::size_t lane0 = first_slot + first * F32_LANES;
            // The end is capped at the entry count, so block slots past the last entry never
            // become hits.
            const std::size_t lane_end = std::min(lanes, lane0 + count * F32_LANES);
            for (std::size_t lane = lane0; lane < lane_end; ++lane) {
                if (!group.live[lane] || (owner && group.owners[lane] != *owner)) continue;
                // dots is indexed from lane0, the first lane of this kernel call.
                top.push({group.cells[lane], group.owners[lane], dots[lane - lane0] * inv});
            }
        }
    });
    return top.take();
}

std::vector<SearchHit> FlatIndex::search_filtered(std::span<const float> query, std::size_t k,
                                                  std::optional<OwnerId> owner, const CellIdSet*,
                                                  const KeyFetcher*) const {
    return scan(query, k, owner);
}

}  // namespace qmr
