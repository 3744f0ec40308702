// Folder kv/: tools on KV data that need no engine: chunk boundaries and the
// paged KV layout. It may use core/ only.
//
// Conversions of one layer's KV cache between the flat layout of a pack (all
// keys, then all values, token after token) and the paged block layout of a
// serving engine (fixed blocks of token slots, zero-padded after the last
// token). Pure functions, no engine state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qmr/core/engine_error.h"

namespace qmr {

struct PagedKv {
    // Each num_blocks * block_size * kv_dim floats, kv_dim = num_kv_heads * head_dim.
    std::vector<float> k_blocks;
    std::vector<float> v_blocks;
};

// Splits `flat_kv` (2 * seq_len * kv_dim floats) into key and value blocks.
// Sizes whose products do not fit 64 bits, or whose padded buffer could not
// be addressed, are refused with InvalidArgument; a buffer that cannot be
// allocated throws std::bad_alloc.
Result<PagedKv> flat_to_paged(std::span<const float> flat_kv, std::uint64_t num_kv_heads, std::uint64_t head_dim,
                              std::uint64_t block_size);

// The first seq_len * kv_dim floats of each block list, keys then values.
// Block lists may be longer or of different lengths; the rest is ignored.
Result<std::vector<float>> paged_to_flat(std::span<const float> k_blocks, std::span<const float> v_blocks,
                                         std::uint64_t seq_len, std::uint64_t num_kv_heads, std::uint64_t head_dim);

}  // namespace qmr
