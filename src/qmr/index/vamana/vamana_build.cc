#include <algorithm>
#include <limits>

#include "qmr/index/vamana/vamana_index.h"
#include "qmr/index/vamana/vamana_score.h"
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

// Tiles of the exact build: a tile of queries is scored against a chunk of
// blocks that stays in cache, instead of streaming all vectors per query.
constexpr std::size_t kQueryTile = 32;
constexpr std::size_t kChunkBlocks = 16;

}  // namespace

void VamanaIndex::compute_entry() {
    const std::size_t n = nodes_.size();
    if (n == 0) return;
    // Centroid positions past every held vector stay +0 whatever nodes of
    // zeros add, and score nothing; so the centroid is kept only as long as
    // the longest held vector (within dim), never sized from dim alone.
    std::size_t len = 0;
    for (const VamanaNode& node : nodes_) {
        if (node.zeros == 0) len = std::max(len, std::min(node.vector.size(), dim_));
    }
    std::vector<float> centroid(len, 0.0f);
    const float count = static_cast<float>(n);
    for (const VamanaNode& node : nodes_) {
        const std::size_t m = std::min(node.length(), len);
        if (node.zeros != 0) {
            for (std::size_t j = 0; j < m; ++j) centroid[j] = centroid[j] + 0.0f / count;
        } else {
            for (std::size_t j = 0; j < m; ++j) centroid[j] = centroid[j] + node.vector[j] / count;
        }
    }
    std::size_t best = 0;
    float best_score = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const float s = vamana::similarity(centroid, nodes_[i]);
        if (s > best_score) {  // NaN never wins; ties keep the first
            best = i;
            best_score = s;
        }
    }
    entry_ = best;
}

void VamanaIndex::build() {
    if (nodes_.empty()) return;
    const bool linked = std::any_of(nodes_.begin(), nodes_.end(), [](const VamanaNode& n) {
        return !n.neighbours.empty();
    });
    compute_entry();
    if (!linked) link_all();
}

void VamanaIndex::link_all() {
    const std::size_t n = nodes_.size();
    std::vector<NeighbourTop> tops;
    auto flush_tile = [&](std::size_t first) {
        for (std::size_t t = 0; t < tops.size(); ++t) {
            for (const Scored& s : tops[t].take()) nodes_[first + t].neighbours.push_back(s.node);
        }
        tops.clear();
    };
    const bool uniform = dim_ > 0 && std::all_of(nodes_.begin(), nodes_.end(), [&](const VamanaNode& node) {
        return node.zeros == 0 && node.vector.size() == dim_;
    });
    if (!uniform) {
        // Vectors of mixed lengths (only a loaded index has them): one
        // similarity at a time.
        for (std::size_t c = 0; c < n; ++c) {
            tops.emplace_back(max_degree_, ScoreOfScored{});
            for (std::size_t o = 0; o < n; ++o) {
                if (o != c) tops.back().push({o, vamana::similarity(nodes_[c], nodes_[o])});
            }
            flush_tile(c);
        }
        return;
    }
    // Every vector interleaved in blocks of eight (value j of node i at
    // blocks[(i / 8) * dim * 8 + j * 8 + i % 8]), scored by the block kernel.
    const std::size_t n_blocks = (n + F32_LANES - 1) / F32_LANES;
    std::vector<float> blocks(n_blocks * dim_ * F32_LANES, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        float* base = blocks.data() + (i / F32_LANES) * dim_ * F32_LANES + i % F32_LANES;
        for (std::size_t j = 0; j < dim_; ++j) base[j * F32_LANES] = nodes_[i].vector[j];
    }
    float scores[kChunkBlocks * F32_LANES];
    for (std::size_t first = 0; first < n; first += kQueryTile) {
        const std::size_t last = std::min(n, first + kQueryTile);
        for (std::size_t c = first; c < last; ++c) tops.emplace_back(max_degree_, ScoreOfScored{});
        for (std::size_t b0 = 0; b0 < n_blocks; b0 += kChunkBlocks) {
            const std::size_t count = std::min(kChunkBlocks, n_blocks - b0);
            const std::size_t lane_end = std::min(n, (b0 + count) * F32_LANES);
            for (std::size_t c = first; c < last; ++c) {
                dot_f32_blocks(nodes_[c].vector.data(), blocks.data() + b0 * dim_ * F32_LANES, dim_, count, scores);
                NeighbourTop& top = tops[c - first];
                for (std::size_t o = b0 * F32_LANES; o < lane_end; ++o) {
                    if (o != c) top.push({o, scores[o - b0 * F32_LANES]});
                }
            }
        }
        flush_tile(first);
    }
}

}  // namespace qmr
