#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "engine_test_util.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/storage/block_pool.h"
#include "qmr/storage/fault_injection.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::open_engine;

std::uintmax_t wal_size(const test::TempDir& dir) { return std::filesystem::file_size(dir.file("trace.wal")); }

CellWriteRequest cell_request(OwnerId owner, std::vector<float> key, std::optional<CellId> parent = std::nullopt,
                              float salience = 50.0f) {
    return CellWriteRequest{owner, 3, std::move(key), {1.0f, 2.0f}, salience, parent};
}

TEST(CellWrite, StoresASearchableGovernedCellOutsideAnyPack) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    // A per-token key of two rows of 4: the SLB takes the pooled length.
    const std::vector<float> key = encode_token_key(std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0}, 4);
    auto id = e.mem_write(7, 12, key, {0.5f, -0.5f}, 90.0f, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, 0u);
    EXPECT_EQ(e.slb_dim(), 4u);
    EXPECT_EQ(e.slb().dim(), 4u);
    EXPECT_EQ(e.slb().occupancy(), 1u);
    for (const auto& stage : e.pipeline().stages()) EXPECT_FALSE(stage->is_empty());

    auto cell = e.block_pool().get_cell(0);
    ASSERT_TRUE(cell) << cell.error().message();
    EXPECT_EQ(cell->owner, 7u);
    EXPECT_EQ(cell->layer, 12);
    EXPECT_EQ(cell->pack_id, 0u);
    EXPECT_EQ(cell->aux, 0u);
    EXPECT_EQ(cell->key.size(), key.size());
    EXPECT_EQ(cell->value.size(), 2u);
    EXPECT_TRUE(cell->extra.empty());
    EXPECT_EQ(cell->created_at_ns, cell->updated_at_ns);
    EXPECT_GT(cell->created_at_ns, 0u);
    // Salience 90: importance 95, Core, in the record and in governance.
    EXPECT_EQ(cell->importance, 95.0f);
    EXPECT_EQ(cell->tier, Tier::Core);
    EXPECT_EQ(e.governance().at(0), (GovernanceEntry{95.0f, 0.0f, Tier::Core}));

    // Salience 0: importance 5, Draft. Outside any pack: no pack is listed.
    auto low = e.mem_write(7, 0, axis_key(0, 0.0f, 4), {}, 0.0f, std::nullopt);
    ASSERT_TRUE(low);
    EXPECT_EQ(*low, 1u);
    EXPECT_EQ(e.governance().at(1), (GovernanceEntry{5.0f, 0.0f, Tier::Draft}));
    EXPECT_EQ(e.pack_count(), 0u);
    EXPECT_EQ(e.trace_store().edge_count(), 0u);
    EXPECT_EQ(wal_size(dir), 0u);
}

TEST(CellWrite, AParentBecomesOneLoggedCausedByEdge) {
    test::TempDir dir;
    {
        Engine e = open_engine(dir.path());
        // A parent that names no cell is accepted.
        auto id = e.mem_write(1, 0, axis_key(0), {}, 50.0f, CellId{7});
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(e.trace_store().edge_count(), 1u);
        EXPECT_EQ(wal_size(dir), TraceWal::kRecordSize);
        const auto out = e.trace_store().edges_out(*id, EDGE_TYPE_ANY);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].to, 7u);
        EXPECT_EQ(out[0].kind, EdgeType::CausedBy);
        EXPECT_EQ(out[0].created_at_unix_nanos, e.block_pool().get_cell(*id)->created_at_ns);
        // One edge only: nothing leads back from the parent.
        EXPECT_TRUE(e.trace_store().edges_out(7, EDGE_TYPE_ANY).empty());
        EXPECT_EQ(e.trace_store().edges_in(7, EDGE_TYPE_ANY).size(), 1u);
    }
    Engine reopened = open_engine(dir.path());
    EXPECT_EQ(reopened.trace_store().edge_count(), 1u);
    EXPECT_EQ(reopened.trace_store().reachable(0, static_cast<std::uint8_t>(EdgeType::CausedBy)),
              std::vector<std::uint64_t>{7});
}

TEST(CellWrite, ABatchIsOneAppendWithOneWriteTime) {
    io::faults::Scope faults;
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    ASSERT_TRUE(e.mem_write(1, 0, axis_key(0), {}, 50.0f, std::nullopt));

    // An empty batch writes and syncs nothing.
    io::faults::fail_from(io::FaultOp::Sync, 1);
    auto none = e.mem_write_batch({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    io::faults::reset();

    auto ids = e.mem_write_batch(
        {cell_request(1, axis_key(1)), cell_request(2, axis_key(2), CellId{0}), cell_request(3, axis_key(3), CellId{1})});
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, (std::vector<CellId>{1, 2, 3}));
    const std::uint64_t t = e.block_pool().get_cell(1)->created_at_ns;
    for (CellId id : *ids) {
        auto cell = e.block_pool().get_cell(id);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->owner, id);
        EXPECT_EQ(cell->created_at_ns, t);
        EXPECT_TRUE(e.governance().contains(id));
    }
    EXPECT_EQ(e.slb().occupancy(), 4u);
    // Edges for the two requests that name a parent: 2 -> 0 and 3 -> 1.
    EXPECT_EQ(e.trace_store().edge_count(), 2u);
    EXPECT_EQ(wal_size(dir), 2 * TraceWal::kRecordSize);
    EXPECT_EQ(e.trace_store().edges_out(3, EDGE_TYPE_ANY).at(0).to, 1u);
    EXPECT_EQ(e.next_cell_id(), 4u);
}

TEST(CellWrite, AFailedAppendConsumesTheIdsAndRegistersNothing) {
    io::faults::Scope faults;
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    io::faults::fail_nth(io::FaultOp::Sync, 1);
    auto failed = e.mem_write_batch({cell_request(1, axis_key(0), CellId{9}), cell_request(1, axis_key(1))});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(e.cell_count(), 0u);
    EXPECT_TRUE(e.governance().empty());
    EXPECT_EQ(e.slb().occupancy(), 0u);
    EXPECT_EQ(e.trace_store().edge_count(), 0u);
    EXPECT_EQ(wal_size(dir), 0u);
    auto next = e.mem_write(1, 0, axis_key(0), {}, 50.0f, std::nullopt);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 2u);
}

// A trace log that fails part-way through a batch: every stored cell is
// known to memory (searchable and governed), only the edges from the
// failing one on are missing, and the caller gets the error.
TEST(CellWrite, AFailedParentEdgeLeavesEveryStoredCellRegistered) {
    io::faults::Scope faults;
    test::TempDir dir;
    {
        Engine e = open_engine(dir.path());
        // Sync 1 is the segment's, sync 2 the first edge's: the second edge fails.
        io::faults::fail_nth(io::FaultOp::Sync, 3);
        auto ids = e.mem_write_batch({cell_request(1, axis_key(0), CellId{100}),
                                      cell_request(1, axis_key(1), CellId{101}),
                                      cell_request(1, axis_key(2), CellId{102})});
        ASSERT_FALSE(ids);
        EXPECT_EQ(ids.error().kind(), ErrorKind::WalRecovery);
        EXPECT_TRUE(ids.error().message().starts_with("WAL recovery failed: ")) << ids.error().message();
        EXPECT_EQ(e.trace_store().edge_count(), 1u);
        EXPECT_EQ(wal_size(dir), TraceWal::kRecordSize);
        for (CellId id : {0, 1, 2}) EXPECT_TRUE(e.governance().contains(id)) << id;
        EXPECT_EQ(e.slb().occupancy(), 3u);
        for (const auto& stage : e.pipeline().stages()) EXPECT_EQ(stage->len(), 3u);
        auto found = e.mem_read(axis_key(2), 1, std::nullopt);
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ((*found)[0].cell.cell_id, 2u);

        // A single write whose edge fails: stored, searchable and governed.
        io::faults::fail_nth(io::FaultOp::Sync, 2);
        auto single = e.mem_write(1, 0, axis_key(3), {}, 50.0f, CellId{0});
        ASSERT_FALSE(single);
        EXPECT_EQ(single.error().kind(), ErrorKind::WalRecovery);
        EXPECT_TRUE(e.governance().contains(3));
        EXPECT_EQ(e.slb().occupancy(), 4u);
    }
    Engine reopened = open_engine(dir.path());
    EXPECT_EQ(reopened.cell_count(), 4u);
    EXPECT_EQ(reopened.trace_store().edge_count(), 1u);
}

// Any parent id is accepted, and it never moves the id counter: only ids
// this store handed out do (stored cells, the child end of a parent edge).
TEST(CellWrite, ParentIdsNeverMoveTheIdCounter) {
    test::TempDir dir;
    constexpr CellId kTop = std::numeric_limits<CellId>::max();
    {
        Engine e = open_engine(dir.path());
        ASSERT_TRUE(e.mem_write(1, 0, axis_key(0), {}, 50.0f, kTop - 1));
        ASSERT_TRUE(e.refresh());
        EXPECT_EQ(e.next_cell_id(), 1u);
        EXPECT_EQ(e.mem_write(1, 0, axis_key(1), {}, 50.0f, std::nullopt), CellId{1});
    }
    Engine e = open_engine(dir.path());
    EXPECT_EQ(e.next_cell_id(), 2u);
    EXPECT_EQ(e.mem_write(1, 0, axis_key(2), {}, 50.0f, std::nullopt), CellId{2});
    EXPECT_EQ(e.trace_store().edges_out(0, EDGE_TYPE_ANY).size(), 1u);
}

// A stored cell id near the top of the range (damage, a foreign record)
// raises the counter at every open; the counter then stops at the end of the
// range rather than wrap round onto stored cells.
TEST(CellWrite, CellIdsNeverWrapRound) {
    constexpr CellId kTop = std::numeric_limits<CellId>::max();
    for (CellId top_stored : {kTop - 2, kTop}) {
        SCOPED_TRACE(top_stored);
        test::TempDir dir;
        {
            Engine e = open_engine(dir.path());
            ASSERT_TRUE(e.mem_write(1, 0, axis_key(0), {}, 50.0f, std::nullopt));
        }
        {
            auto pool = BlockPool::open(dir.path(), DEFAULT_SEGMENT_SIZE);
            ASSERT_TRUE(pool);
            Cell foreign;
            foreign.cell_id = top_stored;
            foreign.owner = 9;
            foreign.key = axis_key(5);
            ASSERT_TRUE(pool->append_cell(foreign));
        }
        Engine e = open_engine(dir.path());
        if (top_stored == kTop - 2) {
            ASSERT_EQ(e.next_cell_id(), kTop - 1);
            auto refused_batch = e.mem_write_batch({cell_request(2, axis_key(1)), cell_request(2, axis_key(1))});
            ASSERT_FALSE(refused_batch);
            EXPECT_EQ(refused_batch.error().message(), "capacity exceeded: no cell ids left");
            auto last = e.mem_write(2, 0, axis_key(1), {}, 50.0f, std::nullopt);
            ASSERT_TRUE(last);
            EXPECT_EQ(*last, kTop - 1);
        }
        EXPECT_EQ(e.next_cell_id(), kTop);
        auto refused = e.mem_write(3, 0, axis_key(2), {}, 50.0f, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::CapacityExceeded);
        // Pack writes and view keys take cell ids from the same counter.
        PackWriteRequest pack{4, axis_key(3), {}, 50.0f, std::nullopt};
        auto refused_pack = e.mem_write_pack(pack);
        ASSERT_FALSE(refused_pack);
        EXPECT_EQ(refused_pack.error().message(), "capacity exceeded: no cell ids left");
        auto refused_packs = e.mem_write_batch_packs({pack});
        ASSERT_FALSE(refused_packs);
        EXPECT_EQ(refused_packs.error().kind(), ErrorKind::CapacityExceeded);
        // Cell 0 is still the first write's.
        EXPECT_EQ(e.pack_count(), 0u);
        EXPECT_EQ(e.block_pool().get_cell(0)->owner, 1u);
    }
}

}  // namespace
}  // namespace qmr
