// The multi-key read: one pack read per query key (typically one per model
// layer), the ranked lists fused by Reciprocal Rank Fusion.
#include <algorithm>
#include <utility>

#include "qmr/core/fatal.h"
#include "qmr/core/saturating.h"
#include "qmr/engine/engine.h"

namespace qmr {

double rrf_contribution(std::size_t rank, std::uint32_t rrf_k) {
    // With rrf_k 60, rank 0 adds 1/61 (about 0.0164) and rank 1 adds 1/62, so later ranks count a
    // little less.
    return 1.0 / (static_cast<double>(rank + rrf_k) + 1.0);
}

std::vector<FusedPackResult> merge_fused(const std::unordered_map<PackId, double>& scores,
                                         std::unordered_map<PackId, PackReadResult> first_seen, std::size_t k) {
    std::vector<FusedPackResult> fused;
    fused.reserve(scores.size());
    for (const auto& [pack, score] : scores) {
        auto it = first_seen.find(pack);
        fatal_check(it != first_seen.end(), "first_seen populated alongside scores");
        // first_seen is taken by value, so each result is moved out of it rather than copied.
        fused.push_back(FusedPackResult{std::move(it->second), score});
    }
    std::sort(fused.begin(), fused.end(), [](const FusedPackResult& a, const FusedPackResult& b) {
        // Ties go to the lower pack id, so the order does not depend on how the hash map iterates.
        if (a.rrf_score != b.rrf_score) return a.rrf_score > b.rrf_score;
        return a.result.pack_id < b.result.pack_id;
    });
    if (fused.size() > k) fused.resize(k);
    return fused;
}

Result<std::vector<FusedPackResult>> Engine::mem_read_multi_layer(std::span<const std::vector<float>> query_keys,
                                                                  std::size_t k, std::optional<OwnerId> owner,
                                                                  std::uint32_t rrf_k) {
    if (query_keys.empty()) return std::vector<FusedPackResult>{};
    // Each key fetches twice k, so a pack ranked low by one key can still gather score from
    // others; the floor means a k of 0 still reads one per key before merge_fused cuts the list to
    // nothing.
    const std::size_t per_key = std::max<std::size_t>(saturating_mul(k, 2), 1);

    std::unordered_map<PackId, double> scores;
    std::unordered_map<PackId, PackReadResult> first_seen;
    for (const std::vector<float>& query : query_keys) {
        auto results = mem_read_pack(query, per_key, owner);
        if (!results) return fail(results.error());
        for (std::size_t rank = 0; rank < results->size(); ++rank) {
            PackReadResult& r = (*results)[rank];
            scores[r.pack_id] += rrf_contribution(rank, rrf_k);
            // A pack found by several keys sums its contributions, but only its first result is
            // kept: try_emplace leaves an existing entry and then moves nothing from r.
            first_seen.try_emplace(r.pack_id, std::move(r));
        }
    }
    return merge_fused(scores, std::move(first_seen), k);
}

}  // namespace qmr
