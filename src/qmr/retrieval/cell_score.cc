/*
 * Implements CellScoreReducer. push_slow takes every score push does not reject. Without top-n it
 * keeps one best score. With n up to kStreamingMax it keeps at most n scores sorted best-first.
 * With a larger n it keeps all scores for result to select from. aggregate_cell_scores runs one
 * reducer over a list.
 */
#include "qmr/retrieval/cell_score.h"

#include <algorithm>
#include <limits>

#include "qmr/retrieval/search_hit.h"

namespace qmr {

CellScoreReducer::CellScoreReducer(bool top_n_enabled, std::size_t top_n)
    : top_n_enabled_(top_n_enabled), top_n_(top_n) {}

void CellScoreReducer::push_slow(float score) {
    if (!top_n_enabled_) {
        // The first score is always taken through !any_.
        if (!any_ || score_ranks_before(score, best_)) best_ = score;
        any_ = true;
        return;
    }
    // With n = 0 nothing is ever kept, so result gives minus infinity.
    if (top_n_ == 0) return;
    // With a large n, full_ stays false, so push never skips and every score reaches this list.
    if (top_n_ > kStreamingMax) {
        kept_.push_back(score);
        return;
    }
    if (kept_.size() == top_n_) {
        if (!score_ranks_before(score, kept_.back())) return;
        kept_.pop_back();
    }
    // upper_bound puts a score after the kept scores it ties with. For example, with n=3 and kept
    // [9,5,2], pushing 6 drops 2 and gives [9,6,5] with floor_ 5.
    kept_.insert(std::upper_bound(kept_.begin(), kept_.end(), score, score_ranks_before), score);
    // The list never shrinks once it holds n scores, so full_ then stays true.
    full_ = kept_.size() == top_n_;
    floor_ = kept_.back();
}

float CellScoreReducer::result() const {
    constexpr float kNone = -std::numeric_limits<float>::infinity();
    if (!top_n_enabled_) return any_ ? best_ : kNone;
    if (kept_.empty()) return kNone;
    const float* best = kept_.data();
    std::size_t m = kept_.size();
    std::vector<float> sorted;
    // nth_element moves the m best to the front, and sort puts them best-first, so the sum below
    // runs in rank order.
    if (top_n_ > kStreamingMax) {
        sorted = kept_;
        m = std::min(top_n_, sorted.size());
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(m - 1), sorted.end(),
                         score_ranks_before);
        std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(m), score_ranks_before);
        best = sorted.data();
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < m; ++i) sum += best[i];
    // For example, [9,6,5] gives 20 / 3.
    return sum / static_cast<float>(m);
}

float aggregate_cell_scores(std::span<const float> scores, bool top_n_enabled, std::size_t top_n) {
    CellScoreReducer r(top_n_enabled, top_n);
    for (float s : scores) r.push(s);
    return r.result();
}

}  // namespace qmr
