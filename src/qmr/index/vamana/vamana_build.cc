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
            add_quotients(centroid.data(), v.data, m, count);
        } else {
            const std::size_t block = i / F32_LANES;
            if (block != gathered_block) {
                gathered.resize(F32_LANES * dim_);
                vamana::blocks_to_rows(keys_.slot_data(block * F32_LANES), 1, dim_, gathered.data());
                gathered_block = block;
            }
            add_quotients(centroid.data(), gathered.data() + i % F32_LANES * dim_, m, count);
        }
    }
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
    const std::size_t cap = std::min(max_degree_, n - 1);
    if (cap == 0) return;
    // Every vector interleaved in blocks of eight (value j of node i at
    // blocks[(i / 8) * dim * 8 + j * 8 + i % 8]) in one array, as the key
    // blocks hold them in chunks; lanes past the last node are 0 and their
    // scores are never read.
    const std::size_t n_blocks = (n + F32_LANES - 1) / F32_LANES;
    const std::size_t stride = dim_ * F32_LANES;
    std::vector<float> blocks(n_blocks * stride);
    keys_.for_each_run([&](std::size_t first, const float* run, std::size_t run_blocks) {
        std::copy(run, run + run_blocks * stride, blocks.begin() + static_cast<std::ptrdiff_t>(first / F32_LANES * stride));
    });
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
