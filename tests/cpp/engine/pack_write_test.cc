/*
 * These tests cover how packs reach memory and disk. A pack is written as a key cell followed by
 * one cell per payload layer, and every cell shares the quantized key, owner, importance, tier and
 * write time. They also check how salience maps to importance and tier, which key and payload
 * shapes are accepted, and which token matrices are refused. The write buffer holds packs until a
 * batch fills or a flush, and holds them only in memory. The last test sends random requests down
 * every write path and compares each segment file, byte for byte, with the plain encoding of what
 * was sent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <utility>

#include "engine_test_util.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/storage/quantization.h"
#include "storage/storage_test_util.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::axis_key;
using test::layer;
using test::open_buffered;
using test::open_engine;
using test::pack_request;
using test::write_pack;

// This runs a vector through Q4 quantization and back, giving the exact floats the block pool
// returns for a stored key or payload, so stored values can be compared with EXPECT_EQ.
std::vector<float> through_storage(const std::vector<float>& v) { return dequantize_q4(quantize_q4(v)); }

// Everything memory and disk hold about a pack written with payload layers
// 5, 2, 5 and a text; checked right after the write and after a reopen.
void expect_pack_layout(const Engine& e, PackId pack, CellId first, const PackWriteRequest& r, bool reopened) {
    // r must carry exactly three payloads and a text, and first is the key cell's id. Layer cells
    // follow in request order (5, 2, 5), unsorted, unlike pack reads.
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
        // Every cell in one write gets the same creation time as the key cell, and its update time
        // equals it.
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
        // Cell 0 and pack id 1 go to this pack, so r becomes pack 2 on cells 1 to 4 and the next
        // cell id is 5. The SLB counts one entry per pack key, hence 2.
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
    // The cases fit importance = min(max(salience, 0) + 5, 100), with NaN treated as 100. For
    // example, −3 gives 0 + 5 = 5 and 250 gives 100. The tier is Core from 85 and Validated from
    // 65, which is why 64.5 stays Draft. Every cell of the pack carries the same values.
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
    // All four packs are counted, including the two whose keys the SLB cannot use.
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
        // Each refused case fails the check buffer_len == n_tokens × dim or has a zero dimension.
        // The last has 2^62 × 8, a product beyond 64 bits.
        auto r = e.mem_write_pack_tokens(1, std::span(eleven).first(c.len), c.n_tokens, c.dim, {}, 50.0f, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::MalformedTokenMatrix);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Refused matrices consume no pack id, so the first valid write still gets id 1.
    EXPECT_EQ(e.next_pack_id(), 1u);  // no id consumed

    // Three one-hot rows of dimension 4. The stored key decodes as per-token with those
    // dimensions.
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
    // Ids are handed out when a pack is queued, before it is stored, so the first two writes
    // already return 1 and 2.
    EXPECT_EQ(write_pack(e, pack_request(1, axis_key(0), {layer(0)}, 50.0f, "one")), 1u);
    EXPECT_EQ(write_pack(e, pack_request(1, axis_key(1), {layer(0)})), 2u);
    // Queued, not stored, not searchable.
    EXPECT_EQ(e.cell_count(), 0u);
    EXPECT_EQ(e.pack_count(), 0u);
    EXPECT_EQ(e.slb().occupancy(), 0u);
    EXPECT_EQ(write_pack(e, pack_request(1, axis_key(2), {layer(0)})), 3u);
    // The third write fills the batch of three and stores all of them, giving 3 packs × 2 cells =
    // 6.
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
    // An empty batch returns an empty list and leaves the two queued packs queued.
    auto none = e.mem_write_batch_packs({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(e.write_buffer()->pending.size(), 2u);

    auto ids = e.mem_write_batch_packs(
        {pack_request(2, axis_key(2)), pack_request(2, axis_key(3)), pack_request(2, axis_key(4))});
    ASSERT_TRUE(ids) << ids.error().message();
    // The batch first stores the queued packs 1 and 2, so its own packs get ids 3, 4 and 5.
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
        // Without a flush, both queued packs are gone once the engine is destroyed.
        write_pack(e, pack_request(1, axis_key(0)));
        write_pack(e, pack_request(1, axis_key(1)));
    }
    Engine e = open_engine(dir.path());
    EXPECT_EQ(e.pack_count(), 0u);
    EXPECT_EQ(e.cell_count(), 0u);
}

TEST(WriteBuffer, BatchSizeZeroAndOneStoreEveryWrite) {
    // Sizes 0 and 1 both store each write at once, with nothing left queued.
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
    // Flushing succeeds with no buffer or an empty one, and flush stores whatever is pending.
    EXPECT_TRUE(direct.flush_buffer());
    EXPECT_TRUE(direct.flush());
    Engine buffered = open_buffered(dir.file("b"), 5);
    EXPECT_TRUE(buffered.flush_buffer());
    write_pack(buffered, pack_request(1, axis_key(0)));
    EXPECT_TRUE(buffered.flush());
    EXPECT_EQ(buffered.pack_count(), 1u);
}

// Every path a pack takes to disk (batches, single writes, the write buffer,
// token matrices, two engines taking turns in one directory of small
// segments) stores for each cell exactly the plain encoding of the request's
// vectors: random keys and payloads of mixed lengths holding ties, NaN,
// infinities and subnormals, checked record by record against the
// value-by-value quantizer in every segment. The fixed fields are taken from
// the file.
TEST(PackWrite, StoredBytesAreThePlainEncodingOfTheRequests) {
    // The fixed seed makes every run write the same requests.
    std::mt19937 rng(23);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                              -0.0f, 0.5f, -3.5f, 7.0f};
    auto vec = [&](std::size_t n) {
        std::vector<float> v(n);
        // Tie values are multiples of unit/2, where unit is a power of two from 2^-20 to 2^19.
        const float unit = std::ldexp(1.0f, static_cast<int>(rng() % 40) - 20);
        for (float& x : v) {
            const auto kind = rng() % 10;
            x = kind == 0 ? specials[rng() % std::size(specials)]
                : kind < 3 ? (static_cast<float>(rng() % 16) - 7.5f) * unit  // ties at power-of-two scales
                           : normal(rng);
        }
        return v;
    };
    // Key lengths sit around multiples of 32, and value lengths include 0.
    const std::size_t key_lengths[] = {1, 31, 32, 64, 128, 130};
    const std::size_t value_lengths[] = {0, 1, 33, 256, 1024};
    auto request = [&] {
        std::vector<LayerPayload> layers;
        // A request has 0 to 4 payloads with layer indexes 0 to 7, owner 0 to 3 and salience 0 to
        // 99.
        for (std::size_t l = 0, n = rng() % 5; l < n; ++l) {
            const std::size_t len = value_lengths[rng() % std::size(value_lengths)];
            layers.push_back({static_cast<std::uint16_t>(rng() % 8), vec(len)});
        }
        return test::pack_request(rng() % 4, vec(key_lengths[rng() % std::size(key_lengths)]), std::move(layers),
                                  static_cast<float>(rng() % 100));
    };
    // directory -> cell id -> the key and value its request gave it
    std::map<std::string, std::map<CellId, std::pair<std::vector<float>, std::vector<float>>>> sent_to;
    test::TempDir dir;
    const std::string shared = dir.file("shared");
    std::string writing_to = dir.path();
    // For each of the pack's cells, this records the request's key and value (empty for the key
    // cell) under writing_to. The pack must already be stored, so cells_of finds it.
    auto note = [&](const Engine& e, PackId pack, const PackWriteRequest& r) {
        auto& sent = sent_to[writing_to];
        const PackDirectory::CellList* cells = e.pack_directory().cells_of(pack);
        ASSERT_NE(cells, nullptr);
        ASSERT_EQ(cells->size(), 1 + r.layer_payloads.size());
        for (std::size_t i = 0; i < cells->size(); ++i)
            sent[(*cells)[i]] = {r.retrieval_key, i == 0 ? std::vector<float>{} : r.layer_payloads[i - 1].data};
    };
    {
        Engine e = test::open_engine(dir.path());
        for (int round = 0; round < 12; ++round) {
            std::vector<PackWriteRequest> batch;
            for (std::size_t i = 0, n = 1 + rng() % 70; i < n; ++i) batch.push_back(request());
            auto ids = e.mem_write_batch_packs(batch);
            ASSERT_TRUE(ids) << ids.error().message();
            for (std::size_t i = 0; i < batch.size(); ++i) note(e, (*ids)[i], batch[i]);
            const PackWriteRequest one = request();
            auto id = e.mem_write_pack(one);
            ASSERT_TRUE(id) << id.error().message();
            note(e, *id, one);
            const std::size_t dim = 1 + rng() % 40, n_tokens = 1 + rng() % 6;
            const std::vector<float> tokens = vec(dim * n_tokens);
            // The expected key is built with encode_token_key from the same rows, which is the
            // per-token key the engine stores for them.
            const PackWriteRequest as_sent =
                test::pack_request(3, encode_token_key(tokens, dim), {{1, vec(100)}}, 20.0f);
            auto tid = e.mem_write_pack_tokens(3, tokens, n_tokens, dim, as_sent.layer_payloads, 20.0f, std::nullopt);
            ASSERT_TRUE(tid) << tid.error().message();
            note(e, *tid, as_sent);
        }
    }
    {
        Engine e = test::open_buffered(dir.path(), 7);
        std::vector<std::pair<PackId, PackWriteRequest>> waiting;
        for (int i = 0; i < 40; ++i) {
            PackWriteRequest r = request();
            auto id = e.mem_write_pack(r);
            ASSERT_TRUE(id) << id.error().message();
            waiting.emplace_back(*id, std::move(r));
        }
        ASSERT_TRUE(e.flush());
        // Packs are noted only after the flush, because queued packs are not yet in the pack
        // directory.
        for (const auto& [pack, r] : waiting) note(e, pack, r);
    }
    // Each engine catches up with the segments the other started before it
    // writes, so its records go to the true active segment's end.
    writing_to = shared;
    {
        Engine a = test::open_engine(shared, 20000);
        Engine b = test::open_engine(shared, 20000);
        for (int round = 0; round < 16; ++round) {
            // Rounds alternate between two engines open on one directory.
            Engine& e = round % 2 ? b : a;
            std::vector<PackWriteRequest> batch;
            for (std::size_t i = 0, n = 1 + rng() % 12; i < n; ++i) batch.push_back(request());
            auto ids = e.mem_write_batch_packs(batch);
            ASSERT_TRUE(ids) << ids.error().message();
            for (std::size_t i = 0; i < batch.size(); ++i) note(e, (*ids)[i], batch[i]);
        }
    }
    for (const auto& [d, sent] : sent_to) {
        std::size_t checked = 0;
        auto files = list_segment_files(d);
        ASSERT_TRUE(files);
        if (d == shared) {
            // The shared directory must have rolled over into more than two segments.
            EXPECT_GT(files->size(), 2u);
        }
        for (const SegmentFile& f : *files) {
            auto segment = Segment::open_file(f.path, f.id);
            ASSERT_TRUE(segment);
            auto scan = segment->scan();
            ASSERT_TRUE(scan);
            std::vector<Cell> expected;
            for (const SegmentEntry& entry : scan->entries) {
                auto cell = segment->read_record(entry.offset);
                ASSERT_TRUE(cell);
                // The file's fixed fields are kept and the floats are swapped for the request's
                // vectors. A record whose cell was never noted makes sent.at throw.
                std::tie(cell->key, cell->value) = sent.at(entry.cell_id);
                expected.push_back(std::move(*cell));
            }
            checked += expected.size();
            EXPECT_EQ(test::read_bytes(f.path), test::plain_segment(expected)) << f.path;
        }
        // Every noted cell must appear in some segment.
        EXPECT_EQ(checked, sent.size());
    }
}

}  // namespace
}  // namespace qmr
