// The pack directory: which cells make up each pack, which pack each cell
// belongs to, and each pack's owner.
//
// Invariant: a cell is listed under a pack in cells_by_pack exactly when
// pack_by_cell maps it to that pack.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "qmr/core/ids.h"

namespace qmr {

class PackDirectory {
public:
    // Appends the cell to the pack's list (a new pack starts empty) and maps
    // it to the pack. No sorting and no duplicate test: see normalize().
    void add_cell(PackId pack, CellId cell);
    void set_owner(PackId pack, OwnerId owner) { owner_by_pack_[pack] = owner; }
    // Sorts every pack's list ascending and drops repeated ids.
    void normalize();

    // Replaces the pack's cells and owner: the old list and its cell
    // mappings go; the first occurrence of each given id is kept and mapped,
    // and the list is stored ascending.
    void register_pack(PackId pack, std::span<const CellId> cells, OwnerId owner);
    // Drops the pack, its cell mappings and its owner.
    void remove_pack(PackId pack);

    // The pack's cells, ascending, or null for an unknown pack.
    const std::vector<CellId>* cells_of(PackId pack) const;
    std::optional<PackId> pack_of(CellId cell) const;
    std::optional<OwnerId> owner_of(PackId pack) const;

    std::size_t pack_count() const { return cells_by_pack_.size(); }
    // The largest listed pack id, or nothing for an empty directory.
    std::optional<PackId> max_pack_id() const;

    const std::unordered_map<PackId, std::vector<CellId>>& cells_by_pack() const { return cells_by_pack_; }
    const std::unordered_map<CellId, PackId>& pack_by_cell() const { return pack_by_cell_; }
    const std::unordered_map<PackId, OwnerId>& owner_by_pack() const { return owner_by_pack_; }

private:
    std::unordered_map<PackId, std::vector<CellId>> cells_by_pack_;
    std::unordered_map<CellId, PackId> pack_by_cell_;
    std::unordered_map<PackId, OwnerId> owner_by_pack_;
};

}  // namespace qmr
