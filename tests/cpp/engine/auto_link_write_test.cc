// The auto-linking pack write: the owner's best match is linked (Follows,
// both ways) when it reaches the threshold, and a buffered new pack is
// stored so the link has both ends.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "engine_test_util.h"
#include "qmr/storage/trace_wal.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::layer;
using test::open_buffered;
using test::open_engine;
using test::pack_request;

constexpr std::uint8_t kFollows = 1;

// Salience 0 keeps packs Draft at age 0, where a read scores the raw score.
PackWriteRequest draft_request(OwnerId owner, std::vector<float> key) {
    return pack_request(owner, std::move(key), {layer(0)}, 0.0f);
}

std::uintmax_t wal_size(const test::TempDir& dir) {
    return std::filesystem::file_size(std::filesystem::path(dir.path()) / TraceWal::kFileName);
}

TEST(AutoLinkWrite, AnEmptyEngineWritesWithoutLinks) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    auto r = e.mem_write_pack_with_auto_link(draft_request(1, axis_key(0)), -1.0f);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (AutoLinkResult{1, {}}));
    EXPECT_EQ(e.pack_count(), 1u);
    EXPECT_EQ(wal_size(dir), 0u);
}

TEST(AutoLinkWrite, LinksTheOwnersBestMatchWhenItReachesTheThreshold) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float above_score;  // threshold = the match's score + this
        bool linked;
    } cases[] = {
        {"at the score", 0.0f, true},
        {"just above", 1e-3f, false},
        {"far below", -100.0f, true},
        {"infinite", inf, false},
        {"not a number", nan, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Engine e = open_engine(dir.path());
        const PackId mine = test::write_pack(e, draft_request(1, axis_key(0, 0.2f)));
        const PackId theirs = test::write_pack(e, draft_request(2, axis_key(0)));  // closer, another owner
        auto probe = e.mem_read_pack(axis_key(0), 1, OwnerId{1});
        ASSERT_TRUE(probe);
        ASSERT_EQ(probe->size(), 1u);
        const float threshold = probe->front().score + c.above_score;

        auto r = e.mem_write_pack_with_auto_link(draft_request(1, axis_key(0)), threshold);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->pack_id, 3u);
        EXPECT_EQ(e.pack_count(), 3u);
        const std::vector<PackId> expect = c.linked ? std::vector<PackId>{mine} : std::vector<PackId>{};
        EXPECT_EQ(r->linked_pack_ids, expect);
        EXPECT_EQ(e.pack_links(r->pack_id, kFollows), expect);
        EXPECT_EQ(e.pack_links(mine, kFollows).size(), c.linked ? 1u : 0u);
        EXPECT_TRUE(e.pack_links(theirs, EDGE_TYPE_ANY).empty());
        EXPECT_EQ(wal_size(dir), c.linked ? 2 * TraceWal::kRecordSize : 0u);
    }
}

TEST(AutoLinkWrite, ABufferedPackThatGetsALinkIsStoredWithIt) {
    test::TempDir dir;
    PackId linked_pack = 0;
    PackId target = 0;
    {
        Engine e = open_buffered(dir.path(), 100);
        auto first = e.mem_write_batch_packs({draft_request(1, axis_key(0))});
        ASSERT_TRUE(first);
        target = first->front();

        // No match good enough: the new pack waits in the buffer as usual.
        auto queued = e.mem_write_pack_with_auto_link(draft_request(1, axis_key(3)), 1e9f);
        ASSERT_TRUE(queued) << queued.error().message();
        EXPECT_TRUE(queued->linked_pack_ids.empty());
        EXPECT_EQ(e.write_buffer()->pending.size(), 1u);
        EXPECT_EQ(e.pack_count(), 1u);

        // A match: the buffer is stored so both ends of the link exist.
        auto r = e.mem_write_pack_with_auto_link(draft_request(1, axis_key(0)), -1.0f);
        ASSERT_TRUE(r) << r.error().message();
        linked_pack = r->pack_id;
        EXPECT_EQ(r->linked_pack_ids, (std::vector<PackId>{target}));
        EXPECT_TRUE(e.write_buffer()->pending.empty());
        EXPECT_EQ(e.pack_count(), 3u);
        EXPECT_EQ(e.pack_links(target, kFollows), (std::vector<PackId>{linked_pack}));
    }
    Engine e = open_engine(dir.path());
    EXPECT_EQ(e.pack_count(), 3u);
    EXPECT_EQ(e.pack_links(linked_pack, kFollows), (std::vector<PackId>{target}));
}

}  // namespace
}  // namespace qmr
