#include "qmr/index/vamana/vamana_bound_kernel.h"

#include <immintrin.h>

#include <cstring>

#include "qmr/core/cpu_features.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr::vamana {

namespace {

// Vector v of a run of blocks of `lanes` lanes: the place of its value k.
std::size_t place_of(std::size_t v, std::size_t k, std::size_t padded, std::size_t lanes) {
    return (v / lanes) * padded * lanes + (k / BOUND_STEP) * BOUND_STEP * lanes + BOUND_STEP * (v % lanes) +
           k % BOUND_STEP;
}

// The reach bits of rows whose dots are in out, one vector at a time.
void reach_scalar(const std::int32_t* out, std::size_t n_rows, std::size_t n_blocks, const ReachTest& test,
                  std::uint8_t* reach) {
    for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t b = 0; b < n_blocks; ++b) {
            unsigned bits = 0;
            for (std::size_t l = 0; l < F32_LANES; ++l) {
                const std::size_t v = b * F32_LANES + l;
                const float product = static_cast<float>(out[r * n_blocks * F32_LANES + v] - test.excess[v]) *
                                      test.scale[v];
                if (product >= test.least[r]) bits |= 1u << l;
            }
            reach[r * n_blocks + b] = static_cast<std::uint8_t>(bits);
        }
    }
}

void dot_rows_scalar(const std::uint8_t* rows, std::size_t n_rows, std::size_t padded, const std::int8_t* blocks,
                     std::size_t n_blocks, std::size_t lanes, const ReachTest& test, std::int32_t* out,
                     std::uint8_t* reach) {
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::uint8_t* row = rows + r * padded;
        for (std::size_t v = 0; v < n_blocks * F32_LANES; ++v) {
            std::int32_t s = 0;
            for (std::size_t k = 0; k < padded; ++k) s += std::int32_t{row[k]} * blocks[place_of(v, k, padded, lanes)];
            out[r * n_blocks * F32_LANES + v] = s;
        }
    }
    reach_scalar(out, n_rows, n_blocks, test, reach);
}

}  // namespace

void place_in_blocks(const std::int8_t* q, std::size_t padded, std::size_t v, std::size_t lanes,
                     std::int8_t* blocks) {
    std::int8_t* base = blocks + place_of(v, 0, padded, lanes);
    for (std::size_t k = 0; k < padded; k += BOUND_STEP) std::memcpy(base + k * lanes, q + k, BOUND_STEP);
}

void dot_u8i8_rows_blocks_scalar(const std::uint8_t* rows, std::size_t n_rows, std::size_t padded,
                                 const std::int8_t* blocks, std::size_t n_blocks, const ReachTest& test,
                                 std::int32_t* out, std::uint8_t* reach) {
    dot_rows_scalar(rows, n_rows, padded, blocks, n_blocks, F32_LANES, test, out, reach);
}

void dot_u8i8_rows_wide_blocks_scalar(const std::uint8_t* rows, std::size_t n_rows, std::size_t padded,
                                      const std::int8_t* blocks, std::size_t n_blocks, const ReachTest& test,
                                      std::int32_t* out, std::uint8_t* reach) {
    dot_rows_scalar(rows, n_rows, padded, blocks, n_blocks, BOUND_WIDE_LANES, test, out, reach);
}

namespace {

// Rows r0 .. r0 + R - 1 against blocks b0 .. b0 + B - 1. Each step
// multiplies a broadcast step of row values (four bytes) with the step of
// every lane and adds adjacent products into 16 bits (vpmaddubsw); two steps
// are added in 16 bits, then widened to the lane's i32 sum (vpmaddwd by 1).
template <std::size_t R, std::size_t B>
__attribute__((target("avx2"), always_inline)) inline void u8i8_tile(const std::uint8_t* rows, std::size_t padded,
                                                                    const std::int8_t* blocks, std::size_t n_blocks,
                                                                    std::size_t r0, std::size_t b0,
                                                                    std::int32_t* out) {
    constexpr std::size_t kStepBytes = BOUND_STEP * F32_LANES;
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc[R][B];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b) acc[r][b] = _mm256_setzero_si256();
    const std::size_t bstride = padded * F32_LANES;
    const std::int8_t* blk = blocks + b0 * bstride;
    for (std::size_t k = 0; k < padded; k += BOUND_PAD) {
        const std::size_t at = k * F32_LANES;
        __m256i q0[B], q1[B];
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b) {
            q0[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + b * bstride + at));
            q1[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + b * bstride + at + kStepBytes));
        }
#pragma GCC unroll 4
        for (std::size_t r = 0; r < R; ++r) {
            std::int32_t w0, w1;
            std::memcpy(&w0, rows + (r0 + r) * padded + k, 4);
            std::memcpy(&w1, rows + (r0 + r) * padded + k + BOUND_STEP, 4);
            const __m256i v0 = _mm256_set1_epi32(w0), v1 = _mm256_set1_epi32(w1);
#pragma GCC unroll 4
            for (std::size_t b = 0; b < B; ++b) {
                const __m256i t = _mm256_add_epi16(_mm256_maddubs_epi16(v0, q0[b]), _mm256_maddubs_epi16(v1, q1[b]));
                acc[r][b] = _mm256_add_epi32(acc[r][b], _mm256_madd_epi16(t, ones));
            }
        }
    }
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (std::size_t b = 0; b < B; ++b)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + ((r0 + r) * n_blocks + b0 + b) * F32_LANES),
                                acc[r][b]);
}

// Every row against blocks b0 .. b0 + B - 1, four rows a tile: the blocks
// stay in the nearest cache while all rows pass over them.
template <std::size_t B>
__attribute__((target("avx2"), always_inline)) inline void u8i8_block_tiles(const std::uint8_t* rows,
                                                                           std::size_t n_rows, std::size_t padded,
                                                                           const std::int8_t* blocks,
                                                                           std::size_t n_blocks, std::size_t b0,
                                                                           std::int32_t* out) {
    std::size_t r = 0;
    for (; r + 4 <= n_rows; r += 4) u8i8_tile<4, B>(rows, padded, blocks, n_blocks, r, b0, out);
    for (; r < n_rows; ++r) u8i8_tile<1, B>(rows, padded, blocks, n_blocks, r, b0, out);
}


// The reach bits eight lanes at a time, with the conversion and multiply
// of the scalar form.
__attribute__((target("avx2"))) void reach_avx2(const std::int32_t* out, std::size_t n_rows, std::size_t n_blocks,
                                                const ReachTest& test, std::uint8_t* reach) {
    for (std::size_t r = 0; r < n_rows; ++r) {
        const __m256 least = _mm256_set1_ps(test.least[r]);
        for (std::size_t b = 0; b < n_blocks; ++b) {
            const std::size_t v = b * F32_LANES;
            const __m256i d =
                _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + r * n_blocks * F32_LANES + v)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(test.excess + v)));
            const __m256 product = _mm256_mul_ps(_mm256_cvtepi32_ps(d), _mm256_loadu_ps(test.scale + v));
            reach[r * n_blocks + b] =
                static_cast<std::uint8_t>(_mm256_movemask_ps(_mm256_cmp_ps(product, least, _CMP_GE_OQ)));
        }
    }
}

}  // namespace

__attribute__((target("avx2"))) void dot_u8i8_rows_blocks_avx2(const std::uint8_t* rows, std::size_t n_rows,
                                                               std::size_t padded, const std::int8_t* blocks,
                                                               std::size_t n_blocks, const ReachTest& test,
                                                               std::int32_t* out, std::uint8_t* reach) {
    std::size_t b = 0;
    for (; b + 2 <= n_blocks; b += 2) u8i8_block_tiles<2>(rows, n_rows, padded, blocks, n_blocks, b, out);
    if (b < n_blocks) u8i8_block_tiles<1>(rows, n_rows, padded, blocks, n_blocks, b, out);
    reach_avx2(out, n_rows, n_blocks, test, reach);
}

namespace {

// Rows r0 .. r0 + R - 1 against wide blocks w0 .. w0 + B - 1. Each step
// broadcasts a row's four values (a plain load) against the step of all
// sixteen lanes of a block, and vpdpbusd adds each lane's four products
// into its i32 sum; the reach bits are taken from the sums in registers. A
// run of an odd number of blocks of eight ends in half a wide block, whose
// upper eight lanes are neither read nor stored.
template <std::size_t R, std::size_t B>
__attribute__((target("avx512f,avx512vnni"), always_inline)) inline void wide_tile(
    const std::uint8_t* rows, std::size_t padded, const std::int8_t* blocks, std::size_t n_blocks,
    const ReachTest& test, std::size_t r0, std::size_t w0, std::int32_t* out, std::uint8_t* reach) {
    constexpr std::size_t kLanes = BOUND_WIDE_LANES;
    __m512i acc[R][B];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (std::size_t b = 0; b < B; ++b) acc[r][b] = _mm512_setzero_si512();
    const std::size_t bstride = padded * kLanes;
    const std::int8_t* blk = blocks + w0 * bstride;
    for (std::size_t k = 0; k < padded; k += BOUND_STEP) {
        __m512i q[B];
#pragma GCC unroll 8
        for (std::size_t b = 0; b < B; ++b) q[b] = _mm512_loadu_si512(blk + b * bstride + k * kLanes);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < R; ++r) {
            std::int32_t w;
            std::memcpy(&w, rows + (r0 + r) * padded + k, 4);
            const __m512i v = _mm512_set1_epi32(w);
#pragma GCC unroll 8
            for (std::size_t b = 0; b < B; ++b) {
                // acc += v . q, in place: through the intrinsic, g++ copies
                // each sum to a new register and back, and the copies push
                // sums out to the stack.
                __asm__("vpdpbusd %2, %1, %0" : "+v"(acc[r][b]) : "v"(v), "v"(q[b]));
            }
        }
    }
    const std::size_t width = n_blocks * F32_LANES;
#pragma GCC unroll 8
    for (std::size_t b = 0; b < B; ++b) {
        const std::size_t first = (w0 + b) * kLanes;
        const bool whole = first + kLanes <= width;
        const __mmask16 lanes = whole ? 0xFFFF : 0x00FF;
        const __m512i excess = _mm512_maskz_loadu_epi32(lanes, test.excess + first);
        const __m512 scale = _mm512_maskz_loadu_ps(lanes, test.scale + first);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < R; ++r) {
            _mm512_mask_storeu_epi32(out + (r0 + r) * width + first, lanes, acc[r][b]);
            const __m512 product = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_sub_epi32(acc[r][b], excess)), scale);
            const auto bits = static_cast<std::uint16_t>(
                _mm512_mask_cmp_ps_mask(lanes, product, _mm512_set1_ps(test.least[r0 + r]), _CMP_GE_OQ));
            std::uint8_t* at = reach + (r0 + r) * n_blocks + 2 * (w0 + b);
            at[0] = static_cast<std::uint8_t>(bits);
            if (whole) at[1] = static_cast<std::uint8_t>(bits >> 8);
        }
    }
}

// Every row against wide blocks w0 .. w0 + B - 1, six rows a tile (with
// four blocks, 24 sums in registers): the blocks stay in the nearest cache
// while all rows pass over them. Not inlined, so that the compiler gives
// each tile's sums the registers alone.
template <std::size_t B>
__attribute__((target("avx512f,avx512vnni"), noinline)) void wide_block_tiles(
    const std::uint8_t* rows, std::size_t n_rows, std::size_t padded, const std::int8_t* blocks,
    std::size_t n_blocks, const ReachTest& test, std::size_t w0, std::int32_t* out, std::uint8_t* reach) {
    std::size_t r = 0;
    for (; r + 6 <= n_rows; r += 6) wide_tile<6, B>(rows, padded, blocks, n_blocks, test, r, w0, out, reach);
    for (; r + 2 <= n_rows; r += 2) wide_tile<2, B>(rows, padded, blocks, n_blocks, test, r, w0, out, reach);
    if (r < n_rows) wide_tile<1, B>(rows, padded, blocks, n_blocks, test, r, w0, out, reach);
}

}  // namespace

__attribute__((target("avx512f,avx512vnni"))) void dot_u8i8_rows_wide_blocks_vnni(
    const std::uint8_t* rows, std::size_t n_rows, std::size_t padded, const std::int8_t* blocks,
    std::size_t n_blocks, const ReachTest& test, std::int32_t* out, std::uint8_t* reach) {
    const std::size_t n_wide = (n_blocks + 1) / 2;
    std::size_t w = 0;
    for (; w + 4 <= n_wide; w += 4) wide_block_tiles<4>(rows, n_rows, padded, blocks, n_blocks, test, w, out, reach);
    switch (n_wide - w) {
        case 3: wide_block_tiles<3>(rows, n_rows, padded, blocks, n_blocks, test, w, out, reach); break;
        case 2: wide_block_tiles<2>(rows, n_rows, padded, blocks, n_blocks, test, w, out, reach); break;
        case 1: wide_block_tiles<1>(rows, n_rows, padded, blocks, n_blocks, test, w, out, reach); break;
        default: break;
    }
}

namespace {

struct DotKernel {
    std::size_t lanes;
    int levels;
    DotRowsFn fn;
};

const DotKernel& dot_kernel() {
    static const DotKernel kernel =
        cpu_has_avx512_vnni() ? DotKernel{BOUND_WIDE_LANES, BOUND_WIDE_LEVELS, &dot_u8i8_rows_wide_blocks_vnni}
        : cpu_has_avx2()      ? DotKernel{F32_LANES, BOUND_LEVELS, &dot_u8i8_rows_blocks_avx2}
                              : DotKernel{F32_LANES, BOUND_LEVELS, &dot_u8i8_rows_blocks_scalar};
    return kernel;
}

}  // namespace

std::size_t bound_block_lanes() { return dot_kernel().lanes; }

int bound_levels() { return dot_kernel().levels; }

void dot_u8i8_rows_blocks(const std::uint8_t* rows, std::size_t n_rows, std::size_t padded,
                          const std::int8_t* blocks, std::size_t n_blocks, const ReachTest& test, std::int32_t* out,
                          std::uint8_t* reach) {
    dot_kernel().fn(rows, n_rows, padded, blocks, n_blocks, test, out, reach);
}

}  // namespace qmr::vamana
