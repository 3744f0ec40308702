#include "qmr/storage/block_pool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>

#include "qmr/storage/fault_injection.h"
#include "qmr/storage/file.h"
#include "storage_test_util.h"
#include "test_util/odd_value.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::Bytes;
using test::make_cell;
using test::stored;

BlockPool open_pool(const std::string& dir, std::uint64_t segment_size) {
    auto p = BlockPool::open(dir, segment_size);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) std::abort();
    return std::move(*p);
}

bool file_exists(const std::string& dir, std::uint32_t id) {
    return std::filesystem::exists(io::join_path(dir, segment_file_name(id)));
}

std::vector<std::uint32_t> segment_ids(const BlockPool& pool) {
    std::vector<std::uint32_t> ids;
    for (const Segment& s : pool.segments()) ids.push_back(s.id());
    return ids;
}

// Every index entry names a listed segment whose file exists, segments are
// ascending, and every indexed cell reads back.
void expect_consistent(const BlockPool& pool) {
    std::vector<std::uint32_t> ids = segment_ids(pool);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end());
    for (const Segment& s : pool.segments()) EXPECT_TRUE(std::filesystem::exists(s.path())) << s.path();
    for (const auto& [id, loc] : pool.index()) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), loc.segment_id), ids.end()) << "cell " << id;
        auto cell = pool.get_cell(id);
        EXPECT_TRUE(cell) << "cell " << id << ": " << cell.error().message();
    }
}

TEST(BlockPool, OpenOfANewDirectoryCreatesSegmentZero) {
    test::TempDir dir;
    std::string path = dir.file("a/b/engine");
    BlockPool pool = open_pool(path, 268435456);
    EXPECT_EQ(test::length_of(io::join_path(path, "segment_000000.qmr")), 8u);
    EXPECT_EQ(pool.cell_count(), 0u);
    EXPECT_EQ(pool.segment_count(), 1u);
    EXPECT_EQ(pool.total_bytes(), 8u);
    auto missing = pool.get_cell(42);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cell not found: 42");
}

TEST(BlockPool, ReopenWithManySmallSegmentsKeepsTheNewestRecord) {
    test::TempDir dir;
    std::map<CellId, Cell> want;
    IdMap<CellLocation> index_before;
    {
        BlockPool pool = open_pool(dir.path(), 600);
        for (CellId id = 0; id < 30; ++id) {
            ASSERT_TRUE(pool.append_cell(make_cell(id)));
            want[id] = stored(make_cell(id));
        }
        std::vector<Cell> batch;
        for (CellId id = 30; id < 40; ++id) batch.push_back(make_cell(id, 40, 40));
        auto ids = pool.append_cells(batch);
        ASSERT_TRUE(ids);
        EXPECT_EQ(ids->front(), 30u);
        EXPECT_EQ(ids->back(), 39u);
        for (const Cell& c : batch) want[c.cell_id] = stored(c);
        // Cell 7 written again, in a later segment: the newer record wins.
        Cell newer = make_cell(7, 5, 5);
        newer.owner = 777;
        ASSERT_TRUE(pool.append_cell(newer));
        want[7] = stored(newer);
        EXPECT_GT(pool.segment_count(), 5u);
        index_before = pool.index();
        auto empty = pool.append_cells({});
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());
    }
    BlockPool pool = open_pool(dir.path(), 600);
    EXPECT_EQ(pool.index(), index_before);
    ASSERT_EQ(pool.cell_count(), want.size());
    for (const auto& [id, cell] : want) EXPECT_EQ(*pool.get_cell(id), cell) << id;
    expect_consistent(pool);
    // A reader over many segments gives the same cells; unknown ids as
    // get_cell reports them.
    CellReader reader(pool);
    for (const auto& [id, cell] : want) EXPECT_EQ(*reader.read(id, RecordParts::all()), cell) << id;
    Cell head = want[7];
    head.key.clear();
    head.value.clear();
    EXPECT_EQ(*reader.read(7, RecordParts::head_only()), head);
    auto missing = reader.read(99, RecordParts::all());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cell not found: 99");
    std::uint64_t bytes = 0;
    for (const Segment& s : pool.segments()) bytes += test::length_of(s.path());
    EXPECT_EQ(pool.total_bytes(), bytes);
}

TEST(BlockPool, SegmentSizeZeroStartsASegmentForEveryAppend) {
    test::TempDir dir;
    BlockPool pool = open_pool(dir.path(), 0);
    ASSERT_TRUE(pool.append_cell(make_cell(1)));
    EXPECT_EQ(segment_ids(pool), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(test::length_of(dir.file("segment_000000.qmr")), 8u);
    EXPECT_EQ(pool.index().at(1).segment_id, 1u);
    // A batch is never split, whatever its size.
    std::vector<Cell> batch = {make_cell(2), make_cell(3), make_cell(4)};
    ASSERT_TRUE(pool.append_cells(batch));
    ASSERT_TRUE(pool.append_cell(make_cell(5)));
    EXPECT_EQ(segment_ids(pool), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(pool.index().at(2).segment_id, 2u);
    EXPECT_EQ(pool.index().at(4).segment_id, 2u);
    EXPECT_EQ(pool.index().at(5).segment_id, 3u);
}

TEST(BlockPool, TornTailOfTheActiveSegmentIsCutOnTheFirstAppend) {
    for (std::uint64_t keep : {2u, 50u, 170u}) {  // the record takes 171 bytes
        SCOPED_TRACE("kept " + std::to_string(keep) + " bytes of the last record");
        test::TempDir dir;
        std::uint64_t torn_offset;
        {
            BlockPool pool = open_pool(dir.path(), 1 << 20);
            ASSERT_TRUE(pool.append_cells(std::vector<Cell>{make_cell(1, 64, 64), make_cell(2, 64, 64)}));
            ASSERT_TRUE(pool.append_cell(make_cell(3, 64, 64)));
            torn_offset = pool.index().at(3).offset;
        }
        test::cut_file(dir.file("segment_000000.qmr"), torn_offset + keep);
        {
            BlockPool pool = open_pool(dir.path(), 1 << 20);
            EXPECT_EQ(pool.cell_count(), 2u);
            ASSERT_TRUE(pool.append_cell(make_cell(4)));
            EXPECT_EQ(pool.index().at(4).offset, torn_offset);
        }
        BlockPool pool = open_pool(dir.path(), 1 << 20);
        EXPECT_EQ(pool.cell_count(), 3u);
        for (CellId id : {1, 2}) EXPECT_EQ(*pool.get_cell(id), stored(make_cell(id, 64, 64)));
        EXPECT_EQ(*pool.get_cell(4), stored(make_cell(4)));
    }
}

// Appends a batch whose sync fails and whose undo cannot cut the file for a
// while: its whole records stay in the file behind cell 1.
void fail_a_batch_that_cannot_be_cut(BlockPool& pool) {
    std::vector<Cell> failing;
    for (CellId id = 100; id < 104; ++id) failing.push_back(make_cell(id, 64, 64));
    io::faults::fail_nth(io::FaultOp::Sync, 1);
    io::faults::fail_from(io::FaultOp::Truncate, 1);
    ASSERT_FALSE(pool.append_cells(failing));
}

// Cells of an append reported as failed never join the index, however the
// pool next touches the segment: while the cut its undo owes still fails the
// pool fails too, and once the cut works nothing of them is left, for this
// pool and for a later open.
TEST(BlockPool, RecordsOfAFailedAppendWhoseUndoFailedNeverShow) {
    namespace faults = io::faults;
    struct Case {
        const char* name;
        Result<void> (*touch)(BlockPool& pool);
    } cases[] = {
        {"append", [](BlockPool& pool) -> Result<void> {
             auto r = pool.append_cell(make_cell(2));
             if (!r) return fail(r.error());
             return {};
         }},
        {"catch-up", [](BlockPool& pool) -> Result<void> {
             auto lock = DirectoryLock::open(pool.dir());
             if (!lock) return fail(EngineError::Io(lock.error()));
             auto r = pool.catch_up(*lock);
             if (!r) return fail(r.error());
             if (!r->empty()) ADD_FAILURE() << "took in cell " << r->front().first;
             return {};
         }},
        {"refresh", [](BlockPool& pool) { return pool.refresh(); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        faults::Scope scope;
        test::TempDir dir;
        BlockPool pool = open_pool(dir.path(), 1 << 20);
        ASSERT_TRUE(pool.append_cell(make_cell(1)));
        const std::uint64_t end = pool.segments().back().size();
        fail_a_batch_that_cannot_be_cut(pool);

        EXPECT_FALSE(k.touch(pool));
        faults::reset();
        auto touched = k.touch(pool);
        ASSERT_TRUE(touched) << touched.error().message();
        EXPECT_EQ(test::length_of(dir.file("segment_000000.qmr")), pool.segments().back().size());
        ASSERT_TRUE(pool.append_cell(make_cell(3)));
        // The first record stored after the failure starts where cell 1 ended.
        EXPECT_EQ(pool.index().at(pool.index().contains(2) ? 2 : 3).offset, end);
        for (CellId id = 100; id < 104; ++id) EXPECT_FALSE(pool.index().contains(id)) << id;
        BlockPool reopened = open_pool(dir.path(), 1 << 20);
        EXPECT_EQ(reopened.index().size(), pool.index().size());
        for (const auto& [id, at] : pool.index()) EXPECT_EQ(reopened.index().at(id), at) << id;
    }
}

// Once another handle wrote behind the records a failed append left, cutting
// them would destroy what that handle stored: they stay.
TEST(BlockPool, AFailedUndoNeverCutsWhatAnotherHandleWroteSince) {
    io::faults::Scope scope;
    test::TempDir dir;
    BlockPool a = open_pool(dir.path(), 1 << 20);
    BlockPool b = open_pool(dir.path(), 1 << 20);
    ASSERT_TRUE(a.append_cell(make_cell(1)));
    fail_a_batch_that_cannot_be_cut(a);
    io::faults::reset();
    auto lock = DirectoryLock::open(dir.path());
    ASSERT_TRUE(lock);
    ASSERT_TRUE(b.catch_up(*lock));
    ASSERT_TRUE(b.append_cell(make_cell(2)));
    ASSERT_TRUE(a.catch_up(*lock));
    ASSERT_TRUE(a.append_cell(make_cell(3)));
    BlockPool reopened = open_pool(dir.path(), 1 << 20);
    for (CellId id : {1, 2, 3}) {
        auto cell = reopened.get_cell(id);
        ASSERT_TRUE(cell) << id << ": " << cell.error().message();
        EXPECT_EQ(*cell, stored(make_cell(id)));
    }
}

// A crash right after a rotation can leave the newest segment without its
// whole header; it gets the header again instead of taking records that
// would make the directory unopenable.
TEST(BlockPool, ShortLastSegmentGetsItsHeaderBack) {
    for (std::size_t len : {0u, 5u}) {
        SCOPED_TRACE(len);
        test::TempDir dir;
        {
            BlockPool pool = open_pool(dir.path(), 1 << 20);
            ASSERT_TRUE(pool.append_cell(make_cell(1)));
        }
        test::write_bytes(dir.file("segment_000001.qmr"), std::vector<std::uint8_t>(len, 'Q'));
        {
            BlockPool pool = open_pool(dir.path(), 1 << 20);
            EXPECT_EQ(pool.segments().back().size(), 8u);
            ASSERT_TRUE(pool.append_cell(make_cell(2)));
            EXPECT_EQ(pool.index().at(2), (CellLocation{8, 1}));
        }
        BlockPool pool = open_pool(dir.path(), 1 << 20);
        EXPECT_EQ(*pool.get_cell(1), stored(make_cell(1)));
        EXPECT_EQ(*pool.get_cell(2), stored(make_cell(2)));
    }
}

TEST(BlockPool, RotationCreatesExclusivelyAndNeverWrapsTheId) {
    test::TempDir dir;
    BlockPool pool = open_pool(dir.path(), 0);
    // Another handle created the next segment behind this pool's back: it is
    // not truncated, and a refresh makes it the active segment.
    {
        auto other = Segment::create(dir.path(), 1);
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->append(make_cell(10)));
    }
    const std::uint64_t other_len = test::length_of(dir.file("segment_000001.qmr"));
    auto clash = pool.append_cell(make_cell(11));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind(), ErrorKind::Io);
    EXPECT_EQ(test::length_of(dir.file("segment_000001.qmr")), other_len);
    EXPECT_EQ(pool.cell_count(), 0u);
    ASSERT_TRUE(pool.refresh());
    EXPECT_EQ(*pool.get_cell(10), stored(make_cell(10)));

    test::TempDir top;
    ASSERT_TRUE(Segment::create(top.path(), UINT32_MAX));
    BlockPool last = open_pool(top.path(), 0);
    auto full = last.append_cell(make_cell(1));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "segment full: cannot append to segment at " + top.path());
    EXPECT_EQ(last.segment_count(), 1u);
}

TEST(BlockPool, RefreshAddsNewCellsAndSegmentsInIdOrder) {
    test::TempDir dir;
    ASSERT_TRUE(Segment::create(dir.path(), 0));
    ASSERT_TRUE(Segment::create(dir.path(), 4));
    BlockPool pool = open_pool(dir.path(), 0);
    ASSERT_TRUE(pool.append_cell(make_cell(1)));  // segment 5
    const CellLocation before = pool.index().at(1);

    // Another handle writes segment 2 (below the active one) and segment 6,
    // which holds a newer record of cell 1.
    auto two = Segment::create(dir.path(), 2);
    ASSERT_TRUE(two);
    ASSERT_TRUE(two->append(make_cell(2)));
    auto six = Segment::create(dir.path(), 6);
    ASSERT_TRUE(six);
    Cell rewritten = make_cell(1, 3, 3);
    rewritten.owner = 99;
    ASSERT_TRUE(six->append_batch(std::vector<Cell>{rewritten, make_cell(3)}));

    ASSERT_TRUE(pool.refresh());
    EXPECT_EQ(segment_ids(pool), (std::vector<std::uint32_t>{0, 2, 4, 5, 6}));
    EXPECT_EQ(pool.index().at(1), before);  // existing entries keep pointing where they did
    EXPECT_EQ(pool.get_cell(1)->owner, make_cell(1).owner);
    EXPECT_EQ(*pool.get_cell(2), stored(make_cell(2)));
    EXPECT_EQ(*pool.get_cell(3), stored(make_cell(3)));
    ASSERT_TRUE(pool.append_cell(make_cell(4)));  // the largest id is active: 6 is full, so 7
    EXPECT_EQ(pool.index().at(4).segment_id, 7u);
    expect_consistent(pool);
}

TEST(BlockPool, RefreshFindsRecordsAnotherHandleAppendedToAKnownSegment) {
    test::TempDir dir;
    BlockPool a = open_pool(dir.path(), 1 << 20);
    BlockPool b = open_pool(dir.path(), 1 << 20);
    ASSERT_TRUE(b.append_cells(std::vector<Cell>{make_cell(1), make_cell(2)}));
    ASSERT_TRUE(a.refresh());
    EXPECT_EQ(a.cell_count(), 2u);
    // Interleaved appends: a's own record lands behind b's, which a has not
    // scanned yet; a refresh still finds b's.
    ASSERT_TRUE(a.append_cell(make_cell(3)));
    ASSERT_TRUE(b.append_cell(make_cell(4)));
    ASSERT_TRUE(a.append_cell(make_cell(5)));
    ASSERT_TRUE(b.append_cell(make_cell(6)));
    ASSERT_TRUE(a.refresh());
    EXPECT_EQ(a.cell_count(), 6u);
    for (CellId id = 1; id <= 6; ++id) EXPECT_EQ(*a.get_cell(id), stored(make_cell(id))) << id;
    // A torn record left by the other handle is skipped, and what it appends
    // after cutting it is found.
    const std::string path = a.segments().back().path();
    test::write_bytes(path, {0x40, 0, 0}, true);
    ASSERT_TRUE(a.refresh());
    EXPECT_EQ(a.cell_count(), 6u);
    BlockPool c = open_pool(dir.path(), 1 << 20);
    ASSERT_TRUE(c.append_cell(make_cell(7)));
    ASSERT_TRUE(a.refresh());
    EXPECT_EQ(*a.get_cell(7), stored(make_cell(7)));
    expect_consistent(a);
}

TEST(BlockPool, RefreshAfterAnotherHandleCompactedASegmentAway) {
    test::TempDir dir;
    BlockPool a = open_pool(dir.path(), 1);
    ASSERT_TRUE(a.append_cells(std::vector<Cell>{make_cell(1), make_cell(2), make_cell(3)}));  // segment 1
    ASSERT_TRUE(a.append_cell(make_cell(4)));                                                  // segment 2
    BlockPool b = open_pool(dir.path(), 1);
    auto report = b.compact_segments({1});  // moves cell 1 to segment 3 and deletes segment 1
    ASSERT_TRUE(report);
    ASSERT_EQ(report->segments_compacted, 1u);
    ASSERT_FALSE(file_exists(dir.path(), 1));
    // Until a refresh, a reads on from the file it scanned, gone from the
    // directory but still what it indexed.
    auto before_refresh = a.get_cell(1);
    ASSERT_TRUE(before_refresh) << before_refresh.error().message();
    EXPECT_EQ(*before_refresh, stored(make_cell(1)));
    // The vanished segment leaves the list; the moved cell follows its new
    // record, the cells not moved (dead ones) leave the index with it, and
    // entries in other segments keep pointing where they did.
    const CellLocation four = a.index().at(4);
    auto r = a.refresh();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(segment_ids(a), (std::vector<std::uint32_t>{0, 2, 3}));
    EXPECT_EQ(a.index().at(1).segment_id, 3u);
    EXPECT_EQ(*a.get_cell(1), stored(make_cell(1)));
    EXPECT_FALSE(a.index().contains(2));
    EXPECT_FALSE(a.index().contains(3));
    EXPECT_EQ(a.index().at(4), four);
    EXPECT_EQ(*a.get_cell(4), stored(make_cell(4)));
    // Appends go on behind the moved record.
    ASSERT_TRUE(a.append_cell(make_cell(5)));
    EXPECT_EQ(a.index().at(5).segment_id, 4u);
    expect_consistent(a);
}

TEST(BlockPool, CatchUpTakesInWhatAnotherHandleAppendedAndStarted) {
    test::TempDir dir;
    BlockPool a = open_pool(dir.path(), 300);
    BlockPool b = open_pool(dir.path(), 300);
    // Each lists the directory through its own lock's descriptor, opened
    // before any of the files it must find.
    auto a_lock = DirectoryLock::open(dir.path());
    auto b_lock = DirectoryLock::open(dir.path());
    ASSERT_TRUE(a_lock && b_lock);
    ASSERT_TRUE(a.append_cell(make_cell(1)));
    auto none = b.catch_up(*b_lock);
    ASSERT_TRUE(none);
    ASSERT_EQ(none->size(), 1u);
    b.new_cells_taken();
    // b fills segment 0 and starts segment 1 behind a's back.
    for (CellId id = 2; id <= 6; ++id) ASSERT_TRUE(b.append_cell(make_cell(id)));
    ASSERT_GE(b.segment_count(), 2u);
    auto added = a.catch_up(*a_lock);
    ASSERT_TRUE(added);
    std::vector<CellId> ids;
    for (const auto& [id, location] : *added) {
        ids.push_back(id);
        EXPECT_EQ(location, b.index().at(id));
    }
    EXPECT_EQ(ids, (std::vector<CellId>{2, 3, 4, 5, 6}));
    EXPECT_EQ(segment_ids(a), segment_ids(b));
    // Handed out again until the caller says it took them in.
    auto untaken = a.catch_up(*a_lock);
    ASSERT_TRUE(untaken);
    EXPECT_EQ(*untaken, *added);
    a.new_cells_taken();
    // a appends to the true active segment at its true end; a rotation
    // starts the segment after b's last.
    for (CellId id = 7; id <= 12; ++id) ASSERT_TRUE(a.append_cell(make_cell(id)));
    ASSERT_TRUE(b.catch_up(*b_lock));
    for (CellId id = 1; id <= 12; ++id) EXPECT_EQ(*b.get_cell(id), stored(make_cell(id))) << id;
    auto again = a.catch_up(*a_lock);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    expect_consistent(a);
    expect_consistent(b);
}

// A catch-up under the lock learns the active segment's file as it is, and
// an append in the same hold trusts that. Once the hold ends another handle
// may append to the file or put another in its place: an append after that
// (in a later hold without a catch-up, or outside any hold) must still
// reach the file the path names, at its true end.
TEST(BlockPool, WhatACatchUpLearntOfTheActiveFileLastsOnlyItsHold) {
    struct Case {
        const char* name;
        void (*change)(const std::string& dir, const std::string& path);
    } cases[] = {
        {"appended to by another handle",
         [](const std::string& dir, const std::string&) {
             BlockPool other = open_pool(dir, 1 << 20);
             ASSERT_TRUE(other.append_cell(make_cell(2)));
         }},
        {"replaced by a copy",
         [](const std::string&, const std::string& path) {
             const std::string copy = path + ".copy";
             test::write_bytes(copy, test::read_bytes(path));
             ASSERT_TRUE(io::rename_path(copy, path));
         }},
    };
    for (const Case& k : cases) {
        for (bool hold_again : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (hold_again ? ", appending in a later hold" : ", appending unheld"));
            test::TempDir dir;
            BlockPool a = open_pool(dir.path(), 1 << 20);
            auto lock = DirectoryLock::open(dir.path());
            ASSERT_TRUE(lock);
            ASSERT_TRUE(a.append_cell(make_cell(1)));  // keeps its descriptor open
            {
                auto hold = lock->acquire();
                ASSERT_TRUE(hold);
                ASSERT_TRUE(a.catch_up(*lock));
                a.new_cells_taken();
            }
            k.change(dir.path(), a.segments().back().path());
            std::optional<DirectoryLock::Hold> later;
            if (hold_again) later.emplace(std::move(lock->acquire().value()));
            ASSERT_TRUE(a.append_cell(make_cell(3)));
            later.reset();

            BlockPool reopened = open_pool(dir.path(), 1 << 20);
            EXPECT_EQ(reopened.index().at(3), a.index().at(3));
            EXPECT_EQ(*reopened.get_cell(3), stored(make_cell(3)));
            EXPECT_EQ(*reopened.get_cell(1), stored(make_cell(1)));
            expect_consistent(reopened);
        }
    }
}

TEST(BlockPool, OneSegmentIdUnderTwoNamesIsOneSegment) {
    test::TempDir dir;
    {
        BlockPool pool = open_pool(dir.path(), 0);
        ASSERT_TRUE(pool.append_cells(std::vector<Cell>{make_cell(1), make_cell(2), make_cell(3), make_cell(4)}));
    }
    std::filesystem::copy_file(dir.file("segment_000001.qmr"), dir.file("segment_1.qmr"));
    BlockPool pool = open_pool(dir.path(), 1 << 20);
    EXPECT_EQ(segment_ids(pool), (std::vector<std::uint32_t>{0, 1}));
    // Were the copy a sealed segment of its own, a quarter live would select
    // it, and the active segment's file and entries would go with it.
    auto report = pool.compact_segments({1});
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, CompactionReport{});
    EXPECT_TRUE(file_exists(dir.path(), 1));
    for (CellId id = 1; id <= 4; ++id) EXPECT_EQ(*pool.get_cell(id), stored(make_cell(id)));
}

// Cells with keys of several lengths holding NaN, infinite, subnormal and
// tied values, in layers and packs the test keep rule both takes and leaves.
std::vector<Cell> odd_cells(CellId first, std::size_t n, std::mt19937_64& rng) {
    static constexpr std::size_t kKeyLengths[] = {0, 1, 5, 32, 33, 64};
    std::vector<Cell> cells;
    for (CellId id = first; id < first + n; ++id) {
        Cell c = make_cell(id, kKeyLengths[rng() % std::size(kKeyLengths)], rng() % 40, rng() % 3);
        for (float& x : c.key) x = test::odd_value(rng);
        c.importance = test::odd_value(rng);
        c.pack_id = rng() % 3 == 0 ? 0 : 1 + rng() % 9;
        cells.push_back(std::move(c));
    }
    return cells;
}

// A pool opened with a scan that keeps what it finds, then changed behind
// its back and refreshed with a keeping scan again: what the scans kept
// reads as the files do, every record still where the scans found it is
// kept, and nothing is kept of a file that is gone or was replaced.
TEST(BlockPool, KeptRecordsReadAsTheFiles) {
    constexpr std::uint64_t kSize = 2048;
    struct Case {
        const char* name;
        // Changes the directory; returns the ids of segments whose records
        // the scans found are no longer in the file the pool now lists.
        std::function<std::vector<std::uint32_t>(const std::string&, std::mt19937_64&)> change;
    };
    const Case cases[] = {
        {"unchanged", [](const std::string&, std::mt19937_64&) { return std::vector<std::uint32_t>{}; }},
        {"appended to and rotated by another handle",
         [](const std::string& dir, std::mt19937_64& rng) {
             BlockPool b = open_pool(dir, kSize);
             EXPECT_TRUE(b.append_cells(odd_cells(500, 30, rng)));
             EXPECT_TRUE(b.append_cells(odd_cells(3, 4, rng)));  // newer records of known cells
             return std::vector<std::uint32_t>{};
         }},
        {"torn tail appended",
         [](const std::string& dir, std::mt19937_64& rng) {
             BlockPool b = open_pool(dir, kSize);
             const Bytes whole = test::plain_record(odd_cells(600, 1, rng).front());
             test::write_bytes(b.segments().back().path(), Bytes(whole.begin(), whole.end() - 3), true);
             return std::vector<std::uint32_t>{};
         }},
        {"compacted by another handle",
         [](const std::string& dir, std::mt19937_64&) {
             BlockPool b = open_pool(dir, kSize);
             auto report = b.compact_segments({1, 2, 40});
             EXPECT_TRUE(report && report->segments_compacted > 0);
             std::vector<std::uint32_t> gone;
             for (std::uint32_t id = 0; id < 64; ++id) {
                 if (!file_exists(dir, id)) gone.push_back(id);
             }
             return gone;
         }},
        {"a segment replaced by a shorter file",
         [](const std::string& dir, std::mt19937_64& rng) {
             test::write_bytes(io::join_path(dir, segment_file_name(1)), test::plain_segment(odd_cells(1, 3, rng)));
             return std::vector<std::uint32_t>{1};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(7);
        test::TempDir dir;
        {
            BlockPool w = open_pool(dir.path(), kSize);
            for (int batch = 0; batch < 6; ++batch) ASSERT_TRUE(w.append_cells(odd_cells(batch * 10, 10, rng)));
            const CellLocation hidden = w.index().at(6);
            ASSERT_TRUE(w.append_cells(odd_cells(5, 3, rng)));  // newer records of cells 5..7
            // Tier bytes this system never wrote, in the newest records of
            // cells and in one a newer record hides.
            const std::pair<CellLocation, std::uint8_t> bad_tiers[] = {
                {w.index().at(12), 3}, {w.index().at(25), 0xFF}, {hidden, 7}};
            for (const auto& [at, byte] : bad_tiers) {
                const std::string path = io::join_path(dir.path(), segment_file_name(at.segment_id));
                Bytes bytes = test::read_bytes(path);
                bytes[at.offset + 74] = byte;
                test::write_bytes(path, bytes);
            }
        }
        auto a = BlockPool::open(dir.path(), kSize, test::keep_test_key);
        ASSERT_TRUE(a);
        ASSERT_GT(a->segment_count(), 3u);
        const IdMap<CellLocation> found = a->index();
        const std::vector<std::uint32_t> stale = c.change(dir.path(), rng);
        ASSERT_TRUE(a->refresh(test::keep_test_key));
        const ScannedRecords scanned = a->take_scanned();
        test::expect_kept_reads_as_files(*a, scanned);
        // Where the file is no longer the one scanned, a record is kept only
        // as the new file holds it (checked above), and none of a file gone.
        for (const auto& [id, location] : found) {
            const bool is_stale = std::find(stale.begin(), stale.end(), location.segment_id) != stale.end();
            if (!is_stale) {
                EXPECT_TRUE(scanned.find(location)) << "cell " << id;
            } else if (!file_exists(dir.path(), location.segment_id)) {
                EXPECT_FALSE(scanned.find(location)) << "cell " << id;
            }
        }
        for (const auto& [id, location] : a->index()) {
            if (!a->get_cell(id)) continue;
            EXPECT_TRUE(scanned.find(location)) << "cell " << id;
        }
        // Handed over once.
        EXPECT_TRUE(a->take_scanned().empty());
    }
}

// Layout used by the compaction tests, with segment size 1: segment 0 holds
// only its header, segment 1 the ten cells 0..9 (one batch), segment 2 cell
// 100 (active).
BlockPool compaction_fixture(const std::string& dir) {
    BlockPool pool = open_pool(dir, 1);
    std::vector<Cell> ten;
    for (CellId id = 0; id < 10; ++id) ten.push_back(make_cell(id, 40, 70, 2));
    EXPECT_TRUE(pool.append_cells(ten));
    EXPECT_TRUE(pool.append_cell(make_cell(100)));
    EXPECT_EQ(segment_ids(pool), (std::vector<std::uint32_t>{0, 1, 2}));
    return pool;
}

std::unordered_set<CellId> first_n(std::size_t n) {
    std::unordered_set<CellId> live = {100};
    for (CellId id = 0; id < n; ++id) live.insert(id);
    return live;
}

TEST(BlockPool, CompactionTable) {
    struct Case {
        std::size_t live;  // cells 0..live-1 of segment 1 are live
        bool compacted;
    } cases[] = {{10, false}, {5, false}, {4, true}, {1, true}, {0, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.live) + " of 10 live");
        test::TempDir dir;
        std::uint64_t seg1_len;
        {
            BlockPool pool = compaction_fixture(dir.path());
            seg1_len = pool.segments()[1].size();
            auto report = pool.compact_segments(first_n(k.live));
            ASSERT_TRUE(report) << report.error().message();
            CompactionReport want{};
            if (k.compacted) want = {1, k.live, seg1_len};
            EXPECT_EQ(*report, want);
            EXPECT_EQ(file_exists(dir.path(), 1), !k.compacted);
            EXPECT_TRUE(file_exists(dir.path(), 0));  // header only: never compacted
            EXPECT_EQ(pool.cell_count(), k.compacted ? k.live + 1 : 11u);
            for (CellId id = k.live; id < 10 && k.compacted; ++id) {
                auto gone = pool.get_cell(id);
                ASSERT_FALSE(gone);
                EXPECT_EQ(gone.error().message(), "cell not found: " + std::to_string(id));
            }
            expect_consistent(pool);
        }
        // The moved cells read back unchanged after a reopen.
        BlockPool pool = open_pool(dir.path(), 1);
        EXPECT_EQ(pool.cell_count(), k.compacted ? k.live + 1 : 11u);
        for (CellId id = 0; id < k.live; ++id) EXPECT_EQ(*pool.get_cell(id), stored(make_cell(id, 40, 70, 2)));
        EXPECT_EQ(*pool.get_cell(100), stored(make_cell(100)));
    }
}

TEST(BlockPool, CompactionOfASingleSegmentDoesNothing) {
    test::TempDir dir;
    BlockPool pool = open_pool(dir.path(), 1 << 20);
    ASSERT_TRUE(pool.append_cell(make_cell(1)));
    auto report = pool.compact_segments({});
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, CompactionReport{});
    EXPECT_EQ(pool.cell_count(), 1u);
}

// Segments are compacted one at a time, so a failure on a later segment
// keeps the work done on earlier ones and leaves a consistent pool.
TEST(BlockPool, CompactionFailuresLeaveAConsistentPool) {
    namespace faults = io::faults;
    faults::Scope scope;
    {
        SCOPED_TRACE("deletion fails");
        test::TempDir dir;
        BlockPool pool = compaction_fixture(dir.path());
        faults::fail_nth(io::FaultOp::Remove, 1);
        auto failed = pool.compact_segments(first_n(3));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
        faults::reset();
        // Segment size 1: the move started segment 3.
        EXPECT_EQ(segment_ids(pool), (std::vector<std::uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(pool.index().at(0).segment_id, 3u);  // moved, and durable there
        expect_consistent(pool);
        auto again = pool.compact_segments(first_n(3));
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->segments_compacted, 1u);
        EXPECT_FALSE(file_exists(dir.path(), 1));
        expect_consistent(pool);
    }
    {
        SCOPED_TRACE("file already gone when deleted");
        test::TempDir dir;
        BlockPool pool = compaction_fixture(dir.path());
        faults::fail_nth(io::FaultOp::Remove, 1, ENOENT);
        auto report = pool.compact_segments(first_n(3));
        faults::reset();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->segments_compacted, 1u);
        EXPECT_EQ(segment_ids(pool), (std::vector<std::uint32_t>{0, 2, 3}));
    }
    {
        SCOPED_TRACE("a later segment cannot be read");
        test::TempDir dir;
        BlockPool pool = compaction_fixture(dir.path());  // sealed 0, 1 and (once rotated) 2
        std::vector<Cell> more;
        for (CellId id = 200; id < 204; ++id) more.push_back(make_cell(id));
        ASSERT_TRUE(pool.append_cells(more));  // segment 3
        // Damage the tier of live cell 200 in segment 3: its read fails.
        std::string path = dir.file("segment_000003.qmr");
        auto bytes = test::read_bytes(path);
        bytes[8 + 74] = 3;
        test::write_bytes(path, bytes);
        ASSERT_TRUE(pool.append_cell(make_cell(300)));  // segment 4, active
        auto failed = pool.compact_segments({1, 100, 200, 300});
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().message().find("invalid tier byte 3 in cell 200"), std::string::npos);
        // Segment 1 was compacted (into a new segment 5) before segment 3 failed.
        EXPECT_EQ(segment_ids(pool), (std::vector<std::uint32_t>{0, 2, 3, 4, 5}));
        EXPECT_EQ(pool.index().at(1).segment_id, 5u);
        EXPECT_FALSE(pool.get_cell(0));
        EXPECT_EQ(pool.index().at(201).segment_id, 3u);
        EXPECT_EQ(*pool.get_cell(1), stored(make_cell(1, 40, 70, 2)));
    }
}

}  // namespace
}  // namespace qmr
