// The pack catalog: listings, view keys, texts and deletions, and what a
// reopen keeps of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_test_util.h"
#include "qmr/storage/fault_injection.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::layer;
using test::open_engine;
using test::pack_ids;
using test::pack_request;
using test::write_pack;

// Collects the pack ids in the order the listing returned them, so a test can check both which
// packs are listed and their ranking with one vector comparison.
std::vector<PackId> listed_ids(const std::vector<PackSummary>& rows) {
    std::vector<PackId> out;
    for (const auto& r : rows) out.push_back(r.pack_id);
    return out;
}

// The packs a plain read for the key returns, best first.
std::vector<PackId> read_ids(Engine& e, const std::vector<float>& query, std::size_t k) {
    // Reads with no owner filter. On error the expectation fails and an empty vector comes back,
    // so the caller's comparison fails instead of dereferencing an error.
    auto hits = e.mem_read_pack(query, k, std::nullopt);
    EXPECT_TRUE(hits) << hits.error().message();
    return hits ? test::pack_ids(*hits) : std::vector<PackId>{};
}

// Owner 1 holds three packs; owner 2's pack must not appear in owner 1's listing. The listing is
// sorted by importance, highest first, whatever the write order.
TEST(Catalog, ListPacksFiltersByOwnerAndOrdersByImportance) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    // The trailing numbers are the listed importances, each five above the value given to
    // pack_request: 10 becomes 15, 90 becomes 95.
    const PackId low = write_pack(e, pack_request(1, axis_key(0), {layer(0)}, 10.0f));   // 15
    const PackId high = write_pack(e, pack_request(1, axis_key(1), {layer(0)}, 90.0f));  // 95
    const PackId other = write_pack(e, pack_request(2, axis_key(2), {layer(0)}, 50.0f));
    // A pack with no layers is still listed, and it ranks by importance like the others.
    const PackId mid = write_pack(e, pack_request(1, axis_key(3), {}, 60.0f));  // 65

    const auto rows = e.list_packs(1);
    EXPECT_EQ(listed_ids(rows), (std::vector<PackId>{high, mid, low}));
    // The whole summary is compared: id, owner, the tier reached at 95 (Core), and the importance.
    EXPECT_EQ(rows[0], (PackSummary{high, 1, Tier::Core, 95.0f}));
    EXPECT_EQ(rows[1], (PackSummary{mid, 1, Tier::Validated, 65.0f}));
    EXPECT_EQ(rows[2], (PackSummary{low, 1, Tier::Draft, 15.0f}));

    // With no owner filter all four packs are listed. By importance the order is 95, 65, 55, 15,
    // so owner 2's pack lands at index 2.
    const auto all = e.list_packs(std::nullopt);
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].pack_id, other);  // 55 between 65 and 15
    // An owner with no packs gives an empty listing, not an error.
    EXPECT_TRUE(e.list_packs(7).empty());
}

// Loading a pack by id reinforces it, and the listing shows the reinforced importance.
TEST(Catalog, ListPacksShowsReinforcementByReads) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const PackId p = write_pack(e, pack_request(1, axis_key(0), {layer(0)}, 98.0f));  // 100
    const PackId q = write_pack(e, pack_request(1, axis_key(1), {layer(0)}, 40.0f));  // 45
    // q's 45 rises by 3 to 48 and stays Draft.
    ASSERT_TRUE(e.load_pack_by_id(q));
    ASSERT_TRUE(e.load_pack_by_id(p));
    const auto rows = e.list_packs(std::nullopt);
    // p was already at 100, so its reinforcement leaves it at 100.
    EXPECT_EQ(rows[0], (PackSummary{p, 1, Tier::Core, 100.0f}));  // capped
    EXPECT_EQ(rows[1], (PackSummary{q, 1, Tier::Draft, 48.0f}));
}

// Owners 9 and 3 each write twice, and the owners are written out of order.
TEST(Catalog, ListOwnersAscendingWithoutRepeats) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    EXPECT_TRUE(e.list_owners().empty());
    // Each owner's key is `axis_key(owner)`, so duplicate owners also write duplicate keys. The
    // listing still holds each owner once, in ascending order.
    for (OwnerId owner : {9u, 3u, 9u, 0u, 3u}) write_pack(e, pack_request(owner, axis_key(owner)));
    EXPECT_EQ(e.list_owners(), (std::vector<OwnerId>{0, 3, 9}));
}

TEST(Catalog, ViewKeysAreCountedAndSearchableAtOnce) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const PackId p = write_pack(e, pack_request(4, axis_key(0), {layer(0), layer(1)}));
    write_pack(e, pack_request(4, axis_key(1), {layer(0)}));
    // A new pack starts with no view keys.
    ASSERT_EQ(*e.view_count(p), 0u);

    const std::uint64_t cells_before = e.cell_count();
    const std::vector<std::vector<float>> none;
    // An empty list of view keys adds nothing and writes no cells.
    ASSERT_EQ(*e.add_view_keys(p, none), 0u);
    EXPECT_EQ(e.cell_count(), cells_before);

    // A view key along axis 5, where no pack's retrieval key lies.
    const std::vector<std::vector<float>> keys{axis_key(5), axis_key(6)};
    // Each view key adds exactly one cell, and the returned count matches the keys given.
    ASSERT_EQ(*e.add_view_keys(p, keys), 2u);
    EXPECT_EQ(*e.view_count(p), 2u);
    EXPECT_EQ(e.cell_count(), cells_before + 2);

    // The view-key cells are appended after the pack's key and layer cells, so the last cell of
    // the pack is a view key.
    const CellId view_cell = e.pack_lookup(p)->back();
    auto stored = e.block_pool().get_cell(view_cell);
    ASSERT_TRUE(stored);
    // A view-key cell is marked by the key layer and an all-ones aux. It carries the pack's owner
    // and id, importance 0 and Draft tier, and it is kept out of governance.
    EXPECT_EQ(stored->layer, KEY_CELL_LAYER);
    EXPECT_EQ(stored->aux, ~std::uint64_t{0});
    EXPECT_EQ(stored->owner, 4u);
    EXPECT_EQ(stored->pack_id, p);
    EXPECT_EQ(stored->importance, 0.0f);
    EXPECT_EQ(stored->tier, Tier::Draft);
    EXPECT_FALSE(e.governance().contains(view_cell));

    // A query on axis 6 reaches no retrieval key, but it resolves to p through p's view key.
    EXPECT_EQ(read_ids(e, axis_key(6), 1), (std::vector<PackId>{p}));
    // The two view keys leave p with its two layers.
    EXPECT_EQ(e.load_pack_by_id(p)->layers.size(), 2u);  // view keys are not layers

    // The count survives a reopen.
    Engine reopened = open_engine(dir.path());
    // The view-key count comes back from storage on reopen.
    EXPECT_EQ(*reopened.view_count(p), 2u);
}

// An unknown id fails with "pack not found" for the view-key calls and with "cell not found" for
// delete_pack. Deleting an unknown owner is not an error; it reports zero deletions.
TEST(Catalog, UnknownPackErrors) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const std::vector<std::vector<float>> none;
    EXPECT_EQ(e.view_count(42).error().message(), "pack not found: 42");
    EXPECT_EQ(e.add_view_keys(42, none).error().message(), "pack not found: 42");
    EXPECT_EQ(e.delete_pack(42).error().message(), "cell not found: 42");
    EXPECT_EQ(*e.delete_owner(42), 0u);
}

TEST(Catalog, SetPackTextsIsAllOrNothing) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const PackId a = write_pack(e, pack_request(1, axis_key(0)));
    const PackId b = write_pack(e, pack_request(1, axis_key(1), {}, 50.0f, "old"));

    // The unknown id 99 sits between two valid ids. The whole batch is rejected, so even a, which
    // comes before 99, gets no text.
    const std::vector<std::pair<PackId, std::string>> bad{{a, "x"}, {99, "y"}, {b, "z"}};
    EXPECT_EQ(e.set_pack_texts(bad).error().message(), "cell not found: 99");
    // No text was ever set for a, and b keeps the text it was written with.
    EXPECT_EQ(e.text_store().get(a), nullptr);
    EXPECT_EQ(*e.text_store().get(b), "old");

    const std::vector<std::pair<PackId, std::string>> good{{a, "first"}, {b, "second"}};
    ASSERT_TRUE(e.set_pack_texts(good));
    // The texts set in one batch are both persisted and read back after a reopen.
    Engine reopened = open_engine(dir.path());
    EXPECT_EQ(*reopened.text_store().get(a), "first");
    EXPECT_EQ(*reopened.text_store().get(b), "second");
}

TEST(Catalog, DeletePackRemovesItEverywhereAndForGood) {
    test::TempDir dir;
    // These ids are declared outside the block so the checks after the first engine is destroyed
    // can still use them.
    PackId gone = 0;
    PackId kept = 0;
    {
        Engine e = open_engine(dir.path());
        gone = write_pack(e, pack_request(5, axis_key(0), {layer(0), layer(1)}, 50.0f, "bye"));
        kept = write_pack(e, pack_request(6, axis_key(1), {layer(0)}));
        const std::vector<std::vector<float>> keys{axis_key(4)};
        ASSERT_TRUE(e.add_view_keys(gone, keys));
        // The cell list is copied before the delete, because afterwards the lookup returns
        // nullptr.
        const std::vector<CellId> cells = *e.pack_lookup(gone);
        const std::size_t slb_before = e.slb().occupancy();

        ASSERT_TRUE(e.delete_pack(gone));
        EXPECT_EQ(e.pack_lookup(gone), nullptr);
        EXPECT_EQ(e.text_store().get(gone), nullptr);
        // Only two cells were in the SLB for this pack: its key cell and its one view key. The
        // layer cells are not counted.
        EXPECT_EQ(e.slb().occupancy(), slb_before - 2);  // key cell and view key
        for (CellId c : cells) {
            EXPECT_FALSE(e.governance().contains(c));
            EXPECT_FALSE(e.pack_directory().pack_of(c));
        }
        EXPECT_EQ(listed_ids(e.list_packs(std::nullopt)), (std::vector<PackId>{kept}));
        EXPECT_EQ(e.list_owners(), (std::vector<OwnerId>{6}));
        // Neither the pack's retrieval axis 0 nor its view-key axis 4 finds it any more; both
        // reads return only the kept pack.
        for (std::size_t axis : {0, 4}) EXPECT_EQ(read_ids(e, axis_key(axis), 5), (std::vector<PackId>{kept}));
        // A second delete of the same id fails, and the message names that id.
        EXPECT_EQ(e.delete_pack(gone).error().message(), "cell not found: " + std::to_string(gone));
    }
    // After the reopen the deletion still holds in the lookup, the owners and the reads.
    Engine reopened = open_engine(dir.path());
    EXPECT_EQ(reopened.pack_lookup(gone), nullptr);
    EXPECT_EQ(reopened.list_owners(), (std::vector<OwnerId>{6}));
    EXPECT_EQ(read_ids(reopened, axis_key(0), 5), (std::vector<PackId>{kept}));
}

// The delete is aborted when its log append cannot be synced. The pack then stays listed, keeps
// its text and can still be read.
TEST(Catalog, DeletePackWhoseLogAppendFailsStaysPresent) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const PackId p = write_pack(e, pack_request(1, axis_key(0), {layer(0)}, 50.0f, "t"));
    const auto before = e.list_packs(std::nullopt);
    {
        // The fault scope is closed by this block, so the checks after it run without injected
        // faults.
        const io::faults::Scope scope;
        // The first Sync fails, so the delete's log append fails.
        io::faults::fail_nth(io::FaultOp::Sync, 1);
        auto r = e.delete_pack(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    }
    // The listing equals the snapshot taken before the failed delete.
    EXPECT_EQ(e.list_packs(std::nullopt), before);
    EXPECT_EQ(*e.text_store().get(p), "t");
    EXPECT_EQ(read_ids(e, axis_key(0), 1), (std::vector<PackId>{p}));
}

// Owner 1's three packs span Core, Validated and Draft importances, and all three go. Owner 2's
// pack is left alone.
TEST(Catalog, DeleteOwnerDeletesAllItsPacksOnly) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    write_pack(e, pack_request(1, axis_key(0), {}, 90.0f));
    write_pack(e, pack_request(1, axis_key(1), {}, 5.0f));
    write_pack(e, pack_request(1, axis_key(2), {}, 60.0f));
    const PackId other = write_pack(e, pack_request(2, axis_key(3)));
    EXPECT_EQ(*e.delete_owner(1), 3u);
    EXPECT_EQ(listed_ids(e.list_packs(std::nullopt)), (std::vector<PackId>{other}));
    EXPECT_EQ(e.list_owners(), (std::vector<OwnerId>{2}));
    // A repeat call finds nothing left and reports zero deletions.
    EXPECT_EQ(*e.delete_owner(1), 0u);
}

// A pack waiting in the write buffer has its id, handed to the caller: deleting
// it, or its owner, must not leave it to be stored by the next flush.
TEST(Catalog, DeletionsReachPacksWaitingInTheWriteBuffer) {
    struct Case {
        const char* name;
        bool by_owner;
    };
    // Both deletion paths run the same scenario, each in a fresh directory.
    for (const Case& c : {Case{"delete_pack", false}, Case{"delete_owner", true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        PackId kept = 0;
        {
            // A buffered engine keeps these writes in its write buffer, so the deletes below reach
            // packs not yet stored.
            Engine e = test::open_buffered(dir.path(), 100);
            const PackId first = write_pack(e, pack_request(1, axis_key(0)));
            const PackId second = write_pack(e, pack_request(1, axis_key(1)));
            kept = write_pack(e, pack_request(2, axis_key(2)));
            if (c.by_owner) {
                auto n = e.delete_owner(1);
                ASSERT_TRUE(n) << n.error().message();
                EXPECT_EQ(*n, 2u);
            } else {
                for (PackId p : {first, second}) ASSERT_TRUE(e.delete_pack(p)) << p;
            }
            // The flush after the deletes must store only the kept pack, not the deleted ones
            // still waiting in the buffer.
            ASSERT_TRUE(e.flush_buffer());
            EXPECT_EQ(listed_ids(e.list_packs(std::nullopt)), (std::vector<PackId>{kept}));
        }
        // A fresh engine reads storage only, so it shows what the flush actually wrote.
        Engine reopened = open_engine(dir.path());
        EXPECT_EQ(listed_ids(reopened.list_packs(std::nullopt)), (std::vector<PackId>{kept}));
    }
}

// A caller holds the id of a pack waiting in the write buffer, or of one
// another engine on the directory stored since this engine's last refresh:
// texts, view keys and links given to it are stored, and in place once the
// pack is in memory.
TEST(Catalog, TextsViewKeysAndLinksReachPacksNotYetInMemory) {
    struct Source {
        const char* name;
        bool buffered;  // else written by another engine
    };
    struct Operation {
        const char* name;
        // These fields are plain function pointers; the captureless lambdas below convert to them.
        void (*act)(Engine&, PackId p, PackId q);
        void (*check)(Engine&, PackId p, PackId q);
    };
    const Operation operations[] = {
        {"text",
         [](Engine& e, PackId p, PackId) {
             const std::vector<std::pair<PackId, std::string>> texts{{p, "new"}};
             auto r = e.set_pack_texts(texts);
             ASSERT_TRUE(r) << r.error().message();
         },
         [](Engine& e, PackId p, PackId) {
             ASSERT_NE(e.text_store().get(p), nullptr);
             EXPECT_EQ(*e.text_store().get(p), "new");
         }},
        {"view key",
         [](Engine& e, PackId p, PackId) {
             const std::vector<std::vector<float>> keys{axis_key(5)};
             auto n = e.add_view_keys(p, keys);
             ASSERT_TRUE(n) << n.error().message();
             EXPECT_EQ(*n, 1u);
             EXPECT_EQ(*e.view_count(p), 1u);
         },
         [](Engine& e, PackId p, PackId) {
             EXPECT_EQ(*e.view_count(p), 1u);
             EXPECT_EQ(read_ids(e, axis_key(5), 1), (std::vector<PackId>{p}));
         }},
        {"link",
         [](Engine& e, PackId p, PackId q) {
             // The link is written from p to q only.
             auto r = e.add_pack_edge(p, q, static_cast<std::uint8_t>(EdgeType::Supports));
             ASSERT_TRUE(r) << r.error().message();
         },
         [](Engine& e, PackId p, PackId q) {
             EXPECT_EQ(e.pack_links(p, static_cast<std::uint8_t>(EdgeType::Supports)), (std::vector<PackId>{q}));
             // The reverse check queries q with any edge type and finds p, so a link is visible
             // from both ends.
             EXPECT_EQ(e.pack_links(q, EDGE_TYPE_ANY), (std::vector<PackId>{p}));
         }},
    };
    // Two sources times three operations gives six runs, each on its own directory.
    for (const Source source : {Source{"waiting in the write buffer", true}, Source{"another engine's", false}}) {
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(source.name) + ", " + op.name);
            test::TempDir dir;
            Engine e = source.buffered ? test::open_buffered(dir.path(), 100) : open_engine(dir.path());
            std::optional<Engine> other;
            // A second engine on the same directory writes the packs, so e has not seen them until
            // it refreshes.
            if (!source.buffered) other.emplace(open_engine(dir.path()));
            Engine& writer = source.buffered ? e : *other;
            const PackId p = write_pack(writer, pack_request(1, axis_key(0), {layer(0)}, 50.0f, "old"));
            const PackId q = write_pack(writer, pack_request(2, axis_key(1)));
            op.act(e, p, q);
            // An ASSERT failing inside a lambda returns only from that lambda, so the failure is
            // checked here to skip the rest of the run.
            if (HasFatalFailure()) continue;
            // Refresh brings the packs into memory. The check must then find the operation's
            // effect in place, and after a reopen from storage too.
            ASSERT_TRUE(e.refresh());
            op.check(e, p, q);
            Engine reopened = open_engine(dir.path());
            op.check(reopened, p, q);
            // A view key added to p does not count as a layer, so p still has its one layer.
            EXPECT_EQ(reopened.load_pack_by_id(p)->layers.size(), 1u);
        }
    }
}

// Pack id 0 marks the cells written outside any pack. It is no pack: after
// a reopen no pack read returns it, no count includes it, every pack-level
// call answers for it as for an unknown pack, and nothing may hide those
// cells from the cell reads.
TEST(Catalog, CellsOutsideAnyPackAreNoPack) {
    test::TempDir dir;
    CellId loose = 0;
    PackId pack = 0;
    {
        Engine e = open_engine(dir.path());
        ASSERT_TRUE(e.mem_write(8, KEY_CELL_LAYER, axis_key(2), {1.0f}, 0.0f, std::nullopt));
        // Loose cells get pack id 0. This one on axis 0 is the best match for the axis-0 queries
        // below.
        auto c = e.mem_write(7, KEY_CELL_LAYER, axis_key(0), {1.0f}, 0.0f, std::nullopt);  // Draft, importance 5
        ASSERT_TRUE(c) << c.error().message();
        loose = *c;
        pack = write_pack(e, pack_request(7, axis_key(1), {}, 90.0f));
        // A cell-level edge from the loose cell to the pack's key cell.
        ASSERT_TRUE(e.mem_write(7, KEY_CELL_LAYER, axis_key(3), {1.0f}, 0.0f, e.pack_lookup(pack)->front()));
        EXPECT_EQ(e.list_owners(), (std::vector<OwnerId>{7}));
    }
    Engine e = open_engine(dir.path());
    auto cell_ids = [&] {
        std::vector<CellId> ids;
        auto hits = e.mem_read(axis_key(0), 5, std::nullopt);
        EXPECT_TRUE(hits) << hits.error().message();
        if (hits) {
            for (const auto& h : *hits) ids.push_back(h.cell.cell_id);
        }
        return ids;
    };
    // The loose cell is the top cell hit for axis 0, yet the pack reads below skip it.
    ASSERT_EQ(cell_ids().front(), loose);

    // Pack reads, linked reads and auto-linking find the one real pack only.
    const std::vector<PackId> only{pack};
    EXPECT_EQ(pack_ids(*e.mem_read_pack(axis_key(0), 5, std::nullopt)), only);
    EXPECT_EQ(pack_ids(*e.mem_read_pack(axis_key(0), 5, OwnerId{7})), only);
    EXPECT_EQ(pack_ids(*e.mem_read_pack_with_trace_boost(axis_key(0), 5, std::nullopt, 0.5f)), only);
    EXPECT_EQ(pack_ids(*e.mem_read_pack_with_trace_boost_and_follow(axis_key(0), 5, std::nullopt, 0.5f)), only);
    EXPECT_TRUE(e.pack_links(pack, EDGE_TYPE_ANY).empty());
    // Both keys have a loose cell nearest them, yet the fused read yields one result: the real
    // pack.
    auto fused = e.mem_read_multi_layer(std::vector<std::vector<float>>{axis_key(0), axis_key(2)}, 5, std::nullopt, 60);
    ASSERT_TRUE(fused);
    ASSERT_EQ(fused->size(), 1u);
    EXPECT_EQ(fused->front().result.pack_id, pack);
    // Owner 8's new pack sits on axis 2 beside a loose cell. Even with -1e30 as the bound, nothing
    // is linked.
    auto linked = e.mem_write_pack_with_auto_link(pack_request(8, axis_key(2)), -1e30f);
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_TRUE(linked->linked_pack_ids.empty());

    // Counted, listed and looked up as no pack.
    EXPECT_EQ(e.pack_count(), 2u);
    // The two packs counted are `pack` and owner 8's auto-linked one; id 0 is not counted.
    EXPECT_EQ(e.status().pack_count, 2u);
    EXPECT_EQ(e.pack_lookup(0), nullptr);
    EXPECT_EQ(e.pack_directory().pack_of(loose), std::nullopt);
    EXPECT_EQ(listed_ids(e.list_packs(OwnerId{7})), only);
    EXPECT_EQ(e.list_owners(), (std::vector<OwnerId>{7, 8}));

    // Every pack-level call answers as for an unknown pack.
    for (PackId id : {PackId{0}, PackId{999}}) {
        SCOPED_TRACE(id);
        const std::string missing = "cell not found: " + std::to_string(id);
        EXPECT_EQ(e.delete_pack(id).error().message(), missing);
        EXPECT_EQ(e.load_pack_by_id(id).error().message(), missing);
        EXPECT_EQ(e.set_pack_texts(std::vector<std::pair<PackId, std::string>>{{id, "t"}}).error().message(), missing);
        EXPECT_EQ(e.add_pack_edge(id, pack, 1).error().message(), missing);
        EXPECT_EQ(e.view_count(id).error().message(), "pack not found: " + std::to_string(id));
        EXPECT_EQ(e.add_view_keys(id, std::vector<std::vector<float>>{axis_key(4)}).error().message(),
                  "pack not found: " + std::to_string(id));
    }
    // Id 0 never enters the deletion log.
    EXPECT_FALSE(e.deletion_log().deleted().count(0));

    // No eviction or owner deletion reaches the loose cells.
    EXPECT_EQ(*e.sweep_now(0.0f, 15.0f), 0u);
    EXPECT_EQ(*e.evict_draft_packs(100.0f, 7), 0u);
    // Of owner 7, only the real pack is deleted. The loose cell stays in governance and remains
    // the top cell hit.
    EXPECT_EQ(*e.delete_owner(7), 1u);  // the real pack only
    EXPECT_TRUE(e.deletion_log().deleted().count(pack));
    EXPECT_TRUE(e.governance().contains(loose));
    EXPECT_EQ(cell_ids().front(), loose);
}

}  // namespace
}  // namespace qmr
