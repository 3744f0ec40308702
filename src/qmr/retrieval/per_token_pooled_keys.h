// The pooled keys of the per-token stage's cells, laid out for its coarse
// stage.
//
// Keys of one length share a table. Slot s of a table holds one cell's key,
// eight slots to an interleaved block (value j of slot s at
// blocks[(s / 8) * len * 8 + j * 8 + s % 8]), so one pass of the block
// kernel scores eight keys and a scan streams through one array instead of
// chasing a heap vector per cell. A removal moves the table's last slot into
// the freed one, so slot order depends on the history of inserts and
// removals; nothing read from the table depends on it: the selection breaks
// ties between equal scores by cell id.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "qmr/core/id_hash_map.h"
#include "qmr/core/ids.h"
#include "qmr/core/stock_allocator.h"
#include "qmr/retrieval/key_blocks.h"
#include "qmr/retrieval/place_run.h"

namespace qmr {

// What the per-token stage remembers of each cell besides its rows and its
// pooled key.
struct PerTokenCellSummary {
    OwnerId owner = 0;
    // The shape of the key as storage gives it back (after the 4-bit round
    // trip): whether it reads as an encoded key, and its row width. A cell
    // that cannot yield rows of the wanted width is never read from storage.
    bool per_token = false;
    std::size_t width = 0;

    bool operator==(const PerTokenCellSummary&) const = default;
};

class PooledKeyTable {
public:
    struct ScoredCell {
        CellId cell;
        float score;
        // The cell's summary as put; valid until the table next changes.
        const PerTokenCellSummary* summary;
    };

    // Sets the cell's pooled key and summary, replacing an earlier entry of
    // the cell (whatever its length), and adds `rows` to the rows counted for
    // the cell (from 0 for a new one). Gives the earlier entry's summary.
    std::optional<PerTokenCellSummary> put(CellId cell, const PerTokenCellSummary& summary,
                                           std::span<const float> key, std::size_t rows = 0);
    // Drops the cell's entry; an unknown cell is ignored.
    void erase(CellId cell);
    // A copy of the cell's pooled key; nothing for an unknown cell.
    std::optional<std::vector<float>> key(CellId cell) const;
    std::size_t size() const { return where_.size() + place_run_.count; }
    // The cell's summary as put, or null for an unknown cell; valid until the
    // table next changes.
    const PerTokenCellSummary* summary(CellId cell) const;
    // The rows counted for the cell (see put), or nothing for an unknown cell.
    std::optional<std::size_t> rows(CellId cell) const;
    // f(cell, summary) for every cell, in no particular order.
    template <class F>
    void for_each_summary(F&& f) const {
        for (const auto& [len, t] : tables_) {
            for (std::size_t s = 0; s < t.cells.size(); ++s) f(t.cells[s], t.summaries[s]);
        }
    }
    // See IdHashMap::prefetch.
    [[gnu::always_inline]] void prefetch(CellId cell) const {
        if (!defer_places_) where_.prefetch(cell);
    }
    // Room for `cells` more cells whose keys have length `len` (and in the
    // place map, unless a pending load builds it at its end).
    void reserve(std::size_t cells, std::size_t len);
    // Readies an existing table's key blocks and the place map for `cells`
    // more puts of keys of length `len` (see KeyBlocks::make_room).
    void make_room(std::size_t cells, std::size_t len);

    // Puts of cells not held, in two steps (see KeyBlocks::write_ahead):
    // prepare_new readies `n` puts of keys of length `len` (false, with
    // nothing readied, when there is no table of that length yet or keys are
    // pending); write_new writes the i-th of their keys ahead; commit_new
    // makes the puts of `cells` (whose i-th key was written), as put would in
    // order; drop_new forgets them.
    struct NewCell {
        CellId cell;
        PerTokenCellSummary summary;
        std::size_t rows;
    };
    bool prepare_new(std::size_t len, std::size_t n);
    void write_new(std::size_t len, std::size_t i, std::span<const float> key) {
        tables_.at(len).blocks.write_ahead(i, key);
    }
    void commit_new(std::size_t len, std::span<const NewCell> cells);
    void drop_new(std::size_t len, std::size_t n) { tables_.at(len).blocks.drop_ahead(n); }
    bool contains(CellId cell) const { return where_.contains(cell); }

    // A load whose keys another holder keeps as well: from here until
    // end_pending, puts and erases record cells and summaries only, and
    // end_pending then takes every table's keys at once from
    // keys(len, cells), which must give the keys of `cells` (the table's
    // cells of that length, in slot order) as the puts would have stored
    // them. Only an empty table starts one; false otherwise. While the
    // cells put come in ascending id order (each one new, then), the place
    // map is not written either: end_pending enters them a run at a time
    // (see IdHashMap::insert_run); the first put out of order (or erase)
    // enters those so far and puts go on as usual. Nothing reads the table
    // until end_pending.
    bool begin_pending();
    template <class Keys>
    void end_pending(Keys&& keys) {
        if (!keys_pending_) return;
        keys_pending_ = false;
        stop_deferring_places();
        for (auto& [len, t] : tables_) t.blocks = keys(len, std::span<const CellId>(t.cells));
    }

    // The at most `keep` cells whose keys have the query's length (and, when
    // one is given, whose summary has the owner) that score best, with their scores, in no
    // particular order. A cell's score is the float32 dot product of query
    // and key, summed in index order from 0 with a separate multiply and
    // add, times `scale`. Higher scores rank first, NaN last, and equal
    // scores by ascending cell id, so which cells are chosen does not depend
    // on slot order.
    std::vector<ScoredCell> best(std::span<const float> query, float scale, std::optional<OwnerId> owner,
                                 std::size_t keep) const;

private:
    struct Table {
        std::size_t len = 0;
        KeyBlocks blocks;
        std::vector<CellId> cells;                    // per slot
        std::vector<PerTokenCellSummary> summaries;  // per slot
        std::vector<std::size_t> rows;                // per slot
    };
    // The table of keys of length `len`, created empty when missing.
    Table& table_of(std::size_t len);
    struct Place {
        std::size_t len;
        std::size_t slot;
    };

    // Enters the places of place_run_ into the place map.
    void enter_place_run();
    // Enters the places deferred and defers no more.
    void stop_deferring_places();

    std::unordered_map<std::size_t, Table> tables_;  // by key length
    IdHashMap<Place, StockAllocator> where_;
    bool keys_pending_ = false;  // see begin_pending
    // Whether puts of cells above last_deferred_ (any cell while
    // nothing is deferred) go to place_run_ rather than the place map; every
    // cell deferred is below or at last_deferred_.
    bool defer_places_ = false;
    bool deferred_any_ = false;
    CellId last_deferred_ = 0;
    // The cells put but not yet in the place map (slots of one table).
    PlaceRun place_run_;
    // The cells the place map should have room for when places are next
    // entered (see reserve).
    std::size_t places_wanted_ = 0;
};

}  // namespace qmr
