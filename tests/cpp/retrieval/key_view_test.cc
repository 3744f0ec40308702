/*
 * Checks how KeyView::decode sorts a flat float key into plain, per-token or malformed, and the
 * token count, dimension and rows each case yields. It also checks that pooled() returns
 * to_vector()'s values bit for bit, whatever the scratch buffer held. Further tests cover that
 * pool_key multiplies the row sum by the float reciprocal of the row count, and the layout both
 * encoders write. The table cases build their keys with key_with, so each row's contents follow
 * from its position.
 */
#include "qmr/retrieval/key_view.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

namespace qmr {
namespace {

// Serves both as a header value and as the fill of scratch buffers, so stale scratch contents
// would show up in pooled output.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A key of `len` floats whose element 0 is h0 and element 33 (when present)
// is dim_value; the rest count up from 1 so rows are recognisable.
std::vector<float> key_with(std::size_t len, float h0, float dim_value) {
    std::vector<float> k(len, 0.0f);
    // Body values run 1, 2, 3… from the first float after the header, so row t begins with
    // t*dim+1; the row(1) check in DecodeTable relies on this.
    for (std::size_t i = ENCODING_HEADER_SIZE; i < len; ++i) k[i] = static_cast<float>(i - ENCODING_HEADER_SIZE + 1);
    if (len > 0) k[0] = h0;
    // Keys of 33 floats or fewer get no dimension, which is how the short-key cases leave it
    // unset.
    if (len > ENCODING_DIM_IDX) k[ENCODING_DIM_IDX] = dim_value;
    return k;
}

TEST(KeyView, DecodeTable) {
    using K = KeyView::Kind;
    struct Case {
        const char* name;
        std::vector<float> key;
        K kind;
        std::size_t n_tokens;
        std::size_t dim;
    };
    // With the 64-float header the Encoders test shows, a 72-float key has an 8-float body. Dim 4
    // gives two rows and dim 8 gives one. Dim 4.5 rounds to 5, which leaves a remainder of 3, so
    // the key is malformed.
    const Case cases[] = {
        {"empty key is plain", {}, K::Plain, 1, 0},
        {"header only, no rows", key_with(64, ENCODING_SENTINEL, 4), K::Malformed, 0, 0},
        {"two rows of four", key_with(72, ENCODING_SENTINEL, 4), K::PerToken, 2, 4},
        {"4.4 rounds to 4", key_with(72, ENCODING_SENTINEL, 4.4f), K::PerToken, 2, 4},
        {"4.5 rounds to 5, 8 not a multiple", key_with(72, ENCODING_SENTINEL, 4.5f), K::Malformed, 0, 0},
        {"2.5 rounds away from zero to 3", key_with(70, ENCODING_SENTINEL, 2.5f), K::PerToken, 2, 3},
        {"negative dim is 0", key_with(72, ENCODING_SENTINEL, -3), K::Malformed, 0, 0},
        {"NaN dim is 0", key_with(72, ENCODING_SENTINEL, kNaN), K::Malformed, 0, 0},
        {"huge dim saturates", key_with(72, ENCODING_SENTINEL, 1e30f), K::Malformed, 0, 0},
        {"dim 0.4 rounds to 0", key_with(72, ENCODING_SENTINEL, 0.4f), K::Malformed, 0, 0},
        {"dim equal to the row area", key_with(72, ENCODING_SENTINEL, 8), K::PerToken, 1, 8},
        {"sentinel at exactly -1e8", key_with(72, -1e8f, 4), K::PerToken, 2, 4},
        {"just above -1e8 is plain", key_with(72, std::nextafter(-1e8f, 0.0f), 4), K::Plain, 1, 72},
        {"short key with sentinel", key_with(10, ENCODING_SENTINEL, 0), K::Malformed, 0, 0},
        {"short key at -5e7 is plain", key_with(10, -5e7f, 0), K::Plain, 1, 10},
        {"one float sentinel", {ENCODING_SENTINEL}, K::Malformed, 0, 0},
        {"NaN first, valid header", key_with(72, kNaN, 4), K::PerToken, 2, 4},
        {"NaN first, invalid header", key_with(72, kNaN, 5), K::Plain, 1, 72},
        {"NaN first, short", key_with(10, kNaN, 0), K::Plain, 1, 10},
        {"-inf first, valid header", key_with(72, -std::numeric_limits<float>::infinity(), 4), K::PerToken, 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KeyView v = KeyView::decode(c.key);
        EXPECT_EQ(v.kind(), c.kind);
        EXPECT_EQ(v.n_tokens(), c.n_tokens);
        EXPECT_EQ(v.dim(), c.dim);
        EXPECT_EQ(v.rows().size(), c.n_tokens * c.dim);
        if (c.kind == K::PerToken) {
            EXPECT_EQ(v.rows().data(), c.key.data() + ENCODING_HEADER_SIZE);
            // 1 % n_tokens picks row 1 when there are two rows and row 0 when there is one, so the
            // index stays valid; the expected value is index*dim+1 from key_with.
            EXPECT_EQ(v.row(1 % c.n_tokens)[0], static_cast<float>((1 % c.n_tokens) * c.dim + 1));
        }
        if (c.kind == K::Malformed) {
            EXPECT_TRUE(v.to_vector().empty());
        }
        // The pooled values without a copy are to_vector's, bit for bit,
        // whatever the scratch buffer held before.
        const std::vector<float> want = v.to_vector();
        // Scratch sizes of empty, exactly dim and larger than needed, each filled with NaN, so any
        // value leaked from scratch would break the bit comparison.
        for (std::size_t held : {std::size_t{0}, c.dim, std::size_t{100}}) {
            std::vector<float> scratch(held, kNaN);
            const std::span<const float> got = v.pooled(scratch);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t j = 0; j < want.size(); ++j)
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got[j]), std::bit_cast<std::uint32_t>(want[j])) << j;
            // A plain key must come back as the key's own storage, not as a copy in scratch.
            if (c.kind == K::Plain) {
                EXPECT_EQ(got.data(), c.key.data());
            }
        }
    }
}

TEST(KeyView, PoolingIsTheRowSumTimesTheReciprocal) {
    EXPECT_EQ(pool_key(encode_token_matrix(std::vector<std::vector<float>>{{1, 2}, {3, 5}})),
              (std::vector<float>{2, 3.5f}));
    EXPECT_EQ(pool_key(encode_token_matrix(std::vector<std::vector<float>>{{0.1f, -7}})),
              (std::vector<float>{0.1f, -7}));
    // A plain key pools to itself.
    EXPECT_EQ(pool_key(std::vector<float>{1, 2, 3}), (std::vector<float>{1, 2, 3}));

    // Three rows: a multiplication by (1/3 in f32) differs from a division by
    // 3 for some sums, so compare bit for bit against the stated formula.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    for (std::size_t n : {3u, 7u, 11u, 100u}) {
        const std::size_t dim = 16;
        std::vector<float> data(n * dim);
        for (float& x : data) x = dist(rng);
        const auto pooled = pool_key(encode_token_key(data, dim));
        ASSERT_EQ(pooled.size(), dim);
        // The reference sums in index order and multiplies by the f32 reciprocal (for n=3, 1/3
        // rounded to float); memcmp demands exactly this rather than a division by n.
        const float recip = 1.0f / static_cast<float>(n);
        for (std::size_t j = 0; j < dim; ++j) {
            float sum = 0.0f;
            for (std::size_t t = 0; t < n; ++t) sum += data[t * dim + j];
            const float want = sum * recip;
            EXPECT_EQ(std::memcmp(&pooled[j], &want, sizeof want), 0) << "n=" << n << " j=" << j;
        }
    }
}

TEST(KeyView, Encoders) {
    const auto enc = encode_token_matrix(std::vector<std::vector<float>>{{1, 2}, {3, 4}});
    std::vector<float> want(64, 0.0f);
    // Element 0 holds the sentinel; the table cases show any value at or below -1e8, -inf
    // included, also marks an encoded key. Element 33 holds the dimension.
    want[0] = -1e9f;
    want[33] = 2;
    want.insert(want.end(), {1, 2, 3, 4});
    EXPECT_EQ(enc, want);
    // No rows encode to an empty key, not a bare header.
    EXPECT_TRUE(encode_token_matrix(std::vector<std::vector<float>>{}).empty());

    const std::vector<float> flat{1, 2, 3, 4, 5, 6};
    const auto key = encode_token_key(flat, 3);
    // 64 header floats plus two rows of three.
    ASSERT_EQ(key.size(), 70u);
    const KeyView v = KeyView::decode(key);
    ASSERT_TRUE(v.is_per_token());
    EXPECT_EQ(v.n_tokens(), 2u);
    EXPECT_EQ(v.dim(), 3u);
    EXPECT_EQ(v.row(1)[2], 6.0f);
}

}  // namespace
}  // namespace qmr
