// The retrieval pipeline: the stages in a fixed order, asked in turn, merged
// with the first hit per cell winning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qmr/core/ids.h"
#include "qmr/retrieval/key_fetcher.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/retrieval_index.h"
#include "qmr/retrieval/search_hit.h"

namespace qmr {

class FlatIndex;

class RetrievalPipeline {
public:
    static constexpr std::size_t DEFAULT_OVER_FETCH = 2;

    explicit RetrievalPipeline(std::size_t over_fetch = DEFAULT_OVER_FETCH) : over_fetch_(over_fetch) {}

    // Appends a stage; it is searched after every stage added before it.
    void add_stage(std::unique_ptr<RetrievalIndex> stage) { stages_.push_back(std::move(stage)); }

    const std::vector<std::unique_ptr<RetrievalIndex>>& stages() const { return stages_; }
    std::vector<std::unique_ptr<RetrievalIndex>>& stages() { return stages_; }
    std::size_t over_fetch() const { return over_fetch_; }
    // The flat stage, or null when the pipeline has none.
    const FlatIndex* flat_stage() const;

    // Inserts the key into, or removes the cell from, every stage in order.
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key);
    // insert for a key just written, whose stored form reads with the shape
    // `stored` (see PerTokenIndex::insert), given its pooled form too
    // (pool_key(key)).
    void insert(CellId cell_id, OwnerId owner, std::span<const float> key, std::span<const float> pooled,
                KeyView::Shape stored);
    // insert with the key's pooled form given too (pool_key(key)).
    void insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key, std::span<const float> pooled);
    void remove(CellId cell_id);
    // insert of each key in order, in two steps (see
    // RetrievalIndex::prepare_inserts): prepare_inserts readies what each
    // stage prepares, changing nothing a read or a later failure could see;
    // commit_inserts then makes every insert, drop_inserts none. `keys`
    // (ascending distinct ids) stays valid until either, and the pipeline
    // is neither read nor changed in between. Either may be called without
    // a prepare before it: a commit then inserts every key as usual.
    void prepare_inserts(std::span<const PendingKey> keys);
    void commit_inserts(std::span<const PendingKey> keys);
    void drop_inserts();
    // Every stage's make_room.
    void make_room(std::size_t cells, std::size_t pooled_len);
    // Every stage's prefetch.
    void prefetch(CellId cell_id) const;
    // A load: up to `cells` keys, whose pooled form has length `pooled_len`
    // as a rule, inserted between begin_load and end_load with nothing else
    // asked of the pipeline meanwhile. Every stage makes room for them once,
    // and stages that hold the same pooled keys keep them once (see
    // PerTokenIndex::defer_pooled_keys). Changes no result.
    void begin_load(std::size_t cells, std::size_t pooled_len);
    void end_load();

    // At most k hits, best first. Each non-empty stage is asked in order for
    // k x over_fetch hits, with the cells already seen as its candidate set
    // (none while nothing is seen) and the caller's fetcher; a cell keeps the
    // hit of the first stage that returned it. With an owner, the hits of a
    // stage that does not filter by owner keep only the cells whose
    // `stored_owner` is that owner (none without a lookup), so no other
    // owner's hit can take a place in the cut. Once a whole stage has been
    // merged and k cells are held, later stages are not asked. The merged
    // list is ranked by sort_hits (equal scores: earlier stage first) and cut
    // to k.
    std::vector<SearchHit> search(std::span<const float> query, std::size_t k, std::optional<OwnerId> owner,
                                  const KeyFetcher* fetcher, const OwnerLookup* stored_owner = nullptr) const;

private:
    // The per-token and flat stages when the pipeline has both, else nulls.
    std::pair<PerTokenIndex*, const FlatIndex*> key_sharing_stages();

    std::vector<std::unique_ptr<RetrievalIndex>> stages_;
    std::size_t over_fetch_;
    // The stages that prepared the pending inserts, by index in stages_.
    std::vector<std::uint8_t> prepared_;
};

}  // namespace qmr
