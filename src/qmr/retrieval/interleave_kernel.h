// Interleaving eight vectors into one block of the layout KeyBlocks keeps:
// value j of vector s at position j * 8 + s.
//
// Pure data movement: every form writes the very bits it read (a NaN's
// payload included), so the scalar and the AVX2 form give identical blocks.
#pragma once

#include <cstddef>

namespace qmr {

inline constexpr std::size_t INTERLEAVE_VECTORS = 8;

// out[j * 8 + s] := in[s * len + j] for s < 8 and j < len: the eight
// vectors lie one after the other at `in`.
void interleave_block(const float* in, std::size_t len, float* out);

// The two forms behind interleave_block (the AVX2 one only when
// cpu_has_avx2()).
void interleave_block_scalar(const float* in, std::size_t len, float* out);
void interleave_block_avx2(const float* in, std::size_t len, float* out);

}  // namespace qmr
