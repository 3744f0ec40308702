// The AVX2 register tile behind the row-against-blocks dot kernels: rows
// against query rows held in interleaved blocks of eight lanes, one 32-byte
// vector of a block per step (f32: value j of lane l at block[j * 8 + l]).
// Only the placement of the rows differs between callers, so it is given by
// `at(r, j)`, the address of step j of row r; the element type and the
// multiply-add of a step are given by `Ops`.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qmr/retrieval/simd_distance.h"

namespace qmr::row_tile {

// f32 values, one per lane a step; the product and the add stay separate
// instructions, so each output equals the plain scalar loop.
struct F32Ops {
    using Elem = float;
    using Out = float;
    using Vec = __m256;
    __attribute__((target("avx2"), always_inline)) static inline Vec zero() { return _mm256_setzero_ps(); }
    __attribute__((target("avx2"), always_inline)) static inline Vec load(const Elem* p) { return _mm256_loadu_ps(p); }
    // A loaded value broadcast, rather than _mm256_broadcast_ss of the
    // address, lets the compiler fold the addressing into the loop.
    __attribute__((target("avx2"), always_inline)) static inline Vec broadcast(const Elem* p) {
        return _mm256_set1_ps(*p);
    }
    __attribute__((target("avx2"), always_inline)) static inline Vec step(Vec acc, Vec v, Vec q) {
        return _mm256_add_ps(acc, _mm256_mul_ps(v, q));
    }
    __attribute__((target("avx2"), always_inline)) static inline void store(Out* p, Vec v) { _mm256_storeu_ps(p, v); }
};

// Elements of one lane step: one 32-byte vector across the eight lanes.
template <class Ops>
inline constexpr std::size_t step_elems = 32 / sizeof(typename Ops::Elem);

// Rows r0 .. r0 + R - 1 against blocks b0 .. b0 + B - 1 of `len` steps,
// into out[((r0 + r) * n_blocks + b0 + b) * 8 + l]: R x B independent add
// chains, each lane adding its steps in index order.
template <std::size_t R, std::size_t B, class Ops = F32Ops, class At>
__attribute__((target("avx2"), always_inline)) inline void tile(At at, const typename Ops::Elem* blocks,
                                                               std::size_t len, std::size_t n_blocks,
                                                               std::size_t r0, std::size_t b0,
                                                               typename Ops::Out* out) {
    // The small loops are unrolled so that every accumulator lives in a
    // register; left rolled at -O2 they are loaded and stored on every step.
    using Vec = typename Ops::Vec;
    constexpr std::size_t step = step_elems<Ops>;
    Vec acc[R][B];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b) acc[r][b] = Ops::zero();
    const std::size_t bstride = len * step;
    const typename Ops::Elem* blk = blocks + b0 * bstride;
    for (std::size_t j = 0; j < len; ++j) {
        Vec q[B];
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b) q[b] = Ops::load(blk + b * bstride + j * step);
#pragma GCC unroll 4
        for (std::size_t r = 0; r < R; ++r) {
            const Vec v = Ops::broadcast(at(r0 + r, j));
#pragma GCC unroll 4
            for (std::size_t b = 0; b < B; ++b) acc[r][b] = Ops::step(acc[r][b], v, q[b]);
        }
    }
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b) Ops::store(out + ((r0 + r) * n_blocks + b0 + b) * F32_LANES, acc[r][b]);
}

// Rows r0 .. r0 + R - 1 against all n_blocks blocks, MaxB (2 or 3) blocks a
// tile, then the remainder in tiles of 2 and 1.
template <std::size_t R, std::size_t MaxB, class Ops = F32Ops, class At>
__attribute__((target("avx2"), always_inline)) inline void row_tiles(At at, const typename Ops::Elem* blocks,
                                                                    std::size_t len, std::size_t n_blocks,
                                                                    std::size_t r0, typename Ops::Out* out) {
    static_assert(MaxB == 2 || MaxB == 3);
    std::size_t b = 0;
    for (; b + MaxB <= n_blocks; b += MaxB) tile<R, MaxB, Ops>(at, blocks, len, n_blocks, r0, b, out);
    if constexpr (MaxB == 3) {
        if (b + 2 <= n_blocks) {
            tile<R, 2, Ops>(at, blocks, len, n_blocks, r0, b, out);
            b += 2;
        }
    }
    if (b < n_blocks) tile<R, 1, Ops>(at, blocks, len, n_blocks, r0, b, out);
}

}  // namespace qmr::row_tile
