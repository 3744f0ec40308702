#include "qmr/engine/pack_directory.h"

#include <algorithm>
#include <functional>

#include "qmr/core/vector_room.h"

namespace qmr {

namespace {
// Ids no list shows are dropped once they outnumber those shown (and this
// floor), so the array stays within twice the cells listed.
constexpr std::size_t kCompactFloor = 1024;
}  // namespace

PackDirectory::Pack& PackDirectory::entry_of(PackId pack) {
    Pack& entry = packs_[pack];
    entry.cells.arena_ = cells_.get();
    return entry;
}

void PackDirectory::append(CellList& list, CellId cell) {
    std::vector<CellId>& all = *cells_;
    std::size_t left = 0;  // ids of the old run, left behind when it moves
    if (list.size_ == 0) {
        list.begin_ = all.size();
    } else if (list.begin_ + list.size_ != all.size()) {
        // Indices, not pointers: push_back may move the array.
        const std::size_t from = list.begin_;
        list.begin_ = all.size();
        for (std::size_t i = 0; i < list.size_; ++i) all.push_back(all[from + i]);
        left = list.size_;
    }
    all.push_back(cell);
    ++list.size_;
    release(left);
}

void PackDirectory::release(std::size_t n) {
    unused_ += n;
    if (unused_ < kCompactFloor || unused_ * 2 <= cells_->size()) return;
    std::vector<CellId> kept;
    kept.reserve(cells_->size() - unused_);
    for (auto&& [pack, entry] : packs_) {
        const std::size_t from = entry.cells.begin_;
        entry.cells.begin_ = kept.size();
        kept.insert(kept.end(), cells_->begin() + static_cast<std::ptrdiff_t>(from),
                    cells_->begin() + static_cast<std::ptrdiff_t>(from + entry.cells.size_));
    }
    *cells_ = std::move(kept);
    unused_ = 0;
}

PackDirectory::Pack& PackDirectory::add(PackId pack, CellId cell) {
    Pack& entry = entry_of(pack);
    if (!entry.listed) {
        entry.listed = true;
        ++listed_;
    }
    append(entry.cells, cell);
    pack_by_cell_.insert_or_assign(cell, pack);
    return entry;
}

void PackDirectory::add_cell(PackId pack, CellId cell) { (void)add(pack, cell); }

void PackDirectory::add_cell(PackId pack, CellId cell, OwnerId owner) {
    Pack& entry = add(pack, cell);
    entry.owner = owner;
    entry.has_owner = true;
}

void PackDirectory::add_cells(PackId pack, std::span<const CellId> cells, OwnerId owner) {
    if (cells.empty()) return;
    Pack& entry = add(pack, cells.front());
    const std::span<const CellId> rest = cells.subspan(1);
    std::vector<CellId>& all = *cells_;
    if (entry.cells.begin_ + entry.cells.size_ == all.size()) {
        // The list ends the array now, where appends one by one would put
        // the rest (appending there leaves no ids behind, so never compacts).
        for (CellId cell : rest) all.push_back(cell);
        entry.cells.size_ += rest.size();
    } else {
        for (CellId cell : rest) append(entry.cells, cell);
    }
    pack_by_cell_.assign_all(rest, pack);
    entry.owner = owner;
    entry.has_owner = true;
}

void PackDirectory::set_owner(PackId pack, OwnerId owner) {
    Pack& entry = entry_of(pack);
    entry.owner = owner;
    entry.has_owner = true;
}

void PackDirectory::reserve(std::size_t packs, std::size_t cells) {
    packs_.reserve(packs);
    pack_by_cell_.reserve(cells);
    cells_->reserve(cells);
}

void PackDirectory::make_room(std::size_t packs, std::size_t cells, std::size_t count) {
    packs_.make_room(packs);
    pack_by_cell_.make_room(cells);
    touch_room(*cells_, count);
}

void PackDirectory::normalize() {
    std::size_t dropped = 0;
    for (auto&& [pack, entry] : packs_) {
        CellId* first = cells_->data() + entry.cells.begin_;
        CellId* last = first + entry.cells.size_;
        std::sort(first, last);
        const std::size_t kept = static_cast<std::size_t>(std::unique(first, last) - first);
        dropped += entry.cells.size_ - kept;
        entry.cells.size_ = kept;
    }
    release(dropped);
}

void PackDirectory::register_pack(PackId pack, std::span<const CellId> cells, OwnerId owner) {
    // The first occurrence of each id is kept; once sorted, which of equal
    // ids came first does not matter. A written pack's ids come ascending
    // and apart already and are taken as they are, unless they lie in this
    // directory's own array, which the changes below may move.
    const std::less<const CellId*> below;
    const bool own = !cells.empty() && !below(cells.data(), cells_->data()) &&
                     below(cells.data(), cells_->data() + cells_->size());
    std::vector<CellId> copy;
    std::span<const CellId> kept = cells;
    if (own || std::adjacent_find(cells.begin(), cells.end(), std::greater_equal<CellId>()) != cells.end()) {
        copy.assign(cells.begin(), cells.end());
        std::sort(copy.begin(), copy.end());
        copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
        kept = copy;
    }
    remove_pack(pack);
    for (CellId cell : kept) pack_by_cell_.insert_or_assign(cell, pack);
    Pack& entry = entry_of(pack);
    entry.cells.begin_ = cells_->size();
    entry.cells.size_ = kept.size();
    cells_->insert(cells_->end(), kept.begin(), kept.end());
    entry.listed = true;
    entry.owner = owner;
    entry.has_owner = true;
    ++listed_;
}

void PackDirectory::remove_pack(PackId pack) {
    Pack* entry = packs_.find(pack);
    if (!entry) return;
    for (CellId cell : entry->cells) {
        // Only the pack's own mappings: a cell re-registered under another
        // pack keeps that mapping.
        if (const PackId* mapped = pack_by_cell_.find(cell); mapped && *mapped == pack) pack_by_cell_.erase(cell);
    }
    if (entry->listed) --listed_;
    const std::size_t freed = entry->cells.size_;
    packs_.erase(pack);
    release(freed);
}

const PackDirectory::CellList* PackDirectory::cells_of(PackId pack) const {
    const Pack* entry = packs_.find(pack);
    return entry && entry->listed ? &entry->cells : nullptr;
}

std::optional<PackId> PackDirectory::pack_of(CellId cell) const {
    if (const PackId* pack = pack_by_cell_.find(cell)) return *pack;
    return std::nullopt;
}

std::optional<OwnerId> PackDirectory::owner_of(PackId pack) const {
    const Pack* entry = packs_.find(pack);
    if (!entry || !entry->has_owner) return std::nullopt;
    return entry->owner;
}

std::optional<PackId> PackDirectory::max_pack_id() const {
    std::optional<PackId> best;
    for (auto [pack, cells] : cells_by_pack()) best = pack;  // ascending: the last is the largest
    return best;
}

}  // namespace qmr
