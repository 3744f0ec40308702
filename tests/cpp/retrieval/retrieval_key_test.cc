/*
 * Tests how retrieval keys are built from token ids. last_token takes the embedding row of the
 * last id inside the vocabulary, mean_pool averages the rows of every id inside it, and projected
 * multiplies an embedding by a kv_dim × hidden matrix. Ids outside the vocabulary are skipped. A
 * missing table, or no usable id, yields no key. Wrong buffer shapes, unknown strategy names and
 * mismatched hidden sizes yield InvalidArgument errors.
 */
#include "qmr/retrieval/retrieval_key.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

namespace qmr {
namespace {

using Ids = std::vector<TokenId>;
using Key = std::optional<RetrievalKey>;

// Throws on a malformed fixture, so the test fails loudly instead of checking a bogus table.
EmbeddingTable table_of(std::vector<float> data, std::size_t vocab, std::size_t hidden) {
    auto t = EmbeddingTable::make(std::move(data), vocab, hidden);
    if (!t) throw std::runtime_error(t.error().message());
    return std::move(*t);
}

ProjectionMatrix matrix_of(std::vector<float> data, std::size_t kv_dim, std::size_t hidden) {
    auto m = ProjectionMatrix::make(std::move(data), kv_dim, hidden);
    if (!m) throw std::runtime_error(m.error().message());
    return std::move(*m);
}

// Rows (0.5, 1), (2, 3), (4, 5), (6, 7).
const std::optional<EmbeddingTable> kTable = table_of({0.5f, 1, 2, 3, 4, 5, 6, 7}, 4, 2);
// An empty optional, used by strategies that run without a projection matrix.
const std::optional<ProjectionMatrix> kNoMatrix;

// Returns the optional key on success and turns any error into an exception, so tests that expect
// errors call compute_retrieval_key directly.
Key key(const Ids& ids, std::string_view strategy,
        const std::optional<ProjectionMatrix>& matrix = kNoMatrix) {
    auto r = compute_retrieval_key(kTable, matrix, ids, strategy);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
}

TEST(RetrievalKey, LastTokenAndMeanPoolSkipInvalidIds) {
    // 7 and -3 lie outside the four-row vocabulary, which leaves only id 1 and its row (2, 3) for
    // both strategies.
    EXPECT_EQ(key({1, 7, -3}, "last_token"), (RetrievalKey{2, 3}));
    EXPECT_EQ(key({1, 7, -3}, "mean_pool"), (RetrievalKey{2, 3}));
    // A repeated id counts every time; the sum is scaled by the reciprocal.
    const float third = 1.0f / 3.0f;
    EXPECT_EQ(key({0, 0, 2}, "mean_pool"), (RetrievalKey{(0.5f + 0.5f + 4) * third, (1.0f + 1 + 5) * third}));
    // 4 and both int64 extremes are out of range, so id 0 is the last valid token.
    EXPECT_EQ(key({3, 0, 4, INT64_MIN, INT64_MAX}, "last_token"), (RetrievalKey{0.5f, 1}));
    for (const char* s : {"last_token", "mean_pool"}) {
        EXPECT_EQ(key({}, s), std::nullopt) << s;
        // No ids, or no id inside the vocabulary, gives no key rather than an error.
        EXPECT_EQ(key({4, -1}, s), std::nullopt) << s;
    }
}

TEST(RetrievalKey, ProjectedKeys) {
    // Row-major 3 × 2 with rows (1, 0), (0, 1), (1, 1), so an embedding (a, b) maps to (a, b, a +
    // b).
    const std::optional<ProjectionMatrix> m = matrix_of({1, 0, 0, 1, 1, 1}, 3, 2);
    const auto t = table_of({1, 2}, 1, 2);
    EXPECT_EQ(*t.projected_key(*m, Ids{0}), (RetrievalKey{1, 2, 3}));
    // Only id 1 is in range; its row (2, 3) projects to (2, 3, 5).
    EXPECT_EQ(key({9, 1, 5}, "projected", m), (RetrievalKey{2, 3, 5}));
    EXPECT_EQ(key({}, "projected", m), std::nullopt);
    EXPECT_EQ(key({4}, "projected", m), std::nullopt);
    // hidden_size 0: kv_dim zeros.
    const auto flat = table_of({}, 3, 0);
    // Each output value is a dot product over zero elements.
    EXPECT_EQ(*flat.projected_key(matrix_of({}, 2, 0), Ids{1}), (RetrievalKey{0, 0}));
}

TEST(RetrievalKey, ErrorsAndWhenThereIsNoKeyInstead) {
    const std::optional<ProjectionMatrix> wide = matrix_of({1, 2, 3}, 1, 3);
    const std::optional<EmbeddingTable> none;
    struct Case {
        const char* name;
        // The references bind to kTable, kNoMatrix or the locals above, all of which outlive the
        // loop.
        const std::optional<EmbeddingTable>& table;
        const std::optional<ProjectionMatrix>& matrix;
        Ids ids;
        std::string strategy;
        std::string error;  // empty: no key and no error
    } cases[] = {
        {"no table, unknown name", none, kNoMatrix, {1}, "nearest", ""},
        {"no table, projected without matrix", none, kNoMatrix, {1}, "projected", ""},
        {"projected without matrix", kTable, kNoMatrix, {1}, "projected",
         "invalid argument: projected strategy requires set_projection_matrix() first"},
        {"hidden sizes differ, whatever the ids", kTable, wide, {}, "projected",
         "invalid argument: projection hidden_size must match embedding table hidden_size"},
        {"names match exactly", kTable, kNoMatrix, {1}, "LAST_TOKEN",
         "invalid argument: unknown retrieval-key strategy: LAST_TOKEN. (expected last_token | mean_pool | "
         "projected)"},
        {"unknown name with no ids", kTable, kNoMatrix, {}, "",
         "invalid argument: unknown retrieval-key strategy: . (expected last_token | mean_pool | projected)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a table every case here gives no key, even an unknown name; with a table, a
        // hidden-size mismatch is reported even when ids is empty.
        auto r = compute_retrieval_key(c.table, c.matrix, c.ids, c.strategy);
        if (c.error.empty()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, std::nullopt);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(RetrievalKey, BuffersOfTheWrongShapeAreRefused) {
    EXPECT_TRUE(EmbeddingTable::make({1, 2, 3, 4, 5, 6}, 3, 2));
    // Zero rows of width 5 need zero values, so the empty buffer is accepted.
    EXPECT_TRUE(EmbeddingTable::make({}, 0, 5));
    auto t = EmbeddingTable::make({1, 2, 3}, 2, 2);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "invalid argument: embedding table has 3 values, not vocab_size 2 x hidden_size 2");
    // A product that overflows never matches.
    EXPECT_FALSE(EmbeddingTable::make({1, 2}, SIZE_MAX / 2 + 1, 4));
    // A 3 × 1 matrix needs three values, not four.
    auto m = ProjectionMatrix::make({1, 2, 3, 4}, 3, 1);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), ErrorKind::InvalidArgument);
    // SIZE_MAX × 2 exceeds the range in the same way.
    EXPECT_FALSE(ProjectionMatrix::make({1}, SIZE_MAX, 2));
}

// Each key value is the scalar dot of a matrix row and the embedding,
// summed in element order: the eight-row kernel must equal it bit for bit.
TEST(RetrievalKey, ProjectionEqualsTheScalarLoop) {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    // 7, 8 and 9 straddle an eight-row block, and 20 leaves a remainder of four after two blocks.
    for (std::size_t kv_dim : {1u, 7u, 8u, 9u, 20u}) {
        for (std::size_t hidden : {1u, 3u, 16u, 37u}) {
            std::vector<float> data(kv_dim * hidden), emb(hidden);
            for (float& x : data) x = normal(rng);
            for (float& x : emb) x = normal(rng);
            const auto m = matrix_of(data, kv_dim, hidden);
            const auto got = m.apply(emb);
            ASSERT_EQ(got.size(), kv_dim);
            for (std::size_t r = 0; r < kv_dim; ++r) {
                float s = 0.0f;
                for (std::size_t j = 0; j < hidden; ++j) s += data[r * hidden + j] * emb[j];
                // Comparing bit patterns rejects any change in summation order that
                // EXPECT_FLOAT_EQ's tolerance would let through.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got[r]), std::bit_cast<std::uint32_t>(s))
                    << kv_dim << "x" << hidden << " row " << r;
                // at(r, c) reads the row-major element r × hidden + c; this checks the last
                // column.
                EXPECT_EQ(m.at(r, hidden - 1), data[r * hidden + hidden - 1]);
            }
        }
    }
}

}  // namespace
}  // namespace qmr
