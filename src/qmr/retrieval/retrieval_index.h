// The interface of every retrieval stage of the pipeline.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "qmr/core/ids.h"
#include "qmr/retrieval/key_fetcher.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/search_hit.h"

namespace qmr {

class PerTokenIndex;

using CellIdSet = std::unordered_set<CellId>;

// A key just written, with what inserting it takes (see
// RetrievalPipeline::insert): its pooled form and the shape its stored form
// reads with.
struct PendingKey {
    CellId cell_id = 0;
    OwnerId owner = 0;
    std::span<const float> key;
    std::span<const float> pooled;
    KeyView::Shape stored{};
};

// Queries and keys come in the caller's form, a plain vector or an encoded
// per-token key; each stage decodes them itself (KeyView::decode). No
// operation reports an error: a key or query a stage cannot use is ignored
// or answered with no hits. Searches return at most k hits ordered by
// sort_hits and change nothing but a stage's internal caches.
class RetrievalIndex {
public:
    virtual ~RetrievalIndex() = default;

    virtual std::vector<SearchHit> search(std::span<const float> query, std::size_t k,
                                          std::optional<OwnerId> owner) const = 0;
    virtual void insert(CellId cell_id, OwnerId owner, std::span<const float> key) = 0;
    // insert, given the key's pooled form as well (pool_key(key)), which
    // stages that keep it need not compute again.
    virtual void insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                               std::span<const float> /*pooled*/) {
        insert(cell_id, owner, key);
    }
    virtual void remove(CellId cell_id) = 0;
    virtual std::size_t len() const = 0;
    // Room for `cells` more keys whose pooled form has length `pooled_len`
    // (a hint: nothing changes but memory held).
    virtual void reserve(std::size_t /*cells*/, std::size_t /*pooled_len*/) {}
    // Readies the memory the next `cells` inserts of keys whose pooled form
    // has length `pooled_len` will fill, so that they allocate and touch as
    // little fresh memory as they can; changes nothing else. Done ahead of
    // inserts that must be quick once they may be made.
    virtual void make_room(std::size_t /*cells*/, std::size_t /*pooled_len*/) {}
    // Starts fetching the memory an insert of the cell will look up first
    // (a hint for a run of inserts whose ids are known ahead; changes
    // nothing).
    virtual void prefetch(CellId /*cell_id*/) const {}
    // Inserts in two steps, so that the work of a run of inserts can be done
    // while it is not yet known whether they will be made: prepare_inserts
    // readies the inserts of `keys` (ascending distinct ids), changing
    // nothing any read, or a later insert made instead, could tell; then
    // either commit_inserts makes them, with the outcome of the plain
    // inserts in order, or drop_inserts forgets them. False when the stage
    // does not prepare these keys (nothing readied: the caller inserts them
    // as usual). `keys` stays valid, and the stage unchanged, until the
    // commit or drop.
    virtual bool prepare_inserts(std::span<const PendingKey> /*keys*/) { return false; }
    virtual void commit_inserts() {}
    virtual void drop_inserts() {}
    virtual bool is_empty() const { return len() == 0; }

    // Whether the stage records each cell's owner at insert, reports it in
    // its hits and honours an owner filter. The hits of a stage that does
    // not (the graph stage) are checked against the cells' stored owners by
    // the pipeline.
    virtual bool filters_by_owner() const { return true; }

    // The stage as the per-token index, or null for every other stage; how
    // the holder of the stage list finds the per-token stage.
    virtual PerTokenIndex* as_any() { return nullptr; }
    virtual const PerTokenIndex* as_any() const { return nullptr; }

    // search with an owner filter, an optional candidate set (null: none) and
    // an optional key fetcher (null: none). Stages that need neither ignore
    // them.
    virtual std::vector<SearchHit> search_filtered(std::span<const float> query, std::size_t k,
                                                   std::optional<OwnerId> owner, const CellIdSet* candidates,
                                                   const KeyFetcher* fetcher) const = 0;
};

}  // namespace qmr
