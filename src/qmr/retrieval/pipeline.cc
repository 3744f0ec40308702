/*
 * Fans every write out to an ordered list of retrieval stages and merges their searches. Single
 * inserts, removes, prefetches and room requests go to each stage in order. A stage that as_any()
 * exposes as a PerTokenIndex gets the full insert with the stored shape; the others get the pooled
 * insert. Batched inserts go through prepare_inserts, commit_inserts and drop_inserts, with
 * prepared_ recording per stage whether it staged the batch. begin_load and end_load bracket a
 * bulk load so that the per-token stage can take the flat stage's pooled keys instead of holding
 * its own. search asks the stages in turn, narrowing each by the cells already seen.
 */
#include "qmr/retrieval/pipeline.h"

#include <algorithm>

#include "qmr/core/prefetch_ahead.h"
#include "qmr/core/saturating.h"
#include "qmr/retrieval/flat_index.h"
#include "qmr/retrieval/per_token_index.h"

namespace qmr {

void RetrievalPipeline::insert(CellId cell_id, OwnerId owner, std::span<const float> key) {
    for (auto& stage : stages_) stage->insert(cell_id, owner, key);
}

void RetrievalPipeline::insert(CellId cell_id, OwnerId owner, std::span<const float> key,
                               std::span<const float> pooled, KeyView::Shape stored) {
    for (auto& stage : stages_) {
        // as_any returns the PerTokenIndex view or null. Only the per-token stage takes the stored
        // shape; the others get the pooled insert.
        if (PerTokenIndex* per_token = stage->as_any()) {
            per_token->insert(cell_id, owner, key, pooled, stored);
        } else {
            stage->insert_pooled(cell_id, owner, key, pooled);
        }
    }
}

void RetrievalPipeline::insert_pooled(CellId cell_id, OwnerId owner, std::span<const float> key,
                                      std::span<const float> pooled) {
    for (auto& stage : stages_) stage->insert_pooled(cell_id, owner, key, pooled);
}

void RetrievalPipeline::prepare_inserts(std::span<const PendingKey> keys) {
    // Every flag starts at 0. If the ids are not strictly ascending (e.g. 3, 5, 5), the method
    // returns with no stage prepared, and commit_inserts falls back to inserting key by key.
    prepared_.assign(stages_.size(), 0);
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (keys[i].cell_id <= keys[i - 1].cell_id) return;
    }
    // Each stage reports whether it staged the batch; the answer is stored as a byte flag at the
    // stage's index.
    for (std::size_t s = 0; s < stages_.size(); ++s) prepared_[s] = stages_[s]->prepare_inserts(keys);
}

void RetrievalPipeline::commit_inserts(std::span<const PendingKey> keys) {
    // The stages hold nothing of each other's: each taking every key in
    // turn ends as the stages taking each key in turn would.
    for (std::size_t s = 0; s < stages_.size(); ++s) {
        RetrievalIndex& stage = *stages_[s];
        // The size check covers a commit with no prepare before it, when prepared_ is empty and
        // every stage takes the key-by-key path.
        if (s < prepared_.size() && prepared_[s]) {
            stage.commit_inserts();
            continue;
        }
        PerTokenIndex* per_token = stage.as_any();
        // A stage that did not prepare inserts every key in index order, with its own prefetch as
        // the look-ahead step of for_each_prefetched.
        const auto prefetch = [&](std::size_t i) { stage.prefetch(keys[i].cell_id); };
        for_each_prefetched(keys.size(), prefetch, [&](std::size_t i) {
            const PendingKey& k = keys[i];
            if (per_token != nullptr) {
                per_token->insert(k.cell_id, k.owner, k.key, k.pooled, k.stored);
            } else {
                stage.insert_pooled(k.cell_id, k.owner, k.key, k.pooled);
            }
        });
    }
    // Clearing the flags keeps a later commit without a prepare from reusing stale ones.
    prepared_.clear();
}

void RetrievalPipeline::drop_inserts() {
    for (std::size_t s = 0; s < prepared_.size(); ++s) {
        // Only stages that staged the batch have anything to drop.
        if (prepared_[s]) stages_[s]->drop_inserts();
    }
    prepared_.clear();
}

void RetrievalPipeline::make_room(std::size_t cells, std::size_t pooled_len) {
    for (auto& stage : stages_) stage->make_room(cells, pooled_len);
}

void RetrievalPipeline::prefetch(CellId cell_id) const {
    for (const auto& stage : stages_) stage->prefetch(cell_id);
}

void RetrievalPipeline::remove(CellId cell_id) {
    for (auto& stage : stages_) stage->remove(cell_id);
}

const FlatIndex* RetrievalPipeline::flat_stage() const {
    for (const auto& stage : stages_) {
        // The first FlatIndex among the stages, in stage order.
        if (const auto* flat = dynamic_cast<const FlatIndex*>(stage.get())) return flat;
    }
    return nullptr;
}

std::pair<PerTokenIndex*, const FlatIndex*> RetrievalPipeline::key_sharing_stages() {
    PerTokenIndex* per_token = nullptr;
    for (auto& stage : stages_) {
        // If several stages expose a PerTokenIndex, the last one is kept.
        if (PerTokenIndex* p = stage->as_any()) per_token = p;
    }
    const FlatIndex* flat = flat_stage();
    // Both stages or neither: pooled keys are shared only when a flat stage can supply them.
    if (per_token == nullptr || flat == nullptr) return {nullptr, nullptr};
    return {per_token, flat};
}

void RetrievalPipeline::begin_load(std::size_t cells, std::size_t pooled_len) {
    // The stages know what they defer before they make room: room for what
    // is built at the end is not taken now.
    for (auto& stage : stages_) {
        // Block writes start before any stage reserves room.
        if (auto* flat = dynamic_cast<FlatIndex*>(stage.get())) flat->begin_block_writes();
    }
    // Deferral happens before reserve, so the per-token stage does not reserve room for pooled
    // keys it will take from the flat stage at end_load.
    if (auto [per_token, flat] = key_sharing_stages(); per_token != nullptr) per_token->defer_pooled_keys();
    for (auto& stage : stages_) stage->reserve(cells, pooled_len);
}

void RetrievalPipeline::end_load() {
    // The flat stage's blocks are complete before another stage takes them.
    for (auto& stage : stages_) {
        if (auto* flat = dynamic_cast<FlatIndex*>(stage.get())) flat->end_block_writes();
    }
    // Runs after every flat stage has ended its block writes, so the per-token stage takes
    // complete blocks.
    if (auto [per_token, flat] = key_sharing_stages(); per_token != nullptr) per_token->take_pooled_keys(*flat);
}

std::vector<SearchHit> RetrievalPipeline::search(std::span<const float> query, std::size_t k,
                                                 std::optional<OwnerId> owner, const KeyFetcher* fetcher,
                                                 const OwnerLookup* stored_owner) const {
    std::vector<SearchHit> kept;
    if (k == 0) return kept;
    // With the default over_fetch of 2, k = 10 asks each stage for 20 hits; saturating_mul keeps a
    // huge k from wrapping.
    const std::size_t ask = saturating_mul(k, over_fetch_);
    CellIdSet seen;
    for (const auto& stage : stages_) {
        if (stage->is_empty()) continue;
        // The first stage searched is unrestricted; later stages are limited to cells that an
        // earlier stage returned and that were kept.
        const CellIdSet* candidates = seen.empty() ? nullptr : &seen;
        std::vector<SearchHit> hits = stage->search_filtered(query, ask, owner, candidates, fetcher);
        // A stage that filters by owner itself needs no check here.
        const bool check_owner = owner && !stage->filters_by_owner();
        for (SearchHit h : hits) {
            if (check_owner) {
                // The hit's owner is set to the asked owner once the lookup confirms it.
                if (stored_owner == nullptr || (*stored_owner)(h.cell_id) != owner) continue;
                h.owner = *owner;
            }
            // A duplicate cell fails the insert, so the earlier stage's hit stands. A hit dropped
            // by the owner check never enters `seen`.
            if (seen.insert(h.cell_id).second) kept.push_back(h);
        }
        // Checked only after a whole stage is merged, so kept can exceed k until sort_hits cuts
        // it.
        if (kept.size() >= k) break;
    }
    sort_hits(kept, k);
    return kept;
}

}  // namespace qmr
