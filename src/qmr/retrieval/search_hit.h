// The hit record of every search, and the one ranking rule all hit lists use.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "qmr/core/ids.h"

namespace qmr {

struct SearchHit {
    CellId cell_id = 0;
    OwnerId owner = 0;  // the owner the producer recorded for the cell
    float score = 0.0f;  // higher is better

    bool operator==(const SearchHit&) const = default;
};

// Whether score `a` ranks before score `b`: higher first, NaN after every
// number. Unlike a bare `a > b` this is a strict weak order even with NaN
// present, which std::sort and std::nth_element require.
inline bool score_ranks_before(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

// Orders `items` by score, highest first, NaN last, stably (equal scores keep
// their order), and cuts them to at most k. The result is exactly that of a
// stable sort followed by a cut, but when k is smaller than the list only k
// items are fully sorted. k may be anything up to SIZE_MAX; nothing is
// reserved from it.
template <class T, class ScoreOf>
void rank_by_score(std::vector<T>& items, std::size_t k, ScoreOf score_of) {
    const std::size_t n = items.size();
    if (k == 0) {
        items.clear();
        return;
    }
    if (k >= n) {
        std::stable_sort(items.begin(), items.end(),
                         [&](const T& a, const T& b) { return score_ranks_before(score_of(a), score_of(b)); });
        return;
    }
    // Select on (score, position): a strict total order, so the k chosen and
    // their order match the stable sort even where scores tie at the cut.
    struct Keyed {
        float score;
        std::size_t pos;
    };
    std::vector<Keyed> keyed(n);
    for (std::size_t i = 0; i < n; ++i) keyed[i] = {score_of(items[i]), i};
    const auto before = [](const Keyed& a, const Keyed& b) {
        if (score_ranks_before(a.score, b.score)) return true;
        if (score_ranks_before(b.score, a.score)) return false;
        return a.pos < b.pos;
    };
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(k), keyed.end(), before);
    std::sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(k), before);
    std::vector<T> out;
    out.reserve(k);
    for (std::size_t i = 0; i < k; ++i) out.push_back(std::move(items[keyed[i].pos]));
    items = std::move(out);
}

// rank_by_score for hit lists.
inline void sort_hits(std::vector<SearchHit>& hits, std::size_t k) {
    rank_by_score(hits, k, [](const SearchHit& h) { return h.score; });
}

}  // namespace qmr
