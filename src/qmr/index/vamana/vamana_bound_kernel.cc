#include "qmr/index/vamana/vamana_bound_kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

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

void quantize_into_blocks(const float* block, std::size_t dim, std::size_t padded, std::size_t v, std::size_t lanes,
                          std::int8_t* blocks, std::int8_t* scratch, BoundTerms* terms, int levels,
                          const float* next) {
    static const bool avx512 = cpu_has_avx512();
    if (avx512) {
        quantize_block_for_bound_steps_avx512(block, dim, padded, blocks + place_of(v, 0, padded, lanes),
                                              BOUND_STEP * lanes, terms, levels, next);
        return;
    }
    quantize_block_for_bound(block, dim, padded, scratch, terms, levels, next);
    for (std::size_t l = 0; l < F32_LANES; ++l) place_in_blocks(scratch + l * padded, padded, v + l, lanes, blocks);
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

// The lanes of wide block w that hold vectors of the run (the upper eight
// are past it where the run ends in half a wide block), with their terms.
struct WideLanes {
    std::size_t first;  // the run's vector in lane 0
    bool whole;
    __mmask16 mask;
    __m512i excess;
    __m512 scale;

    __attribute__((target("avx512f"), always_inline)) WideLanes(const ReachTest& test, std::size_t n_blocks,
                                                                std::size_t w)
        : first(w * BOUND_WIDE_LANES),
          whole(first + BOUND_WIDE_LANES <= n_blocks * F32_LANES),
          mask(whole ? 0xFFFF : 0x00FF),
          excess(_mm512_maskz_loadu_epi32(mask, test.excess + first)),
          scale(_mm512_maskz_loadu_ps(mask, test.scale + first)) {}

    // The reach bits of a row's sums against these lanes, into the row's
    // bytes (row_reach), with the conversion and multiply of the scalar form;
    // the sums that reach go to the row's (row_out), the rest are not stored.
    // Whole: the lanes are known whole, and no mask is applied.
    template <bool Whole = false>
    __attribute__((target("avx512f"), always_inline)) void reach(__m512i sums, float least, std::int32_t* row_out,
                                                                 std::uint8_t* row_reach) const {
        const __m512 product = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_sub_epi32(sums, excess)), scale);
        const __m512 floor = _mm512_set1_ps(least);
        const __mmask16 bits = Whole ? _mm512_cmp_ps_mask(product, floor, _CMP_GE_OQ)
                                     : _mm512_mask_cmp_ps_mask(mask, product, floor, _CMP_GE_OQ);
        if (bits != 0) [[unlikely]] _mm512_mask_storeu_epi32(row_out + first, bits, sums);
        std::uint8_t* at = row_reach + 2 * (first / BOUND_WIDE_LANES);
        if (Whole || whole) {
            const std::uint8_t two[2] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8)};
            std::memcpy(at, two, 2);
        } else {
            at[0] = static_cast<std::uint8_t>(bits);
        }
    }
};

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
        const WideLanes lanes(test, n_blocks, w0 + b);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < R; ++r) {
            lanes.reach(acc[r][b], test.least[r0 + r], out + (r0 + r) * width, reach + (r0 + r) * n_blocks);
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

// The tile form. Tiles 0 .. 3 hold the sums of two groups of up to 16 rows
// (A tiles 4 and 5: a step of k values of each row, rows `padded` bytes
// apart) against two wide blocks (B tiles 6 and 7: k / 4 of a block's
// 64-byte steps, one a tile row), C[g][b] in tile 2g + b. A pass runs with
// one configuration: its row groups of the same size, its wide blocks of
// the same width (whole, or the half one a run of an odd number of blocks
// ends in) and steps of the same k (64, or the rest of `padded` past its
// last whole 64); a configuration's load zeroes the tiles, so a pass that
// follows another over the same sums first loads them from out. No tile
// reads a byte past a row or a block, nor stores past a sum of the run.
struct alignas(64) TileConfig {
    std::uint8_t palette = 1;
    std::uint8_t start_row = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t colsb[16] = {};  // bytes of a tile row
    std::uint8_t rows[16] = {};
};
static_assert(sizeof(TileConfig) == 64);

struct TilePass {
    const std::uint8_t* rows;
    std::size_t padded;
    const std::int8_t* blocks;
    std::size_t n_blocks;
    const ReachTest* test;
    std::int32_t* out;
    std::uint8_t* reach;
    std::size_t group_rows;  // rows of each group: 16, or the rest
    std::size_t lanes;       // of each wide block: 16, or 8 for the half one
    std::size_t k0, k1, step;
    bool load_sums;  // from out, which an earlier pass stored
    bool last;       // the reach bits follow from the sums

    // Loads the configuration; the compiler is told that the asm reads the
    // whole of it.
    __attribute__((target("amx-tile"))) void configure() const {
        TileConfig config;
        const auto a_bytes = static_cast<std::uint16_t>(step), c_bytes = static_cast<std::uint16_t>(lanes * 4);
        const auto m = static_cast<std::uint8_t>(group_rows), b_rows = static_cast<std::uint8_t>(step / 4);
        for (int t = 0; t < 4; ++t) config.colsb[t] = c_bytes, config.rows[t] = m;
        for (int t = 4; t < 6; ++t) config.colsb[t] = a_bytes, config.rows[t] = m;
        for (int t = 6; t < 8; ++t) config.colsb[t] = c_bytes, config.rows[t] = b_rows;
        __asm__ volatile("" : : "m"(config) : "memory");
        _tile_loadconfig(&config);
    }
};

#define QMR_TILE_TARGET __attribute__((target("amx-tile,amx-int8,avx512f"), always_inline)) inline

// The wide blocks of a strip of the tile form: the sums of a strip are kept
// in scratch while its units run, then tested a block at a time, and only
// the few that reach go on to out. Rows of out lie a whole number of pages
// apart at the usual widths, and stores down a column of out (a tile's
// rows) keep evicting each other from one set of the cache.
constexpr std::size_t kStripWide = 8;

template <std::size_t Rows>
struct TileStrip {
    const TilePass& p;
    std::size_t width;
    static constexpr long kScratchStride = kStripWide * BOUND_WIDE_LANES * sizeof(std::int32_t);
    alignas(64) std::int32_t scratch[32][kStripWide * BOUND_WIDE_LANES];  // [row][lane of the strip]

    explicit TileStrip(const TilePass& pass) : p(pass), width(pass.n_blocks * F32_LANES) {}

    // G row groups at r0 against W wide blocks at w0 (the strip's s-th),
    // their sums in tiles 0 .. 3: to scratch where the pass is the last,
    // else to out. Tile numbers are literal, as the intrinsics require.
    template <int G, int W>
    QMR_TILE_TARGET void unit(std::size_t r0, std::size_t w0, std::size_t s) {
        // (Pointers of a second group or block only where there is one.)
        const std::size_t m = Rows != 0 ? Rows : p.group_rows;
        const auto out_stride = static_cast<long>(width * sizeof(std::int32_t));
        std::int32_t* c0 = p.out + r0 * width + w0 * BOUND_WIDE_LANES;
        std::int32_t* c1 = W == 2 ? c0 + BOUND_WIDE_LANES : c0;
        std::int32_t* c2 = G == 2 ? c0 + m * width : c0;
        std::int32_t* c3 = G == 2 ? c1 + m * width : c0;
        if (p.load_sums) {
            _tile_loadd(0, c0, out_stride);
            if constexpr (W == 2) _tile_loadd(1, c1, out_stride);
            if constexpr (G == 2) _tile_loadd(2, c2, out_stride);
            if constexpr (G == 2 && W == 2) _tile_loadd(3, c3, out_stride);
        } else {
            _tile_zero(0);
            if constexpr (W == 2) _tile_zero(1);
            if constexpr (G == 2) _tile_zero(2);
            if constexpr (G == 2 && W == 2) _tile_zero(3);
        }
        const auto row_stride = static_cast<long>(p.padded);
        constexpr long kStepStride = static_cast<long>(BOUND_STEP * BOUND_WIDE_LANES);
        const std::uint8_t* a0 = p.rows + r0 * p.padded;
        const std::uint8_t* a1 = G == 2 ? a0 + m * p.padded : a0;
        const std::int8_t* b0 = p.blocks + w0 * p.padded * BOUND_WIDE_LANES;
        const std::int8_t* b1 = W == 2 ? b0 + p.padded * BOUND_WIDE_LANES : b0;
        for (std::size_t k = p.k0; k < p.k1; k += p.step) {
            const std::size_t at = k * BOUND_WIDE_LANES;
            _tile_loadd(4, a0 + k, row_stride);
            _tile_loadd(6, b0 + at, kStepStride);
            if constexpr (W == 2) _tile_loadd(7, b1 + at, kStepStride);
            if constexpr (G == 2) _tile_loadd(5, a1 + k, row_stride);
            _tile_dpbusd(0, 4, 6);
            if constexpr (W == 2) _tile_dpbusd(1, 4, 7);
            if constexpr (G == 2) _tile_dpbusd(2, 5, 6);
            if constexpr (G == 2 && W == 2) _tile_dpbusd(3, 5, 7);
        }
        if (p.last) {
            c0 = &scratch[0][s * BOUND_WIDE_LANES];
            c1 = W == 2 ? c0 + BOUND_WIDE_LANES : c0;
            c2 = G == 2 ? &scratch[m][s * BOUND_WIDE_LANES] : c0;
            c3 = G == 2 ? c2 + BOUND_WIDE_LANES : c0;
        }
        const long stride = p.last ? kScratchStride : out_stride;
        _tile_stored(0, c0, stride);
        if constexpr (W == 2) _tile_stored(1, c1, stride);
        if constexpr (G == 2) _tile_stored(2, c2, stride);
        if constexpr (G == 2 && W == 2) _tile_stored(3, c3, stride);
    }

    // The reach bits of the strip's sums of rows r0 .. r1 against wide
    // blocks w0 .. w1, in scratch, and the sums that reach to out.
    QMR_TILE_TARGET void finish(std::size_t r0, std::size_t r1, std::size_t w0, std::size_t w1) {
        __asm__ volatile("" : : : "memory");  // scratch was stored by the tiles
        // (In locals: the stores of reach bytes may alias the pass's fields.)
        const std::size_t n_blocks = p.n_blocks;
        const float* least = p.test->least;
        std::int32_t* out = p.out;
        std::uint8_t* reach = p.reach;
        // A block's terms stay in registers while every row passes over it.
        for (std::size_t w = w0; w < w1; ++w) {
            const WideLanes lanes(*p.test, n_blocks, w);
            const std::int32_t* sums = &scratch[0][(w - w0) * BOUND_WIDE_LANES];
            if (lanes.whole) {
                // (The usual case, with no mask.)
                for (std::size_t r = r0; r < r1; ++r) {
                    lanes.reach<true>(_mm512_load_si512(sums + (r - r0) * (kScratchStride / 4)), least[r],
                                      out + r * width, reach + r * n_blocks);
                }
            } else {
                for (std::size_t r = r0; r < r1; ++r) {
                    lanes.reach(_mm512_maskz_loadu_epi32(lanes.mask, sums + (r - r0) * (kScratchStride / 4)),
                                least[r], out + r * width, reach + r * n_blocks);
                }
            }
        }
    }

    // Row groups from r0 to r1 against wide blocks from w0 to w1: two groups
    // at a time, over a strip of blocks at a time.
    QMR_TILE_TARGET void run(std::size_t r0, std::size_t r1, std::size_t w0, std::size_t w1) {
        const std::size_t g = Rows != 0 ? Rows : p.group_rows;
        for (std::size_t r = r0; r < r1; r += 2 * g) {
            const bool two = r + 2 * g <= r1;
            for (std::size_t ws = w0; ws < w1; ws += kStripWide) {
                const std::size_t we = std::min(ws + kStripWide, w1);
                std::size_t w = ws;
                for (; w + 2 <= we; w += 2) two ? unit<2, 2>(r, w, w - ws) : unit<1, 2>(r, w, w - ws);
                if (w < we) two ? unit<2, 1>(r, w, w - ws) : unit<1, 1>(r, w, w - ws);
                if (p.last) finish(r, r + (two ? 2 : 1) * g, ws, we);
            }
        }
    }
};

// Row groups from r0 to r1 against wide blocks from w0 to w1.
template <std::size_t Rows>
__attribute__((target("amx-tile,amx-int8,avx512f"))) void tile_units(const TilePass& p, std::size_t r0,
                                                                     std::size_t r1, std::size_t w0, std::size_t w1) {
    TileStrip<Rows> strip(p);
    strip.run(r0, r1, w0, w1);
}

#undef QMR_TILE_TARGET

// The same in one configuration.
__attribute__((target("amx-tile,amx-int8,avx512f"))) void tile_pass(const TilePass& p, std::size_t r0,
                                                                    std::size_t r1, std::size_t w0, std::size_t w1) {
    p.configure();
    if (p.group_rows == 16) {
        tile_units<16>(p, r0, r1, w0, w1);
    } else {
        tile_units<0>(p, r0, r1, w0, w1);
    }
}

}  // namespace

__attribute__((target("amx-tile,amx-int8,avx512f,avx512vnni"))) void dot_u8i8_rows_wide_blocks_amx(
    const std::uint8_t* rows, std::size_t n_rows, std::size_t padded, const std::int8_t* blocks,
    std::size_t n_blocks, const ReachTest& test, std::int32_t* out, std::uint8_t* reach) {
    if (n_rows == 0 || n_blocks == 0) return;
    if (padded == 0) {
        dot_u8i8_rows_wide_blocks_vnni(rows, n_rows, padded, blocks, n_blocks, test, out, reach);
        return;
    }
    constexpr std::size_t kGroup = 16, kStep = 64;
    const std::size_t whole_rows = n_rows / kGroup * kGroup, whole_wide = n_blocks / 2;
    const std::size_t k_whole = padded / kStep * kStep;
    TilePass p{rows, padded, blocks, n_blocks, &test, out, reach, kGroup, BOUND_WIDE_LANES, 0, 0, kStep, false, false};
    // Each region of rows and wide blocks whose tiles share a shape, through
    // the whole steps and then the rest of padded.
    for (const auto& [r0, r1] : {std::pair{std::size_t{0}, whole_rows}, {whole_rows, n_rows}}) {
        if (r0 == r1) continue;
        p.group_rows = std::min(kGroup, r1 - r0);
        for (const auto& [w0, w1] : {std::pair{std::size_t{0}, whole_wide}, {whole_wide, (n_blocks + 1) / 2}}) {
            if (w0 == w1) continue;
            p.lanes = w0 < whole_wide ? BOUND_WIDE_LANES : BOUND_WIDE_LANES / 2;
            if (k_whole > 0) {
                p.k0 = 0, p.k1 = k_whole, p.step = kStep, p.load_sums = false, p.last = k_whole == padded;
                tile_pass(p, r0, r1, w0, w1);
            }
            if (k_whole < padded) {
                p.k0 = k_whole, p.k1 = padded, p.step = padded - k_whole, p.load_sums = k_whole > 0, p.last = true;
                tile_pass(p, r0, r1, w0, w1);
            }
        }
    }
    _tile_release();
}

namespace {

struct DotKernel {
    std::size_t lanes;
    int levels;
    DotRowsFn fn;
};

const DotKernel& dot_kernel() {
    static const DotKernel kernel =
        cpu_has_avx512_vnni() && cpu_has_amx_int8()
            ? DotKernel{BOUND_WIDE_LANES, BOUND_WIDE_LEVELS, &dot_u8i8_rows_wide_blocks_amx}
        : cpu_has_avx512_vnni() ? DotKernel{BOUND_WIDE_LANES, BOUND_WIDE_LEVELS, &dot_u8i8_rows_wide_blocks_vnni}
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
