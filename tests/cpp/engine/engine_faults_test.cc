// Faults the engine mends: ids handed out twice, deleted packs coming back,
// other owners crowding out a filtered read, acknowledged writes lost,
// half-built state after a failed refresh, and a read failing for a moment
// during a refresh or an open hiding acknowledged cells or edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <tuple>

#include "engine_test_util.h"
#include "qmr/storage/block_pool.h"
#include "qmr/storage/deletion_log.h"
#include "qmr/storage/fault_injection.h"
#include "qmr/storage/segment.h"
#include "qmr/storage/trace_wal.h"
#include "test_util/odd_value.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::layer;
using test::open_buffered;
using test::open_engine;
using test::pack_ids;
using test::pack_request;
using test::write_pack;

TEST(EngineIds, NeverReusedAfterCompactionRemovedTheNewestPack) {
    test::TempDir dir;
    // A segment size of 1 puts every pack into a segment of its own.
    {
        Engine e = open_engine(dir.path(), 1);
        for (int i = 0; i < 3; ++i) write_pack(e, pack_request(1, axis_key(i), {layer(0)}));  // cells 0..5
    }
    // Pack 3 (cells 4, 5) is deleted; an edge of the trace log names cell 5.
    ASSERT_TRUE(DeletionLog::open(dir.path())->append(3));
    ASSERT_TRUE(TraceWal::create(dir.path())->append(TraceEdge{5, 4, 0, EdgeType::Follows}));
    {
        auto pool = BlockPool::open(dir.path(), 1);
        ASSERT_TRUE(pool);
        // Seal the segment holding pack 3, then compact it away.
        const std::uint32_t last = pool->segments().back().id();
        ASSERT_TRUE(Segment::create(dir.path(), last + 1));
        ASSERT_TRUE(pool->refresh());
        auto report = pool->compact_segments({0, 1, 2, 3});
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->segments_compacted, 1u);
        EXPECT_EQ(pool->cell_count(), 4u);
    }
    PackId fresh = 0;
    {
        Engine e = open_engine(dir.path(), 1);
        EXPECT_EQ(e.next_pack_id(), 4u);
        EXPECT_EQ(e.next_cell_id(), 6u);
        fresh = write_pack(e, pack_request(1, axis_key(5), {layer(0)}));
        EXPECT_EQ(fresh, 4u);
        EXPECT_EQ(*e.pack_directory().cells_of(fresh), (std::vector<CellId>{6, 7}));
    }
    // The new pack is not mistaken for the deleted one.
    Engine e = open_engine(dir.path(), 1);
    EXPECT_EQ(e.pack_count(), 3u);
    auto results = e.mem_read_pack(axis_key(5), 1, std::nullopt);
    ASSERT_TRUE(results);
    EXPECT_EQ(pack_ids(*results), (std::vector<PackId>{fresh}));
}

TEST(DeletedPacks, StayOutOfTheStagesAndTheSlb) {
    test::TempDir dir;
    std::vector<PackId> live;
    {
        Engine e = open_engine(dir.path());
        // Fifteen packs right at the query, five live ones further away.
        for (int i = 0; i < 15; ++i) write_pack(e, pack_request(1, axis_key(0, 0.01f * i), {layer(0)}, 50.0f, "gone"));
        for (int i = 0; i < 5; ++i) live.push_back(write_pack(e, pack_request(1, axis_key(0, 0.5f + 0.1f * i))));
    }
    {
        auto log = DeletionLog::open(dir.path());
        for (PackId p = 1; p <= 15; ++p) ASSERT_TRUE(log->append(p));
    }
    Engine e = open_engine(dir.path());
    EXPECT_EQ(e.pack_count(), 5u);
    EXPECT_EQ(e.slb().occupancy(), 5u);
    for (const auto& stage : e.pipeline().stages()) EXPECT_EQ(stage->len(), 5u);
    // Their governance entries are kept.
    EXPECT_EQ(e.governance().size(), 35u);
    EXPECT_EQ(e.text_store().get(1), nullptr);
    auto results = e.mem_read_pack(axis_key(0), 5, std::nullopt);
    ASSERT_TRUE(results);
    EXPECT_EQ(pack_ids(*results), live);
}

TEST(DeletedPacks, AnExplicitRefreshDropsThemFromTheSlbItKeeps) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const PackId gone = write_pack(e, pack_request(1, axis_key(0)));
    const PackId kept = write_pack(e, pack_request(1, axis_key(0, 0.5f)));
    ASSERT_TRUE(DeletionLog::open(dir.path())->append(gone));
    ASSERT_TRUE(e.refresh());
    EXPECT_TRUE(e.deletion_log().contains(gone));
    EXPECT_EQ(e.slb().occupancy(), 1u);
    EXPECT_EQ(e.pack_directory().cells_of(gone), nullptr);
    auto results = e.mem_read_pack(axis_key(0), 1, std::nullopt);
    ASSERT_TRUE(results);
    EXPECT_EQ(pack_ids(*results), (std::vector<PackId>{kept}));
}

TEST(OwnerFilter, ForeignPacksNearTheQueryDoNotCrowdOutTheOwnersOwn) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    for (int i = 0; i < 20; ++i) write_pack(e, pack_request(666, axis_key(0, 0.01f * i)));
    std::vector<PackId> mine;
    for (int i = 0; i < 5; ++i) mine.push_back(write_pack(e, pack_request(7, axis_key(0, 0.6f + 0.1f * i))));
    auto results = e.mem_read_pack(axis_key(0), 5, OwnerId{7});
    ASSERT_TRUE(results);
    EXPECT_EQ(pack_ids(*results), mine);
    for (const PackReadResult& r : *results) EXPECT_EQ(r.owner, 7u);
    auto unfiltered = e.mem_read_pack(axis_key(0), 5, std::nullopt);
    ASSERT_TRUE(unfiltered);
    for (const PackReadResult& r : *unfiltered) EXPECT_EQ(r.owner, 666u);
}

TEST(WriteFailures, AFlushThatStoredNothingKeepsTheAcknowledgedPacks) {
    io::faults::Scope faults;
    test::TempDir dir;
    Engine e = open_buffered(dir.path(), 3);
    EXPECT_EQ(write_pack(e, pack_request(1, axis_key(0), {layer(0)}, 50.0f, "first")), 1u);
    EXPECT_EQ(write_pack(e, pack_request(1, axis_key(1))), 2u);
    // The third write triggers the flush, whose segment sync fails.
    io::faults::fail_nth(io::FaultOp::Sync, 1);
    auto third = e.mem_write_pack(pack_request(1, axis_key(2)));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind(), ErrorKind::Io);
    EXPECT_EQ(e.cell_count(), 0u);
    // The two acknowledged packs wait again with their ids; the failed write
    // left nothing behind and its id stays used.
    ASSERT_EQ(e.write_buffer()->pending.size(), 2u);
    EXPECT_EQ(e.write_buffer()->pending[0].first, 1u);
    EXPECT_EQ(e.write_buffer()->pending[1].first, 2u);

    // An explicit flush that fails keeps them all as well.
    io::faults::fail_nth(io::FaultOp::Sync, 1);
    EXPECT_FALSE(e.flush_buffer());
    EXPECT_EQ(e.write_buffer()->pending.size(), 2u);

    ASSERT_TRUE(e.flush_buffer());
    EXPECT_EQ(e.pack_count(), 2u);
    EXPECT_EQ(*e.text_store().get(1), "first");
    // Whole: the failed flushes had handed their layers to the device too.
    auto first = e.load_pack_by_id(1);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->layers.size(), 1u);
    EXPECT_EQ(first->layers[0].data.size(), layer(0).data.size());
    EXPECT_EQ(write_pack(e, pack_request(1, axis_key(3))), 4u);

    // A batch write whose flush of the buffer fails stores nothing of either.
    write_pack(e, pack_request(1, axis_key(4)));
    io::faults::fail_nth(io::FaultOp::Sync, 1);
    EXPECT_FALSE(e.mem_write_batch_packs({pack_request(1, axis_key(5))}));
    EXPECT_EQ(e.write_buffer()->pending.size(), 2u);
}

// Writes pack 1, then a pack whose segment sync fails and whose undo cannot
// cut the file until the faults are reset; returns the failed pack's id.
// A call made right after a failure, and again once the disk recovered.
struct Touch {
    const char* name;
    bool (*touch)(Engine& e);  // true when the call succeeded
};

PackId fail_a_pack_that_cannot_be_undone(Engine& e) {
    write_pack(e, pack_request(1, axis_key(0), {layer(0)}));
    const PackId failed = e.next_pack_id();
    io::faults::fail_nth(io::FaultOp::Sync, 1);
    io::faults::fail_from(io::FaultOp::Truncate, 1);
    EXPECT_FALSE(e.mem_write_pack(pack_request(1, axis_key(1), {layer(0, 4, 9.0f)})));
    return failed;
}

// A pack write whose segment sync fails, and whose undo cannot cut the file
// until the disk recovers, never shows its pack: not to this engine's next
// write or refresh (which fail while the cut still fails), not to another
// engine catching up afterwards, not after a reopen, nor after a reopen of
// an engine closed before it touched the store again.
TEST(WriteFailures, APackWhoseFailedWriteCouldNotBeUndoneNeverShows) {
    const Touch cases[] = {
        {"a write", [](Engine& e) { return e.mem_write_pack(pack_request(1, axis_key(2), {layer(0)})).has_value(); }},
        {"a refresh", [](Engine& e) { return e.refresh().has_value(); }},
    };
    for (const Touch& k : cases) {
        SCOPED_TRACE(k.name);
        io::faults::Scope faults;
        test::TempDir dir;
        Engine e = open_engine(dir.path());
        Engine other = open_engine(dir.path());
        const PackId failed = fail_a_pack_that_cannot_be_undone(e);

        EXPECT_FALSE(k.touch(e));
        io::faults::reset();
        EXPECT_TRUE(k.touch(e));
        const PackId later = write_pack(e, pack_request(1, axis_key(3), {layer(0, 4, 5.0f)}));
        EXPECT_NE(later, failed);
        std::map<PackId, std::vector<PackLayer>> layers;
        for (PackId id : {PackId{1}, later}) layers[id] = e.load_pack_by_id(id).value().layers;
        ASSERT_TRUE(e.refresh());
        ASSERT_TRUE(other.refresh());
        Engine reopened = open_engine(dir.path());
        for (Engine* engine : {&e, &other, &reopened}) {
            EXPECT_EQ(engine->pack_lookup(failed), nullptr);
            EXPECT_FALSE(engine->load_pack_by_id(failed));
            for (PackId id : {PackId{1}, later}) {
                auto loaded = engine->load_pack_by_id(id);
                ASSERT_TRUE(loaded) << "pack " << id << ": " << loaded.error().message();
                EXPECT_EQ(loaded->layers, layers[id]) << "pack " << id;
            }
        }
    }
    {
        SCOPED_TRACE("closed right after the disk recovered");
        io::faults::Scope faults;
        test::TempDir dir;
        PackId failed;
        {
            Engine e = open_engine(dir.path());
            failed = fail_a_pack_that_cannot_be_undone(e);
            io::faults::reset();
        }
        Engine reopened = open_engine(dir.path());
        EXPECT_EQ(reopened.pack_lookup(failed), nullptr);
        EXPECT_TRUE(reopened.load_pack_by_id(1));
    }
}

// A deletion, link, text or adapter whose log sync fails, and whose undo
// cannot cut the record off the log until the disk recovers, never takes
// effect: the engine's next write, refresh, compaction or snapshot fails
// while the cut still fails (read back, the record would count: a deleted
// id would hide the pack, a compaction drop its cells, an archive hold the
// change), and once the disk recovers the change is nowhere, not in this
// engine, another one, after a reopen or in a restored snapshot, also when
// the engine was closed right after the disk recovered. Pack 1 has the text
// "first" and shares the first segment with packs 2 and 3, which are
// deleted, so a compaction rewrites that segment.
TEST(LogFailures, AChangeWhoseFailedAppendCouldNotBeUndoneNeverShows) {
    struct Case {
        const char* name;
        bool (*change)(Engine& e);  // true when the call succeeded
        Touch next;                 // the first call after the failure
        bool (*shows)(Engine& e);   // whether the change took effect
    };
    const Touch write{"a write", [](Engine& e) { return e.mem_write_pack(pack_request(1, axis_key(5), {layer(0)})).has_value(); }};
    const Touch refresh{"a refresh", [](Engine& e) { return e.refresh().has_value(); }};
    const Touch compaction{"a compaction", [](Engine& e) { return e.compact().has_value(); }};
    auto delete_pack = [](Engine& e) { return e.delete_pack(1).has_value(); };
    auto pack_gone = [](Engine& e) {
        auto loaded = e.load_pack_by_id(1);
        return !loaded || loaded->layers.size() != 1;
    };
    auto link = [](Engine& e) { return e.add_pack_edge(1, 4, 0).has_value(); };
    auto linked = [](Engine& e) { return !e.pack_links(1, 0).empty(); };
    auto retitle = [](Engine& e) {
        const std::pair<PackId, std::string> entry{1, "changed"};
        return e.set_pack_texts(std::span(&entry, 1)).has_value();
    };
    auto retitled = [](Engine& e) {
        const std::string* text = e.text_store().get(1);
        return text == nullptr || *text != "first";
    };
    auto store_adapter = [](Engine& e) {
        const std::vector<std::uint16_t> halves(4, 1);
        return e.store_adapter(SynapsisEntry::make(1, 7, halves, halves, 0x3c00, 2, 2, 0, 0.0f)).has_value();
    };
    auto adapter_stored = [](Engine& e) {
        auto loaded = e.synaptic_store().load_for_owner(7);
        return !loaded || !loaded->empty();
    };
    const Touch snapshot{"a snapshot", [](Engine& e) { return e.snapshot(e.dir() + "/../snapshot.tar").has_value(); }};
    // No call at all: the engine is closed right after the disk recovered.
    const Touch close{"closing the engine", nullptr};
    const Case cases[] = {
        {"a deletion", delete_pack, write, pack_gone},
        {"a deletion", delete_pack, refresh, pack_gone},
        {"a deletion", delete_pack, compaction, pack_gone},
        {"a deletion", delete_pack, snapshot, pack_gone},
        {"a deletion", delete_pack, close, pack_gone},
        {"a link", link, refresh, linked},
        {"a link", link, snapshot, linked},
        {"a link", link, close, linked},
        {"a text", retitle, refresh, retitled},
        {"a text", retitle, snapshot, retitled},
        {"a text", retitle, close, retitled},
        {"an adapter", store_adapter, refresh, adapter_stored},
        {"an adapter", store_adapter, snapshot, adapter_stored},
        {"an adapter", store_adapter, close, adapter_stored},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " then " + k.next.name);
        io::faults::Scope faults;
        test::TempDir dir;
        auto e = std::make_optional(open_engine(dir.file("engine"), 1));
        Engine other = open_engine(dir.file("engine"), 1);
        auto first = pack_request(1, axis_key(0), {layer(0, 4, 1.0f)});
        first.text = "first";
        ASSERT_TRUE(e->mem_write_batch_packs(
            {first, pack_request(1, axis_key(1), {layer(0)}), pack_request(1, axis_key(2), {layer(0)})}));
        write_pack(*e, pack_request(1, axis_key(3), {layer(0)}));
        ASSERT_TRUE(e->delete_pack(2));
        ASSERT_TRUE(e->delete_pack(3));
        ASSERT_FALSE(k.shows(*e));

        io::faults::fail_nth(io::FaultOp::Sync, 1);
        io::faults::fail_from(io::FaultOp::Truncate, 1);
        EXPECT_FALSE(k.change(*e));
        if (k.next.touch != nullptr) {
            EXPECT_FALSE(k.next.touch(*e));
        }
        io::faults::reset();
        if (k.next.touch != nullptr) {
            EXPECT_TRUE(k.next.touch(*e));
        } else {
            e.reset();
        }
        ASSERT_TRUE(other.refresh());
        Engine reopened = open_engine(dir.file("engine"), 1);
        for (Engine* engine : {e ? &*e : &reopened, &other, &reopened}) EXPECT_FALSE(k.shows(*engine));
        if (k.next.touch == snapshot.touch) {
            // Nor does the archive hold it.
            auto restored = Engine::restore_from(dir.file("snapshot.tar"), dir.file("restored"));
            ASSERT_TRUE(restored) << restored.error().message();
            EXPECT_FALSE(k.shows(*restored));
        }
    }
}

// Memory learns of a pack's cells only once they are durable: an engine
// whose writes now and then fail to sync holds what one that was never sent
// those writes holds, and every stage answers alike, through the writes
// that follow and after a reopen. Keys hold ties, NaN, infinities and
// subnormals; of mixed lengths (token matrices among them), or all of one
// pooled length, whose inserts the stages ready while the write syncs (the
// graph stage among them once enough cells are held), and drop when it
// fails.
TEST(WriteFailures, AFailedWriteLeavesReadsAsIfItWasNeverSent) {
    struct Case {
        const char* name;
        bool one_length;
        std::size_t vamana_threshold;
    } cases[] = {
        {"mixed lengths", false, DEFAULT_VAMANA_THRESHOLD},
        {"one length, graph stage", true, 24},
    };
    for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::faults::Scope faults;
    std::mt19937_64 rng(41);
    auto key = [&] {
        const std::size_t kind = rng() % 6;
        if (c.one_length) {
            std::vector<float> k(kind == 0 ? 16 : 8);
            for (float& x : k) x = test::odd_value(rng);
            return kind == 0 ? encode_token_key(k, 8) : k;
        }
        std::vector<float> k(kind == 0 ? 12 : kind == 1 ? 6 : 8);
        for (float& x : k) x = test::odd_value(rng);
        return kind == 0 ? encode_token_key(k, 4) : k;
    };
    auto request = [&] { return pack_request(rng() % 3, key(), {layer(0, 3, 1.0f)}, static_cast<float>(rng() % 100)); };
    test::TempDir dir;
    Engine failing = open_engine(dir.file("failing"), std::nullopt, c.vamana_threshold);
    Engine clean = open_engine(dir.file("clean"), std::nullopt, c.vamana_threshold);
    // Ids differ between the two (a failed write uses its ids up): a hit is
    // known by the number of the request that stored its pack.
    std::map<PackId, int> failing_sent, clean_sent;
    int sent = 0;
    auto answers = [](const Engine& e, const std::map<PackId, int>& number, std::span<const float> query,
                      std::optional<OwnerId> owner) {
        std::vector<std::vector<std::tuple<int, OwnerId, std::uint32_t>>> out;
        for (const auto& stage : e.pipeline().stages()) {
            out.emplace_back();
            for (const SearchHit& h : stage->search(query, 7, owner)) {
                auto cell = e.block_pool().get_cell(h.cell_id);
                EXPECT_TRUE(cell);
                if (cell) out.back().emplace_back(number.at(cell->pack_id), h.owner, std::bit_cast<std::uint32_t>(h.score));
            }
        }
        return out;
    };
    auto compare = [&](const Engine& a, const Engine& b, int round) {
        EXPECT_EQ(a.pack_count(), b.pack_count());
        EXPECT_EQ(a.cell_count(), b.cell_count());
        EXPECT_EQ(a.has_vamana(), b.has_vamana());
        for (int q = 0; q < 4; ++q) {
            const std::vector<float> query = key();
            const std::optional<OwnerId> owner = q % 2 ? std::nullopt : std::optional<OwnerId>(rng() % 3);
            EXPECT_EQ(answers(a, failing_sent, query, owner), answers(b, clean_sent, query, owner))
                << "round " << round << " query " << q;
        }
    };
    // A single write or a batch; the ids it stored, none when it failed.
    auto write = [](Engine& e, const std::vector<PackWriteRequest>& batch, bool single) {
        if (!single) return e.mem_write_batch_packs(batch);
        auto id = e.mem_write_pack(batch.front());
        return id ? Result<std::vector<PackId>>(std::vector<PackId>{*id}) : fail(id.error());
    };
    for (int round = 0; round < 30; ++round) {
        const bool single = rng() % 3 == 0;
        std::vector<PackWriteRequest> batch;
        for (std::size_t i = 0, n = single ? 1 : 1 + rng() % 40; i < n; ++i) batch.push_back(request());
        if (rng() % 3 == 0) {
            io::faults::fail_nth(io::FaultOp::Sync, 1);
            const bool stored = bool(write(failing, batch, single));
            io::faults::reset();
            ASSERT_FALSE(stored);
            continue;
        }
        auto a = write(failing, batch, single);
        auto b = write(clean, batch, single);
        ASSERT_TRUE(a && b);
        for (std::size_t i = 0; i < batch.size(); ++i, ++sent) {
            failing_sent[(*a)[i]] = sent;
            clean_sent[(*b)[i]] = sent;
        }
        compare(failing, clean, round);
    }
    compare(open_engine(dir.file("failing"), std::nullopt, c.vamana_threshold),
            open_engine(dir.file("clean"), std::nullopt, c.vamana_threshold), -1);
    }
}

// The first key an engine stores fixes the SLB's dimension, and with it
// the graph stage's. A first write that fails stores no key: the keys
// stored after it, of another length, size both as they would have had it
// never been sent, and reads rank and score alike.
TEST(WriteFailures, AFailedFirstWriteDoesNotSizeTheSlb) {
    struct Case {
        const char* name;
        io::FaultOp op;
        std::function<bool(Engine&)> first_write;  // of a key of 16 values; true when it stored
    } cases[] = {
        {"single pack, sync fails", io::FaultOp::Sync,
         [](Engine& e) { return bool(e.mem_write_pack(pack_request(1, axis_key(0, 0.0f, 16), {layer(0)}))); }},
        {"batch of packs, write fails", io::FaultOp::Write,
         [](Engine& e) {
             return bool(e.mem_write_batch_packs({pack_request(1, axis_key(0, 0.0f, 16)),
                                                  pack_request(1, axis_key(1, 0.0f, 8))}));
         }},
        {"cell, sync fails", io::FaultOp::Sync,
         [](Engine& e) { return bool(e.mem_write(1, 0, axis_key(0, 0.0f, 16), {1.0f}, 50.0f, std::nullopt)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io::faults::Scope faults;
        test::TempDir dir;
        // A low threshold: the graph stage joins with the batch below.
        Engine failing = open_engine(dir.file("failing"), std::nullopt, 10);
        Engine clean = open_engine(dir.file("clean"), std::nullopt, 10);
        io::faults::fail_nth(c.op, 1);
        ASSERT_FALSE(c.first_write(failing));
        io::faults::reset();
        std::vector<PackWriteRequest> batch;
        for (int i = 0; i < 12; ++i) batch.push_back(pack_request(1, axis_key(i, 0.1f * i)));
        auto a = failing.mem_write_batch_packs(batch);
        auto b = clean.mem_write_batch_packs(batch);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(failing.slb_dim(), clean.slb_dim());
        EXPECT_EQ(failing.vamana_dim(), clean.vamana_dim());
        auto read_a = failing.mem_read_pack(axis_key(3, 0.05f), 5, std::nullopt);
        auto read_b = clean.mem_read_pack(axis_key(3, 0.05f), 5, std::nullopt);
        ASSERT_TRUE(read_a && read_b);
        ASSERT_EQ(read_a->size(), read_b->size());
        // The failed write used its pack ids up: a pack is known by its
        // place in the batch.
        const auto number = [](const std::vector<PackId>& ids, PackId id) {
            return std::ranges::find(ids, id) - ids.begin();
        };
        for (std::size_t i = 0; i < read_a->size(); ++i) {
            const PackReadResult &x = (*read_a)[i], &y = (*read_b)[i];
            EXPECT_EQ(number(*a, x.pack_id), number(*b, y.pack_id)) << i;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(x.score), std::bit_cast<std::uint32_t>(y.score)) << i;
        }
    }
}

TEST(WriteFailures, CellsStoredBeforeAFailedTextAppendAreRegistered) {
    struct Case {
        const char* name;
        bool batch;
    } cases[] = {{"single write", false}, {"batch write", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io::faults::Scope faults;
        test::TempDir dir;
        std::vector<PackId> written;
        {
            Engine e = open_engine(dir.path());
            // The segment's data sync succeeds, the text store's full sync fails.
            io::faults::fail_nth(io::FaultOp::Sync, 2);
            if (c.batch) {
                auto ids = e.mem_write_batch_packs({pack_request(1, axis_key(0), {layer(0)}, 50.0f, "a"),
                                                    pack_request(1, axis_key(1), {layer(0)}, 50.0f, "b")});
                ASSERT_FALSE(ids);
                EXPECT_EQ(ids.error().kind(), ErrorKind::Io);
                written = {1, 2};
            } else {
                auto id = e.mem_write_pack(pack_request(1, axis_key(0), {layer(0)}, 50.0f, "a"));
                ASSERT_FALSE(id);
                written = {1};
            }
            // Memory matches the disk: the packs are listed and searchable.
            EXPECT_EQ(e.pack_count(), written.size());
            EXPECT_EQ(e.slb().occupancy(), written.size());
            auto found = e.mem_read_pack(axis_key(0), 1, std::nullopt);
            ASSERT_TRUE(found);
            EXPECT_EQ(pack_ids(*found), (std::vector<PackId>{1}));
            EXPECT_FALSE((*found)[0].text);
        }
        Engine e = open_engine(dir.path());
        EXPECT_EQ(e.pack_count(), written.size());
        EXPECT_EQ(e.text_store().get(1), nullptr);
    }
}

// What a failed refresh must leave untouched.
struct Visible {
    EngineStatus status;
    CellId next_cell;
    PackId next_pack;
    std::size_t stage_len;
    std::vector<PackId> read;
    bool has_text;

    bool operator==(const Visible&) const = default;
};

Visible visible(Engine& e) {
    auto read = e.mem_read_pack(axis_key(0), 10, std::nullopt);
    EXPECT_TRUE(read);
    // The block pool may have picked up the other handle's cells already.
    EngineStatus status = e.status();
    status.cell_count = status.arena_bytes = status.arena_bytes_per_cell = 0;
    return Visible{status,
                   e.next_cell_id(),
                   e.next_pack_id(),
                   e.pipeline().stages().back()->len(),
                   read ? pack_ids(*read) : std::vector<PackId>{},
                   e.text_store().get(1) != nullptr};
}

TEST(RefreshFailures, LeaveNothingHalfBuilt) {
    struct Case {
        const char* name;
        // Breaks the directory after the other handle wrote; returns a repair.
        std::function<std::function<void()>(const std::string& dir, const Engine& other)> breaks;
        ErrorKind kind;
    } cases[] = {
        {"a new cell cannot be read",
         [](const std::string&, const Engine& other) {
             const CellLocation at = other.block_pool().index().at(other.next_cell_id() - 1);
             const std::string path = other.block_pool().segments().back().path();
             auto poke = [=](char byte) {
                 std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                 f.seekp(static_cast<std::streamoff>(at.offset + 74));
                 f.put(byte);
             };
             poke(3);  // an invalid tier byte
             return std::function<void()>([=] { poke(0); });
         },
         ErrorKind::Io},
        {"the trace log cannot be read",
         [](const std::string& dir, const Engine&) {
             // The log is created at open: a missing one cannot be replayed.
             const std::string wal = dir + "/trace.wal";
             std::filesystem::rename(wal, wal + ".aside");
             return std::function<void()>([=] { std::filesystem::rename(wal + ".aside", wal); });
         },
         ErrorKind::WalRecovery},
        {"the text store cannot be read",
         [](const std::string& dir, const Engine&) {
             const std::string texts = dir + "/text_store.bin";
             std::filesystem::rename(texts, texts + ".aside");
             std::filesystem::create_directory(texts);
             return std::function<void()>([=] {
                 std::filesystem::remove(texts);
                 std::filesystem::rename(texts + ".aside", texts);
             });
         },
         ErrorKind::Io},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Engine e = open_engine(dir.path());
        write_pack(e, pack_request(1, axis_key(0, 0.3f), {layer(0)}, 50.0f, "one"));
        write_pack(e, pack_request(1, axis_key(0, 0.4f), {layer(0)}));
        ASSERT_TRUE(TraceWal::create(dir.path())->append(TraceEdge{1, 2, 0, EdgeType::Follows}));
        // Another handle adds a pack and deletes pack 1: a refresh that
        // completed would change everything visible.
        Engine other = open_engine(dir.path());
        write_pack(other, pack_request(1, axis_key(0), {layer(0)}));
        ASSERT_TRUE(DeletionLog::open(dir.path())->append(1));

        const Visible before = visible(e);
        auto repair = c.breaks(dir.path(), other);
        auto r = e.refresh();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
        EXPECT_EQ(visible(e), before);

        repair();
        ASSERT_TRUE(e.refresh());
        const Visible after = visible(e);
        EXPECT_EQ(after.read, (std::vector<PackId>{3, 2}));
        EXPECT_EQ(after.status.trace_edges, 1u);
        EXPECT_FALSE(after.has_text);
    }
}


TEST(RefreshFailures, ACellUnreadableForAMomentStaysListedAndSurvivesCompaction) {
    io::faults::Scope faults;
    test::TempDir dir;
    // A segment size of 1 seals every segment after one append: packs 1
    // and 2 share the first segment, pack 3 has the next.
    Engine e = open_engine(dir.path(), 1);
    auto batch = e.mem_write_batch_packs({pack_request(1, axis_key(0), {layer(0, 4, 1.0f)}),
                                          pack_request(1, axis_key(1), {layer(0)})});
    ASSERT_TRUE(batch);
    write_pack(e, pack_request(1, axis_key(2), {layer(0)}));
    ASSERT_TRUE(e.delete_pack(2));
    const std::vector<CellId> cells = *e.pack_lookup(1);
    const auto layers = e.load_pack_by_id(1)->layers;

    // A refresh that cannot read one cell for a moment keeps it listed,
    // whichever read fails (a failed refresh changes nothing anyway), so the
    // compaction after it, which keeps the listed cells, leaves pack 1 whole.
    for (std::uint64_t nth = 1; nth <= 12; ++nth) {
        io::faults::fail_nth(io::FaultOp::Read, nth);
        (void)e.refresh();
        io::faults::reset();
        ASSERT_NE(e.pack_lookup(1), nullptr) << "read " << nth;
        EXPECT_EQ(*e.pack_lookup(1), cells) << "read " << nth;
        ASSERT_TRUE(e.compact());
    }
    Engine reopened = open_engine(dir.path(), 1);
    ASSERT_NE(reopened.pack_lookup(1), nullptr);
    EXPECT_EQ(*reopened.pack_lookup(1), cells);
    auto loaded = reopened.load_pack_by_id(1);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->layers, layers);
}


TEST(OpenFailures, AReadErrorInTheTraceLogFailsTheOpenRatherThanHidingEdges) {
    io::faults::Scope faults;
    test::TempDir dir;
    {
        Engine e = open_engine(dir.path());
        write_pack(e, pack_request(1, axis_key(0)));
        write_pack(e, pack_request(1, axis_key(1)));
        ASSERT_TRUE(e.add_pack_edge(1, 2, 1));
        ASSERT_TRUE(e.mem_write(1, 0, axis_key(2), {1.0f}, 50.0f, CellId{900}));
    }
    // Whichever read fails, an open either fails or sees every edge.
    for (std::uint64_t nth = 1; nth <= 16; ++nth) {
        io::faults::fail_nth(io::FaultOp::Read, nth);
        auto e = Engine::open(dir.path(), std::nullopt, DEFAULT_VAMANA_THRESHOLD);
        io::faults::reset();
        if (!e) continue;
        EXPECT_EQ(e->trace_store().edge_count(), 3u) << "read " << nth;
        EXPECT_EQ(e->pack_links(1, EDGE_TYPE_ANY), (std::vector<PackId>{2})) << "read " << nth;
        EXPECT_EQ(e->next_cell_id(), 3u) << "read " << nth;
    }
}

}  // namespace
}  // namespace qmr
