// The graph stage: when it is activated, over which cells, when the saved
// graph is reused and when it is built again, and how failures leave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "qmr/index/vamana/vamana_file.h"
#include "qmr/index/vamana/vamana_index.h"
#include "qmr/storage/deletion_log.h"
#include "qmr/storage/fault_injection.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"
#include "test_util/neighbour_list.h"

namespace qmr {
namespace {

using test::axis_key;
using test::layer;
using test::open_engine;
using test::pack_request;
using test::write_pack;

const VamanaIndex* graph_stage(const Engine& e) {
    if (!e.has_vamana()) return nullptr;
    return dynamic_cast<const VamanaIndex*>(e.pipeline().stages().back().get());
}

std::set<CellId> graph_cells(const Engine& e) {
    std::set<CellId> out;
    for (const VamanaNode& n : graph_stage(e)->nodes()) out.insert(n.cell_id);
    return out;
}

std::set<CellId> key_cells(const Engine& e) {
    std::set<CellId> out;
    for (const auto& [pack, cells] : e.pack_directory().cells_by_pack()) out.insert(cells.front());
    return out;
}

void write_batch(Engine& e, std::vector<PackWriteRequest> requests) {
    auto ids = e.mem_write_batch_packs(std::move(requests));
    ASSERT_TRUE(ids) << ids.error().message();
}

std::string graph_file(const test::TempDir& dir) { return dir.file("vamana.idx"); }

// Marks the saved graph's entry unset (all ones at offset 16). A graph that
// is loaded keeps it unset; a build always sets one: so the mark tells a
// load from a build.
void mark_saved_graph(const test::TempDir& dir) {
    test::Bytes b = test::read_bytes(graph_file(dir));
    ASSERT_GE(b.size(), 32u);
    std::fill(b.begin() + 16, b.begin() + 24, 0xFF);
    test::write_bytes(graph_file(dir), b);
}

bool loaded_marked_graph(const Engine& e) { return graph_stage(e) != nullptr && !graph_stage(e)->entry(); }

TEST(VamanaActivation, DirectSingleWritesNeverActivateABatchDoes) {
    test::TempDir dir;
    Engine e = open_engine(dir.path(), std::nullopt, 5);
    for (int i = 0; i < 5; ++i) write_pack(e, pack_request(1, axis_key(i), {layer(0)}));
    EXPECT_EQ(e.cell_count(), 10u);
    EXPECT_FALSE(e.has_vamana());
    EXPECT_EQ(e.pipeline_stage_count(), 2u);
    EXPECT_FALSE(std::filesystem::exists(graph_file(dir)));

    write_batch(e, {pack_request(1, axis_key(5), {layer(0), layer(1)})});
    EXPECT_TRUE(e.has_vamana());
    EXPECT_TRUE(e.status().vamana_active);
    EXPECT_EQ(e.pipeline_stage_count(), 3u);
    EXPECT_EQ(e.vamana_dim(), 8u);
    // One node per key cell, none for layer cells; linked and saved.
    const VamanaIndex* g = graph_stage(e);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->dim(), 8u);
    EXPECT_EQ(g->max_degree(), 16u);
    EXPECT_EQ(graph_cells(e), key_cells(e));
    EXPECT_TRUE(g->entry());
    for (std::size_t i = 0; i < g->nodes().size(); ++i) EXPECT_EQ(g->neighbours(i).size(), 5u);
    EXPECT_TRUE(std::filesystem::exists(graph_file(dir)));

    // Later writes enter the stage as unlinked nodes; the file is not touched.
    const test::Bytes saved = test::read_bytes(graph_file(dir));
    const PackId later = write_pack(e, pack_request(1, axis_key(6)));
    const CellId later_key = e.pack_directory().cells_of(later)->front();
    ASSERT_TRUE(g->node_of(later_key));
    EXPECT_TRUE(test::neighbour_list(*g, *g->node_of(later_key)).empty());
    EXPECT_EQ(test::read_bytes(graph_file(dir)), saved);
    // An explicit refresh keeps the stage (here rebuilt: a cell was added).
    ASSERT_TRUE(e.refresh());
    EXPECT_EQ(e.pipeline_stage_count(), 3u);
    EXPECT_EQ(graph_cells(e), key_cells(e));
}

TEST(VamanaActivation, ReopenLoadsAnUnchangedGraphAndRebuildsAfterAWrite) {
    test::TempDir dir;
    {
        Engine e = open_engine(dir.path(), std::nullopt, 4);
        write_batch(e, {pack_request(1, axis_key(0), {layer(0)}), pack_request(1, axis_key(1), {layer(0)}),
                        pack_request(2, axis_key(2), {layer(0)})});
        ASSERT_TRUE(e.has_vamana());
    }
    mark_saved_graph(dir);
    const test::Bytes marked = test::read_bytes(graph_file(dir));
    {
        Engine e = open_engine(dir.path(), std::nullopt, 4);
        EXPECT_TRUE(loaded_marked_graph(e));
        EXPECT_EQ(test::read_bytes(graph_file(dir)), marked);
        // The loaded graph holds the stored keys and answers searches.
        const VamanaIndex* g = graph_stage(e);
        EXPECT_EQ(graph_cells(e), key_cells(e));
        for (std::size_t i = 0; i < g->nodes().size(); ++i) EXPECT_EQ(g->values(i).size, 8u);
        auto read = e.mem_read_pack(axis_key(2), 1, std::nullopt);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->size(), 1u);
        EXPECT_EQ(read->front().pack_id, 3u);
        // A refresh with nothing new loads it again.
        ASSERT_TRUE(e.refresh());
        EXPECT_TRUE(loaded_marked_graph(e));
        write_pack(e, pack_request(1, axis_key(3)));
    }
    Engine e = open_engine(dir.path(), std::nullopt, 4);
    EXPECT_FALSE(loaded_marked_graph(e));
    ASSERT_NE(graph_stage(e), nullptr);
    EXPECT_EQ(graph_cells(e), key_cells(e));
    EXPECT_EQ(graph_cells(e).size(), 4u);
    EXPECT_NE(test::read_bytes(graph_file(dir)), marked);
}

TEST(VamanaActivation, AStoreBelowTheThresholdStaysWithoutGraph) {
    test::TempDir dir;
    {
        Engine e = open_engine(dir.path(), std::nullopt, 4);
        write_batch(e, {pack_request(1, axis_key(0), {layer(0)}), pack_request(1, axis_key(1), {layer(0)})});
        ASSERT_TRUE(e.has_vamana());
    }
    // The same store under a higher threshold: no stage, the file is ignored.
    Engine e = open_engine(dir.path(), std::nullopt, 5);
    EXPECT_FALSE(e.has_vamana());
    EXPECT_EQ(e.pipeline_stage_count(), 2u);
}

TEST(VamanaActivation, KeysOfAnotherLengthStaySearchableWithoutNodes) {
    test::TempDir dir;
    {
        Engine e = open_engine(dir.path(), std::nullopt, 3);
        write_pack(e, pack_request(1, axis_key(0, 0.0f, 64)));
        write_pack(e, pack_request(1, axis_key(1, 0.0f, 64)));
        write_batch(e, {pack_request(1, axis_key(2, 0.0f, 32))});
        ASSERT_TRUE(e.has_vamana());
        EXPECT_EQ(e.vamana_dim(), 64u);
        EXPECT_EQ(graph_cells(e), (std::set<CellId>{0, 1}));
        auto read = e.mem_read_pack(axis_key(2, 0.0f, 32), 1, std::nullopt);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->size(), 1u);
        EXPECT_EQ(read->front().pack_id, 3u);
    }
    // The saved graph never covers every searchable cell: every reopen builds.
    for (int round = 0; round < 2; ++round) {
        mark_saved_graph(dir);
        Engine e = open_engine(dir.path(), std::nullopt, 3);
        EXPECT_FALSE(loaded_marked_graph(e)) << round;
        EXPECT_EQ(graph_cells(e), (std::set<CellId>{0, 1})) << round;
    }
}

TEST(VamanaActivation, ASavedGraphOfOtherCellsIsRebuiltEvenAtTheSameCount) {
    test::TempDir dir;
    {
        Engine e = open_engine(dir.path(), std::nullopt, 4);
        write_batch(e, {pack_request(1, axis_key(0), {layer(0)}), pack_request(1, axis_key(1), {layer(0)})});
        ASSERT_TRUE(e.has_vamana());
        // One more pack after the save, and one of the saved ones deleted:
        // as many live key cells as saved nodes, but not the same cells.
        write_pack(e, pack_request(1, axis_key(2)));
    }
    ASSERT_TRUE(DeletionLog::open(dir.path())->append(1));
    mark_saved_graph(dir);
    Engine e = open_engine(dir.path(), std::nullopt, 4);
    EXPECT_FALSE(loaded_marked_graph(e));
    // Cells of deleted packs stay out of the graph as they stay out of the
    // other stages.
    EXPECT_EQ(graph_cells(e), key_cells(e));
    EXPECT_EQ(graph_cells(e), (std::set<CellId>{2, 4}));
}

TEST(VamanaActivation, ABadGraphFileFailsEveryOpenAndRefresh) {
    test::TempDir dir;
    {
        Engine e = open_engine(dir.path(), std::nullopt, 2);
        write_batch(e, {pack_request(1, axis_key(0)), pack_request(1, axis_key(1))});
        ASSERT_TRUE(e.has_vamana());
    }
    Engine e = open_engine(dir.path(), std::nullopt, 2);
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t byte;
        const char* text;
    } cases[] = {
        {"wrong magic", 0, 'X', "bad vamana magic"},
        {"version 2", 4, 2, "unsupported vamana version"},
    };
    const test::Bytes good = test::read_bytes(graph_file(dir));
    for (const Case& c : cases) {
        test::Bytes bad = good;
        bad[c.offset] = c.byte;
        test::write_bytes(graph_file(dir), bad);
        auto opened = Engine::open(dir.path(), std::nullopt, 2);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().kind(), ErrorKind::Io) << c.name;
        EXPECT_NE(opened.error().message().find(c.text), std::string::npos) << opened.error().message();
        auto refreshed = e.refresh();
        ASSERT_FALSE(refreshed) << c.name;
        EXPECT_NE(refreshed.error().message().find(c.text), std::string::npos) << refreshed.error().message();
        EXPECT_FALSE(e.has_vamana()) << c.name;
    }
    test::write_bytes(graph_file(dir), good);
    ASSERT_TRUE(e.refresh());
    EXPECT_TRUE(e.has_vamana());
}

// The saved graph is derived data: a write whose graph cannot be saved
// still succeeds, with the stage serving from memory, and the save is tried
// again at the next write.
TEST(VamanaActivation, AGraphThatCannotBeSavedServesFromMemoryAndIsSavedLater) {
    test::TempDir dir;
    Engine e = open_engine(dir.path(), std::nullopt, 2);
    // A directory where the file should go makes the save fail.
    std::filesystem::create_directory(graph_file(dir));
    write_batch(e, {pack_request(1, axis_key(0)), pack_request(1, axis_key(1))});
    EXPECT_TRUE(e.has_vamana());
    EXPECT_EQ(e.pipeline_stage_count(), 3u);
    EXPECT_EQ(e.mem_read_pack(axis_key(1), 1, std::nullopt)->front().pack_id, 2u);
    write_batch(e, {pack_request(1, axis_key(2))});  // fails to save again, quietly
    EXPECT_TRUE(std::filesystem::is_directory(graph_file(dir)));

    std::filesystem::remove(graph_file(dir));
    write_pack(e, pack_request(1, axis_key(3)));  // even a direct single write saves it
    EXPECT_EQ(graph_cells(e).size(), 4u);
    auto saved = VamanaIndex::load(dir.path(), {});
    ASSERT_TRUE(saved && saved->has_value());
    EXPECT_EQ((*saved)->len(), 4u);
}

// On a full disk the directory still opens and refreshes when only the
// graph's save fails: the stage serves from memory, and the save is tried
// again at the next write or refresh once there is room.
TEST(VamanaActivation, AFullDiskStillOpensAndTheGraphIsSavedOnceThereIsRoom) {
    for (bool stale_file : {false, true}) {
        for (bool retried_by_refresh : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (stale_file ? "a saved graph to bring up to date" : "no saved graph")
                                              << (retried_by_refresh ? ", saved by a refresh" : ", saved by a write"));
            test::TempDir dir;
            {
                // Direct single writes never activate the stage: nothing
                // is saved for them.
                Engine e = open_engine(dir.path(), std::nullopt, 2);
                if (stale_file) write_batch(e, {pack_request(1, axis_key(0)), pack_request(1, axis_key(1))});
                for (std::size_t i = stale_file ? 2 : 0; i < 3; ++i) write_pack(e, pack_request(1, axis_key(i)));
            }
            ASSERT_EQ(std::filesystem::exists(graph_file(dir)), stale_file);
            const test::Bytes before = stale_file ? test::read_bytes(graph_file(dir)) : test::Bytes{};
            io::faults::Scope faults;
            io::faults::fail_from(io::FaultOp::Write, 1, ENOSPC);
            auto e = Engine::open(dir.path(), std::nullopt, 2);
            ASSERT_TRUE(e) << e.error().message();
            EXPECT_TRUE(e->has_vamana());
            EXPECT_EQ(graph_cells(*e).size(), 3u);
            EXPECT_EQ(e->mem_read_pack(axis_key(2), 1, std::nullopt)->front().pack_id, 3u);
            ASSERT_TRUE(e->refresh());
            EXPECT_TRUE(e->has_vamana());
            EXPECT_EQ(test::read_bytes(graph_file(dir)), before);
            EXPECT_FALSE(std::filesystem::exists(dir.file(VAMANA_TEMP_FILE_NAME)));

            io::faults::reset();
            if (retried_by_refresh) {
                ASSERT_TRUE(e->refresh());
            } else {
                write_pack(*e, pack_request(1, axis_key(3)));
            }
            auto saved = VamanaIndex::load(dir.path(), {});
            ASSERT_TRUE(saved && saved->has_value());
            EXPECT_EQ((*saved)->len(), retried_by_refresh ? 3u : 4u);
        }
    }
}

// Graph hits carry no owner. Once the graph stage is active, a read
// filtered by owner must still rank only that owner's cells, whichever stage
// found them: two cells per owner, keys of very different norms (so other
// owners' keys outscore the owner's own), and every exact self-match found.
TEST(VamanaActivation, OwnerFilteredReadsFindTheOwnersCellsPastTheGraphCut) {
    test::TempDir dir;
    Engine e = open_engine(dir.path(), std::nullopt, 200);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> norm(0.1f, 10.0f);
    auto random_key = [&] {
        std::vector<float> k(16);
        const float scale = norm(rng);
        for (float& v : k) v = unit(rng) * scale;
        return k;
    };
    constexpr OwnerId kOwners = 150;
    std::vector<std::vector<float>> pack_keys;
    std::vector<PackWriteRequest> packs;
    std::vector<CellWriteRequest> cells;
    for (OwnerId o = 0; o < 2 * kOwners; ++o) {
        pack_keys.push_back(random_key());
        packs.push_back(pack_request(o / 2, pack_keys.back()));
        cells.push_back(CellWriteRequest{1000 + o / 2, 0, random_key(), {1.0f}, 50.0f, std::nullopt});
    }
    write_batch(e, std::move(packs));
    auto cell_ids = e.mem_write_batch(cells);
    ASSERT_TRUE(cell_ids) << cell_ids.error().message();
    ASSERT_TRUE(e.has_vamana());

    for (std::size_t i = 0; i < cells.size(); ++i) {
        const OwnerId owner = cells[i].owner;
        auto hits = e.mem_read(cells[i].key, 5, owner);
        ASSERT_TRUE(hits) << hits.error().message();
        std::set<CellId> got;
        for (const CellReadResult& h : *hits) got.insert(h.cell.cell_id);
        EXPECT_EQ(got, (std::set<CellId>{(*cell_ids)[i & ~std::size_t{1}], (*cell_ids)[i | 1]})) << "cell " << i;

        const OwnerId pack_owner = owner - 1000;
        auto read = e.mem_read_pack(pack_keys[i], 5, pack_owner);
        ASSERT_TRUE(read) << read.error().message();
        const std::vector<PackId> want{PackId{2 * pack_owner + 1}, PackId{2 * pack_owner + 2}};
        std::vector<PackId> ids = test::pack_ids(*read);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, want) << "pack " << i;
    }
}

}  // namespace
}  // namespace qmr
