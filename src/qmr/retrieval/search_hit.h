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

// Keeps the best k of a stream of items, ranked by score, highest first, NaN
// last, and among equal scores the earlier pushed first: exactly the first k
// of a stable sort of everything pushed. Memory grows with the items kept,
// never with k itself, so k may be anything up to SIZE_MAX.
template <class T, class ScoreOf>
class TopK {
public:
    TopK(std::size_t k, ScoreOf score_of) : k_(k), score_of_(score_of) {}

    void push(T item) {
        if (k_ == 0) return;
        const float score = score_of_(item);
        Entry e{std::move(item), score, seq_++};
        if (heap_.size() < k_) {
            heap_.push_back(std::move(e));
            std::push_heap(heap_.begin(), heap_.end(), before);
        } else if (before(e, heap_.front())) {
            // The front is the worst kept item; the newcomer replaces it.
            std::pop_heap(heap_.begin(), heap_.end(), before);
            heap_.back() = std::move(e);
            std::push_heap(heap_.begin(), heap_.end(), before);
        }
    }

    // The kept items, best first; the selector is left empty.
    std::vector<T> take() {
        std::sort_heap(heap_.begin(), heap_.end(), before);
        std::vector<T> out;
        out.reserve(heap_.size());
        for (Entry& e : heap_) out.push_back(std::move(e.item));
        heap_.clear();
        return out;
    }

private:
    struct Entry {
        T item;
        float score;
        std::size_t seq;
    };
    // A strict total order: score (NaN last), then push order.
    static bool before(const Entry& a, const Entry& b) {
        if (score_ranks_before(a.score, b.score)) return true;
        if (score_ranks_before(b.score, a.score)) return false;
        return a.seq < b.seq;
    }

    std::size_t k_;
    ScoreOf score_of_;
    std::size_t seq_ = 0;
    std::vector<Entry> heap_;
};

// Orders `items` by score, highest first, NaN last, stably (equal scores keep
// their order), and cuts them to at most k. Nothing is reserved from k.
template <class T, class ScoreOf>
void rank_by_score(std::vector<T>& items, std::size_t k, ScoreOf score_of) {
    if (k >= items.size()) {
        std::stable_sort(items.begin(), items.end(),
                         [&](const T& a, const T& b) { return score_ranks_before(score_of(a), score_of(b)); });
        return;
    }
    TopK<T, ScoreOf> top(k, score_of);
    for (T& item : items) top.push(std::move(item));
    items = top.take();
}

struct HitScore {
    float operator()(const SearchHit& h) const { return h.score; }
};

// The selector for producers that score many candidates and keep k.
using TopHits = TopK<SearchHit, HitScore>;

// rank_by_score for hit lists.
inline void sort_hits(std::vector<SearchHit>& hits, std::size_t k) { rank_by_score(hits, k, HitScore{}); }

}  // namespace qmr
