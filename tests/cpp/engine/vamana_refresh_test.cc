// A refresh brings the saved graph up to date instead of building it again:
// over stores that gain packs and cells, lose packs and are compacted, round
// after round, the saved file and the graph's searches must equal those of a
// graph built from scratch over the same store.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "qmr/index/vamana/vamana_index.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::open_engine;
using test::pack_request;
using Vec = std::vector<float>;

constexpr std::size_t kThreshold = 24;

const VamanaIndex& graph_stage(const Engine& e) {
    EXPECT_TRUE(e.has_vamana());
    return dynamic_cast<const VamanaIndex&>(*e.pipeline().stages().back());
}

// A key of the graph's length mostly, sometimes of another length (no node),
// with values that tie after quantization, and now and then NaN, an
// infinity or a subnormal.
Vec random_key(std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 19);
    std::uniform_int_distribution<int> small(-2, 2);
    std::normal_distribution<float> normal;
    Vec k(pick(rng) == 0 ? 6 : 8);
    for (float& x : k) {
        switch (pick(rng)) {
            case 0: x = std::numeric_limits<float>::quiet_NaN(); break;
            case 1: x = std::numeric_limits<float>::infinity(); break;
            case 2: x = std::numeric_limits<float>::denorm_min(); break;
            case 3: case 4: case 5: case 6: x = normal(rng); break;
            default: x = static_cast<float>(small(rng)); break;
        }
    }
    return k;
}

// The same store with no saved graph, opened: the graph built from scratch.
Engine built_copy(const std::string& from, const test::TempDir& to) {
    std::filesystem::remove_all(to.path());
    std::filesystem::copy(from, to.path(), std::filesystem::copy_options::recursive);
    std::filesystem::remove(to.file("vamana.idx"));
    return open_engine(to.path(), std::nullopt, kThreshold);
}

void expect_same_graph_searches(const Engine& a, const Engine& b, std::mt19937& rng) {
    for (int q = 0; q < 6; ++q) {
        const Vec query = random_key(rng);
        const auto x = graph_stage(a).search(query, 10, std::nullopt);
        const auto y = graph_stage(b).search(query, 10, std::nullopt);
        ASSERT_EQ(x.size(), y.size());
        for (std::size_t h = 0; h < x.size(); ++h) {
            EXPECT_EQ(x[h].cell_id, y[h].cell_id);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(x[h].score), std::bit_cast<std::uint32_t>(y[h].score));
        }
    }
}

TEST(VamanaRefresh, TheSavedGraphKeptUpToDateEqualsAFullBuild) {
    std::mt19937 rng(23);
    test::TempDir dir, copy;
    std::vector<PackId> packs;
    std::optional<Engine> e(open_engine(dir.path(), std::nullopt, kThreshold));
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // New packs (the first batch activates the graph) and cells.
        std::vector<PackWriteRequest> batch;
        const int n = round == 0 ? 60 : 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) batch.push_back(pack_request(1 + rng() % 3, random_key(rng), {test::layer(0)}));
        auto ids = e->mem_write_batch_packs(std::move(batch));
        ASSERT_TRUE(ids) << ids.error().message();
        packs.insert(packs.end(), ids->begin(), ids->end());
        if (round % 2 == 1) {
            ASSERT_TRUE(e->mem_write(7, 3, random_key(rng), {1.0f}, 10.0f, std::nullopt));
        }
        // Deleted packs leave the graph; compaction drops their cells.
        if (round >= 2) {
            const std::size_t victim = rng() % packs.size();
            ASSERT_TRUE(e->delete_pack(packs[victim]));
            packs.erase(packs.begin() + static_cast<std::ptrdiff_t>(victim));
        }
        if (round == 5) {
            ASSERT_TRUE(e->compact());
        }
        // A refresh in place, or a new open.
        if (round % 3 == 2) {
            e.reset();
            e.emplace(open_engine(dir.path(), std::nullopt, kThreshold));
            // A new open enters the cells in the graph's order: the graph
            // keeps no copy of the flat stage's keys.
            EXPECT_TRUE(graph_stage(*e).keys().shares_chunk_of(0));
        } else {
            ASSERT_TRUE(e->refresh());
        }
        Engine built = built_copy(dir.path(), copy);
        ASSERT_EQ(test::read_bytes(dir.file("vamana.idx")), test::read_bytes(copy.file("vamana.idx")));
        expect_same_graph_searches(*e, built, rng);
    }
    // Opened afresh, both stores answer pack reads alike.
    e.reset();
    Engine reopened = open_engine(dir.path(), std::nullopt, kThreshold);
    Engine built = built_copy(dir.path(), copy);
    for (int q = 0; q < 6; ++q) {
        const Vec query = random_key(rng);
        auto x = reopened.mem_read_pack(query, 5, std::nullopt);
        auto y = built.mem_read_pack(query, 5, std::nullopt);
        ASSERT_TRUE(x && y);
        ASSERT_EQ(test::pack_ids(*x), test::pack_ids(*y));
        for (std::size_t h = 0; h < x->size(); ++h)
            EXPECT_EQ(std::bit_cast<std::uint32_t>((*x)[h].score), std::bit_cast<std::uint32_t>((*y)[h].score));
    }
}

// Cells another engine wrote enter a refresh ahead of those the engine knew,
// so the flat stage holds them in another order than the graph: the saved
// graph, brought up to date or saved over exactly those cells by another
// engine, then takes its vectors from the keys the refresh read, and must
// equal a full build.
TEST(VamanaRefresh, CellsOfAnotherEngineEqualAFullBuild) {
    std::mt19937 rng(5);
    test::TempDir dir, copy;
    const auto write = [&](Engine& e, int n) {
        std::vector<PackWriteRequest> batch;
        for (int i = 0; i < n; ++i) {
            // All of the graph's length: a saved graph then covers every
            // searchable cell, and is taken up as it is.
            Vec key = random_key(rng);
            key.resize(8, 0.5f);
            batch.push_back(pack_request(1 + rng() % 3, std::move(key), {test::layer(0)}));
        }
        ASSERT_TRUE(e.mem_write_batch_packs(std::move(batch)));
    };
    Engine e = open_engine(dir.path(), std::nullopt, kThreshold);
    write(e, 60);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            Engine other = open_engine(dir.path(), std::nullopt, kThreshold);
            write(other, 1 + round * 3);
        }
        // Opened after those writes, an engine saves the graph over them:
        // the graph's nodes are then exactly the cells the refresh reads.
        if (round != 0) (void)open_engine(dir.path(), std::nullopt, kThreshold);
        ASSERT_TRUE(e.refresh());
        Engine built = built_copy(dir.path(), copy);
        ASSERT_EQ(test::read_bytes(dir.file("vamana.idx")), test::read_bytes(copy.file("vamana.idx")));
        expect_same_graph_searches(e, built, rng);
    }
}

// A compaction that has to start a segment for the cells it moves seals the
// one holding the newest cells; a later compaction can then drop that
// segment. A store opened afterwards must still hand out ids past every cell
// the saved graph names: were such an id given to a new key, the graph
// brought up to date at the next open would keep the neighbours computed for
// the old one.
TEST(VamanaRefresh, IdsOfCellsCompactedAwayAreNotGivenToNewKeys) {
    std::mt19937 rng(11);
    test::TempDir dir, copy;
    // One write batch per segment.
    constexpr std::uint64_t kSegment = 1;
    const auto key = [&] {
        Vec k = random_key(rng);
        k.resize(8, 0.25f);
        return k;
    };
    const auto write_batch = [&](Engine& e, int n) {
        std::vector<PackWriteRequest> batch;
        for (int i = 0; i < n; ++i) batch.push_back(pack_request(1, key()));
        auto ids = e.mem_write_batch_packs(std::move(batch));
        EXPECT_TRUE(ids) << ids.error().message();
        return ids ? *ids : std::vector<PackId>{};
    };
    {
        Engine e = open_engine(dir.path(), kSegment, kThreshold);
        (void)write_batch(e, kThreshold - 3);
        const std::vector<PackId> middle = write_batch(e, 3);
        const std::vector<PackId> newest = write_batch(e, 3);
        ASSERT_TRUE(e.delete_pack(middle[1]));
        ASSERT_TRUE(e.delete_pack(middle[2]));
        // Saved over every live cell, the newest included.
        ASSERT_TRUE(e.refresh());
        for (PackId p : newest) ASSERT_TRUE(e.delete_pack(p));
        // The first moves the middle segment's live cell to a new segment,
        // sealing the newest; the second drops the newest.
        ASSERT_TRUE(e.compact());
        ASSERT_TRUE(e.compact());
    }
    {
        // Too few cells for the graph at this open; single writes do not
        // build it.
        Engine e = open_engine(dir.path(), kSegment, kThreshold);
        ASSERT_FALSE(e.has_vamana());
        for (int i = 0; i < 4; ++i) test::write_pack(e, pack_request(1, key()));
    }
    Engine reopened = open_engine(dir.path(), kSegment, kThreshold);
    Engine built = built_copy(dir.path(), copy);
    ASSERT_EQ(test::read_bytes(dir.file("vamana.idx")), test::read_bytes(copy.file("vamana.idx")));
    expect_same_graph_searches(reopened, built, rng);
}

}  // namespace
}  // namespace qmr
