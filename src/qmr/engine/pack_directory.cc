#include "qmr/engine/pack_directory.h"

#include <algorithm>

namespace qmr {

void PackDirectory::add_cell(PackId pack, CellId cell) {
    Pack& entry = packs_[pack];
    if (!entry.listed) {
        entry.listed = true;
        ++listed_;
    }
    entry.cells.push_back(cell);
    pack_by_cell_.insert_or_assign(cell, pack);
}

void PackDirectory::set_owner(PackId pack, OwnerId owner) {
    Pack& entry = packs_[pack];
    entry.owner = owner;
    entry.has_owner = true;
}

void PackDirectory::reserve(std::size_t packs, std::size_t cells) {
    packs_.reserve(packs);
    pack_by_cell_.reserve(cells);
}

void PackDirectory::normalize() {
    for (auto&& [pack, entry] : packs_) {
        std::sort(entry.cells.begin(), entry.cells.end());
        entry.cells.erase(std::unique(entry.cells.begin(), entry.cells.end()), entry.cells.end());
    }
}

void PackDirectory::register_pack(PackId pack, std::span<const CellId> cells, OwnerId owner) {
    remove_pack(pack);
    std::vector<CellId> kept(cells.begin(), cells.end());
    // The first occurrence of each id is kept; once sorted, which of equal
    // ids came first does not matter.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    for (CellId cell : kept) pack_by_cell_.insert_or_assign(cell, pack);
    Pack& entry = packs_[pack];
    entry.cells = std::move(kept);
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
    packs_.erase(pack);
}

const std::vector<CellId>* PackDirectory::cells_of(PackId pack) const {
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
