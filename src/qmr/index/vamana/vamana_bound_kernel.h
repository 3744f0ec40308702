// The inner loop of the bounded build and update of the graph: integer dot
// products of quantized rows against quantized blocks of vectors, and the
// test that passes over the pairs whose bound cannot reach a list's floor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qmr/index/vamana/vamana_bound.h"

namespace qmr::vamana {

// Values of a quantized vector taken at once by the kernel; vectors are
// padded with zeros to a whole number of steps, and of steps to an even one.
inline constexpr std::size_t BOUND_STEP = 4;
inline constexpr std::size_t BOUND_PAD = 2 * BOUND_STEP;

// Blocks hold eight quantized vectors (signed bytes) of `padded` values
// (a multiple of BOUND_PAD), interleaved by step: values 4s .. 4s + 3 of
// lane l at block[s * 32 + 4 * l ...]. Wide blocks hold sixteen, the same
// way: values 4s .. 4s + 3 of lane l at block[s * 64 + 4 * l ...]; a run of
// n_blocks blocks of eight is then held in whole wide blocks (vector v of
// the run is lane v % 16 of wide block v / 16). Rows are unsigned bytes of
// `padded` values, row r at rows + r * padded. out[(r * n_blocks + b) * 8 +
// l] is the place of the dot product of row r and vector b * 8 + l of the
// run, exact in i32.
inline constexpr std::size_t BOUND_WIDE_LANES = 16;

// The lanes per block of the layout that dot_u8i8_rows_blocks reads on
// this CPU: F32_LANES, or BOUND_WIDE_LANES where it has AVX-512 VNNI (and
// then the tile instructions are used where it has them too).
std::size_t bound_block_lanes();
// The levels its vectors are quantized to: BOUND_LEVELS, or
// BOUND_WIDE_LEVELS where the VNNI form runs (rows are then up to 255).
int bound_levels();

// Places quantized vector q (padded values) as vector v of a run of blocks
// of `lanes` lanes (F32_LANES or BOUND_WIDE_LANES).
void place_in_blocks(const std::int8_t* q, std::size_t padded, std::size_t v, std::size_t lanes,
                     std::int8_t* blocks);

// Quantizes the eight vectors of an interleaved f32 block as
// quantize_block_for_bound does (terms and `next` as there) and places them
// as vectors v .. v + 7 of a run of blocks of `lanes` lanes, v a multiple
// of F32_LANES, as place_in_blocks would place each: with AVX-512 straight
// from the rounding, without through rows in `scratch` (F32_LANES x padded
// bytes).
void quantize_into_blocks(const float* block, std::size_t dim, std::size_t padded, std::size_t v, std::size_t lanes,
                          std::int8_t* blocks, std::int8_t* scratch, BoundTerms* terms, int levels,
                          const float* next = nullptr);

// The least product each row may reach (see bound_threshold), and the
// terms of the vectors of the run that the product is taken with: the
// product of row r and vector v is float(dot - excess[v]) x scale[v].
struct ReachTest {
    const std::int32_t* excess;  // the row offset x the vector's q_sum
    const float* scale;
    const float* least;  // per row
};

// reach[r * n_blocks + b] := the bits l for which the product of row r and
// vector b * 8 + l is not below least[r] (never where either is NaN), and
// the dot product of each pair whose bit is set into out; what the other
// places of the rows' sums in out hold after the call is unspecified.
// Nearly every pair falls short of its least product, and the few that
// reach it are tested against the full bound: the forms that can skip the
// stores of the rest do.
void dot_u8i8_rows_blocks(const std::uint8_t* rows, std::size_t n_rows, std::size_t padded,
                          const std::int8_t* blocks, std::size_t n_blocks, const ReachTest& test, std::int32_t* out,
                          std::uint8_t* reach);

// The forms behind dot_u8i8_rows_blocks: over blocks of eight, the scalar
// one and the AVX2 one (only when cpu_has_avx2()); over wide blocks, the
// scalar one, the VNNI one (only when cpu_has_avx512_vnni()) and the tile
// one (only when that and cpu_has_amx_int8() hold; it leaves no tile state
// behind). Over
// blocks of eight, rows must hold values up to 127 and blocks within
// -63 .. 63, so that the AVX2 form's 16-bit partial sums cannot overflow;
// over wide blocks, rows up to 255 and blocks within -127 .. 127, since the
// VNNI form adds each four products straight into 32 bits. Every form takes
// the product with the same f32 conversion and multiply.
using DotRowsFn = void (*)(const std::uint8_t*, std::size_t, std::size_t, const std::int8_t*, std::size_t,
                           const ReachTest&, std::int32_t*, std::uint8_t*);
void dot_u8i8_rows_blocks_scalar(const std::uint8_t* rows, std::size_t n_rows, std::size_t padded,
                                 const std::int8_t* blocks, std::size_t n_blocks, const ReachTest& test,
                                 std::int32_t* out, std::uint8_t* reach);
void dot_u8i8_rows_blocks_avx2(const std::uint8_t* rows, std::size_t n_rows, std::size_t padded,
                               const std::int8_t* blocks, std::size_t n_blocks, const ReachTest& test,
                               std::int32_t* out, std::uint8_t* reach);
void dot_u8i8_rows_wide_blocks_scalar(const std::uint8_t* rows, std::size_t n_rows, std::size_t padded,
                                      const std::int8_t* blocks, std::size_t n_blocks, const ReachTest& test,
                                      std::int32_t* out, std::uint8_t* reach);
void dot_u8i8_rows_wide_blocks_vnni(const std::uint8_t* rows, std::size_t n_rows, std::size_t padded,
                                    const std::int8_t* blocks, std::size_t n_blocks, const ReachTest& test,
                                    std::int32_t* out, std::uint8_t* reach);
void dot_u8i8_rows_wide_blocks_amx(const std::uint8_t* rows, std::size_t n_rows, std::size_t padded,
                                   const std::int8_t* blocks, std::size_t n_blocks, const ReachTest& test,
                                   std::int32_t* out, std::uint8_t* reach);

}  // namespace qmr::vamana
