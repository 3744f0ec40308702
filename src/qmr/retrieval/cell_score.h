// The reduction of a cell's row-pair scores to one score: the mean of its
// best n, or its single best.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "qmr/retrieval/search_hit.h"

namespace qmr {

// Takes scores one at a time and keeps only what the result needs, so a
// search never holds a cell's whole score list. The result depends only on
// the scores pushed, not on their order: the m = min(n, pushed) best scores
// (higher first, NaN last) are summed in float32 in that rank order and
// divided by m. Without top-n the result is the best score. No scores, or
// n = 0, give minus infinity.
class CellScoreReducer {
public:
    CellScoreReducer(bool top_n_enabled, std::size_t top_n);

    void push(float score) {
        // Most scores of a long list lose to the n kept: one comparison.
        if (full_ && !score_ranks_before(score, floor_)) return;
        push_slow(score);
    }
    float result() const;

private:
    // Up to this n the best scores are kept sorted as they come; beyond it
    // every score is kept and selected at the end.
    static constexpr std::size_t kStreamingMax = 64;

    void push_slow(float score);

    bool top_n_enabled_;
    bool full_ = false;  // streaming top-n holds n scores; floor_ is the worst
    float floor_ = 0.0f;
    std::size_t top_n_;
    bool any_ = false;
    float best_ = 0.0f;          // without top-n
    std::vector<float> kept_;    // with top-n: sorted best-first, or all
};

// The reduction over a whole list.
float aggregate_cell_scores(std::span<const float> scores, bool top_n_enabled, std::size_t top_n);

}  // namespace qmr
