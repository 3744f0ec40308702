// The ranking of a node's neighbours, shared by the full build and the
// in-place update of a saved graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "qmr/retrieval/search_hit.h"

namespace qmr::vamana {

// Whether candidate (score a, node na) ranks before (score b, node nb) in a
// neighbour list: higher score first, NaN after every number, then the lower
// node index. A strict total order over distinct nodes, so the first k of it
// equal the first k of a stable descending sort of all candidates in
// ascending node order, whatever order they are offered in.
inline bool neighbour_before(float a, std::size_t na, float b, std::size_t nb) {
    if (score_ranks_before(a, b)) return true;
    if (score_ranks_before(b, a)) return false;
    return na < nb;
}

// The best neighbours of many nodes at once, in flat arrays (slot i's kept
// entries at lists[i * cap ...], best first). A new entry moves up from the
// end past those it ranks before: a few compares and moves of adjacent
// entries, where a heap would branch unpredictably at every level.
class NeighbourSelectors {
public:
    // Floors are kept for `lanes` slots (n rounded up to whole blocks), so
    // that they can be read a block at a time.
    NeighbourSelectors(std::size_t n, std::size_t lanes, std::size_t cap)
        : cap_(cap), lists_(n * cap), count_(n, 0), floor_(lanes, -std::numeric_limits<float>::infinity()) {}

    // A cheap test passed by every score that could enter slot i's list:
    // while the list has room the floor is -inf; once full it is the score
    // of the worst kept entry (a NaN floor lets everything through).
    bool may_take(std::size_t i, float s) const { return !(s < floor_[i]); }
    float floor(std::size_t i) const { return floor_[i]; }
    const float* floors() const { return floor_.data(); }

    void offer(std::size_t i, std::size_t node, float s) {
        Kept* list = lists_.data() + i * cap_;
        const Kept e{s, static_cast<std::uint32_t>(node)};
        std::uint32_t& count = count_[i];
        // The place e starts from: past the last entry, or over it when the
        // list is full (the last entry then drops out).
        std::size_t t = count;
        if (count < cap_) {
            ++count;
        } else if (cap_ == 0 || !before(e, list[cap_ - 1])) {
            return;
        } else {
            t = cap_ - 1;
        }
        for (; t > 0 && before(e, list[t - 1]); --t) list[t] = list[t - 1];
        list[t] = e;
        if (count == cap_) floor_[i] = list[cap_ - 1].score;
    }

    // Slot i's kept nodes, best first, written to out (room for cap);
    // returns how many.
    std::size_t take(std::size_t i, std::uint32_t* out) const {
        const Kept* list = lists_.data() + i * cap_;
        for (std::size_t t = 0; t < count_[i]; ++t) out[t] = list[t].node;
        return count_[i];
    }

private:
    struct Kept {
        float score;
        std::uint32_t node;
    };
    static bool before(const Kept& a, const Kept& b) { return neighbour_before(a.score, a.node, b.score, b.node); }

    std::size_t cap_;
    std::vector<Kept> lists_;
    std::vector<std::uint32_t> count_;
    std::vector<float> floor_;
};

}  // namespace qmr::vamana
