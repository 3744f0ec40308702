// A cheap upper bound on a node pair's similarity, so that the graph's
// build and the update of a saved graph score exactly only the pairs that
// could enter a list.
//
// Each vector is rounded to integers of at most L in magnitude (L levels)
// times a scale s (its largest magnitude / L), so that a = s_a q_a + e_a with
// |e_a,j| <= s_a / 2. For two vectors the real dot product r then lies
// within s_x (s_a L1(q_a) / 2) + s_a (L1(x) / 2) of s_a s_x (q_a . q_x), and
// the f32 sum in element order lies within gamma_d |a| |x| of r (d products
// and additions each rounded to f32). The bound adds both margins, each
// widened to absorb the f32 rounding of the bound itself, plus a tiny
// constant for underflow. A vector holding a NaN or an infinity, or so large
// or so small that the margins would not hold in f32, gets infinite margins:
// every pair with it is scored exactly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmr::vamana {

// The levels: integer values are kept within this magnitude, so that they
// fit a signed byte, and a byte shifted up by the row offset (1 .. 127)
// times a signed one, added in twos and fours, stays within i16 (4 x 127 x
// 63 < 2^15), as a kernel that adds products in 16 bits needs.
inline constexpr int BOUND_LEVELS = 63;
// The levels for a kernel that adds each four products straight into 32
// bits: twice as fine a grid, and so margins half as wide.
inline constexpr int BOUND_WIDE_LEVELS = 127;
// Rows are held as unsigned bytes q + the row offset, for the unsigned by
// signed byte products of the kernel (1 .. 2 x levels + 1); each column's
// dot then comes out the row offset x (its sum of q) too high.
constexpr int bound_row_offset(int levels) { return levels + 1; }

// The per-vector terms of the bound.
struct BoundTerms {
    float scale = 0.0f;     // s
    float row_term = 0.0f;  // s L1(q) / 2, widened; +inf for an exact-only vector
    float col_term = 0.0f;  // L1(x) / 2, widened; +inf for an exact-only vector
    float norm = 0.0f;      // |x|, widened
    std::int32_t q_sum = 0;  // the sum of q
};

// Rounds x[0 .. dim) into q[0 .. padded) (zeros past dim) to integers
// within +-levels (BOUND_LEVELS or BOUND_WIDE_LEVELS) and returns its bound
// terms. padded >= dim.
BoundTerms quantize_for_bound(const float* x, std::size_t dim, std::size_t padded, std::int8_t* q,
                              int levels = BOUND_LEVELS);

// The two forms behind quantize_for_bound (the AVX2 one only when
// cpu_has_avx2()), equal in every output.
BoundTerms quantize_for_bound_scalar(const float* x, std::size_t dim, std::size_t padded, std::int8_t* q,
                                     int levels = BOUND_LEVELS);
BoundTerms quantize_for_bound_avx2(const float* x, std::size_t dim, std::size_t padded, std::int8_t* q,
                                   int levels = BOUND_LEVELS);

// The eight vectors of one interleaved f32 block (value j of vector l at
// block[j * 8 + l]), each quantized as quantize_for_bound quantizes it
// alone: vector l into q[l * padded ...], its terms into terms[l]. With
// AVX-512 it saves copying the vectors out of the block first; without, it
// copies each out for quantize_for_bound. `next`, if not null, is the block
// to be quantized next: the AVX-512 form fetches it into the cache
// meanwhile (only reads of it are hinted; nothing else is done with it).
void quantize_block_for_bound(const float* block, std::size_t dim, std::size_t padded, std::int8_t* q,
                              BoundTerms* terms, int levels = BOUND_LEVELS, const float* next = nullptr);

// The plain form, a copy of each vector quantized by
// quantize_for_bound_scalar, and the AVX-512 one (only when
// cpu_has_avx512()), which sums the eight vectors side by side in the same
// order; equal in every output.
void quantize_block_for_bound_scalar(const float* block, std::size_t dim, std::size_t padded, std::int8_t* q,
                                     BoundTerms* terms, int levels = BOUND_LEVELS, const float* next = nullptr);
void quantize_block_for_bound_avx512(const float* block, std::size_t dim, std::size_t padded, std::int8_t* q,
                                     BoundTerms* terms, int levels = BOUND_LEVELS, const float* next = nullptr);
// The AVX-512 form that writes each vector in steps of four values instead
// of rows: values 4s .. 4s + 3 of vector l at steps[s * stride + 4 l ...]
// for every s < padded / 4 (zeros past dim), so that a run of blocks of
// the integer kernel takes them as they are. padded is a multiple of eight
// and stride at least 32.
void quantize_block_for_bound_steps_avx512(const float* block, std::size_t dim, std::size_t padded,
                                           std::int8_t* steps, std::size_t stride, BoundTerms* terms, int levels,
                                           const float* next = nullptr);

// gamma_d |a| (plus room for the bound's own rounding), the row factor of
// the f32 rounding margin.
float rounding_factor(const BoundTerms& a, std::size_t dim);

// The bound for row a against column x, given dot = q_a . q_x and
// a_factor = rounding_factor(a, dim): never below the f32 similarity of the
// two vectors, or NaN or +inf where that cannot be promised.
inline float upper_bound_of_product(const BoundTerms& a, float a_factor, const BoundTerms& x, float product);
inline float upper_bound(const BoundTerms& a, float a_factor, const BoundTerms& x, std::int32_t dot) {
    return upper_bound_of_product(a, a_factor, x, static_cast<float>(dot) * x.scale);
}

// The rest of upper_bound, from product = float(dot) x x.scale on. It never
// decreases as the product grows, nor as any of x's (non-negative) terms do.
inline float upper_bound_of_product(const BoundTerms& a, float a_factor, const BoundTerms& x, float product) {
    float u = product;
    u = u * a.scale;
    u = u + x.scale * a.row_term;
    u = u + a.scale * x.col_term;
    u = u + a_factor * x.norm;
    return u + 1e-30f;
}

// The least product p = float(dot) x x.scale with which row a may reach
// `floor` against some column x: for every column whose scale, col_term and
// norm are each no larger than those of col_max (all non-negative), a dot
// whose product is below p gives upper_bound(a, a_factor, x, dot) < floor.
// As upper_bound_of_product never decreases with the product nor with x's
// terms, one evaluation just below p against col_max proves it. -inf where
// nothing can be ruled out (a NaN floor, terms that are not finite).
float bound_threshold(const BoundTerms& a, float a_factor, const BoundTerms& col_max, float floor);

}  // namespace qmr::vamana
