// Distance kernels of the retrieval path. Each has a scalar form and an AVX2
// form; the AVX2 form is chosen once per process when the processor has it,
// and both give bit-identical results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qmr/core/cpu_features.h"

namespace qmr {

// The integer dot product of two code lists, wrapping modulo 2^32 when the
// sum leaves the i32 range. Lists of unequal length are compared over the
// shorter one (callers only pass codes of one dimension).
std::int32_t dot_i8(std::span<const std::int8_t> a, std::span<const std::int8_t> b);

// The two forms behind dot_i8, for tests and benchmarks. dot_i8_avx2 may be
// called only when cpu_has_avx2().
std::int32_t dot_i8_scalar(const std::int8_t* a, const std::int8_t* b, std::size_t n);
std::int32_t dot_i8_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n);

// Eight float32 dot products at once over an interleaved block: lane l of
// the block holds vector l, value j of it at block[j * 8 + l]. out[l] is the
// sum of q[j] x block[j * 8 + l] for j = 0..dim-1, started from 0 and added
// in index order with a separate multiply and add; so each lane equals the
// plain scalar loop bit for bit. `blocks` consecutive blocks of dim * 8
// floats are scored, writing 8 results per block.
inline constexpr std::size_t F32_LANES = 8;
void dot_f32_blocks(const float* q, const float* blocks, std::size_t dim, std::size_t n_blocks, float* out);

// The two forms behind dot_f32_blocks (dot_f32_blocks_avx2 only when
// cpu_has_avx2()).
void dot_f32_blocks_scalar(const float* q, const float* blocks, std::size_t dim, std::size_t n_blocks, float* out);
void dot_f32_blocks_avx2(const float* q, const float* blocks, std::size_t dim, std::size_t n_blocks, float* out);

}  // namespace qmr
