/*
 * Tests TraceStore, an in-memory list of typed, timestamped edges between ids, and TraceWal, the
 * file that logs those edges. The store lists edges into or out of an id and walks reachability,
 * filtering in both cases by a kind number or EDGE_TYPE_ANY. The WAL appends fixed 26-byte
 * records, and replay reads them back, telling a torn tail apart from damage in the middle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "qmr/storage/trace_store.h"
#include "qmr/storage/trace_wal.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::Bytes;

// Kind numbers as these tests show them: CausedBy is 0, Follows is 1 and Supports is 3;
// Contradicts appears as kind byte 2 in the WAL.
constexpr auto C = EdgeType::CausedBy;
constexpr auto F = EdgeType::Follows;
constexpr auto S = EdgeType::Supports;

std::vector<std::uint64_t> targets(const std::vector<TraceEdge>& edges) {
    std::vector<std::uint64_t> out;
    for (const auto& e : edges) out.push_back(e.to);
    return out;
}

TEST(TraceStore, ListsEdgesInInsertionOrderFilteredByKind) {
    TraceStore s;
    s.add_edge(1, 2, C, 10);
    s.add_edge(1, 3, S, 11);
    s.add_edge(1, 2, C, 12);  // not deduplicated
    s.add_edge(4, 2, F, 13);
    EXPECT_EQ(s.edge_count(), 4u);
    EXPECT_EQ(targets(s.edges_out(1, EDGE_TYPE_ANY)), (std::vector<std::uint64_t>{2, 3, 2}));
    EXPECT_EQ(targets(s.edges_out(1, 3)), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(targets(s.edges_out(1, 0)), (std::vector<std::uint64_t>{2, 2}));
    EXPECT_TRUE(s.edges_out(1, 5).empty());  // not a kind
    EXPECT_TRUE(s.edges_out(2, EDGE_TYPE_ANY).empty());
    const auto in = s.edges_in(2, EDGE_TYPE_ANY);
    ASSERT_EQ(in.size(), 3u);
    // TraceEdge orders its fields from, to, time, kind, while add_edge takes the kind before the
    // time.
    EXPECT_EQ(in[0], (TraceEdge{1, 2, 10, C}));
    EXPECT_EQ(in[2], (TraceEdge{4, 2, 13, F}));
    s.clear();
    EXPECT_EQ(s.edge_count(), 0u);
    EXPECT_TRUE(s.edges_in(2, EDGE_TYPE_ANY).empty());
}

TEST(TraceStore, Reachability) {
    struct Edge {
        std::uint64_t from, to;
        EdgeType kind;
    };
    // reachable returns each id reached through edges of the given kind once, in an order these
    // checks ignore. The start is included only when a cycle or a self loop leads back to it, and
    // an edge of another kind ends that branch of the walk.
    struct Case {
        const char* name;
        std::vector<Edge> edges;
        std::uint64_t start;
        std::uint8_t kind;
        std::set<std::uint64_t> want;
    } cases[] = {
        {"cycle leads back to the start", {{1, 2, F}, {2, 1, F}}, 1, 1, {1, 2}},
        {"one edge", {{1, 2, F}}, 1, 1, {2}},
        {"no outgoing edges", {{1, 2, F}}, 2, 1, {}},
        {"kind filter stops the walk", {{1, 2, C}, {2, 3, F}}, 1, 0, {2}},
        {"any kind walks on", {{1, 2, C}, {2, 3, F}}, 1, EDGE_TYPE_ANY, {2, 3}},
        {"diamond lists each id once", {{1, 2, C}, {1, 3, C}, {2, 4, C}, {3, 4, C}}, 1, 0, {2, 3, 4}},
        {"self loop", {{5, 5, S}}, 5, 3, {5}},
    };
    for (const auto& c : cases) {
        TraceStore s;
        for (const auto& e : c.edges) s.add_edge(e.from, e.to, e.kind, 0);
        const auto got = s.reachable(c.start, c.kind);
        EXPECT_EQ(got.size(), c.want.size()) << c.name;  // each id once
        EXPECT_EQ(std::set<std::uint64_t>(got.begin(), got.end()), c.want) << c.name;
    }
}

// One WAL record of 26 bytes: an op byte, from, to, a kind byte and the time, with the integers
// little-endian.
Bytes wal_record(std::uint8_t op, std::uint64_t from, std::uint64_t to, std::uint8_t kind, std::uint64_t at) {
    Bytes b{op};
    test::le(b, from, 8);
    test::le(b, to, 8);
    b.push_back(kind);
    test::le(b, at, 8);
    return b;
}

TEST(TraceWal, GoldenRecordSyncAndReplay) {
    test::TempDir dir;
    auto wal = TraceWal::create(dir.file("a/b"));
    ASSERT_TRUE(wal);
    EXPECT_TRUE(wal->replay()->empty());
    ASSERT_TRUE(wal->append(TraceEdge{0x0102, 0x0304, 0x0506, EdgeType::Contradicts}));
    // The record is already in the file after append, before sync runs.
    EXPECT_EQ(test::read_bytes(dir.file("a/b/trace.wal")), wal_record(1, 0x0102, 0x0304, 2, 0x0506));
    ASSERT_TRUE(wal->sync());
    auto edges = wal->replay();
    ASSERT_TRUE(edges);
    EXPECT_EQ(*edges, (std::vector<TraceEdge>{{0x0102, 0x0304, 0x0506, EdgeType::Contradicts}}));
}

TEST(TraceWal, ReplayStopsAtATornTailAndReportsDamage) {
    Bytes r1 = wal_record(1, 1, 2, 1, 100), r2 = wal_record(1, 3, 4, 9, 200), r0 = wal_record(0, 5, 6, 1, 300);
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Both op-0 cases put r0 at offset 26, right after r1. If only zeros follow r0, it counts as a
    // torn tail and one edge replays; if a whole record follows, replay fails and names offset 26.
    struct Case {
        const char* name;
        Bytes file;
        std::optional<std::size_t> want;  // edges replayed, or none for damage
    } cases[] = {
        {"60 bytes: two records and 8 torn bytes", cat({r1, r2, Bytes(8, 1)}), 2},
        {"op byte 0 followed by zeros is a torn tail", cat({r1, r0, Bytes(26, 0)}), 1},
        {"op byte 0 followed by a record is damage", cat({r1, r0, r2}), std::nullopt},
        {"empty", Bytes{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_bytes(dir.file("trace.wal"), c.file);
        auto wal = TraceWal::create(dir.path());
        ASSERT_TRUE(wal);
        auto edges = wal->replay();
        ASSERT_EQ(edges.has_value(), c.want.has_value());
        if (edges) {
            EXPECT_EQ(edges->size(), *c.want);
        } else {
            EXPECT_EQ(edges.error().to_string(),
                      "damaged record at offset 26 in " + dir.file("trace.wal") + ": unknown op byte 0");
        }
    }
    // Kind bytes pass through unchecked: the engine drops unknown kinds.
    test::TempDir dir;
    test::write_bytes(dir.file("trace.wal"), cat({r1, r2}));
    auto wal = TraceWal::create(dir.path());
    // Replay passes on r2's kind byte 9, which names no EdgeType, instead of refusing the record.
    EXPECT_EQ(static_cast<int>((*wal->replay())[1].kind), 9);
}

TEST(TraceWal, AnAppendAfterAnUnreadableRecordStaysReachable) {
    test::TempDir dir;
    Bytes file = wal_record(1, 1, 2, 1, 100);
    // 52 zeros are the length of two records; the op-0 byte at offset 26 reads as a torn tail, so
    // one edge replays.
    const Bytes zeros(52, 0);  // what a crash can leave: the length grew, the data never landed
    file.insert(file.end(), zeros.begin(), zeros.end());
    test::write_bytes(dir.file("trace.wal"), file);
    auto wal = TraceWal::create(dir.path());
    ASSERT_TRUE(wal);
    ASSERT_EQ(wal->replay()->size(), 1u);
    ASSERT_TRUE(wal->append(TraceEdge{7, 8, 1, F}));
    // A new WAL replays the file from the start, and the appended edge must come second. The
    // previous test shows that a record after an op-0 byte fails replay, so the append cannot have
    // landed behind the zeros.
    auto again = TraceWal::create(dir.path());
    auto edges = again->replay();
    ASSERT_TRUE(edges);
    ASSERT_EQ(edges->size(), 2u);
    EXPECT_EQ((*edges)[1], (TraceEdge{7, 8, 1, F}));
}

}  // namespace
}  // namespace qmr
