// Ageing, eviction of weak Draft packs, sweeps, firing of scheduled actions
// and compaction.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "qmr/storage/fault_injection.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::layer;
using test::open_engine;
using test::pack_request;
using test::write_pack;

// Returns the governance entry of the pack's first cell. The pack must still exist, because the
// lookup result is dereferenced without a check.
const GovernanceEntry& key_entry(const Engine& e, PackId pack) {
    return e.governance().at(e.pack_lookup(pack)->front());
}

// Reads the whole file as raw bytes so the schedule file can be compared byte for byte across a
// failed firing. A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    auto f = std::ifstream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Each case ages one new pack of salience 100, whose importance starts at 100, with a threshold of
// 15, so no sweep evicts anything. Zero, negative and NaN hours leave age and importance
// untouched. 24 hours add one day and take importance from 100 to 99.5. 12 hours add half a day
// while the expected importance stays at 100.
TEST(Eviction, SweepNowAgesOnlyForPositiveHours) {
    struct Case {
        float hours;
        float age_after;
        float importance_after;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : {Case{0.0f, 0.0f, 100.0f}, Case{24.0f, 1.0f, 99.5f}, Case{-5.0f, 0.0f, 100.0f},
                          Case{12.0f, 0.5f, 100.0f}, Case{nan, 0.0f, 100.0f}}) {
        SCOPED_TRACE(c.hours);
        // A fresh directory per case keeps one case's ageing out of the next.
        test::TempDir dir;
        Engine e = open_engine(dir.path());
        const PackId p = write_pack(e, pack_request(1, axis_key(0), {}, 100.0f));
        ASSERT_EQ(*e.sweep_now(c.hours, 15.0f), 0u);
        EXPECT_FLOAT_EQ(key_entry(e, p).age_days, c.age_after);
        EXPECT_FLOAT_EQ(key_entry(e, p).importance, c.importance_after);
    }
}

TEST(Eviction, OnlyDraftPacksStrictlyBelowTheThresholdGo) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    // The trailing numbers are the importance each salience gives here, salience plus 5. `at` sits
    // exactly on the threshold of 15 used below.
    const PackId at = write_pack(e, pack_request(1, axis_key(0), {layer(0)}, 10.0f));      // 15.0
    const PackId below = write_pack(e, pack_request(1, axis_key(1), {layer(0)}, 9.9f));    // 14.9
    const PackId validated = write_pack(e, pack_request(1, axis_key(2), {}, 65.0f));       // 70
    const PackId other_owner = write_pack(e, pack_request(2, axis_key(3), {}, 0.0f));      // 5

    // A NaN threshold selects nothing.
    EXPECT_EQ(*e.evict_draft_packs(std::numeric_limits<float>::quiet_NaN(), std::nullopt), 0u);
    // With an owner, only that owner's packs.
    EXPECT_EQ(*e.evict_draft_packs(15.0f, 1), 1u);
    // Only `below` goes. `at` equals 15 and the comparison is strict. `other_owner`, though at 5,
    // belongs to owner 2.
    EXPECT_EQ(e.pack_lookup(below), nullptr);
    EXPECT_NE(e.pack_lookup(at), nullptr);
    EXPECT_NE(e.pack_lookup(other_owner), nullptr);
    // Tier first: a Validated pack survives any threshold.
    EXPECT_EQ(*e.evict_draft_packs(90.0f, std::nullopt), 2u);
    // With threshold 90 and no owner, `at` (15) and `other_owner` (5) go. `validated` at 70 stays,
    // so tier is checked before importance.
    EXPECT_EQ(e.pack_lookup(at), nullptr);
    EXPECT_EQ(e.pack_lookup(other_owner), nullptr);
    EXPECT_NE(e.pack_lookup(validated), nullptr);

    // Evictions are deletions: durable.
    Engine reopened = open_engine(dir.path());
    // Only `validated` is left after reopening, so both passes reached the disk.
    EXPECT_EQ(reopened.pack_count(), 1u);
}

TEST(Eviction, SweepAgesThenEvictsWhatDecayedIntoTheDraftBand) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    // `weak` starts one point above the threshold, so only the sweep's decay can put it under.
    const PackId weak = write_pack(e, pack_request(1, axis_key(0), {}, 11.0f));    // 16
    const PackId strong = write_pack(e, pack_request(1, axis_key(1), {}, 95.0f));  // 100
    // 20 days: 16 x 0.995^20 ~ 14.5 falls below 15; 100 decays to ~90.5.
    EXPECT_EQ(*e.sweep_now(20.0f * 24.0f, 15.0f), 1u);
    EXPECT_EQ(e.pack_lookup(weak), nullptr);
    EXPECT_NE(e.pack_lookup(strong), nullptr);
}

TEST(Eviction, FiringRunsDueEntriesAndRemovesThemInOneSave) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    // Each owner gets one pack at importance 5, under the threshold of 15 of its scheduled
    // eviction. Each action that fires therefore removes exactly its owner's pack.
    const PackId a = write_pack(e, pack_request(1, axis_key(0), {}, 0.0f));
    const PackId b = write_pack(e, pack_request(2, axis_key(1), {}, 0.0f));
    const PackId c = write_pack(e, pack_request(3, axis_key(2), {}, 0.0f));
    // Entry 1 lies before now, entry 2 equals it and entry 3 lies one step after it, so firing
    // includes entries due exactly at now.
    const WallInstant now{1000, 500};
    ASSERT_EQ(*e.schedule_evict_draft(WallInstant{999, 0}, 1, 15.0f), 1u);
    ASSERT_EQ(*e.schedule_evict_draft(now, 2, 15.0f), 2u);
    ASSERT_EQ(*e.schedule_evict_draft(WallInstant{1000, 501}, 3, 15.0f), 3u);

    EXPECT_EQ(*e.fire_due_scheduled(now), 2u);
    EXPECT_EQ(e.pack_lookup(a), nullptr);
    EXPECT_EQ(e.pack_lookup(b), nullptr);
    EXPECT_NE(e.pack_lookup(c), nullptr);
    // Fired entries leave the schedule, and only entry 3 remains.
    ASSERT_EQ(e.list_scheduled().size(), 1u);
    EXPECT_EQ(e.list_scheduled()[0].id, 3u);

    // The reopened engine sees only entry 3, and firing at the same now runs nothing, so the
    // removals were saved along with the deletions.
    Engine reopened = open_engine(dir.path());
    ASSERT_EQ(reopened.list_scheduled().size(), 1u);
    EXPECT_EQ(reopened.list_scheduled()[0].id, 3u);
    EXPECT_EQ(*reopened.fire_due_scheduled(now), 0u);
}

// A threshold beyond the float range reads as an infinity: +inf evicts every
// Draft pack of its owner (nothing else), -inf none.
TEST(Eviction, InfiniteThresholdsFromTheFileEvictAllOrNothing) {
    test::TempDir dir;
    {
        // The file is written before the engine opens, so the engine loads these two EvictDraft
        // entries. 1e39 and -1e39 lie beyond the largest float, about 3.4e38.
        std::ofstream(dir.file("scheduled_actions.json"))
            << "[3, [[1, 0, {\"EvictDraft\": [1, 1e39]}], [2, 0, {\"EvictDraft\": [2, -1e39]}]]]";
    }
    Engine e = open_engine(dir.path());
    const PackId draft = write_pack(e, pack_request(1, axis_key(0), {}, 55.0f));
    const PackId core = write_pack(e, pack_request(1, axis_key(1), {}, 90.0f));
    const PackId other = write_pack(e, pack_request(2, axis_key(2), {}, 0.0f));
    // Asserting Draft here ties the removal below to the +inf threshold acting on a Draft pack.
    // `core`, at importance 95, is not Draft and stays.
    ASSERT_EQ(key_entry(e, draft).tier, Tier::Draft);
    // The count is of actions run: both entries fire, yet only `draft` goes, since `other` belongs
    // to owner 2, whose threshold is -inf.
    EXPECT_EQ(*e.fire_due_scheduled(WallInstant{1, 0}), 2u);
    EXPECT_EQ(e.pack_lookup(draft), nullptr);
    EXPECT_NE(e.pack_lookup(core), nullptr);
    EXPECT_NE(e.pack_lookup(other), nullptr);
}

TEST(Eviction, AFailingActionLeavesTheScheduleAsItWas) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const PackId p = write_pack(e, pack_request(1, axis_key(0), {}, 0.0f));
    ASSERT_TRUE(e.schedule_evict_draft(WallInstant{5, 0}, 1, 15.0f));
    const std::string file = dir.file(Schedule::kFileName);
    // The bytes before the failure are kept to show that the failed firing did not rewrite the
    // schedule.
    const std::string before = read_file(file);
    {
        const io::faults::Scope scope;
        io::faults::fail_nth(io::FaultOp::Sync, 1);  // the deletion log's sync
        auto r = e.fire_due_scheduled(WallInstant{10, 0});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    }
    // File, listing and pack all match the state before the failure.
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(e.list_scheduled().size(), 1u);
    EXPECT_NE(e.pack_lookup(p), nullptr);
    // It fires again next time.
    EXPECT_EQ(*e.fire_due_scheduled(WallInstant{10, 0}), 1u);
    EXPECT_EQ(e.pack_lookup(p), nullptr);
    EXPECT_TRUE(e.list_scheduled().empty());
}

TEST(Eviction, ScheduleOperations) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    // list_scheduled orders entries by time, then by id: entry 2 at 10 comes first, then entries 1
    // and 3, both at 20.
    ASSERT_EQ(*e.schedule_evict_draft(WallInstant{20, 0}, 1, 15.0f), 1u);
    ASSERT_EQ(*e.schedule_evict_draft(WallInstant{10, 0}, 2, 15.0f), 2u);
    ASSERT_EQ(*e.schedule_evict_draft(WallInstant{20, 0}, 3, 15.0f), 3u);
    std::vector<std::uint64_t> order;
    for (const auto& entry : e.list_scheduled()) order.push_back(entry.id);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 1, 3}));
    EXPECT_TRUE(*e.cancel_scheduled(1));
    EXPECT_FALSE(*e.cancel_scheduled(1));
    // Ids are not reused after a cancel: the next id is 4, not 1.
    EXPECT_EQ(*e.schedule_evict_draft(WallInstant{1, 0}, 1, 15.0f), 4u);
}

// A store where every pack lands in a segment of its own.
constexpr std::uint64_t kTinySegments = 1;

TEST(Compaction, ReclaimsTheSegmentsOfDeletedPacks) {
    test::TempDir dir;
    Engine e = open_engine(dir.path(), kTinySegments);
    const PackId gone = write_pack(e, pack_request(1, axis_key(0), {layer(0), layer(1)}));
    const PackId kept = write_pack(e, pack_request(1, axis_key(1), {layer(0)}));
    write_pack(e, pack_request(1, axis_key(2)));  // keeps `kept` in a sealed segment
    // The cell ids are copied before the deletion, since afterwards the lookup has nothing to
    // return.
    const std::vector<CellId> gone_cells = *e.pack_lookup(gone);
    ASSERT_TRUE(e.delete_pack(gone));

    auto report = e.compact();
    ASSERT_TRUE(report) << report.error().message();
    // Only the deleted pack's segment is compacted, and it held no live cell, so nothing moves.
    EXPECT_EQ(report->segments_compacted, 1u);
    EXPECT_EQ(report->cells_moved, 0u);
    EXPECT_GT(report->bytes_reclaimed, 0u);
    // Every cell of the deleted pack is gone from the block pool after compaction.
    for (CellId c : gone_cells) {
        EXPECT_EQ(e.block_pool().get_cell(c).error().kind(), ErrorKind::CellNotFound);
    }
    auto loaded = e.load_pack_by_id(kept);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->layers.size(), 1u);
    // Nothing more to reclaim.
    EXPECT_EQ(*e.compact(), CompactionReport{});
}

TEST(Compaction, KeepsCellsOutsideAnyPack) {
    test::TempDir dir;
    Cell loose;
    {
        // The pool is opened alone in an inner scope, so it is destroyed before the engine opens
        // the same directory. The loose cell has pack id 0, and no pack in the directory claims
        // it.
        auto pool = BlockPool::open(dir.path(), kTinySegments);
        ASSERT_TRUE(pool);
        loose.cell_id = 0;
        loose.owner = 8;
        loose.layer = 3;
        loose.key = axis_key(4);
        loose.value = {1.0f, 2.0f};
        loose.pack_id = 0;
        ASSERT_TRUE(pool->append_cell(loose));
    }
    Engine e = open_engine(dir.path(), kTinySegments);
    const PackId p = write_pack(e, pack_request(1, axis_key(0)));
    write_pack(e, pack_request(1, axis_key(1)));
    ASSERT_TRUE(e.delete_pack(p));
    ASSERT_FALSE(e.pack_directory().pack_of(loose.cell_id));
    const Cell before = *e.block_pool().get_cell(loose.cell_id);

    auto report = e.compact();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->segments_compacted, 1u);  // the deleted pack's segment only
    auto stored = e.block_pool().get_cell(loose.cell_id);
    ASSERT_TRUE(stored) << stored.error().message();
    // The loose cell comes through compaction unchanged.
    EXPECT_EQ(*stored, before);

    // A fresh engine on the same directory still finds the loose cell, so compaction kept it on
    // disk.
    Engine reopened = open_engine(dir.path(), kTinySegments);
    EXPECT_TRUE(reopened.block_pool().get_cell(loose.cell_id));
}

}  // namespace
}  // namespace qmr
