#include "qmr/engine/pack_directory.h"

#include <algorithm>
#include <unordered_set>

namespace qmr {

void PackDirectory::add_cell(PackId pack, CellId cell) {
    cells_by_pack_[pack].push_back(cell);
    pack_by_cell_[cell] = pack;
}

void PackDirectory::normalize() {
    for (auto& [pack, cells] : cells_by_pack_) {
        std::sort(cells.begin(), cells.end());
        cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    }
}

void PackDirectory::register_pack(PackId pack, std::span<const CellId> cells, OwnerId owner) {
    remove_pack(pack);
    std::vector<CellId> kept;
    kept.reserve(cells.size());
    std::unordered_set<CellId> seen;
    for (CellId cell : cells) {
        if (!seen.insert(cell).second) continue;
        kept.push_back(cell);
        pack_by_cell_[cell] = pack;
    }
    std::sort(kept.begin(), kept.end());
    cells_by_pack_[pack] = std::move(kept);
    owner_by_pack_[pack] = owner;
}

void PackDirectory::remove_pack(PackId pack) {
    owner_by_pack_.erase(pack);
    auto it = cells_by_pack_.find(pack);
    if (it == cells_by_pack_.end()) return;
    for (CellId cell : it->second) {
        auto mapped = pack_by_cell_.find(cell);
        // Only the pack's own mappings: a cell re-registered under another
        // pack keeps that mapping.
        if (mapped != pack_by_cell_.end() && mapped->second == pack) pack_by_cell_.erase(mapped);
    }
    cells_by_pack_.erase(it);
}

const std::vector<CellId>* PackDirectory::cells_of(PackId pack) const {
    auto it = cells_by_pack_.find(pack);
    return it == cells_by_pack_.end() ? nullptr : &it->second;
}

std::optional<PackId> PackDirectory::pack_of(CellId cell) const {
    auto it = pack_by_cell_.find(cell);
    if (it == pack_by_cell_.end()) return std::nullopt;
    return it->second;
}

std::optional<OwnerId> PackDirectory::owner_of(PackId pack) const {
    auto it = owner_by_pack_.find(pack);
    if (it == owner_by_pack_.end()) return std::nullopt;
    return it->second;
}

std::optional<PackId> PackDirectory::max_pack_id() const {
    std::optional<PackId> best;
    for (const auto& [pack, cells] : cells_by_pack_) {
        if (!best || pack > *best) best = pack;
    }
    return best;
}

}  // namespace qmr
