// The pack directory: which cells make up each pack, which pack each cell
// belongs to, and each pack's owner.
//
// Invariant: a cell is listed under a pack in cells_by_pack exactly when
// pack_by_cell maps it to that pack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qmr/core/id_map.h"
#include "qmr/core/ids.h"

namespace qmr {

class PackDirectory {
public:
    // A pack's cells: a view of the directory's one array of cells (no
    // allocation per pack), read where the array is now, so it stays right
    // while the array grows. Any change to the directory may move or change
    // the cells it shows.
    class CellList {
    public:
        const CellId* begin() const { return arena_ ? arena_->data() + begin_ : nullptr; }
        const CellId* end() const { return begin() + size_; }
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        CellId front() const { return *begin(); }
        CellId back() const { return begin()[size_ - 1]; }
        CellId operator[](std::size_t i) const { return begin()[i]; }
        operator std::vector<CellId>() const { return {begin(), end()}; }
        bool operator==(const CellList& o) const { return std::ranges::equal(*this, o); }
        bool operator==(const std::vector<CellId>& o) const { return std::ranges::equal(*this, o); }

    private:
        friend class PackDirectory;
        const std::vector<CellId>* arena_ = nullptr;
        std::size_t begin_ = 0;
        std::size_t size_ = 0;
    };

    // A pack's entry: its cells and its owner, each of which may be unset.
    struct Pack {
        CellList cells;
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
            std::pair<PackId, const CellList&> operator*() const {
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

    PackDirectory() = default;
    PackDirectory(PackDirectory&&) noexcept = default;
    PackDirectory& operator=(PackDirectory&&) noexcept = default;

    // Appends the cell to the pack's list (a new pack starts empty) and maps
    // it to the pack. No sorting and no duplicate test: see normalize().
    void add_cell(PackId pack, CellId cell);
    void set_owner(PackId pack, OwnerId owner);
    // add_cell, then set_owner.
    void add_cell(PackId pack, CellId cell, OwnerId owner);
    // add_cell(pack, cell, owner) for each of `cells` in turn, the pack
    // looked up once: for a pass that meets a pack's cells together.
    void add_cells(PackId pack, std::span<const CellId> cells, OwnerId owner);
    // Sorts every pack's list ascending and drops repeated ids.
    void normalize();
    // Room for pack ids below `packs` and cell ids below `cells`.
    void reserve(std::size_t packs, std::size_t cells);
    // Room for packs below `packs` holding `count` cells in all, of ids
    // below `cells`, to be registered next (see IdMap::make_room).
    void make_room(std::size_t packs, std::size_t cells, std::size_t count);

    // Replaces the pack's cells and owner: the old list and its cell
    // mappings go; the first occurrence of each given id is kept and mapped,
    // and the list is stored ascending.
    void register_pack(PackId pack, std::span<const CellId> cells, OwnerId owner);
    // Drops the pack, its cell mappings and its owner.
    void remove_pack(PackId pack);

    // The pack's cells, ascending, or null for an unknown pack.
    const CellList* cells_of(PackId pack) const;
    std::optional<PackId> pack_of(CellId cell) const;
    std::optional<OwnerId> owner_of(PackId pack) const;

    std::size_t pack_count() const { return listed_; }
    // The largest listed pack id, or nothing for an empty directory.
    std::optional<PackId> max_pack_id() const;

    ListedPacks cells_by_pack() const { return ListedPacks(packs_); }
    const IdMap<PackId>& pack_by_cell() const { return pack_by_cell_; }

private:
    // The entry of the pack, created unlisted when missing.
    Pack& entry_of(PackId pack);
    // add_cell, giving the pack's entry.
    Pack& add(PackId pack, CellId cell);
    // Appends to the list, moving it to the end of the array first unless it
    // ends there already.
    void append(CellList& list, CellId cell);
    // Drops the `n` ids of the array no list shows any longer.
    void release(std::size_t n);

    IdMap<Pack> packs_;
    IdMap<PackId> pack_by_cell_;
    // Every list's cells, each list a run of it. The vector lives on the heap
    // so the lists' views of it survive a move of the directory.
    std::unique_ptr<std::vector<CellId>> cells_ = std::make_unique<std::vector<CellId>>();
    std::size_t unused_ = 0;  // ids in cells_ that no list shows
    std::size_t listed_ = 0;
};

}  // namespace qmr
