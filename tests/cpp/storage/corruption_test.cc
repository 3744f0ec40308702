// Damaged storage files never crash a reader: for many seeds one random
// mutation (bit flips, a size field set to a boundary value, a cut, garbage
// appended, a range duplicated or zeroed) is applied to a file the real
// writer made, and the store reads it back. A read gives an error or a
// consistent result, never an allocation sized by a damaged field; a cut or
// garbage tail keeps every record before it; and whatever a store accepts
// after the damage, a new append still reads back after reopening.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qmr/core/utf8.h"
#include "qmr/storage/block_pool.h"
#include "qmr/storage/deletion_log.h"
#include "qmr/storage/synaptic_store.h"
#include "qmr/storage/text_store.h"
#include "qmr/storage/trace_wal.h"
#include "storage_test_util.h"
#include "test_util/alloc_limit.h"
#include "test_util/corruption.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::Bytes;
using test::Damage;

// No single allocation may exceed a small multiple of the file's size
// (plus room for the fixed buffers every open takes).
std::size_t cap_for(std::size_t file_size) { return 16 * file_size + (1u << 20); }

// Runs `check(dir, damage)` for `n` seeds, each over a fresh directory
// holding `file` with one mutation of `pristine`. Stops at the first seed
// that fails, naming it.
void for_each_damage(const char* file, const Bytes& pristine, const std::vector<std::size_t>& fields, int n,
                     const std::function<void(const std::string&, const Damage&)>& check) {
    // The generator is seeded with the seed number itself, so any failing seed replays the same
    // mutation; `test::seeds(n)` decides how many seeds run.
    for (int seed = 0; seed < test::seeds(n); ++seed) {
        // A fresh directory per seed keeps one seed's appends out of the next seed's file.
        test::TempDir dir;
        Bytes bytes = pristine;
        std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
        // `mutate` damages `bytes` in place and returns a description of the damage; `fields`
        // gives it offsets of size fields it may set to boundary values.
        const Damage damage = test::mutate(bytes, rng, fields);
        test::write_bytes(dir.file(file), bytes);
        SCOPED_TRACE(std::string(file) + " seed " + std::to_string(seed) + ": " + damage.describe());
        {
            // The cap covers only the check, and it is sized from the damaged file: a 2,000-byte
            // file allows 16 * 2,000 + 1,048,576 = 1,080,576 bytes per allocation.
            test::AllocCap cap(cap_for(bytes.size()));
            check(dir.path(), damage);
            EXPECT_EQ(cap.refused(), 0u) << "an allocation was sized by a damaged field";
        }
        // `HasFailure` is true once any seed has failed, so the loop ends at the first failing
        // seed, which the trace above names.
        if (::testing::Test::HasFailure()) return;
    }
}

// Equal field by field, floats by their bits: damage can make NaNs.
bool same_bits(const Cell& a, const Cell& b) {
    // Floats are compared by their bytes, so a NaN equals a bit-identical NaN; the `empty` test
    // keeps `memcmp` away from the data pointers of empty vectors.
    auto floats = [](const std::vector<float>& x, const std::vector<float>& y) {
        return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
    };
    // The copies lose their float fields so that `==` compares only the rest; the floats are then
    // compared bit by bit from the originals.
    Cell a0 = a, b0 = b;
    a0.key.clear(), a0.value.clear(), a0.extra.clear(), b0.key.clear(), b0.value.clear(), b0.extra.clear();
    a0.importance = b0.importance = 0.0f;
    return a0 == b0 && std::bit_cast<std::uint32_t>(a.importance) == std::bit_cast<std::uint32_t>(b.importance) &&
           floats(a.key, b.key) && floats(a.value, b.value) && floats(a.extra, b.extra);
}

// The store writes into a throwaway directory and the file's bytes are read out before that
// directory is removed.
Bytes pristine_file(const std::function<void(const std::string&)>& write, const char* file) {
    test::TempDir dir;
    write(dir.path());
    return test::read_bytes(dir.file(file));
}

// ---- segment files

std::vector<Cell> segment_cells() {
    std::vector<Cell> cells;
    // Ids 1 to 12 run through the six shapes by `id % 6`, so each shape is used twice, and one of
    // them is all zeros.
    const std::size_t shapes[][3] = {{8, 16, 0}, {0, 0, 0}, {33, 1, 3}, {64, 64, 0}, {1, 0, 5}, {40, 70, 2}};
    for (CellId id = 1; id <= 12; ++id) {
        const auto& s = shapes[id % std::size(shapes)];
        cells.push_back(test::make_cell(id, s[0], s[1], s[2]));
    }
    return cells;
}

TEST(Corruption, SegmentFiles) {
    const auto cells = segment_cells();
    const std::string file = segment_file_name(0);
    const Bytes pristine = pristine_file(
        [&](const std::string& dir) {
            auto pool = BlockPool::open(dir, 1 << 20);
            ASSERT_TRUE(pool);
            // The first six cells go in as one batch and the rest one at a time, so the file holds
            // records from both write paths.
            ASSERT_TRUE(pool->append_cells(std::span(cells).first(6)));
            for (std::size_t i = 6; i < cells.size(); ++i) ASSERT_TRUE(pool->append_cell(cells[i]));
        },
        file.c_str());

    // Where each record starts and ends, and its length and count fields.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> records;
    // Offsets 0 and 4 are in the segment header. Below, each record adds eleven offsets counted
    // from its start; offset 0 is its 4-byte length.
    std::vector<std::size_t> fields = {0, 4};
    // Each record is its 4-byte length followed by that many bytes. A record at offset 64 with
    // length 100 ends at 168, where the next one starts.
    for (std::uint64_t pos = SEGMENT_HEADER_SIZE; pos < pristine.size();) {
        std::uint32_t len = 0;
        std::memcpy(&len, &pristine[pos], 4);
        records.emplace_back(pos, pos + 4 + len);
        for (std::size_t f : {0, 4, 22, 26, 30, 66, 74, 75, 79, 83, 87}) fields.push_back(pos + f);
        pos += 4 + len;
    }
    // Finding exactly one record per cell confirms the framing the walk assumes.
    ASSERT_EQ(records.size(), cells.size());

    // Id 5000 lies outside 1 to 12, so the late cell can never be mistaken for a written one.
    const Cell late = test::make_cell(5000, 20, 9, 1);
    for_each_damage(file.c_str(), pristine, fields, 600, [&](const std::string& dir, const Damage& damage) {
        auto pool = BlockPool::open(dir, 1 << 20);
        {
            // A scan keeping what it finds opens alike, and what it kept
            // reads as the file does.
            auto keeping = BlockPool::open(dir, 1 << 20, test::keep_test_key);
            ASSERT_EQ(keeping.has_value(), pool.has_value());
            if (keeping) {
                EXPECT_EQ(keeping->index(), pool->index());
                test::expect_kept_reads_as_files(*keeping, keeping->take_scanned());
            } else {
                EXPECT_EQ(keeping.error().message(), pool.error().message());
            }
        }
        if (!pool) {
            // When a damaged segment keeps the pool from opening, the error must be of the Io
            // kind.
            EXPECT_EQ(pool.error().kind(), ErrorKind::Io) << pool.error().message();
            return;
        }
        // Every indexed cell reads back as itself or as an error, the same
        // through get_cell and through a CellReader.
        CellReader reader(*pool);
        // Each index entry is read both ways; the two must either both fail or both give the same
        // cell.
        for (const auto& [id, location] : pool->index()) {
            auto one = pool->get_cell(id);
            auto many = reader.read(id, RecordParts::all());
            ASSERT_EQ(one.has_value(), many.has_value()) << "cell " << id;
            if (one) {
                EXPECT_EQ(one->cell_id, id);
                EXPECT_TRUE(same_bits(*one, *many));
            }
        }
        // The damage is a cut or an appended tail starting at `damage.offset`, so every record
        // that ends at or before that offset must read back unchanged.
        if (test::only_tail_changed(damage)) {
            for (std::size_t i = 0; i < cells.size(); ++i) {
                // The test is strict: a record ending exactly at the offset is whole. If the
                // offset equals the end of the fourth record, the first four cells are checked.
                if (records[i].second > damage.offset) continue;
                auto c = pool->get_cell(cells[i].cell_id);
                ASSERT_TRUE(c) << "record before the damaged tail lost: cell " << cells[i].cell_id;
                EXPECT_EQ(*c, test::stored(cells[i]));
            }
        }
        // The damage never makes later appends unreadable.
        ASSERT_TRUE(pool->append_cell(late));
        auto again = BlockPool::open(dir, 1 << 20);
        ASSERT_TRUE(again) << again.error().message();
        auto c = again->get_cell(late.cell_id);
        ASSERT_TRUE(c) << c.error().message();
        EXPECT_EQ(*c, test::stored(late));
    });
}

// A segment damaged while a pool holds it: a refresh and every read give
// errors or cells, never a crash. (Which cell a read then returns is not
// checked: records are never rewritten in place, so the index cannot know.)
TEST(Corruption, SegmentDamagedUnderAnOpenPool) {
    const auto cells = segment_cells();
    test::TempDir origin;
    {
        auto pool = BlockPool::open(origin.path(), 1 << 20);
        ASSERT_TRUE(pool);
        // All twelve cells go in one batch, giving the pristine file that each seed damages.
        ASSERT_TRUE(pool->append_cells(cells));
    }
    const std::string file = segment_file_name(0);
    const Bytes pristine = test::read_bytes(origin.file(file));
    for (int seed = 0; seed < test::seeds(300); ++seed) {
        test::TempDir dir;
        test::write_bytes(dir.file(file), pristine);
        // The pool opens the intact file, so its index describes records that the damage below
        // then changes on disk.
        auto pool = BlockPool::open(dir.path(), 1 << 20);
        ASSERT_TRUE(pool);
        Bytes bytes = pristine;
        std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
        const Damage damage = test::mutate(bytes, rng);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + damage.describe());
        test::write_bytes(dir.file(file), bytes);
        // The cap starts after the damaged write, so only the refresh and the reads are limited.
        test::AllocCap cap(cap_for(bytes.size()));
        (void)pool->refresh();
        CellReader reader(*pool);
        for (const auto& [id, location] : pool->index()) {
            (void)pool->get_cell(id);
            (void)reader.read(id, RecordParts::key_only());
        }
        EXPECT_EQ(cap.refused(), 0u);
        if (HasFailure()) return;
    }
}

// ---- side logs

TEST(Corruption, TextStore) {
    const Bytes pristine = pristine_file(
        [](const std::string& dir) {
            auto s = TextStore::open(dir);
            ASSERT_TRUE(s);
            std::vector<std::string> texts;
            // Pack p's text is p * 3 copies of one letter followed by the two escaped bytes, so
            // the texts have different lengths and each ends past ASCII.
            for (PackId p = 1; p <= 10; ++p) texts.push_back(std::string(p * 3, static_cast<char>('a' + p)) + "\xc3\xa9");
            std::vector<TextEntry> batch;
            for (PackId p = 1; p <= 6; ++p) batch.push_back({p, texts[p - 1]});
            // Packs 1 to 6 go in one batch and packs 7 to 10 one batch each.
            ASSERT_TRUE(s->append_batch(batch));
            for (PackId p = 7; p <= 10; ++p) {
                const TextEntry e[] = {{p, texts[p - 1]}};
                ASSERT_TRUE(s->append_batch(e));
            }
        },
        TextStore::kFileName);
    std::vector<std::size_t> fields;
    // Each record is a 12-byte header with its text length at +8, then the text. Both the header
    // start and the length become fields. A record whose length reads 5 makes the next one start
    // 17 bytes later.
    for (std::size_t pos = 0; pos + 12 <= pristine.size();) {
        std::uint32_t n = 0;
        std::memcpy(&n, &pristine[pos + 8], 4);
        fields.push_back(pos);
        fields.push_back(pos + 8);
        pos += 12 + n;
    }

    for_each_damage(TextStore::kFileName, pristine, fields, 500, [&](const std::string& dir, const Damage& damage) {
        auto s = TextStore::open(dir);
        // An error is acceptable; only a store that opens is checked further.
        if (!s) return;  // an error value is a fine answer
        for (const auto& [id, text] : s->texts()) EXPECT_TRUE(is_valid_utf8(text)) << "pack " << id;
        if (test::only_tail_changed(damage)) {
            // The same walk over the pristine bytes counts packs 1 to 10 in the order they were
            // written. A pack whose record ends at or before the damage must still be present.
            for (std::size_t pos = 0, p = 1; pos + 12 <= pristine.size(); ++p) {
                std::uint32_t n = 0;
                std::memcpy(&n, &pristine[pos + 8], 4);
                if (pos + 12 + n <= damage.offset) {
                    EXPECT_NE(s->get(p), nullptr) << "pack " << p;
                }
                pos += 12 + n;
            }
        }
        // The snapshot is taken before the append, so a reopen can show whether the append lost
        // any earlier text.
        const auto before = s->texts();
        const TextEntry e[] = {{999, "after the damage"}};
        ASSERT_TRUE(s->append_batch(e));
        auto again = TextStore::open(dir);
        ASSERT_TRUE(again);
        for (const auto& [id, text] : before) {
            // Damage could make a record carry id 999, which the new text then replaces.
            if (id == 999) continue;  // the new text wins
            const std::string* t = again->get(id);
            ASSERT_NE(t, nullptr) << "pack " << id << " lost by the append";
            EXPECT_EQ(*t, text);
        }
        ASSERT_NE(again->get(999), nullptr);
        EXPECT_EQ(*again->get(999), "after the damage");
    });
}

TEST(Corruption, DeletionLog) {
    const Bytes pristine = pristine_file(
        [](const std::string& dir) {
            auto log = DeletionLog::open(dir);
            ASSERT_TRUE(log);
            // Id 1 appears twice, so the file holds more ids than the set.
            for (PackId p : {3, 1, 4, 1, 5, 9, 2, 6}) ASSERT_TRUE(log->append(p));
        },
        DeletionLog::kFileName);
    // No size fields are passed: the file is nothing but 8-byte ids.
    for_each_damage(DeletionLog::kFileName, pristine, {}, 300, [&](const std::string& dir, const Damage& damage) {
        auto log = DeletionLog::open(dir);
        if (!log) return;
        if (test::only_tail_changed(damage)) {
            // Only ids that lie wholly before the damage are checked. An offset of 20 checks the
            // ids at 0 and 8, which are 3 and 1.
            for (std::size_t pos = 0; pos + 8 <= std::min<std::size_t>(damage.offset, pristine.size()); pos += 8) {
                PackId p = 0;
                std::memcpy(&p, &pristine[pos], 8);
                EXPECT_TRUE(log->contains(p)) << p;
            }
        }
        const auto before = log->deleted();
        ASSERT_TRUE(log->append(777));
        auto again = DeletionLog::open(dir);
        ASSERT_TRUE(again);
        // Every id the damaged log held must survive the append and the reopen, along with 777.
        for (PackId p : before) EXPECT_TRUE(again->contains(p)) << p;
        EXPECT_TRUE(again->contains(777));
    });
}

TEST(Corruption, TraceLog) {
    std::vector<TraceEdge> edges;
    for (std::uint64_t i = 0; i < 10; ++i) {
        // The edge type cycles through four values by `i % 4`, so the file holds records of more
        // than one type.
        edges.push_back({i, i * 7 + 1, 1'700'000'000'000'000'000ull + i, static_cast<EdgeType>(i % 4)});
    }
    const Bytes pristine = pristine_file(
        [&](const std::string& dir) {
            auto wal = TraceWal::create(dir);
            ASSERT_TRUE(wal);
            for (const auto& e : edges) ASSERT_TRUE(wal->append(e));
        },
        TraceWal::kFileName);
    std::vector<std::size_t> fields;
    // Records have a fixed size, so each record's start is a field for `mutate`.
    for (std::size_t pos = 0; pos < pristine.size(); pos += TraceWal::kRecordSize) fields.push_back(pos);

    const TraceEdge late{42, 43, 44, EdgeType::Supports};
    for_each_damage(TraceWal::kFileName, pristine, fields, 300, [&](const std::string& dir, const Damage& damage) {
        auto wal = TraceWal::create(dir);
        if (!wal) return;
        auto replayed = wal->replay();
        // A log that opens but fails to replay is also an acceptable answer.
        if (!replayed) return;
        if (test::only_tail_changed(damage)) {
            // `whole` counts the records that end before the damage, capped at the ten written. An
            // offset two and a half records in gives 2.
            const std::size_t whole = std::min(damage.offset / TraceWal::kRecordSize, edges.size());
            ASSERT_GE(replayed->size(), whole);
            EXPECT_TRUE(std::equal(edges.begin(), edges.begin() + static_cast<std::ptrdiff_t>(whole), replayed->begin()));
        }
        ASSERT_TRUE(wal->append(late));
        auto again = TraceWal::create(dir);
        ASSERT_TRUE(again);
        auto after = again->replay();
        ASSERT_TRUE(after);
        // The append adds exactly one edge, and the earlier replay must stay a prefix of the new
        // one.
        ASSERT_EQ(after->size(), replayed->size() + 1);
        EXPECT_TRUE(std::equal(replayed->begin(), replayed->end(), after->begin()));
        EXPECT_EQ(after->back(), late);
    });
}

TEST(Corruption, AdapterStore) {
    auto adapter = [](std::uint64_t id, OwnerId owner, std::uint32_t rank, std::uint32_t d_model) {
        // Both arrays hold `rank * d_model` values; `adapter(4, 9, 0, 5)` has rank 0, so its
        // arrays are empty.
        std::vector<std::uint16_t> a(rank * d_model), b(rank * d_model);
        for (std::size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<std::uint16_t>(0x3C00 + i + id);
            b[i] = static_cast<std::uint16_t>(0xBC00 + i);
        }
        return SynapsisEntry::make(id, owner, a, b, 0x3800, rank, d_model, 123 + id, 0.5f);
    };
    std::vector<SynapsisEntry> written = {adapter(1, 7, 2, 3), adapter(2, 8, 1, 1), adapter(3, 7, 4, 2),
                                          adapter(4, 9, 0, 5), adapter(5, 8, 3, 3)};
    const Bytes pristine = pristine_file(
        [&](const std::string& dir) {
            auto s = SynapticStore::open(dir);
            ASSERT_TRUE(s);
            for (const auto& e : written) ASSERT_TRUE(s->append(e));
        },
        SynapticStore::kFileName);
    std::vector<std::size_t> fields;
    {
        test::TempDir dir;
        test::write_bytes(dir.file(SynapticStore::kFileName), pristine);
        auto s = SynapticStore::open(dir.path());
        ASSERT_TRUE(s);
        ASSERT_EQ(s->entries().size(), written.size());
        // The length field and the header fields that follow it.
        for (const auto& e : s->entries()) {
            // Eleven offsets per entry across five entries give 55 fields.
            for (std::size_t f = 0; f <= 40; f += 4) fields.push_back(e.offset + f);
        }
    }

    const SynapsisEntry late = adapter(99, 4242, 2, 2);
    // The damage is not used here: this store's check has no tail rule, only consistency and
    // append.
    for_each_damage(SynapticStore::kFileName, pristine, fields, 400, [&](const std::string& dir, const Damage&) {
        auto s = SynapticStore::open(dir);
        if (!s) return;
        for (const auto& e : s->entries()) {
            auto loaded = s->load_for_owner(e.owner);
            if (!loaded) continue;
            for (const auto& l : *loaded) {
                // Each loaded array must hold exactly `rank * d_model` values. The product is
                // taken in 64 bits, so large damaged fields cannot wrap in the comparison.
                EXPECT_EQ(l.lora_a.size(), std::uint64_t{l.rank} * l.d_model);
                EXPECT_EQ(l.lora_b.size(), std::uint64_t{l.rank} * l.d_model);
            }
        }
        const auto before = s->entries();
        ASSERT_TRUE(s->append(late));
        auto again = SynapticStore::open(dir);
        ASSERT_TRUE(again);
        ASSERT_EQ(again->entries().size(), before.size() + 1);
        // Entries that existed before the append must come back unchanged and in order, ahead of
        // the new one.
        EXPECT_TRUE(std::equal(before.begin(), before.end(), again->entries().begin()));
        // Owner 4242 is used by no written adapter, so the last entry loaded for it must be the
        // late one.
        auto loaded = again->load_for_owner(late.owner);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        ASSERT_FALSE(loaded->empty());
        EXPECT_EQ(loaded->back(), late);
    });
}

}  // namespace
}  // namespace qmr
