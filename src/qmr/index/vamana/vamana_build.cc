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

// Tiles of the exact build: a band of row blocks is scored against a chunk
// of column blocks that stays in cache, instead of streaming every vector
// once per node.
constexpr std::size_t kBandBlocks = 16;
constexpr std::size_t kChunkBlocks = 128;
// Nodes whose values are fetched ahead of a pass over all nodes.
constexpr std::size_t kFetchAhead = 8;

// sum[j] := sum[j] + v[j] / count for j < m, eight values at a time: each
// element is divided and added as the plain loop would, only side by side.
void add_quotients(float* sum, const float* v, std::size_t m, float count) {
    using F8 = float __attribute__((vector_size(32)));
    const F8 c = {count, count, count, count, count, count, count, count};
    std::size_t j = 0;
    for (; j + 8 <= m; j += 8) {
        F8 s, x;
        std::memcpy(&s, sum + j, sizeof s);
        std::memcpy(&x, v + j, sizeof x);
        s = s + x / c;
        std::memcpy(sum + j, &s, sizeof s);
    }
    for (; j < m; ++j) sum[j] = sum[j] + v[j] / count;
}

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
    // Each vector is a heap block of its own: those a few nodes on are
    // fetched ahead, in both passes.
    const auto fetch_ahead = [&](std::size_t i) {
        if (i + kFetchAhead >= n) return;
        const std::vector<float>& v = nodes_[i + kFetchAhead].vector;
        for (std::size_t j = 0; j < std::min(v.size(), len); j += 16) __builtin_prefetch(v.data() + j);
    };
    for (std::size_t i = 0; i < n; ++i) {
        fetch_ahead(i);
        const VamanaNode& node = nodes_[i];
        const std::size_t m = std::min(node.length(), len);
        if (node.zeros != 0) {
            for (std::size_t j = 0; j < m; ++j) centroid[j] = centroid[j] + 0.0f / count;
        } else {
            add_quotients(centroid.data(), node.vector.data(), m, count);
        }
    }
    // Nodes holding at least len values score over exactly len, PAIR_LANES at a
    // time; the rest one by one.
    std::vector<float> scores(n);
    const float* c[vamana::PAIR_LANES];
    const float* v[vamana::PAIR_LANES];
    std::size_t at[vamana::PAIR_LANES];
    std::size_t batched = 0;
    const auto flush = [&] {
        for (std::size_t p = batched; p < vamana::PAIR_LANES; ++p) c[p] = c[0], v[p] = v[0];
        float out[vamana::PAIR_LANES];
        vamana::dot_pairs(c, v, len, out);
        for (std::size_t p = 0; p < batched; ++p) scores[at[p]] = out[p];
        batched = 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        fetch_ahead(i);
        const VamanaNode& node = nodes_[i];
        if (node.zeros != 0 || node.vector.size() < len) {
            scores[i] = vamana::similarity(centroid, node);
            continue;
        }
        c[batched] = centroid.data();
        v[batched] = node.vector.data();
        at[batched++] = i;
        if (batched == vamana::PAIR_LANES) flush();
    }
    if (batched != 0) flush();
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
    const bool uniform = dim_ > 0 && n <= std::numeric_limits<std::uint32_t>::max() &&
                         std::all_of(nodes_.begin(), nodes_.end(), [&](const VamanaNode& node) {
                             return node.zeros == 0 && node.vector.size() == dim_;
                         });
    if (!uniform) {
        // Vectors of mixed lengths (only a loaded index has them): one
        // similarity at a time.
        for (std::size_t c = 0; c < n; ++c) {
            NeighbourTop top(max_degree_, ScoreOfScored{});
            for (std::size_t o = 0; o < n; ++o) {
                if (o != c) top.push({o, vamana::similarity(nodes_[c], nodes_[o])});
            }
            for (const Scored& s : top.take()) links_.push(c, s.node);
        }
        return;
    }
    const std::size_t cap = std::min(max_degree_, n - 1);
    if (cap == 0) return;
    // Every vector interleaved in blocks of eight (value j of node i at
    // blocks[(i / 8) * dim * 8 + j * 8 + i % 8]); lanes past the last node
    // are 0 and their scores are never read.
    const std::size_t n_blocks = (n + F32_LANES - 1) / F32_LANES;
    const std::size_t stride = dim_ * F32_LANES;
    std::vector<float> blocks(n_blocks * stride, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        float* base = blocks.data() + (i / F32_LANES) * stride + i % F32_LANES;
        for (std::size_t j = 0; j < dim_; ++j) base[j * F32_LANES] = nodes_[i].vector[j];
    }
    // Each pair is scored once, as the similarity is symmetric bit for bit,
    // and offered to both nodes: only the blocks on and above the diagonal
    // are scored. A band of row blocks runs against a chunk of column blocks
    // that stays in cache.
    vamana::NeighbourSelectors sel(n, n_blocks * F32_LANES, cap);
    std::vector<float> scores(F32_LANES * kChunkBlocks * F32_LANES);
    std::vector<std::uint8_t> masks(kChunkBlocks);
    for (std::size_t a0 = 0; a0 < n_blocks; a0 += kBandBlocks) {
        const std::size_t a1 = std::min(n_blocks, a0 + kBandBlocks);
        for (std::size_t chunk = a0; chunk < n_blocks; chunk += kChunkBlocks) {
            const std::size_t c1 = std::min(n_blocks, chunk + kChunkBlocks);
            for (std::size_t a = a0; a < a1 && a < c1; ++a) {
                const std::size_t c0 = std::max(chunk, a);
                const std::size_t count = c1 - c0;
                vamana::dot_block_blocks(blocks.data() + a * stride, blocks.data() + c0 * stride, dim_, count,
                                         scores.data());
                const std::size_t last = std::min(n, c1 * F32_LANES);
                for (std::size_t r = 0; r < F32_LANES && a * F32_LANES + r < n; ++r) {
                    const std::size_t i = a * F32_LANES + r;
                    const float* row = scores.data() + r * count * F32_LANES;
                    vamana::take_masks(row, count, sel.floor(i), sel.floors() + c0 * F32_LANES, masks.data());
                    for (std::size_t b = 0; b < count; ++b) {
                        for (unsigned m = masks[b]; m != 0; m &= m - 1) {
                            const std::size_t l = static_cast<std::size_t>(std::countr_zero(m));
                            const std::size_t j = (c0 + b) * F32_LANES + l;
                            if (j <= i || j >= last) continue;
                            const float s = row[b * F32_LANES + l];
                            if (sel.may_take(i, s)) sel.offer(i, j, s);
                            if (sel.may_take(j, s)) sel.offer(j, i, s);
                        }
                    }
                }
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) links_.set_count(i, sel.take(i, links_.row(i)));
}

}  // namespace qmr
