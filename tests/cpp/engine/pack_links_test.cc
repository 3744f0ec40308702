// Pack links: both directions logged and stored between key cells, listed
// once from either side, durable, and refused before anything is written
// when a pack or the kind is not valid.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine_test_util.h"
#include "qmr/storage/deletion_log.h"
#include "qmr/storage/fault_injection.h"
#include "qmr/storage/trace_wal.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::layer;
using test::open_engine;
using test::pack_request;
using test::write_pack;

// The four link kinds add_pack_edge accepts. The refusal messages below name 0 as CausedBy and 3
// as Supports, and call EDGE_TYPE_ANY kind 4, which only pack_links takes, as a filter matching
// every kind.
constexpr std::uint8_t kCausedBy = 0, kFollows = 1, kContradicts = 2, kSupports = 3;

// pack_links promises no order these tests rely on, so results are sorted before they are compared
// with expected lists written in ascending id order.
std::vector<PackId> sorted(std::vector<PackId> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Size of the trace log file in bytes. Tests compare it with multiples of TraceWal::kRecordSize to
// count logged records, so 0 means no record reached the file.
std::uintmax_t wal_size(const test::TempDir& dir) {
    return std::filesystem::file_size(std::filesystem::path(dir.path()) / TraceWal::kFileName);
}

// Three packs of two layers each: cells 0-2, 3-5, 6-8.
std::vector<PackId> three_packs(Engine& e) {
    std::vector<PackId> ids;
    // Each pack takes one key cell and then one cell per layer, three cells in all, so the key
    // cells are 0, 3 and 6; later checks address cells 0 and 6 directly in trace_store.
    for (int i = 0; i < 3; ++i) ids.push_back(write_pack(e, pack_request(1, axis_key(i), {layer(0), layer(1)})));
    return ids;
}

TEST(PackLinks, ListedFromBothSidesByKindEachOnceNeverItself) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const auto p = three_packs(e);
    ASSERT_TRUE(e.add_pack_edge(p[0], p[1], kSupports));
    ASSERT_TRUE(e.add_pack_edge(p[0], p[1], kSupports));  // twice: two more records
    ASSERT_TRUE(e.add_pack_edge(p[2], p[0], kCausedBy));
    ASSERT_TRUE(e.add_pack_edge(p[2], p[2], kFollows));  // a pack linked to itself
    // Each of the four accepted calls logs two records, one per direction, so 4 × 2 = 8. The
    // duplicate is not merged, and the self-link still costs two records.
    EXPECT_EQ(wal_size(dir), 8 * TraceWal::kRecordSize);
    EXPECT_EQ(e.trace_store().edge_count(), 8u);

    struct Case {
        PackId pack;
        std::uint8_t kind;
        std::vector<PackId> linked;
    } cases[] = {
        {p[0], kSupports, {p[1]}},
        {p[1], kSupports, {p[0]}},
        {p[0], EDGE_TYPE_ANY, {p[1], p[2]}},
        {p[0], kContradicts, {}},
        {p[0], kCausedBy, {p[2]}},
        {p[2], EDGE_TYPE_ANY, {p[0]}},
        {p[2], kFollows, {}},
        {p[0], 9, {}},
        {77, EDGE_TYPE_ANY, {}},
    };
    // The duplicate Supports link lists p[1] once. p[2]'s self-link never lists p[2]. Kind 9
    // matches nothing, and the unknown pack 77 gives an empty list rather than an error.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pack " << c.pack << " kind " << int(c.kind));
        EXPECT_EQ(sorted(e.pack_links(c.pack, c.kind)), c.linked);
    }
    // Stored between the key cells (0 and 6), one record each way, with one
    // creation time.
    const auto forth = e.trace_store().edges_out(6, kCausedBy);
    const auto back = e.trace_store().edges_out(0, kCausedBy);
    ASSERT_EQ(forth.size(), 1u);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(forth[0].to, 0u);
    EXPECT_EQ(back[0].to, 6u);
    EXPECT_EQ(forth[0].created_at_unix_nanos, back[0].created_at_unix_nanos);
}

TEST(PackLinks, SurviveAReopenAndARefresh) {
    test::TempDir dir;
    std::vector<PackId> p;
    {
        Engine e = open_engine(dir.path());
        p = three_packs(e);
        ASSERT_TRUE(e.add_pack_edge(p[0], p[2], kContradicts));
    }
    // Reopening replays the trace log. The refresh after it must not load the two records again,
    // which the count of 2 checks.
    Engine e = open_engine(dir.path());
    EXPECT_EQ(e.pack_links(p[0], kContradicts), (std::vector<PackId>{p[2]}));
    EXPECT_EQ(e.pack_links(p[2], EDGE_TYPE_ANY), (std::vector<PackId>{p[0]}));
    ASSERT_TRUE(e.refresh());
    EXPECT_EQ(e.pack_links(p[2], kContradicts), (std::vector<PackId>{p[0]}));
    EXPECT_EQ(e.trace_store().edge_count(), 2u);
}

TEST(PackLinks, ADeletedPackIsNoLongerListed) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const auto p = three_packs(e);
    ASSERT_TRUE(e.add_pack_edge(p[0], p[1], kFollows));
    ASSERT_TRUE(e.add_pack_edge(p[0], p[2], kFollows));
    // The deletion is appended through a separate DeletionLog handle, so the engine only sees it
    // after refresh.
    ASSERT_TRUE(DeletionLog::open(dir.path())->append(p[1]));
    ASSERT_TRUE(e.refresh());
    // The deleted pack is dropped when links are listed, from both the surviving side and its own
    // side, while its stored edges stay in place.
    EXPECT_EQ(e.pack_links(p[0], EDGE_TYPE_ANY), (std::vector<PackId>{p[2]}));
    EXPECT_TRUE(e.pack_links(p[1], EDGE_TYPE_ANY).empty());
    EXPECT_EQ(e.trace_store().edge_count(), 4u);  // the edges stay
}

TEST(PackLinks, RefusedBeforeAnythingIsWritten) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const auto p = three_packs(e);
    struct Case {
        const char* name;
        PackId first, second;
        std::uint8_t kind;
        std::string message;
    } cases[] = {
        {"unknown first", 40, p[0], kFollows, "cell not found: 40"},
        {"unknown second", p[0], 41, kFollows, "cell not found: 41"},
        {"first tested first", 42, 43, kFollows, "cell not found: 42"},
        // The log replay drops such kinds: the link would vanish at the next
        // open although it was acknowledged.
        {"any-kind code", p[0], p[1], EDGE_TYPE_ANY, "invalid argument: edge kind 4 is not 0 (CausedBy) to 3 (Supports)"},
        {"kind 200", p[0], p[1], 200, "invalid argument: edge kind 200 is not 0 (CausedBy) to 3 (Supports)"},
    };
    // The third case has both ends unknown, and its message names 42, so the first pack is checked
    // before the second. After all five refusals the log is empty and the store has no edges.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = e.add_pack_edge(c.first, c.second, c.kind);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(wal_size(dir), 0u);
    EXPECT_EQ(e.trace_store().edge_count(), 0u);
}

TEST(PackLinks, AFailedAppendLeavesOnlyWhatWasLogged) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const auto p = three_packs(e);
    {
        io::faults::Scope faults;
        // Failing the first sync in this scope makes the forward record fail. Nothing is stored,
        // the log file stays at 0 bytes, and no link is listed.
        io::faults::fail_nth(io::FaultOp::Sync, 1);
        auto r = e.add_pack_edge(p[0], p[1], kFollows);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::WalRecovery);
        EXPECT_TRUE(r.error().message().starts_with("WAL recovery failed: "));
        EXPECT_EQ(e.trace_store().edge_count(), 0u);
        EXPECT_EQ(wal_size(dir), 0u);
        EXPECT_TRUE(e.pack_links(p[0], EDGE_TYPE_ANY).empty());
    }
    {
        io::faults::Scope faults;
        // The first sync now succeeds and the second fails. The forward edge 0→6 is durable and
        // stored, the call still reports WalRecovery, and the reverse edge 6→0 is never written.
        io::faults::fail_nth(io::FaultOp::Sync, 2);
        auto r = e.add_pack_edge(p[0], p[2], kFollows);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::WalRecovery);
        // The forward edge is logged and stored; the reverse one is missing.
        EXPECT_EQ(e.trace_store().edge_count(), 1u);
        EXPECT_EQ(wal_size(dir), TraceWal::kRecordSize);
        EXPECT_EQ(e.trace_store().edges_out(0, kFollows).size(), 1u);
        EXPECT_TRUE(e.trace_store().edges_out(6, kFollows).empty());
    }
    // A link added afterwards is intact and whole after a reopen.
    ASSERT_TRUE(e.add_pack_edge(p[1], p[2], kSupports));
    Engine reopened = open_engine(dir.path());
    EXPECT_EQ(reopened.pack_links(p[1], kSupports), (std::vector<PackId>{p[2]}));
    EXPECT_EQ(reopened.pack_links(p[2], kSupports), (std::vector<PackId>{p[1]}));
}

}  // namespace
}  // namespace qmr
