/*
 * Tests that flat_to_paged splits a flat KV buffer into separate key and value block buffers,
 * zero-padded to whole blocks, and that paged_to_flat reverses it. In the flat buffer all key rows
 * for seq_len tokens come first, then all value rows, each kv_dim = num_kv_heads * head_dim
 * floats. Hand-worked layouts, empty input and 200 random round trips check the data path. Table
 * tests pin the exact InvalidArgument messages and which check fires first, including 64-bit
 * overflow of the shape products.
 */
#include "qmr/kv/paged_kv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qmr {
namespace {

// The largest 64-bit value, used to make the shape products overflow in the error cases.
constexpr std::uint64_t kMax = UINT64_MAX;

// Returns start, start + 1, ... so each float shows where it came from after a layout change.
std::vector<float> iota(std::size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

TEST(FlatToPaged, PadsTheLastBlockWithZeros) {
    // With heads 1, head_dim 2 and block 4, kv_dim is 2, so two tokens fill 4 of the single
    // block's 8 slots and the rest stay zero.
    const auto flat = iota(8);  // 2 tokens, kv_dim 2: keys 1..4, values 5..8
    auto r = flat_to_paged(flat, 1, 2, 4);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->k_blocks, (std::vector<float>{1, 2, 3, 4, 0, 0, 0, 0}));
    EXPECT_EQ(r->v_blocks, (std::vector<float>{5, 6, 7, 8, 0, 0, 0, 0}));

    // seq_len must be passed back in because the padded buffers cannot tell real tokens from zero
    // padding.
    auto back = paged_to_flat(r->k_blocks, r->v_blocks, 2, 1, 2);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, flat);
}

TEST(FlatToPaged, AFullLastBlockGetsNoPadding) {
    // 36 floats: the first 18 are keys and the last 18 values; 6 tokens fill two blocks of 3
    // exactly, so each block buffer equals its flat half verbatim.
    const auto flat = iota(2 * 6 * 3);  // 6 tokens, kv_dim 3, blocks of 3
    auto r = flat_to_paged(flat, 3, 1, 3);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->k_blocks, std::vector<float>(flat.begin(), flat.begin() + 18));
    EXPECT_EQ(r->v_blocks, std::vector<float>(flat.begin() + 18, flat.end()));
}

TEST(FlatToPaged, EmptyInputGivesEmptyBlocks) {
    // Zero tokens with a valid shape give zero blocks, not one all-zero padded block.
    auto r = flat_to_paged({}, 4, 8, 16);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->k_blocks.empty());
    EXPECT_TRUE(r->v_blocks.empty());
    auto flat = paged_to_flat({}, {}, 0, 4, 8);
    ASSERT_TRUE(flat.has_value());
    EXPECT_TRUE(flat->empty());
}

TEST(PagedKv, RoundTripOverRandomShapes) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        const std::uint64_t heads = 1 + rng() % 4, head_dim = 1 + rng() % 8, block = 1 + rng() % 9;
        const std::uint64_t seq_len = rng() % 20, kv_dim = heads * head_dim;
        std::vector<float> flat(2 * seq_len * kv_dim);
        std::uniform_real_distribution<float> d(-1, 1);
        for (auto& x : flat) x = d(rng);

        auto paged = flat_to_paged(flat, heads, head_dim, block);
        ASSERT_TRUE(paged.has_value()) << paged.error().message();
        // Ceiling division, e.g. seq_len 7 with block 3 gives 3 blocks; seq_len 0 gives 0.
        const std::uint64_t blocks = (seq_len + block - 1) / block;
        ASSERT_EQ(paged->k_blocks.size(), blocks * block * kv_dim);
        ASSERT_EQ(paged->v_blocks.size(), blocks * block * kv_dim);
        // Token t sits in slot t % block of block t / block; slots after the last token are zero.
        for (std::uint64_t t = 0; t < blocks * block; ++t) {
            for (std::uint64_t j = 0; j < kv_dim; ++j) {
                // This reduces to t * kv_dim; it is spelled as block base plus slot to state the
                // layout.
                const std::uint64_t at = ((t / block) * block + t % block) * kv_dim + j;
                const float k = t < seq_len ? flat[t * kv_dim + j] : 0.0f;
                // Values start seq_len * kv_dim floats into the flat buffer.
                const float v = t < seq_len ? flat[(seq_len + t) * kv_dim + j] : 0.0f;
                ASSERT_EQ(paged->k_blocks[at], k);
                ASSERT_EQ(paged->v_blocks[at], v);
            }
        }
        auto back = paged_to_flat(paged->k_blocks, paged->v_blocks, seq_len, heads, head_dim);
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(*back, flat);
    }
}

// Three tokens of kv_dim 2 need 6 floats from each buffer; keys 7 to 10 are dropped, and the
// result is keys then values.
TEST(PagedToFlat, IgnoresFloatsBeyondTheNeededCount) {
    const auto k = iota(10), v = iota(6, 100);
    auto r = paged_to_flat(k, v, 3, 2, 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::vector<float>{1, 2, 3, 4, 5, 6, 100, 101, 102, 103, 104, 105}));
}

struct ErrorCase {
    const char* name;
    // A captureless lambda converts to this plain function pointer, so each case builds its own
    // call.
    Result<PagedKv> (*call)();
    const char* text;
};

TEST(FlatToPaged, ErrorsInCheckOrder) {
    // Static so the captureless lambdas can use these vectors without capturing them.
    static const std::vector<float> six(6), eight(8), two(2);
    // Listed in check order: the shape check fires even for empty input and before the length
    // check, the overflow checks follow the length check, and the padded-size checks come last.
    const ErrorCase cases[] = {
        {"block_size 0 even when empty", [] { return flat_to_paged({}, 1, 1, 0); },
         "invalid argument: num_kv_heads, head_dim, block_size must all be > 0"},
        {"head_dim 0 before the length", [] { return flat_to_paged(six, 1, 0, 4); },
         "invalid argument: num_kv_heads, head_dim, block_size must all be > 0"},
        {"heads 0", [] { return flat_to_paged(eight, 0, 2, 4); },
         "invalid argument: num_kv_heads, head_dim, block_size must all be > 0"},
        {"length not a multiple", [] { return flat_to_paged(six, 1, 2, 4); },
         "invalid argument: flat_kv length 6 is not a multiple of 2 * num_kv_heads * head_dim = 4"},
        // 2 * kv_dim would wrap to 0 and divide by zero.
        {"2 * kv_dim wraps to 0", [] { return flat_to_paged(eight, std::uint64_t{1} << 32, std::uint64_t{1} << 31, 4); },
         "invalid argument: 2 * num_kv_heads * head_dim = 2 * 4294967296 * 2147483648 does not fit in 64 bits"},
        {"kv_dim wraps", [] { return flat_to_paged(eight, kMax, 3, 4); },
         "invalid argument: 2 * num_kv_heads * head_dim = 2 * 18446744073709551615 * 3 does not fit in 64 bits"},
        // 2 * kv_dim wrapping to exactly 2 would accept 2 floats as one token.
        {"2 * kv_dim wraps to 2", [] { return flat_to_paged(two, (kMax >> 1) + 2, 1, 1); },
         "invalid argument: 2 * num_kv_heads * head_dim = 2 * 9223372036854775809 * 1 does not fit in 64 bits"},
        // One token in a huge block: the padded size would wrap or be unaddressable.
        {"padded size wraps", [] { return flat_to_paged(eight, 1, 4, kMax); },
         "invalid argument: padded size of 1 blocks of 18446744073709551615 token slots of 4 floats is too large"},
        {"padded size unaddressable", [] { return flat_to_paged(eight, 1, 4, std::uint64_t{1} << 60); },
         "invalid argument: padded size of 1 blocks of 1152921504606846976 token slots of 4 floats is too large"},
    };
    // Each case must fail with InvalidArgument and exactly the listed message.
    for (const auto& c : cases) {
        auto r = c.call();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << c.name;
        EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
}

TEST(PagedToFlat, ErrorsInCheckOrder) {
    const std::vector<float> eight(8), four(4);
    struct Case {
        std::uint64_t seq_len, heads, head_dim;
        const std::vector<float>* k;
        const std::vector<float>* v;
        const char* text;
    };
    // The zero-shape check comes first; with kv_dim 2, seq_len 5 needs 10 floats per buffer but
    // only 8 exist, and either buffer being short fails.
    const Case cases[] = {
        {5, 0, 2, &eight, &eight, "invalid argument: num_kv_heads and head_dim must be > 0"},
        {5, 1, 0, &eight, &eight, "invalid argument: num_kv_heads and head_dim must be > 0"},
        {5, 1, 2, &eight, &eight, "invalid argument: seq_len=5 exceeds block buffer capacity (k=8, v=8, kv_dim=2)"},
        {3, 1, 2, &eight, &four, "invalid argument: seq_len=3 exceeds block buffer capacity (k=8, v=4, kv_dim=2)"},
        {3, 1, 2, &four, &eight, "invalid argument: seq_len=3 exceeds block buffer capacity (k=4, v=8, kv_dim=2)"},
        {1, kMax, 2, &eight, &eight,
         "invalid argument: num_kv_heads * head_dim = 18446744073709551615 * 2 does not fit in 64 bits"},
        // seq_len * kv_dim would wrap to 0 and pass the capacity check.
        {std::uint64_t{1} << 62, 1, 4, &eight, &eight,
         "invalid argument: seq_len=4611686018427387904 exceeds block buffer capacity (k=8, v=8, kv_dim=4)"},
    };
    // Each case must fail with InvalidArgument and exactly its message.
    for (const auto& c : cases) {
        auto r = paged_to_flat(*c.k, *c.v, c.seq_len, c.heads, c.head_dim);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

}  // namespace
}  // namespace qmr
