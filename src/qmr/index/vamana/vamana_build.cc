#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "qmr/index/vamana/vamana_index.h"
#include "qmr/index/vamana/vamana_neighbours.h"
#include "qmr/index/vamana/vamana_score.h"
#include "qmr/index/vamana/vamana_tile_kernel.h"
#include "qmr/retrieval/search_hit.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr {

namespace {

struct Scored {
    std::size_t node;
    float score;
};
struct ScoreOfScored {
    float operator()(const Scored& s) const { return s.score; }
};
// Selecting the best max_degree of the other nodes pushed in ascending node
// order equals the first max_degree of a stable descending sort.
using NeighbourTop = TopK<Scored, ScoreOfScored>;

}  // namespace

void VamanaIndex::compute_entry() {
    const std::size_t n = nodes_.size();
    if (n == 0) return;
    // Centroid positions past every held vector stay +0 whatever nodes of
    // zeros add, and score nothing; so the centroid is kept only as long as
    // the longest held vector (within dim), never sized from dim alone.
    std::size_t len = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (nodes_[i].zeros == 0) len = std::max(len, std::min(values(i).size, dim_));
    }
    std::vector<float> centroid(len, 0.0f);
    const float count = static_cast<float>(n);
    // The vectors of one key block, copied out whole when its first node
    // comes, for the eight-wide sums; its nodes follow one another.
    std::vector<float> gathered;
    std::size_t gathered_block = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < n; ++i) {
        const VamanaValues v = values(i);
        const std::size_t m = std::min(v.size, len);
        if (v.data == nullptr) {
            for (std::size_t j = 0; j < m; ++j) centroid[j] = centroid[j] + 0.0f / count;
        } else if (v.stride == 1) {
            vamana::add_quotients(centroid.data(), v.data, m, count);
        } else {
            const std::size_t block = i / F32_LANES;
            if (block != gathered_block) {
                gathered.resize(F32_LANES * dim_);
                vamana::blocks_to_rows(keys_.slot_data(block * F32_LANES), 1, dim_, gathered.data());
                gathered_block = block;
            }
            vamana::add_quotients(centroid.data(), gathered.data() + i % F32_LANES * dim_, m, count);
        }
    }
    entry_from_centroid(centroid);
}

void VamanaIndex::entry_from_centroid(std::span<const float> centroid) {
    const std::size_t n = nodes_.size();
    const std::size_t len = centroid.size();
    // A node in the blocks holds dim values, so once any node does, len is
    // dim and the blocks score over exactly len, eight nodes at a time; every
    // other node is scored on its own. Both sum in element order.
    std::vector<float> scores(n);
    const bool by_blocks = len > 0 && len == dim_;
    if (by_blocks) {
        std::vector<float> out;
        keys_.for_each_run([&](std::size_t first, const float* blocks, std::size_t n_blocks) {
            out.resize(n_blocks * F32_LANES);
            dot_f32_blocks(centroid.data(), blocks, len, n_blocks, out.data());
            for (std::size_t l = 0; l < n_blocks * F32_LANES && first + l < n; ++l) scores[first + l] = out[l];
        });
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!by_blocks || !in_blocks(i)) scores[i] = vamana::similarity(centroid, values(i));
    }
    std::size_t best = 0;
    float best_score = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        if (scores[i] > best_score) {  // NaN never wins; ties keep the first
            best = i;
            best_score = scores[i];
        }
    }
    entry_ = best;
}

void VamanaIndex::build() {
    if (nodes_.empty()) return;
    const bool linked = links_.any_linked();
    compute_entry();
    if (!linked) link_all();
}

void VamanaIndex::link_all() {
    const std::size_t n = nodes_.size();
    links_.relayout(std::min(max_degree_, n - 1));  // no list is longer
    const bool uniform = dim_ > 0 && n <= std::numeric_limits<std::uint32_t>::max() && keys_.slots() == n;
    if (!uniform) {
        // Vectors of mixed lengths (only a loaded index has them): one
        // similarity at a time.
        for (std::size_t c = 0; c < n; ++c) {
            NeighbourTop top(max_degree_, ScoreOfScored{});
            for (std::size_t o = 0; o < n; ++o) {
                if (o != c) top.push({o, vamana::similarity(values(c), values(o))});
            }
            for (const Scored& s : top.take()) links_.push(c, s.node);
        }
        return;
    }
    // With a degree of 0 every list stays empty.
    if (std::min(max_degree_, n - 1) > 0) link_all_bounded();
}

}  // namespace qmr
