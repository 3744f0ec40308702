// Two engines on one directory, in one process (tests/python has two
// processes): whatever either engine acknowledged is there after a reopen,
// no id is handed out twice, and an engine reads what the other moved.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_test_util.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/storage/fault_injection.h"
#include "qmr/storage/file.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::layer;
using test::pack_request;

// What the engines acknowledged, with every id checked unique on arrival.
struct Acknowledged {
    struct Pack {
        OwnerId owner;
        std::string text;
    };
    std::map<PackId, Pack> packs;
    std::set<PackId> deleted;
    std::map<CellId, OwnerId> cells;
    std::vector<std::pair<PackId, PackId>> links;

    void pack(PackId id, OwnerId owner, std::string text) {
        expect_new(id);
        packs[id] = Pack{owner, std::move(text)};
    }
    void deleted_pack(PackId id) {
        expect_new(id);
        deleted.insert(id);
    }
    void expect_new(PackId id) const {
        EXPECT_FALSE(packs.contains(id) || deleted.contains(id)) << "pack id " << id << " handed out twice";
    }
    void cell(CellId id, OwnerId owner) {
        EXPECT_TRUE(cells.emplace(id, owner).second) << "cell id " << id << " handed out twice";
    }
    void merge(const Acknowledged& other) {
        for (const auto& [id, p] : other.packs) pack(id, p.owner, p.text);
        for (PackId id : other.deleted) deleted_pack(id);
        for (const auto& [id, owner] : other.cells) cell(id, owner);
        links.insert(links.end(), other.links.begin(), other.links.end());
    }
};

// One round of one engine's work: a pack with text and two layers linked to
// its previous pack, a cell outside any pack, and a pack of many layers that
// is deleted again (so sealed segments hold mostly dead records).
void write_round(Engine& e, OwnerId owner, int round, Acknowledged& acked, std::optional<PackId>& previous) {
    const std::string text = "owner " + std::to_string(owner) + " round " + std::to_string(round);
    auto pack = e.mem_write_pack(pack_request(owner, axis_key(static_cast<std::size_t>(round)),
                                              {layer(0, 4, static_cast<float>(round)), layer(1, 4)}, 50.0f, text));
    ASSERT_TRUE(pack) << pack.error().message();
    acked.pack(*pack, owner, text);
    if (previous) {
        auto linked = e.add_pack_edge(*previous, *pack, static_cast<std::uint8_t>(EdgeType::Follows));
        ASSERT_TRUE(linked) << linked.error().message();
        acked.links.emplace_back(*previous, *pack);
    }
    previous = *pack;

    auto cell = e.mem_write(owner, 3, axis_key(static_cast<std::size_t>(round) + 1), {1, 2, 3}, 40.0f, std::nullopt);
    ASSERT_TRUE(cell) << cell.error().message();
    acked.cell(*cell, owner);

    std::vector<LayerPayload> many;
    for (std::uint16_t l = 0; l < 6; ++l) many.push_back(layer(l));
    auto doomed = e.mem_write_pack(pack_request(owner, axis_key(2), std::move(many), 1.0f, "doomed"));
    ASSERT_TRUE(doomed) << doomed.error().message();
    ASSERT_TRUE(e.delete_pack(*doomed));
    acked.deleted_pack(*doomed);
}

// Every acknowledged pack, text, link and cell as an engine opened afresh
// (or one that just refreshed) sees it.
void expect_everything_there(Engine& e, const Acknowledged& acked) {
    for (const auto& [id, p] : acked.packs) {
        auto loaded = e.load_pack_by_id(id);
        ASSERT_TRUE(loaded) << "pack " << id << ": " << loaded.error().message();
        EXPECT_EQ(loaded->owner, p.owner) << id;
        EXPECT_EQ(loaded->text, p.text) << id;
        ASSERT_EQ(loaded->layers.size(), 2u) << id;
        EXPECT_EQ(loaded->layers[0].layer_idx, 0u);
        EXPECT_EQ(loaded->layers[1].layer_idx, 1u);
    }
    for (PackId id : acked.deleted) EXPECT_EQ(e.pack_lookup(id), nullptr) << id;
    for (const auto& [first, second] : acked.links) {
        const std::vector<PackId> linked = e.pack_links(first, EDGE_TYPE_ANY);
        EXPECT_NE(std::find(linked.begin(), linked.end(), second), linked.end()) << first << " -> " << second;
    }
    for (const auto& [id, owner] : acked.cells) {
        auto cell = e.block_pool().get_cell(id);
        ASSERT_TRUE(cell) << "cell " << id << ": " << cell.error().message();
        EXPECT_EQ(cell->owner, owner) << id;
        EXPECT_EQ(cell->pack_id, 0u) << id;
    }
}

struct InterleavedCase {
    const char* name;
    std::optional<std::uint64_t> segment_size;
    bool compact;  // one engine compacts every other round, the other then refreshes and reads
};

// Both engines write in turn on one thread, neither refreshing before it
// writes: each must first take in what the other appended.
TEST(TwoEngines, InterleavedWritesKeepEveryAcknowledgedPackTextLinkAndCell) {
    const InterleavedCase cases[] = {
        {"one segment", std::nullopt, false},
        {"a segment per append: both engines rotate", 0, false},
        {"compaction between writes", 1500, true},
    };
    for (const InterleavedCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Acknowledged acked;
        {
            Engine engines[2] = {test::open_engine(dir.path(), c.segment_size),
                                 test::open_engine(dir.path(), c.segment_size)};
            std::optional<PackId> previous[2];
            for (int round = 0; round < 8; ++round) {
                for (int i = 0; i < 2; ++i) {
                    write_round(engines[i], static_cast<OwnerId>(i + 1), round, acked, previous[i]);
                    if (testing::Test::HasFatalFailure()) return;
                }
                if (c.compact && round % 2 == 1) {
                    Engine& compacting = engines[(round / 2) % 2];
                    Engine& other = engines[1 - (round / 2) % 2];
                    auto report = compacting.compact();
                    ASSERT_TRUE(report) << report.error().message();
                    EXPECT_GT(report->cells_moved, 0u);
                    // The other engine follows the moved cells after a refresh.
                    ASSERT_TRUE(other.refresh());
                    expect_everything_there(other, acked);
                }
            }
        }
        Engine reopened = test::open_engine(dir.path());
        expect_everything_there(reopened, acked);
    }
}

// Two engines on two threads write at the same time, with or without a
// refresh before each write.
TEST(TwoEngines, ConcurrentWritersKeepEveryAcknowledgedPackTextLinkAndCell) {
    for (const bool refresh_first : {false, true}) {
        SCOPED_TRACE(refresh_first ? "refresh before each write" : "no refresh");
        test::TempDir dir;
        Acknowledged acked[2];
        {
            Engine engines[2] = {test::open_engine(dir.path(), 4096), test::open_engine(dir.path(), 4096)};
            std::vector<std::thread> writers;
            for (int i = 0; i < 2; ++i) {
                writers.emplace_back([&, i] {
                    std::optional<PackId> previous;
                    for (int round = 0; round < 40; ++round) {
                        if (refresh_first) {
                            ASSERT_TRUE(engines[i].refresh());
                        }
                        write_round(engines[i], static_cast<OwnerId>(i + 1), round, acked[i], previous);
                        if (testing::Test::HasFatalFailure()) return;
                    }
                });
            }
            for (std::thread& t : writers) t.join();
            ASSERT_FALSE(testing::Test::HasFatalFailure());
        }
        acked[0].merge(acked[1]);
        Engine reopened = test::open_engine(dir.path());
        expect_everything_there(reopened, acked[0]);
    }
}

// A pack another engine wrote, deleted and compacted away between two looks
// leaves no cell behind: its id is known from the deletion log only, and a
// pack given that id again would be hidden as deleted.
TEST(TwoEngines, APackIdDeletedAndCompactedAwayElsewhereIsNotHandedOutAgain) {
    test::TempDir dir;
    PackId written = 0;
    {
        Engine a = test::open_engine(dir.path(), 1);  // every append starts a segment
        Engine b = test::open_engine(dir.path(), 1);
        ASSERT_TRUE(b.mem_write_pack(pack_request(2, axis_key(0))));
        auto doomed = b.mem_write_pack(pack_request(2, axis_key(1)));
        ASSERT_TRUE(doomed);
        ASSERT_TRUE(b.delete_pack(*doomed));
        ASSERT_TRUE(b.mem_write(2, 3, axis_key(2), {1}, 50.0f, std::nullopt));  // seals the doomed pack's segment
        auto report = b.compact();
        ASSERT_TRUE(report);
        ASSERT_EQ(report->segments_compacted, 1u);

        auto pack = a.mem_write_pack(pack_request(1, axis_key(3), {layer(0)}, 50.0f, "kept"));
        ASSERT_TRUE(pack) << pack.error().message();
        EXPECT_GT(*pack, *doomed);
        written = *pack;
    }
    Engine reopened = test::open_engine(dir.path());
    auto loaded = reopened.load_pack_by_id(written);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->text, "kept");
}

// A catch-up (before a write) or a refresh that meets a read error after it
// has taken in some of what the other engine appended must still leave the
// id counters past every id that engine handed out: the next write would
// otherwise take one of them again and hide the other engine's pack.
TEST(TwoEngines, AFailedCatchUpOrRefreshHandsOutNoIdAgain) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> segment_size;
        bool refresh;
    } cases[] = {
        {"catch-up before a write", std::nullopt, false},
        {"catch-up over segments the other engine started", 1, false},
        {"refresh", std::nullopt, true},
        {"refresh over segments the other engine started", 1, true},
    };
    for (const Case& c : cases) {
        for (const io::FaultOp op : {io::FaultOp::Open, io::FaultOp::Read}) {
            for (std::uint64_t nth = 1; nth <= 8; ++nth) {
                SCOPED_TRACE(std::string(c.name) + (op == io::FaultOp::Open ? ", open #" : ", read #") +
                             std::to_string(nth) + " fails");
                io::faults::Scope faults;
                test::TempDir dir;
                Acknowledged acked;
                const auto write = [&](Engine& e, OwnerId owner, std::size_t n) {
                    const std::string text = "pack " + std::to_string(n);
                    const float base = static_cast<float>(n);
                    auto pack = e.mem_write_pack(
                        pack_request(owner, axis_key(n), {layer(0, 4, base), layer(1, 4)}, 50.0f, text));
                    if (pack) acked.pack(*pack, owner, text);
                    return pack.has_value();
                };
                {
                    Engine a = test::open_engine(dir.path(), c.segment_size);
                    Engine b = test::open_engine(dir.path(), c.segment_size);
                    for (std::size_t n = 0; n < 3; ++n) ASSERT_TRUE(write(b, 2, n));
                    io::faults::fail_nth(op, nth);
                    if (c.refresh) {
                        (void)a.refresh();
                    } else {
                        (void)write(a, 1, 3);
                    }
                    io::faults::reset();
                    ASSERT_TRUE(write(a, 1, 4));
                    ASSERT_TRUE(write(b, 2, 5));
                }
                Engine reopened = test::open_engine(dir.path());
                expect_everything_there(reopened, acked);
                if (testing::Test::HasFailure()) return;
            }
        }
    }
}

// A catch-up that fails part way, after it has met a segment the other
// engine started, must not leave the growth of the segments before it unseen
// by the catch-ups after it: a compaction counts only the cells it knows as
// live, and would drop the other engine's packs with their segment.
TEST(TwoEngines, AFailedCatchUpLeavesNoGrownSegmentToACompaction) {
    for (const io::FaultOp op : {io::FaultOp::Open, io::FaultOp::Read}) {
        for (std::uint64_t nth = 1; nth <= 8; ++nth) {
            SCOPED_TRACE(std::string(op == io::FaultOp::Open ? "open #" : "read #") + std::to_string(nth) + " fails");
            io::faults::Scope faults;
            test::TempDir dir;
            Acknowledged acked;
            {
                // Segments of a few packs each.
                Engine a = test::open_engine(dir.path(), 1500);
                Engine b = test::open_engine(dir.path(), 1500);
                std::optional<PackId> previous[2];
                // Segment 0 takes a's pack, then b's packs (one of them
                // deleted, so that the segment is worth compacting); b's
                // cell starts segment 1.
                write_round(a, 1, 0, acked, previous[0]);
                write_round(b, 2, 0, acked, previous[1]);
                ASSERT_GE(b.block_pool().segment_count(), 2u);
                io::faults::fail_nth(op, nth);
                (void)a.mem_write_pack(pack_request(1, axis_key(1)));
                io::faults::reset();
                write_round(a, 1, 1, acked, previous[0]);
                auto report = a.compact();
                ASSERT_TRUE(report) << report.error().message();
            }
            Engine reopened = test::open_engine(dir.path());
            expect_everything_there(reopened, acked);
            if (testing::Test::HasFailure()) return;
        }
    }
}

// Scheduled actions live in one file each engine rewrites whole: an engine
// takes in what the other saved before it changes the schedule.
TEST(TwoEngines, ScheduledActionsOfBothEnginesAreKeptWithDistinctIds) {
    test::TempDir dir;
    std::set<std::uint64_t> kept;
    {
        Engine engines[2] = {test::open_engine(dir.path()), test::open_engine(dir.path())};
        std::set<std::uint64_t> ids;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 2; ++i) {
                auto id = engines[i].schedule_evict_draft(WallInstant{4'000'000'000 + round, 0},
                                                          static_cast<OwnerId>(i + 1), 10.0f);
                ASSERT_TRUE(id) << id.error().message();
                EXPECT_TRUE(ids.insert(*id).second) << "schedule id " << *id << " handed out twice";
            }
        }
        // One engine cancels an entry the other added.
        const std::uint64_t cancelled = *ids.begin() + 1;
        auto dropped = engines[0].cancel_scheduled(cancelled);
        ASSERT_TRUE(dropped);
        EXPECT_TRUE(*dropped);
        ids.erase(cancelled);
        kept = ids;
    }
    Engine reopened = test::open_engine(dir.path());
    std::set<std::uint64_t> listed;
    for (const ScheduledEntry& e : reopened.list_scheduled()) listed.insert(e.id);
    EXPECT_EQ(listed, kept);
}

// Adapters live in one append-only file whose index each engine keeps in
// memory: after a refresh an engine loads the adapters the other stored, and
// its own stores after them land where every engine finds them.
TEST(TwoEngines, AnEngineLoadsTheAdaptersTheOtherStoredAfterARefresh) {
    test::TempDir dir;
    auto adapter = [](std::uint64_t id) {
        const std::vector<std::uint16_t> halves(4, static_cast<std::uint16_t>(id));
        return SynapsisEntry::make(id, 7, halves, halves, 0x3c00, 2, 2, 0, 0.0f);
    };
    auto ids_of = [](const Engine& e) {
        auto loaded = e.synaptic_store().load_for_owner(7);
        EXPECT_TRUE(loaded) << loaded.error().to_string();
        std::vector<std::uint64_t> ids;
        if (loaded) {
            for (const SynapsisEntry& s : *loaded) ids.push_back(s.id);
        }
        return ids;
    };
    Engine a = test::open_engine(dir.path());
    Engine b = test::open_engine(dir.path());
    ASSERT_TRUE(a.store_adapter(adapter(1)));
    ASSERT_TRUE(b.store_adapter(adapter(2)));
    ASSERT_TRUE(a.store_adapter(adapter(3)));
    for (Engine* e : {&a, &b}) ASSERT_TRUE(e->refresh());
    const std::vector<std::uint64_t> all{1, 2, 3};
    EXPECT_EQ(ids_of(a), all);
    EXPECT_EQ(ids_of(b), all);
    EXPECT_EQ(ids_of(test::open_engine(dir.path())), all);
}

// An engine reads on from the segment files it took in while the other
// engine compacts them away: until it catches up, it returns the same packs,
// layers and cells as before, and none of its reads fails.
TEST(TwoEngines, ReadsGoOnWhileTheOtherEngineCompactsTheirSegmentsAway) {
    test::TempDir dir;
    constexpr std::uint64_t kSegmentSize = 1500;
    Engine a = test::open_engine(dir.path(), kSegmentSize);
    std::vector<PackId> packs;
    std::vector<std::vector<float>> keys;
    for (std::size_t i = 0; i < 12; ++i) {
        // Every third key per-token, so the per-token stage fetches stored keys.
        std::vector<float> key = axis_key(i % 8, 0.1f * static_cast<float>(i));
        if (i % 3 == 0) {
            std::vector<float> rows = key;
            rows.insert(rows.end(), key.rbegin(), key.rend());
            key = encode_token_key(rows, 8);
        }
        keys.push_back(std::move(key));
        packs.push_back(test::write_pack(a, pack_request(1, keys.back(), {layer(0, 4, static_cast<float>(i)), layer(1)})));
    }
    auto cell = a.mem_write(1, 3, axis_key(3), {1, 2, 3}, 40.0f, std::nullopt);
    ASSERT_TRUE(cell);

    // What a's reads give: per query, the packs with their layers and the
    // cells with their values, by id (reads reinforce, which may reorder).
    using Seen = std::map<std::uint64_t, std::vector<std::vector<float>>>;
    auto reads = [&] {
        std::vector<Seen> out;
        for (const std::vector<float>& key : keys) {
            Seen packs_seen;
            auto found = a.mem_read_pack(key, 20, 1);
            EXPECT_TRUE(found) << found.error().message();
            if (!found) return out;
            for (const PackReadResult& r : *found) {
                for (const PackLayer& l : r.layers) packs_seen[r.pack_id].push_back(l.data);
            }
            out.push_back(std::move(packs_seen));
            Seen cells_seen;
            auto cells = a.mem_read(key, 20, std::nullopt);
            EXPECT_TRUE(cells) << cells.error().message();
            if (!cells) return out;
            for (const CellReadResult& r : *cells) cells_seen[r.cell.cell_id] = {r.cell.key, r.cell.value};
            out.push_back(std::move(cells_seen));
        }
        Seen by_id;
        for (PackId id : packs) {
            auto loaded = a.load_pack_by_id(id);
            EXPECT_TRUE(loaded) << loaded.error().message();
            if (!loaded) return out;
            for (const PackLayer& l : loaded->layers) by_id[id].push_back(l.data);
        }
        out.push_back(std::move(by_id));
        return out;
    };
    const std::vector<Seen> before = reads();
    ASSERT_GT(a.block_pool().segment_count(), 3u);

    Engine b = test::open_engine(dir.path(), kSegmentSize);
    for (std::size_t i = 0; i + 3 < packs.size(); ++i) ASSERT_TRUE(b.delete_pack(packs[i]));
    auto report = b.compact();
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_GT(report->segments_compacted, 0u);

    const std::vector<Seen> after = reads();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << "read " << i;
}

// A buffered pack holds its id before anything of it is on disk, so another
// engine may store or delete a pack under that id meanwhile. The flush then
// drops the waiting pack and fails rather than merge the two packs (or store
// one that reads as deleted); the other waiting packs are stored by the next
// flush.
TEST(TwoEngines, AFlushNeverMergesABufferedPackIntoOneAnotherEngineStoredUnderItsId) {
    struct Case {
        const char* name;
        bool deleted_there;
        bool refresh_between;
    };
    const Case cases[] = {
        {"stored there, seen by the flush's catch-up", false, false},
        {"stored there, seen by a refresh", false, true},
        {"stored and deleted there", true, false},
        {"stored and deleted there, seen by a refresh", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Engine a = test::open_buffered(dir.path(), 8);
        Engine b = test::open_engine(dir.path());
        auto waiting = a.mem_write_pack(pack_request(1, axis_key(0), {layer(0, 4, 1.0f)}, 50.0f, "a's"));
        ASSERT_TRUE(waiting);
        const PackId b_pack = test::write_pack(b, pack_request(2, axis_key(1), {layer(5, 4, 2.0f)}, 50.0f, "b's"));
        ASSERT_EQ(b_pack, *waiting);  // nothing told b the id was handed out
        if (c.deleted_there) {
            ASSERT_TRUE(b.delete_pack(b_pack));
        }
        if (c.refresh_between) {
            ASSERT_TRUE(a.refresh());
        }
        auto later = a.mem_write_pack(pack_request(1, axis_key(2), {layer(0, 4, 3.0f)}, 50.0f, "a's later"));
        ASSERT_TRUE(later);

        auto flushed = a.flush();
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error().kind(), ErrorKind::WriteBufferFlush);
        EXPECT_EQ(flushed.error().message(), "write buffer flush failed at offset 0: pack id " +
                                                 std::to_string(b_pack) +
                                                 " was taken by another engine on the directory");
        ASSERT_TRUE(a.flush());

        Engine reopened = test::open_engine(dir.path());
        auto b_back = reopened.load_pack_by_id(b_pack);
        if (c.deleted_there) {
            EXPECT_FALSE(b_back);
        } else {
            ASSERT_TRUE(b_back) << b_back.error().message();
            EXPECT_EQ(b_back->owner, 2u);
            EXPECT_EQ(b_back->text, "b's");
            ASSERT_EQ(b_back->layers.size(), 1u);
            EXPECT_EQ(b_back->layers[0].layer_idx, 5u);
        }
        auto a_back = reopened.load_pack_by_id(*later);
        ASSERT_TRUE(a_back) << a_back.error().message();
        EXPECT_EQ(a_back->text, "a's later");
        EXPECT_EQ(reopened.pack_count(), c.deleted_there ? 1u : 2u);
    }
}

// The cells of packs another engine linked, deleted and compacted away
// leave their ids in the trace log, and below the highest stored cell, which
// compaction keeps. New cells given those ids would take over the logged
// links: packs nobody linked would read as linked.
TEST(TwoEngines, CellIdsNamedOnlyByTheTraceLogAreNotHandedOutAgain) {
    test::TempDir dir;
    std::vector<PackId> written;
    {
        Engine a = test::open_engine(dir.path(), 1);  // every append starts a segment
        Engine b = test::open_engine(dir.path(), 1);
        // A live pack beside a dead one of more cells, so that compaction moves
        // the live one into a new segment.
        std::vector<LayerPayload> many;
        for (std::uint16_t l = 0; l < 4; ++l) many.push_back(layer(l));
        auto first = b.mem_write_batch_packs({pack_request(2, axis_key(0), {layer(0)}),
                                              pack_request(2, axis_key(1), std::move(many))});
        ASSERT_TRUE(first);
        std::vector<PackId> doomed{(*first)[1]};
        for (std::size_t i = 0; i < 2; ++i) {
            auto p = b.mem_write_pack(pack_request(2, axis_key(2 + i), {layer(0)}));
            ASSERT_TRUE(p);
            doomed.push_back(*p);
        }
        ASSERT_TRUE(b.add_pack_edge(doomed[1], doomed[2], static_cast<std::uint8_t>(EdgeType::Follows)));
        // One more, holding the highest cell, which compaction keeps.
        auto last = b.mem_write_pack(pack_request(2, axis_key(4)));
        ASSERT_TRUE(last);
        doomed.push_back(*last);
        for (PackId p : doomed) ASSERT_TRUE(b.delete_pack(p));
        // The first compaction moves the live pack into a new segment, which
        // seals the last pack's segment.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(b.compact());
        ASSERT_TRUE(b.refresh());
        // Compaction keeps the highest stored cell, dead or not.
        CellId highest = 0;
        ASSERT_TRUE(b.block_pool().index().max_id(highest));
        for (const auto& [cell, location] : b.block_pool().index()) {
            if (cell != highest) {
                ASSERT_LT(cell, 2u) << "only the live pack's cells and the last are stored";
            }
        }

        // Packs of one cell each, so that every id can be a key cell's.
        for (std::size_t i = 0; i < 12; ++i) {
            auto p = a.mem_write_pack(pack_request(1, axis_key(4 + i)));
            ASSERT_TRUE(p) << p.error().message();
            written.push_back(*p);
        }
    }
    Engine reopened = test::open_engine(dir.path());
    for (PackId p : written) EXPECT_EQ(reopened.pack_links(p, EDGE_TYPE_ANY), std::vector<PackId>{}) << p;
}

// Deleting an owner's packs, or evicting weak ones, reaches every pack stored
// before the call: those another engine on the directory wrote since this
// engine's last refresh too, read as a refresh would register them.
TEST(TwoEngines, OwnerDeletionAndEvictionReachPacksTheOtherEngineWrote) {
    struct Case {
        const char* name;
        Result<std::size_t> (*remove)(Engine&);
        bool removes_validated;
    };
    const Case cases[] = {
        {"delete_owner", [](Engine& e) { return e.delete_owner(7); }, true},
        {"evict_draft_packs", [](Engine& e) { return e.evict_draft_packs(30.0f, 7); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Engine a = test::open_engine(dir.path());
        Engine b = test::open_engine(dir.path());
        // Salience 10 makes a Draft pack of importance 15; 60 a Validated one.
        const PackId own = test::write_pack(a, pack_request(7, axis_key(0), {layer(0)}, 10.0f));
        const PackId weak = test::write_pack(b, pack_request(7, axis_key(1), {layer(0)}, 10.0f));
        const PackId validated = test::write_pack(b, pack_request(7, axis_key(2), {}, 60.0f));
        const PackId gone = test::write_pack(b, pack_request(7, axis_key(3), {}, 10.0f));
        ASSERT_TRUE(b.delete_pack(gone));
        const PackId other_owner = test::write_pack(b, pack_request(8, axis_key(4), {}, 10.0f));

        auto removed = c.remove(a);
        ASSERT_TRUE(removed) << removed.error().message();
        EXPECT_EQ(*removed, c.removes_validated ? 3u : 2u);
        Engine reopened = test::open_engine(dir.path());
        std::set<PackId> left;
        for (const PackSummary& row : reopened.list_packs(std::nullopt)) left.insert(row.pack_id);
        std::set<PackId> expected{other_owner};
        if (!c.removes_validated) expected.insert(validated);
        EXPECT_EQ(left, expected) << "own " << own << ", weak " << weak;
    }
}

// A pack the other engine deleted since this engine's last refresh is
// gone once this engine has caught up: not deleted again, not counted by
// an owner deletion or an eviction, not returned by reads.
TEST(TwoEngines, PacksTheOtherEngineDeletedAreNotDeletedOrCountedAgain) {
    struct Case {
        const char* name;
        // The packs the call reports deleted, or the error it reports.
        std::function<Result<std::size_t>(Engine&, PackId gone)> remove;
        Result<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"delete_owner", [](Engine& e, PackId) { return e.delete_owner(7); }, 1u},
        {"evict_draft_packs", [](Engine& e, PackId) { return e.evict_draft_packs(30.0f, 7); }, 1u},
        {"delete_pack",
         [](Engine& e, PackId gone) -> Result<std::size_t> {
             if (auto r = e.delete_pack(gone); !r) return fail(r.error());
             return 1u;
         },
         fail(EngineError::CellNotFound(0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Engine a = test::open_engine(dir.path());
        // Salience 10 makes Draft packs of importance 15.
        const PackId gone = test::write_pack(a, pack_request(7, axis_key(0), {layer(0)}, 10.0f, "gone"));
        const PackId kept = test::write_pack(a, pack_request(7, axis_key(1), {layer(0)}, 10.0f));
        Engine b = test::open_engine(dir.path());
        ASSERT_TRUE(a.delete_pack(gone));
        // Any writing call makes b catch up.
        test::write_pack(b, pack_request(8, axis_key(2)));
        EXPECT_EQ(b.pack_lookup(gone), nullptr);
        EXPECT_EQ(b.text_store().get(gone), nullptr);
        auto read = b.mem_read_pack(axis_key(0), 5, 7);
        ASSERT_TRUE(read);
        EXPECT_EQ(test::pack_ids(*read), (std::vector<PackId>{kept}));

        const std::uint64_t log_size = *io::file_size(b.deletion_log().path());
        auto removed = c.remove(b, gone);
        if (c.expected) {
            ASSERT_TRUE(removed) << removed.error().message();
            EXPECT_EQ(*removed, *c.expected);
        } else {
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().message(), "cell not found: " + std::to_string(gone));
        }
        // Only the packs counted reached the deletion log.
        EXPECT_EQ(*io::file_size(b.deletion_log().path()), log_size + 8 * (removed ? *removed : 0));
    }
}

}  // namespace
}  // namespace qmr
