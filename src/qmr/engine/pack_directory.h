// The pack directory: which cells make up each pack, which pack each cell
// belongs to, and each pack's owner.
//
// Invariant: a cell is listed under a pack in cells_by_pack exactly when
// pack_by_cell maps it to that pack.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qmr/core/id_map.h"
#include "qmr/core/ids.h"

namespace qmr {

class PackDirectory {
public:
    // A pack's entry: its cells and its owner, each of which may be unset.
    struct Pack {
        std::vector<CellId> cells;
        OwnerId owner = 0;
        bool listed = false;     // has a cell list (possibly empty)
        bool has_owner = false;

        bool operator==(const Pack&) const = default;
    };

    // The listed packs with their cells, ascending by pack id.
    class ListedPacks {
    public:
        class Iter {
        public:
            Iter(IdMap<Pack>::Iter<true> at, IdMap<Pack>::Iter<true> end) : at_(at), end_(end) { skip(); }
            std::pair<PackId, const std::vector<CellId>&> operator*() const {
                auto [pack, entry] = *at_;
                return {pack, entry.cells};
            }
            Iter& operator++() {
                ++at_;
                skip();
                return *this;
            }
            bool operator==(const Iter& o) const { return at_ == o.at_; }

        private:
            void skip() {
                while (!(at_ == end_) && !(*at_).second.listed) ++at_;
            }
            IdMap<Pack>::Iter<true> at_, end_;
        };
        explicit ListedPacks(const IdMap<Pack>& packs) : packs_(packs) {}
        Iter begin() const { return {packs_.begin(), packs_.end()}; }
        Iter end() const { return {packs_.end(), packs_.end()}; }

    private:
        const IdMap<Pack>& packs_;
    };

    // Appends the cell to the pack's list (a new pack starts empty) and maps
    // it to the pack. No sorting and no duplicate test: see normalize().
    void add_cell(PackId pack, CellId cell);
    void set_owner(PackId pack, OwnerId owner);
    // Sorts every pack's list ascending and drops repeated ids.
    void normalize();
    // Room for pack ids below `packs` and cell ids below `cells`.
    void reserve(std::size_t packs, std::size_t cells);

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

    std::size_t pack_count() const { return listed_; }
    // The largest listed pack id, or nothing for an empty directory.
    std::optional<PackId> max_pack_id() const;

    ListedPacks cells_by_pack() const { return ListedPacks(packs_); }
    const IdMap<PackId>& pack_by_cell() const { return pack_by_cell_; }

private:
    IdMap<Pack> packs_;
    IdMap<PackId> pack_by_cell_;
    std::size_t listed_ = 0;
};

}  // namespace qmr
