// Trace-boosted reads: packs with many links score higher, and the follow
// variant appends the packs linked to the results.
#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "qmr/core/saturating.h"
#include "qmr/engine/engine.h"

namespace qmr {

Result<std::vector<PackReadResult>> Engine::mem_read_pack_with_trace_boost(std::span<const float> query_key,
                                                                           std::size_t k,
                                                                           std::optional<OwnerId> owner,
                                                                           float boost_factor) {
    // A wider net than k: a well-linked pack just below the top k can rise.
    const std::size_t wide = std::max<std::size_t>(saturating_mul(k, 5), 10);

    std::vector<RankedPack> ranked = rank_packs(gather_candidates(query_key, wide, owner), wide, owner);
    std::vector<PackReadResult> results;
    results.reserve(ranked.size());
    for (const RankedPack& pack : ranked) {
        const auto links = static_cast<float>(pack_links(pack.pack_id, EDGE_TYPE_ANY).size());
        const float multiplier = links * boost_factor + 1.0f;
        // The boosted score is the raw score the governance state scales.
        auto result = read_ranked_pack(pack, pack.score * multiplier);
        if (!result) return fail(result.error());
        results.push_back(std::move(*result));
    }
    // Equal scores keep the order of the raw scores.
    std::stable_sort(results.begin(), results.end(), [](const PackReadResult& a, const PackReadResult& b) {
        return score_ranks_before(a.score, b.score);
    });
    if (results.size() > k) results.resize(k);
    return results;
}

Result<std::vector<PackReadResult>> Engine::mem_read_pack_with_trace_boost_and_follow(
    std::span<const float> query_key, std::size_t k, std::optional<OwnerId> owner, float boost_factor) {
    auto results = mem_read_pack_with_trace_boost(query_key, k, owner, boost_factor);
    if (!results) return results;
    std::unordered_set<PackId> seen;
    for (const PackReadResult& r : *results) seen.insert(r.pack_id);
    // One hop only; ascending ids keep the appended order reproducible.
    std::set<PackId> follow;
    for (const PackReadResult& r : *results) {
        for (PackId linked : pack_links(r.pack_id, EDGE_TYPE_ANY)) {
            if (!seen.contains(linked)) follow.insert(linked);
        }
    }
    for (PackId pack : follow) {
        if (auto loaded = load_pack_by_id(pack)) results->push_back(std::move(*loaded));
    }
    return results;
}

}  // namespace qmr
