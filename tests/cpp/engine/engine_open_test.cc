#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "engine_test_util.h"
#include "qmr/engine/pipeline_builder.h"
#include "qmr/retrieval/per_token_index.h"
#include "qmr/storage/deletion_log.h"
#include "qmr/storage/trace_wal.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::open_engine;
using test::pack_request;
using test::write_pack;

const PerTokenIndex* per_token_stage(const Engine& e) {
    return e.pipeline().stages().front()->as_any();
}

TEST(EngineOpen, EmptyDirectory) {
    test::TempDir dir;
    test::ScopedEnv eager(PER_TOKEN_EAGER_ENV, std::nullopt);
    Engine e = open_engine(dir.file("engine"));
    // The per-token stage, then the flat stage.
    EXPECT_EQ(e.pipeline_stage_count(), 2u);
    ASSERT_NE(per_token_stage(e), nullptr);
    EXPECT_EQ(e.pipeline().stages()[1]->as_any(), nullptr);
    EXPECT_EQ(e.pipeline().over_fetch(), 2u);
    EXPECT_TRUE(per_token_stage(e)->top_n_enabled());
    EXPECT_FALSE(per_token_stage(e)->eager());
    EXPECT_EQ(per_token_stage(e)->config(), (PipelineConfig{512, 256, 64, 5}));
    EXPECT_EQ(e.cell_count(), 0u);
    EXPECT_EQ(e.pack_count(), 0u);
    EXPECT_EQ(e.next_cell_id(), 0u);
    EXPECT_EQ(e.next_pack_id(), 1u);
    EXPECT_EQ(e.slb().capacity(), 4096u);
    EXPECT_EQ(e.slb().dim(), 128u);
    EXPECT_FALSE(e.slb_dim());
    EXPECT_FALSE(e.has_vamana());
    EXPECT_FALSE(e.write_buffer());
    EXPECT_EQ(e.dir(), dir.file("engine"));
    const EngineStatus s = e.status();
    EXPECT_EQ(s.segment_count, 1u);
    EXPECT_EQ(s.slb_capacity, 4096u);
    EXPECT_EQ(s.slb_occupancy, 0u);
    EXPECT_EQ(s.arena_bytes, 8u);
    EXPECT_EQ(s.arena_bytes_per_cell, 0u);
    EXPECT_EQ(s.governance_entries, 0u);
    EXPECT_EQ(s.trace_edges, 0u);
}

TEST(EngineOpen, OpenFailuresAreErrors) {
    test::TempDir dir;
    // The engine path is a file: the block pool cannot create its directory.
    { std::ofstream(dir.file("plain")) << "x"; }
    auto e = Engine::open(dir.file("plain"), std::nullopt, 10);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::Io);
}

TEST(PipelineEnvironment, VariablesAreReadExactly) {
    constexpr std::size_t kDefault = 32768;
    struct Case {
        std::optional<std::string_view> capacity;
        std::optional<std::string_view> eager;
        PipelineEnv want;
    } cases[] = {
        {std::nullopt, std::nullopt, {kDefault, false}},
        {"", std::nullopt, {kDefault, false}},
        {"0", std::nullopt, {kDefault, false}},
        {"-5", std::nullopt, {kDefault, false}},
        {"+", std::nullopt, {kDefault, false}},
        {"-", std::nullopt, {kDefault, false}},
        {"++4", std::nullopt, {kDefault, false}},
        {"12a", std::nullopt, {kDefault, false}},
        {" 4096", std::nullopt, {kDefault, false}},
        {"18446744073709551616", std::nullopt, {kDefault, false}},
        {"18446744073709551615", std::nullopt, {std::numeric_limits<std::size_t>::max(), false}},
        {"4096", std::nullopt, {4096, false}},
        {"+4096", std::nullopt, {4096, false}},
        {"4096", "1", {kDefault, true}},
        {"4096", "true", {kDefault, true}},
        {"4096", "TRUE", {4096, false}},
        {"4096", "True", {4096, false}},
        {"4096", "1 ", {4096, false}},
        {"4096", "yes", {4096, false}},
        {"4096", "0", {4096, false}},
        {"4096", "", {4096, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.capacity.value_or("<unset>")) + " / " + std::string(c.eager.value_or("<unset>")));
        EXPECT_EQ(pipeline_env_from(c.capacity, c.eager), c.want);
    }
    // The names are the ones read from the process environment.
    test::ScopedEnv capacity(INT8_TIER_CAPACITY_ENV, "+77");
    test::ScopedEnv eager(PER_TOKEN_EAGER_ENV, std::nullopt);
    EXPECT_EQ(read_pipeline_env(), (PipelineEnv{77, false}));
    test::ScopedEnv eager_on(PER_TOKEN_EAGER_ENV, "true");
    EXPECT_EQ(read_pipeline_env(), (PipelineEnv{kDefault, true}));
}

TEST(EngineOpen, EveryRefreshReadsTheEnvironmentAgain) {
    test::TempDir dir;
    test::ScopedEnv off(PER_TOKEN_EAGER_ENV, "0");
    Engine e = open_engine(dir.path());
    write_pack(e, pack_request(1, axis_key(0)));
    EXPECT_FALSE(per_token_stage(e)->eager());
    test::ScopedEnv on(PER_TOKEN_EAGER_ENV, "1");
    ASSERT_TRUE(e.refresh());
    EXPECT_TRUE(per_token_stage(e)->eager());
    // The rebuilt stages hold every searchable cell again.
    EXPECT_EQ(e.pipeline().stages()[0]->len(), 1u);
    EXPECT_EQ(e.pipeline().stages()[1]->len(), 1u);
    EXPECT_EQ(e.pipeline_stage_count(), 2u);
}

TEST(EngineOpen, TheFirstSearchableKeySizesTheSlb) {
    struct Case {
        std::size_t first_dim;
        std::size_t later_dim;
    } cases[] = {{64, 32}, {128, 64}, {32, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_dim);
        test::TempDir dir;
        {
            Engine e = open_engine(dir.path());
            write_pack(e, pack_request(1, axis_key(0, 0.0f, c.first_dim), {test::layer(0)}));
            write_pack(e, pack_request(1, axis_key(1, 0.0f, c.later_dim)));
            // The first written key fixes the dimension; later ones never do.
            EXPECT_EQ(e.slb().dim(), c.first_dim);
            EXPECT_EQ(e.slb_dim(), c.first_dim);
        }
        Engine e = open_engine(dir.path());
        EXPECT_EQ(e.slb().dim(), c.first_dim);
        EXPECT_EQ(e.slb().capacity(), 4096u);
        EXPECT_EQ(e.slb_dim(), c.first_dim);
        // Both keys are searchable cells and enter the SLB; the layer cell not.
        EXPECT_EQ(e.slb().occupancy(), 2u);
    }
}

TEST(EngineOpen, IdsContinueAfterReopen) {
    test::TempDir dir;
    {
        Engine e = open_engine(dir.path());
        for (int i = 0; i < 5; ++i) write_pack(e, pack_request(1, axis_key(i), {test::layer(0), test::layer(1)}));
        EXPECT_EQ(e.next_pack_id(), 6u);
        EXPECT_EQ(e.next_cell_id(), 15u);
    }
    // Pack 5 deleted but its cells still stored: its id is not handed out again.
    ASSERT_TRUE(DeletionLog::open(dir.path())->append(5));
    Engine e = open_engine(dir.path());
    EXPECT_EQ(e.next_pack_id(), 6u);
    EXPECT_EQ(e.next_cell_id(), 15u);
    EXPECT_EQ(e.pack_count(), 4u);
    EXPECT_EQ(e.cell_count(), 15u);
    // Every stored cell has a governance entry again, the deleted pack's too.
    EXPECT_EQ(e.governance().size(), 15u);
    EXPECT_EQ(write_pack(e, pack_request(1, axis_key(0))), 6u);
}

// A deletion-log entry near the top of the range (damage, a restored
// archive) raises the pack-id counter; it then stops at the end of the
// range, refusing writes, rather than wrap round onto stored packs.
TEST(EngineOpen, PackIdsNeverWrapRound) {
    constexpr PackId kTop = std::numeric_limits<PackId>::max();
    test::TempDir dir;
    {
        Engine e = open_engine(dir.path());
        EXPECT_EQ(write_pack(e, pack_request(1, axis_key(0))), 1u);
    }
    ASSERT_TRUE(DeletionLog::open(dir.path())->append(kTop - 2));
    Engine e = open_engine(dir.path());
    ASSERT_EQ(e.next_pack_id(), kTop - 1);
    auto refused_batch = e.mem_write_batch_packs({pack_request(2, axis_key(1)), pack_request(2, axis_key(1))});
    ASSERT_FALSE(refused_batch);
    EXPECT_EQ(refused_batch.error().message(), "capacity exceeded: no pack ids left");
    EXPECT_EQ(write_pack(e, pack_request(2, axis_key(1))), kTop - 1);
    auto refused = e.mem_write_pack(pack_request(3, axis_key(2)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "capacity exceeded: no pack ids left");
    // Writes through the write buffer are refused before they are buffered.
    auto buffered = Engine::open_with_write_buffer(dir.path(), 4, 1000);
    ASSERT_TRUE(buffered);
    auto refused_buffered = buffered->mem_write_pack(pack_request(3, axis_key(2)));
    ASSERT_FALSE(refused_buffered);
    EXPECT_EQ(refused_buffered.error().message(), "capacity exceeded: no pack ids left");
    // Pack 1 is still the first write's, and alone.
    Engine reopened = open_engine(dir.path());
    EXPECT_EQ(reopened.pack_count(), 2u);
    EXPECT_EQ(reopened.pack_lookup(1)->size(), 1u);
    EXPECT_EQ(reopened.load_pack_by_id(1)->owner, 1u);
}

TEST(EngineOpen, EveryRefreshReplaysTheTraceLogAfresh) {
    test::TempDir dir;
    {
        // Two edges of known kinds and two whose kind byte no reader knows.
        auto wal = TraceWal::create(dir.path());
        ASSERT_TRUE(wal);
        for (std::uint8_t kind : {0, 4, 3, 200}) {
            ASSERT_TRUE(wal->append(TraceEdge{1, 2, 10, static_cast<EdgeType>(kind)}));
        }
    }
    Engine e = open_engine(dir.path());
    for (int refresh = 0; refresh < 3; ++refresh) {
        if (refresh > 0) {
            ASSERT_TRUE(e.refresh());
        }
        EXPECT_EQ(e.trace_store().edge_count(), 2u) << "after refresh " << refresh;
    }
}

}  // namespace
}  // namespace qmr
