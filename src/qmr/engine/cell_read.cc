// Cell reads: the best searchable cells for a query (pack key cells, view
// keys and cells of the cell-level API), scored with their governance state
// and, for per-token queries, refined by the configured strategy.
#include <algorithm>
#include <utility>

#include "qmr/core/saturating.h"
#include "qmr/engine/candidates.h"
#include "qmr/engine/engine.h"
#include "qmr/engine/pack_scoring.h"
#include "qmr/retrieval/key_view.h"

namespace qmr {

namespace {

// Cell reads ask the pipeline for 2k hits for a per-token query (pack reads
// ask for 4k).
constexpr std::size_t kCellReadPerTokenFactor = 2;

}  // namespace

PerTokenIndex* Engine::per_token_stage() {
    for (auto& stage : pipeline_.stages()) {
        if (PerTokenIndex* index = stage->as_any()) return index;
    }
    return nullptr;
}

Result<std::vector<CellReadResult>> Engine::mem_read(std::span<const float> query_key, std::size_t k,
                                                     std::optional<OwnerId> owner) {
    std::vector<CellReadResult> results;
    if (query_key.empty()) return results;

    const KeyFetcher fetcher = key_fetcher();
    const OwnerLookup stored_owner = stored_owner_lookup();
    std::vector<SearchHit> candidates =
        qmr::gather_candidates(query_key, k, owner, slb_, pipeline_, &fetcher, &stored_owner,
                               [this](const SearchHit& h) { return owner_of_hit(h); }, kCellReadPerTokenFactor);

    if (!refinement_->is_noop() && KeyView::decode(query_key).is_per_token()) {
        if (PerTokenIndex* index = per_token_stage()) {
            auto refined = refinement_->refine(*index, query_key, std::move(candidates), saturating_mul(k, 2), owner,
                                               &fetcher);
            if (!refined) return fail(refined.error());
            candidates = std::move(*refined);
        }
    }

    // Scored with the governance state as it stands: the reinforcement
    // comes only after the cut, for the cells returned.
    CellReader reader(block_pool_);
    results.reserve(candidates.size());
    for (const SearchHit& hit : candidates) {
        Tier tier = Tier::Draft;
        float score = hit.score;
        if (const GovernanceEntry* entry = governance_.find(hit.cell_id)) {
            tier = entry->tier;
            score = governed_score(*entry, hit.score);
        }
        auto cell = reader.read(hit.cell_id, RecordParts::all());
        if (!cell) {
            if (cell.error().kind() == ErrorKind::CellNotFound) continue;  // gone from storage
            return fail(cell.error());
        }
        // The stored owner decides, not the owner a hit carries.
        if (owner && cell->owner != *owner) continue;
        results.push_back(CellReadResult{std::move(*cell), score, tier});
    }
    std::stable_sort(results.begin(), results.end(), [](const CellReadResult& a, const CellReadResult& b) {
        return score_ranks_before(a.score, b.score);
    });
    if (results.size() > k) results.resize(k);

    for (const CellReadResult& r : results) {
        if (GovernanceEntry* entry = governance_.find(r.cell.cell_id)) reinforce(*entry);
        // Refreshes the cell's recency in the SLB, or brings it back.
        slb_.insert(r.cell.cell_id, r.cell.owner, pool_key(r.cell.key));
    }
    return results;
}

Result<std::vector<CellReadResult>> Engine::mem_read_tokens(std::span<const float> query_tokens,
                                                            std::size_t n_tokens, std::size_t dim, std::size_t k,
                                                            std::optional<OwnerId> owner) {
    std::size_t expected_len = 0;
    if (n_tokens == 0 || dim == 0 || __builtin_mul_overflow(n_tokens, dim, &expected_len) ||
        expected_len != query_tokens.size())
        return std::vector<CellReadResult>{};
    return mem_read(encode_token_key(query_tokens, dim), k, owner);
}

}  // namespace qmr
