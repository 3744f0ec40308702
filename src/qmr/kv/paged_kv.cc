/*
 * Converts one layer's KV cache between the flat pack layout and the paged block layout.
 * flat_to_paged checks every size product for 64-bit overflow and finds seq_len and the rounded-up
 * block count. It then allocates zero-filled key and value buffers of the padded size and copies
 * the two halves of the flat list into them. paged_to_flat checks that each buffer holds at least
 * seq_len * kv_dim floats and joins those prefixes. The two functions share no state.
 */
#include "qmr/kv/paged_kv.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qmr {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// a * b, or false when the product wraps around.
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// The most floats one buffer may hold: its byte size must fit a signed size.
constexpr std::uint64_t kMaxBufferFloats = PTRDIFF_MAX / sizeof(float);

}  // namespace

Result<PagedKv> flat_to_paged(std::span<const float> flat_kv, std::uint64_t num_kv_heads, std::uint64_t head_dim,
                              std::uint64_t block_size) {
    // The zero checks come first because stride and block_size are divisors below.
    if (head_dim == 0 || num_kv_heads == 0 || block_size == 0)
        return fail(EngineError::InvalidArgument("num_kv_heads, head_dim, block_size must all be > 0"));
    std::uint64_t kv_dim = 0;
    std::uint64_t stride = 0;
    // kv_dim is checked before it is doubled. For example, 2^32 heads of dimension 2^32 wraps the
    // first product and is refused here.
    if (!mul(num_kv_heads, head_dim, kv_dim) || !mul(2, kv_dim, stride))
        return fail(EngineError::InvalidArgument("2 * num_kv_heads * head_dim = 2 * " + num(num_kv_heads) + " * " +
                                                 num(head_dim) + " does not fit in 64 bits"));
    // The flat list must hold whole tokens. With 2 heads of dimension 4, the stride is 16, so 48
    // floats give seq_len 3 and 50 are refused.
    if (flat_kv.size() % stride != 0)
        return fail(EngineError::InvalidArgument("flat_kv length " + num(flat_kv.size()) +
                                                 " is not a multiple of 2 * num_kv_heads * head_dim = " + num(stride)));
    const std::uint64_t seq_len = flat_kv.size() / stride;
    // An empty cache is not an error: it gives empty key and value buffers and no blocks.
    if (seq_len == 0) return PagedKv{};

    // Ceiling division without adding block_size - 1 first, so it cannot wrap. For example,
    // seq_len 3 with block_size 2 gives 1 + 1 = 2 blocks.
    const std::uint64_t num_blocks = seq_len / block_size + (seq_len % block_size != 0 ? 1 : 0);
    std::uint64_t slots = 0;
    std::uint64_t padded = 0;
    // The kMaxBufferFloats bound keeps the ptrdiff_t casts and the vector sizes in range. In the
    // running example, 2 blocks * 2 slots * 8 floats = 32 floats per buffer.
    if (!mul(num_blocks, block_size, slots) || !mul(slots, kv_dim, padded) || padded > kMaxBufferFloats)
        return fail(EngineError::InvalidArgument("padded size of " + num(num_blocks) + " blocks of " +
                                                 num(block_size) + " token slots of " + num(kv_dim) +
                                                 " floats is too large"));

    // Since the size is a multiple of 2 * kv_dim, half is exactly seq_len * kv_dim, the key part
    // (24 of 48 floats in the example).
    const std::size_t half = flat_kv.size() / 2;
    PagedKv out;
    // resize zero-fills, which gives the padding after the last token (floats 24..31 in the
    // example stay 0).
    out.k_blocks.resize(padded);
    out.v_blocks.resize(padded);
    std::copy_n(flat_kv.begin(), half, out.k_blocks.begin());
    std::copy_n(flat_kv.begin() + static_cast<std::ptrdiff_t>(half), half, out.v_blocks.begin());
    return out;
}

Result<std::vector<float>> paged_to_flat(std::span<const float> k_blocks, std::span<const float> v_blocks,
                                         std::uint64_t seq_len, std::uint64_t num_kv_heads, std::uint64_t head_dim) {
    if (num_kv_heads == 0 || head_dim == 0)
        return fail(EngineError::InvalidArgument("num_kv_heads and head_dim must be > 0"));
    std::uint64_t kv_dim = 0;
    if (!mul(num_kv_heads, head_dim, kv_dim))
        return fail(EngineError::InvalidArgument("num_kv_heads * head_dim = " + num(num_kv_heads) + " * " +
                                                 num(head_dim) + " does not fit in 64 bits"));
    // A needed count that does not fit 64 bits exceeds any buffer too.
    std::uint64_t needed = 0;
    // A needed count that fails the multiply is refused before any size compare. For example,
    // seq_len 3 with kv_dim 8 needs 24 floats, so 32-float buffers pass.
    if (!mul(seq_len, kv_dim, needed) || k_blocks.size() < needed || v_blocks.size() < needed)
        return fail(EngineError::InvalidArgument("seq_len=" + num(seq_len) + " exceeds block buffer capacity (k=" +
                                                 num(k_blocks.size()) + ", v=" + num(v_blocks.size()) +
                                                 ", kv_dim=" + num(kv_dim) + ")"));
    std::vector<float> flat;
    flat.reserve(2 * needed);
    // Keys first, then values, as flat_to_paged reads them. Passing flat_to_paged's buffers back
    // with the same seq_len returns the original list, with the padding dropped.
    flat.insert(flat.end(), k_blocks.begin(), k_blocks.begin() + static_cast<std::ptrdiff_t>(needed));
    flat.insert(flat.end(), v_blocks.begin(), v_blocks.begin() + static_cast<std::ptrdiff_t>(needed));
    return flat;
}

}  // namespace qmr
