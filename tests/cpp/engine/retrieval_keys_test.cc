// The engine's embedding table, projection and load count.
#include <gtest/gtest.h>

#include <vector>

#include "engine_test_util.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::open_engine;

TEST(EngineRetrievalKeys, TablesAndProjectionAreReplacedWholesaleAndLoadsCounted) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const std::vector<TokenId> ids{1, 7, -3};
    EXPECT_EQ(e.embedding_table_load_count(), 0u);
    // Without a table there is no key, whatever the strategy.
    for (const char* strategy : {"last_token", "projected", "no such strategy"}) {
        auto key = e.compute_retrieval_key(ids, strategy);
        ASSERT_TRUE(key) << strategy;
        EXPECT_FALSE(*key) << strategy;
    }

    ASSERT_TRUE(e.load_embedding_table({0, 0, 1, 2, 3, 4, 5, 6}, 4, 2));
    ASSERT_TRUE(e.load_embedding_table({10, 11, 12, 13, 14, 15}, 3, 2));
    EXPECT_EQ(e.embedding_table_load_count(), 2u);
    EXPECT_EQ(e.compute_retrieval_key(ids, "last_token").value(), (RetrievalKey{12, 13}));

    auto no_matrix = e.compute_retrieval_key(ids, "projected");
    ASSERT_FALSE(no_matrix);
    EXPECT_EQ(no_matrix.error().message(),
              "invalid argument: projected strategy requires set_projection_matrix() first");

    ASSERT_TRUE(e.set_projection_matrix({1, 0, 0, 1, 1, 1}, 3, 2));
    EXPECT_EQ(e.embedding_table_load_count(), 2u);
    EXPECT_EQ(e.compute_retrieval_key(ids, "projected").value(), (RetrievalKey{12, 13, 25}));

    // Buffers of the wrong shape are refused and change nothing.
    EXPECT_EQ(e.load_embedding_table({1, 2, 3}, 2, 2).error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(e.set_projection_matrix({1, 2, 3}, 2, 2).error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(e.embedding_table_load_count(), 2u);
    EXPECT_EQ(e.embedding_table()->vocab_size(), 3u);
    EXPECT_EQ(e.compute_retrieval_key(ids, "projected").value(), (RetrievalKey{12, 13, 25}));

    // A refresh leaves the table, the projection and the count alone.
    ASSERT_TRUE(e.refresh());
    EXPECT_EQ(e.embedding_table_load_count(), 2u);
    EXPECT_EQ(e.compute_retrieval_key(ids, "projected").value(), (RetrievalKey{12, 13, 25}));
}

}  // namespace
}  // namespace qmr
