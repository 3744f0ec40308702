#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_test_util.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/storage/quantization.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::layer;
using test::open_buffered;
using test::open_engine;
using test::pack_request;
using test::write_pack;

std::vector<float> through_storage(const std::vector<float>& v) { return dequantize_q4(quantize_q4(v)); }

// Everything memory and disk hold about a pack written with payload layers
// 5, 2, 5 and a text; checked right after the write and after a reopen.
void expect_pack_layout(const Engine& e, PackId pack, CellId first, const PackWriteRequest& r, bool reopened) {
    const std::vector<CellId> cells = {first, first + 1, first + 2, first + 3};
    ASSERT_NE(e.pack_directory().cells_of(pack), nullptr);
    EXPECT_EQ(*e.pack_directory().cells_of(pack), cells);
    EXPECT_EQ(e.pack_directory().owner_of(pack), r.owner);
    std::uint64_t written_at = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        auto c = e.block_pool().get_cell(cells[i]);
        ASSERT_TRUE(c) << c.error().message();
        EXPECT_EQ(c->owner, r.owner);
        EXPECT_EQ(c->pack_id, pack);
        EXPECT_EQ(c->key, through_storage(r.retrieval_key));
        EXPECT_EQ(c->aux, 0u);
        EXPECT_TRUE(c->extra.empty());
        EXPECT_EQ(c->importance, 85.0f);
        EXPECT_EQ(c->tier, Tier::Core);
        EXPECT_EQ(c->created_at_ns, c->updated_at_ns);
        if (i == 0) written_at = c->created_at_ns;
        EXPECT_EQ(c->created_at_ns, written_at);
        if (i == 0) {
            EXPECT_EQ(c->layer, KEY_CELL_LAYER);
            EXPECT_TRUE(c->value.empty());
        } else {
            EXPECT_EQ(c->layer, r.layer_payloads[i - 1].layer_idx);
            EXPECT_EQ(c->value, through_storage(r.layer_payloads[i - 1].data));
        }
        // A write gives only the key cell a governance entry; a refresh
        // registers every stored cell.
        EXPECT_EQ(e.governance().contains(cells[i]), i == 0 || reopened);
    }
    EXPECT_EQ(e.governance().at(first), (GovernanceEntry{85.0f, 0.0f, Tier::Core}));
    ASSERT_NE(e.text_store().get(pack), nullptr);
    EXPECT_EQ(*e.text_store().get(pack), *r.text);
}

TEST(PackWrite, LayoutOnDiskAndAfterReopen) {
    test::TempDir dir;
    const PackWriteRequest r = pack_request(42, axis_key(3, 0.5f), {layer(5, 6, 1.0f), layer(2, 3, 2.0f), layer(5, 2)},
                                            80.0f, "a pack");
    {
        Engine e = open_engine(dir.path());
        write_pack(e, pack_request(7, axis_key(0)));  // cell 0, pack 1
        EXPECT_EQ(write_pack(e, r), 2u);
        expect_pack_layout(e, 2, 1, r, false);
        EXPECT_EQ(e.next_cell_id(), 5u);
        EXPECT_EQ(e.slb().occupancy(), 2u);
    }
    Engine e = open_engine(dir.path());
    expect_pack_layout(e, 2, 1, r, true);
    EXPECT_EQ(e.slb().occupancy(), 2u);
    EXPECT_EQ(e.pack_count(), 2u);
}

TEST(PackWrite, ImportanceAndTierFromSalience) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float salience;
        float importance;
        Tier tier;
    } cases[] = {
        {80.0f, 85.0f, Tier::Core},     {60.0f, 65.0f, Tier::Validated}, {59.5f, 64.5f, Tier::Draft},
        {-3.0f, 5.0f, Tier::Draft},     {250.0f, 100.0f, Tier::Core},    {std::nanf(""), 100.0f, Tier::Core},
        {inf, 100.0f, Tier::Core},      {-inf, 5.0f, Tier::Draft},
    };
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.salience);
        const PackId pack = write_pack(e, pack_request(1, axis_key(0), {layer(0)}, c.salience));
        const CellId key_cell = e.pack_directory().cells_of(pack)->front();
        EXPECT_EQ(e.governance().at(key_cell), (GovernanceEntry{c.importance, 0.0f, c.tier}));
        for (CellId cell : *e.pack_directory().cells_of(pack)) {
            auto stored = e.block_pool().get_cell(cell);
            EXPECT_EQ(stored->importance, c.importance);
            EXPECT_EQ(stored->tier, c.tier);
        }
    }
}

TEST(PackWrite, PayloadShapes) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    // No payloads: the key cell alone.
    PackId bare = write_pack(e, pack_request(1, axis_key(0)));
    EXPECT_EQ(e.pack_directory().cells_of(bare)->size(), 1u);
    // Three payloads of one layer: three layer cells.
    PackId same = write_pack(e, pack_request(1, axis_key(1), {layer(4), layer(4), layer(4)}));
    EXPECT_EQ(e.pack_directory().cells_of(same)->size(), 4u);
    // An empty or malformed key is stored as given and enters the SLB empty.
    std::vector<float> malformed(70, 0.0f);
    malformed[0] = -1e9f;
    PackId odd = write_pack(e, pack_request(1, malformed));
    PackId empty = write_pack(e, pack_request(1, {}));
    EXPECT_EQ(e.block_pool().get_cell(e.pack_directory().cells_of(odd)->front())->key.size(), 70u);
    EXPECT_TRUE(e.block_pool().get_cell(e.pack_directory().cells_of(empty)->front())->key.empty());
    EXPECT_EQ(e.slb().occupancy(), 4u);
}

TEST(PackWrite, TokenMatrices) {
    test::TempDir dir;
    Engine e = open_engine(dir.path());
    const std::vector<float> eleven(11, 1.0f);
    struct Case {
        std::size_t n_tokens, dim, len;
        const char* message;
    } bad[] = {
        {3, 4, 11, "empty or malformed token matrix: n_tokens=3, dim=4, buffer_len=11"},
        {0, 4, 0, "empty or malformed token matrix: n_tokens=0, dim=4, buffer_len=0"},
        {3, 0, 0, "empty or malformed token matrix: n_tokens=3, dim=0, buffer_len=0"},
        {std::size_t{1} << 62, 8, 8, "empty or malformed token matrix: n_tokens=4611686018427387904, dim=8, buffer_len=8"},
    };
    for (const Case& c : bad) {
        auto r = e.mem_write_pack_tokens(1, std::span(eleven).first(c.len), c.n_tokens, c.dim, {}, 50.0f, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::MalformedTokenMatrix);
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(e.next_pack_id(), 1u);  // no id consumed

    const std::vector<float> tokens = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    auto pack = e.mem_write_pack_tokens(9, tokens, 3, 4, {layer(1)}, 80.0f, "tokens");
    ASSERT_TRUE(pack) << pack.error().message();
    EXPECT_EQ(*pack, 1u);
    auto key = e.block_pool().get_cell(e.pack_directory().cells_of(*pack)->front())->key;
    const KeyView view = KeyView::decode(key);
    ASSERT_TRUE(view.is_per_token());
    EXPECT_EQ(view.dim(), 4u);
    EXPECT_EQ(view.n_tokens(), 3u);
    EXPECT_EQ(e.slb_dim(), 4u);  // the mean row sized the SLB
}

TEST(WriteBuffer, BatchOfThree) {
    test::TempDir dir;
    Engine e = open_buffered(dir.path(), 3);
    EXPECT_EQ(e.write_buffer()->max_batch_size, 3u);
    EXPECT_EQ(write_pack(e, pack_request(1, axis_key(0), {layer(0)}, 50.0f, "one")), 1u);
    EXPECT_EQ(write_pack(e, pack_request(1, axis_key(1), {layer(0)})), 2u);
    // Queued, not stored, not searchable.
    EXPECT_EQ(e.cell_count(), 0u);
    EXPECT_EQ(e.pack_count(), 0u);
    EXPECT_EQ(e.slb().occupancy(), 0u);
    EXPECT_EQ(write_pack(e, pack_request(1, axis_key(2), {layer(0)})), 3u);
    EXPECT_EQ(e.pack_count(), 3u);
    EXPECT_EQ(e.cell_count(), 6u);
    EXPECT_TRUE(e.write_buffer()->pending.empty());
    // One batch: one write time for every cell.
    const std::uint64_t t = e.block_pool().get_cell(0)->created_at_ns;
    for (CellId id = 0; id < 6; ++id) EXPECT_EQ(e.block_pool().get_cell(id)->created_at_ns, t);
    EXPECT_EQ(*e.text_store().get(1), "one");
}

TEST(WriteBuffer, BatchWritesFlushFirstAndEmptyBatchesTouchNothing) {
    test::TempDir dir;
    Engine e = open_buffered(dir.path(), 10);
    write_pack(e, pack_request(1, axis_key(0)));
    write_pack(e, pack_request(1, axis_key(1)));
    auto none = e.mem_write_batch_packs({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(e.write_buffer()->pending.size(), 2u);

    auto ids = e.mem_write_batch_packs(
        {pack_request(2, axis_key(2)), pack_request(2, axis_key(3)), pack_request(2, axis_key(4))});
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, (std::vector<PackId>{3, 4, 5}));
    EXPECT_EQ(e.pack_count(), 5u);
    EXPECT_TRUE(e.write_buffer()->pending.empty());
    // The buffered packs were stored before the batch: their cells come first.
    EXPECT_EQ(e.block_pool().get_cell(0)->pack_id, 1u);
    EXPECT_EQ(e.block_pool().get_cell(1)->pack_id, 2u);
}

TEST(WriteBuffer, PendingPacksAreLostWithTheEngine) {
    test::TempDir dir;
    {
        Engine e = open_buffered(dir.path(), 4);
        write_pack(e, pack_request(1, axis_key(0)));
        write_pack(e, pack_request(1, axis_key(1)));
    }
    Engine e = open_engine(dir.path());
    EXPECT_EQ(e.pack_count(), 0u);
    EXPECT_EQ(e.cell_count(), 0u);
}

TEST(WriteBuffer, BatchSizeZeroAndOneStoreEveryWrite) {
    for (std::size_t size : {0u, 1u}) {
        test::TempDir dir;
        Engine e = open_buffered(dir.path(), size);
        write_pack(e, pack_request(1, axis_key(0)));
        EXPECT_EQ(e.pack_count(), 1u);
        write_pack(e, pack_request(1, axis_key(1)));
        EXPECT_EQ(e.pack_count(), 2u);
    }
}

TEST(WriteBuffer, FlushesWithoutABufferOrWithNothingPending) {
    test::TempDir dir;
    Engine direct = open_engine(dir.file("a"));
    EXPECT_TRUE(direct.flush_buffer());
    EXPECT_TRUE(direct.flush());
    Engine buffered = open_buffered(dir.file("b"), 5);
    EXPECT_TRUE(buffered.flush_buffer());
    write_pack(buffered, pack_request(1, axis_key(0)));
    EXPECT_TRUE(buffered.flush());
    EXPECT_EQ(buffered.pack_count(), 1u);
}

}  // namespace
}  // namespace qmr
