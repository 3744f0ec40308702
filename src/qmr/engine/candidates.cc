// From a query to candidate cells, and from candidate cells to candidate
// packs.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "qmr/core/saturating.h"
#include "qmr/engine/candidates.h"
#include "qmr/engine/engine.h"
#include "qmr/retrieval/key_view.h"

namespace qmr {

namespace {

// The vector the SLB is searched with: the mean row of a per-token query, a
// copy of a plain query (first element above the sentinel threshold, or
// empty), and nothing for anything else carrying the sentinel.
std::vector<float> search_vector(std::span<const float> query, const KeyView& view) {
    if (view.is_per_token()) return view.to_vector();
    if (query.empty() || query[0] > ENCODING_SENTINEL_THRESHOLD) return {query.begin(), query.end()};
    return {};
}

}  // namespace

OwnerId Engine::owner_of_hit(const SearchHit& hit) const {
    // The directory's owner of the hit's pack, so a stage that does not
    // record owners cannot leak other owners' packs. A cell outside any pack
    // keeps the hit's own owner.
    if (auto pack = pack_directory_.pack_of(hit.cell_id)) {
        if (auto owner = pack_directory_.owner_of(*pack)) return *owner;
    }
    return hit.owner;
}

std::vector<SearchHit> gather_candidates(std::span<const float> query, std::size_t k,
                                         std::optional<OwnerId> owner, SLB& slb,
                                         const RetrievalPipeline& pipeline, const KeyFetcher* fetcher,
                                         const OwnerLookup* stored_owner, const HitOwner& owner_of,
                                         std::size_t per_token_factor) {
    const KeyView view = KeyView::decode(query);
    const std::vector<float> slb_query = search_vector(query, view);
    std::vector<SearchHit> out;
    std::unordered_set<CellId> held;
    auto keep_slb_hits = [&](std::size_t want) {
        for (const SearchHit& h : slb.search(slb_query, want)) {
            if (owner && owner_of(h) != *owner) continue;
            if (held.insert(h.cell_id).second) out.push_back(h);
        }
    };
    auto keep_pipeline_hits = [&](std::size_t want) {
        for (const SearchHit& h : pipeline.search(query, want, owner, fetcher, stored_owner)) {
            if (held.insert(h.cell_id).second) out.push_back(h);
        }
    };
    const std::size_t twice = saturating_mul(k, 2);
    if (view.is_per_token()) {
        keep_pipeline_hits(saturating_mul(k, per_token_factor));
        if (out.size() < k && slb.occupancy() > 0) keep_slb_hits(twice);
    } else {
        if (slb.occupancy() > 0) keep_slb_hits(twice);
        if (out.size() < k) keep_pipeline_hits(twice);
    }
    return out;
}

std::vector<SearchHit> Engine::gather_candidates(std::span<const float> query, std::size_t k,
                                                 std::optional<OwnerId> owner) {
    const KeyFetcher fetcher = key_fetcher();
    const OwnerLookup stored_owner = stored_owner_lookup();
    return qmr::gather_candidates(query, k, owner, slb_, pipeline_, &fetcher, &stored_owner,
                                  [this](const SearchHit& h) { return owner_of_hit(h); });
}

std::vector<RankedPack> Engine::rank_packs(std::vector<SearchHit> hits, std::size_t k,
                                           std::optional<OwnerId> owner) const {
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SearchHit& a, const SearchHit& b) { return score_ranks_before(a.score, b.score); });
    std::vector<RankedPack> out;
    std::unordered_set<PackId> seen;
    for (const SearchHit& h : hits) {
        if (out.size() >= k) break;
        auto pack = pack_directory_.pack_of(h.cell_id);
        if (!pack) continue;
        const PackDirectory::CellList* cells = pack_directory_.cells_of(*pack);
        if (!cells) continue;
        const OwnerId pack_owner = owner_of_hit(h);
        if (owner && pack_owner != *owner) continue;
        if (!seen.insert(*pack).second) continue;
        out.push_back(RankedPack{*cells, *pack, h.cell_id, pack_owner, h.score});
    }
    return out;
}

}  // namespace qmr
