// Similarity scoring for the graph index, shared by build and search.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "qmr/index/vamana/vamana_index.h"

namespace qmr::vamana {

// The f32 dot product of a and b over the shorter length, summed in element
// order from 0.
float dot_prefix(std::span<const float> a, std::span<const float> b);

// The similarity of two nodes' values (a node standing for zeros included),
// or of a vector and a node's values.
float similarity(VamanaValues a, VamanaValues b);
float similarity(std::span<const float> a, VamanaValues b);

// sum[j] := sum[j] + v[j] / count for j < m, eight values at a time: each
// element is divided and added as the plain loop would, only side by side.
// The centroid of nodes is these sums over the nodes in node order.
void add_quotients(float* sum, const float* v, std::size_t m, float count);

// Pairs scored at once by dot_pairs.
inline constexpr std::size_t PAIR_LANES = 16;

// out[p] := dot_prefix of the first len values of a[p] and b[p], for
// p < PAIR_LANES: independent sums, each in element order like dot_prefix,
// so that their additions overlap instead of waiting on each other. Callers
// with fewer pairs repeat one.
void dot_pairs(const float* const* a, const float* const* b, std::size_t len, float* out);

// The two forms behind dot_pairs (the AVX2 one only when cpu_has_avx2()):
// the AVX2 form multiplies eight values of a pair at once and adds the
// products to each pair's sum in element order after a transpose.
void dot_pairs_scalar(const float* const* a, const float* const* b, std::size_t len, float* out);
void dot_pairs_avx2(const float* const* a, const float* const* b, std::size_t len, float* out);

// Scores lists of nodes against one query. Nodes whose values are in the
// index's key blocks are copied into interleaved blocks and scored eight at a
// time by the f32 block kernel, whose lanes each sum in element order like
// the scalar loop; every other node is scored by `similarity`. The results
// are the same bit for bit either way.
class NodeScorer {
public:
    NodeScorer(std::span<const float> query, const VamanaIndex& index);

    // out[i] := similarity(query, index.values(idx[i])).
    void score(std::span<const std::size_t> idx, float* out);

private:
    std::span<const float> query_;
    const VamanaIndex& index_;
    std::size_t m_;  // the common scored length: min(query length, dim)
    std::vector<std::size_t> lanes_;
    std::vector<float> blocks_;
    std::vector<float> results_;
};

}  // namespace qmr::vamana
