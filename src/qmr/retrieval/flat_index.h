// The flat stage: every pooled key, scanned exhaustively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qmr/core/id_hash_map.h"
#include "qmr/core/ids.h"
#include "qmr/core/stock_allocator.h"
#include "qmr/retrieval/key_blocks.h"
#include "qmr/retrieval/place_run.h"
#include "qmr/retrieval/retrieval_index.h"

namespace qmr {

class FlatIndex final : public RetrievalIndex {
public:
    FlatIndex() = default;

    // Stores the pooled key (the mean of an encoded key's rows, a copy of a
    // plain key). A malformed encoded key is not stored. There is no
    // duplicate test: a cell inserted twice has two entries.
    void push_key(CellId cell_id, OwnerId owner, std::span<const float> key);

    // Scores every entry whose pooled key has the pooled query's length (and
    // the given owner): the f32 dot product summed in index order from 0,
    // times 1 / sqrt(length). Best k first, equal scores in insertion order.
    // An empty or malformed query gives no hits.
    std::vector<SearchHit> scan(std::span<const float> query, std::size_t k, std::optional<OwnerId> owner) const;

    std::vector<SearchHit> search(std::span<const float> query, std::size_t k,
                                  std::optional<OwnerId> owner) const override {
        return scan(query, k, owner);
    }
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key) override {
        push_key(cell_id, owner, key);
    }
    void insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                       std::span<const float> pooled) override;
    // Drops every entry of the cell; the others keep their order. An absent
    // id costs one lookup.
    void remove(CellId cell_id) override;
    std::size_t len() const override { return live_; }
    // Room for `cells` more entries whose pooled keys have length `len`
    // (and in the place map, unless block writes have begun: the map is
    // then built when they end).
    void reserve(std::size_t cells, std::size_t len) override;
    // Readies an existing group's key blocks and the place map.
    void make_room(std::size_t cells, std::size_t len) override;
    void prefetch(CellId cell_id) const override {
        if (!block_writes_) first_place_.prefetch(cell_id);
    }
    // Well-formed keys whose pooled forms all have the length of an existing
    // group are written ahead into its blocks (see KeyBlocks::write_ahead).
    bool prepare_inserts(std::span<const PendingKey> keys) override;
    void commit_inserts() override;
    void drop_inserts() override;
    // The pooled keys of length `len`, when the entries holding them are
    // exactly `cells`, in that order, all live; else null. A copy of the
    // blocks shares their memory with this stage until either side writes.
    const KeyBlocks* keys_if_entries(std::size_t len, std::span<const CellId> cells) const;
    // The pooled key of the cell's latest live entry of length `len`; a
    // FatalCheck when it has none.
    std::vector<float> latest_key(CellId cell_id, std::size_t len) const;
    // Between these two calls the stage writes its key blocks a block at a
    // time: the keys of each length are held back until a block's worth has
    // come, then written whole. Meanwhile it takes inserts only and is read
    // by nothing (see RetrievalPipeline::begin_load). The place map too is
    // written at the end, a run of entries at once (see
    // IdHashMap::insert_run), instead of one entry at a random slot per
    // insert. Changes no result.
    void begin_block_writes() { block_writes_ = true; }
    void end_block_writes();
    // Candidates and fetcher are ignored.
    std::vector<SearchHit> search_filtered(std::span<const float> query, std::size_t k, std::optional<OwnerId> owner,
                                           const CellIdSet* candidates, const KeyFetcher* fetcher) const override;

private:
    // The entries whose pooled keys have one length, in insertion order. Keys
    // are stored interleaved in blocks of 8 (see KeyBlocks) so one scan step
    // scores 8 entries, each lane summing in index order like the scalar
    // loop.
    struct Group {
        std::size_t dim = 0;
        KeyBlocks blocks;
        std::vector<CellId> cells;
        std::vector<OwnerId> owners;
        std::vector<std::uint8_t> live;
        std::size_t dead = 0;

        // Keys held back for the next block (see begin_block_writes), one
        // after the other, and how many.
        std::vector<float> held;
        std::size_t held_count = 0;

        void append(CellId cell_id, OwnerId owner, std::span<const float> key);
        // append by way of whole blocks: the key is held back until the
        // block it starts or joins is complete.
        void append_held(CellId cell_id, OwnerId owner, std::span<const float> key);
        // Appends the keys held back one by one.
        void release_held();
        float value(std::size_t lane, std::size_t j) const;
    };
    // Where an entry lives: its group's key length and its lane there.
    struct Place {
        std::size_t len;
        std::size_t lane;
        bool operator==(const Place&) const = default;
    };

    void compact(Group& group);
    // push_key of a well-formed key's pooled form.
    void push_pooled(CellId cell_id, OwnerId owner, std::span<const float> pooled);
    // The group of keys of length `len`, created empty when missing.
    Group& group_of(std::size_t len);
    // The places of the cell's live entries, oldest first, into `out`.
    void places_of(CellId cell_id, std::vector<Place>& out) const;
    // The place of the cell's entry that was at `from` becomes `to`.
    void move_place(CellId cell_id, Place from, Place to);
    // Enters the places of place_run_ into the place maps.
    void enter_place_run();

    std::unordered_map<std::size_t, Group> groups_;             // by key length
    // The live entries of each cell: the oldest in first_place_ (no
    // allocation per cell), any later ones (a cell inserted again) in
    // later_places_, oldest first.
    IdHashMap<Place, StockAllocator> first_place_;
    std::unordered_map<CellId, std::vector<Place>> later_places_;
    // During block writes: the entries inserted since the place maps were
    // last written (lanes of one group).
    PlaceRun place_run_;
    // The entries the place map should have room for when place_run_ is
    // next entered (see reserve).
    std::size_t places_wanted_ = 0;
    std::size_t live_ = 0;
    bool block_writes_ = false;
    // The keys prepare_inserts readied, all of one pooled length.
    std::span<const PendingKey> pending_;
};

}  // namespace qmr
