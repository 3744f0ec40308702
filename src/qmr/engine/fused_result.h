// What the multi-key fused read returns, and how its per-key lists are
// merged.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "qmr/core/ids.h"
#include "qmr/engine/pack_result.h"

namespace qmr {

// One pack of a fused read: the result from the first per-key list that
// held the pack, and its Reciprocal Rank Fusion score.
struct FusedPackResult {
    PackReadResult result;
    double rrf_score = 0.0;

    bool operator==(const FusedPackResult&) const = default;
};

// The fused score a result at 0-based position `rank` of one per-key list
// adds: 1 / ((rank + rrf_k) + 1), in float64.
double rrf_contribution(std::size_t rank, std::uint32_t rrf_k);

// Pairs every scored pack with its first-seen result, best fused score
// first (ties by ascending pack id), cut to k. A scored pack without a
// first-seen result is a broken invariant: FatalCheck.
std::vector<FusedPackResult> merge_fused(const std::unordered_map<PackId, double>& scores,
                                         std::unordered_map<PackId, PackReadResult> first_seen, std::size_t k);

}  // namespace qmr
