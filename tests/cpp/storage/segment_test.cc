#include "qmr/storage/segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>

#include <sys/wait.h>
#include <unistd.h>
#include <cstring>

#include "qmr/storage/endian.h"
#include "qmr/storage/fault_injection.h"
#include "qmr/storage/quantization.h"
#include "qmr/storage/file.h"
#include "storage_test_util.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::make_cell;
using test::plain_segment;
using test::stored;

constexpr std::uint64_t kHeader = SEGMENT_HEADER_SIZE;

Segment new_segment(const test::TempDir& dir, std::uint32_t id = 0) {
    auto s = Segment::create(dir.path(), id);
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
}

std::vector<SegmentEntry> entries_of(const Segment& s) {
    auto scan = s.scan();
    EXPECT_TRUE(scan) << scan.error().to_string();
    if (!scan) return {};
    return std::vector<SegmentEntry>(scan->entries.begin(), scan->entries.end());
}

TEST(SegmentRecord, GoldenBytes) {
    test::TempDir dir;
    Segment seg = new_segment(dir);

    Cell empty;
    empty.cell_id = 0x0102030405060708ull;
    empty.owner = 9;
    empty.layer = 0xFFFE;
    empty.pack_id = 3;
    empty.aux = ~std::uint64_t{0};
    empty.created_at_ns = 100;
    empty.updated_at_ns = 100;
    empty.importance = 42.5f;
    empty.tier = Tier::Validated;
    ASSERT_EQ(*seg.append(empty), 8u);
    EXPECT_EQ(seg.size(), 8u + 91u);

    Cell small;
    small.cell_id = 5;
    small.key = {7.0f, -7.0f, 3.5f};
    small.extra = {1.5f};
    small.tier = Tier::Core;
    ASSERT_EQ(*seg.append(small), 99u);

    const std::vector<std::uint8_t> header = {'Q', 'M', 'R', 'S', 1, 0, 0, 0};
    const std::vector<std::uint8_t> empty_record = {
        87, 0, 0, 0,                                     // L
        8, 7, 6, 5, 4, 3, 2, 1,                          // cell id
        9, 0, 0, 0, 0, 0, 0, 0,                          // owner
        0xFE, 0xFF,                                      // layer
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // key, value, extra lengths
        3, 0, 0, 0, 0, 0, 0, 0,                          // pack id
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // aux
        100, 0, 0, 0, 0, 0, 0, 0,                        // created
        100, 0, 0, 0, 0, 0, 0, 0,                        // updated
        0x00, 0x00, 0x2A, 0x42,                          // importance 42.5
        0, 0, 0, 0,                                      // reserved
        1,                                               // tier
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // group and byte counts
    };
    ASSERT_EQ(empty_record.size(), 91u);
    std::vector<std::uint8_t> small_record = {
        111, 0, 0, 0,             // L = 87 + 4 + 16 + 4
        5, 0, 0, 0, 0, 0, 0, 0,   // cell id
        0, 0, 0, 0, 0, 0, 0, 0,   // owner
        0, 0,                     // layer
        3, 0, 0, 0, 0, 0, 0, 0,   // key_len 3, value_len 0
        1, 0, 0, 0,               // extra_len 1
    };
    small_record.resize(small_record.size() + 8 + 8 + 8 + 8 + 4 + 4, 0);  // pack .. reserved
    small_record.push_back(2);                                           // tier
    for (std::uint8_t b : {1, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) small_record.push_back(b);
    for (std::uint8_t b : {0x00, 0x00, 0x80, 0x3F}) small_record.push_back(b);  // key scale 1.0
    small_record.push_back(0x1F);
    small_record.push_back(0x8C);
    small_record.resize(small_record.size() + 14, 0x88);
    for (std::uint8_t b : {0x00, 0x00, 0xC0, 0x3F}) small_record.push_back(b);  // extra 1.5
    ASSERT_EQ(small_record.size(), 115u);

    std::vector<std::uint8_t> want = header;
    want.insert(want.end(), empty_record.begin(), empty_record.end());
    want.insert(want.end(), small_record.begin(), small_record.end());
    EXPECT_EQ(test::read_bytes(seg.path()), want);
    EXPECT_EQ(entries_of(seg), (std::vector<SegmentEntry>{{empty.cell_id, 8}, {5, 99}}));
}

// Single appends and batches store exactly the plain encoding of every
// record, for vectors of every length class holding ties, NaN, infinities
// and subnormals.
TEST(SegmentRecord, AppendsStoreThePlainEncodingByteForByte) {
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                              -0.0f, 3.5f, -0.5f, 7.0f};
    const std::size_t lengths[] = {0, 1, 2, 31, 32, 33, 64, 128, 1000};
    auto vec = [&](std::size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = rng() % 8 == 0 ? specials[rng() % std::size(specials)] : normal(rng);
        return v;
    };
    std::vector<Cell> cells;
    for (CellId id = 0; id < 60; ++id) {
        Cell c;
        c.cell_id = id;
        c.owner = rng();
        c.layer = static_cast<std::uint16_t>(rng());
        c.key = vec(lengths[rng() % std::size(lengths)]);
        c.value = vec(lengths[rng() % std::size(lengths)]);
        c.extra = vec(rng() % 4);
        c.pack_id = rng();
        c.aux = rng();
        c.created_at_ns = rng();
        c.updated_at_ns = rng();
        c.importance = normal(rng);
        c.reserved = static_cast<std::uint32_t>(rng());
        c.tier = static_cast<Tier>(rng() % 3);
        cells.push_back(std::move(c));
    }
    test::TempDir dir;
    Segment seg = new_segment(dir);
    ASSERT_TRUE(seg.append(cells[0]));
    ASSERT_TRUE(seg.append_batch(std::span(cells).subspan(1, 40)));
    ASSERT_TRUE(seg.append_batch(std::span(cells).subspan(41)));
    EXPECT_EQ(test::read_bytes(seg.path()), plain_segment(cells));
}

// Views of cells sharing one key (as the cells of a pack do), in runs of
// every length, store the plain encoding too; so does a view whose key
// starts where the one before starts but is shorter.
TEST(SegmentRecord, ViewsSharingAKeyStoreThePlainEncoding) {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::denorm_min(), -0.0f, 3.5f, -7.0f};
    auto vec = [&](std::size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = rng() % 6 == 0 ? specials[rng() % std::size(specials)] : normal(rng);
        return v;
    };
    const std::size_t lengths[] = {0, 1, 31, 32, 33, 128, 200};
    std::vector<std::vector<float>> keys;
    for (int k = 0; k < 30; ++k) keys.push_back(vec(lengths[rng() % std::size(lengths)]));
    std::vector<Cell> cells;
    std::vector<std::size_t> key_of;  // per cell: its entry in keys
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::size_t run = 1 + rng() % 5;
        for (std::size_t i = 0; i < run; ++i) {
            Cell c = make_cell(cells.size(), 0, 0, 0);
            c.key = keys[k];
            if (i == run - 1 && c.key.size() > 1 && rng() % 2) c.key.resize(c.key.size() / 2);
            c.value = vec(lengths[rng() % std::size(lengths)]);
            cells.push_back(std::move(c));
            key_of.push_back(k);
        }
    }
    // The views borrow the shared key vectors, not the cells' copies.
    std::vector<CellView> views;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        CellView v = CellView::of(cells[i]);
        v.key = std::span(keys[key_of[i]]).first(cells[i].key.size());
        views.push_back(v);
    }
    ASSERT_EQ(views.size(), cells.size());
    test::TempDir dir;
    Segment seg = new_segment(dir);
    ASSERT_TRUE(seg.append_views(std::span(views).first(7)));
    ASSERT_TRUE(seg.append_views(std::span(views).subspan(7)));
    EXPECT_EQ(test::read_bytes(seg.path()), plain_segment(cells));
}

TEST(SegmentRecord, EveryFieldRoundTrips) {
    test::TempDir dir;
    Segment seg = new_segment(dir);
    std::vector<Cell> cells = {make_cell(1, 70, 33, 5), make_cell(2, 0, 0, 0), make_cell(3, 1, 64, 1),
                               make_cell(0xFFFFFFFFFFFFull, 4096, 128, 0)};
    cells[0].reserved = 0xDEADBEEF;
    cells[0].importance = -0.0f;
    auto offsets = seg.append_batch(cells);
    ASSERT_TRUE(offsets);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        auto back = seg.read_record((*offsets)[i]);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, stored(cells[i])) << "cell " << i;
    }
    // A fresh handle on the same file reads the same.
    auto again = Segment::open(dir.path(), 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), seg.size());
    EXPECT_EQ(*again->read_record((*offsets)[3]), stored(cells[3]));
}

TEST(SegmentFiles, NamesAndListing) {
    EXPECT_EQ(segment_file_name(0), "segment_000000.qmr");
    EXPECT_EQ(segment_file_name(1234567), "segment_1234567.qmr");
    struct Case {
        const char* name;
        std::optional<std::uint32_t> id;
    } cases[] = {
        {"segment_000000.qmr", 0},   {"segment_1.qmr", 1},         {"segment_+12.qmr", 12},
        {"segment_4294967295.qmr", 4294967295u},                  {"segment_.qmr", std::nullopt},
        {"segment_+.qmr", std::nullopt}, {"segment_-1.qmr", std::nullopt}, {"segment_12a.qmr", std::nullopt},
        {"segment_4294967296.qmr", std::nullopt}, {"segment_99999999999999999999.qmr", std::nullopt},
        {"segment_1.qmr.tmp", std::nullopt}, {"xsegment_1.qmr", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_segment_file_name(c.name), c.id) << c.name;

    test::TempDir dir;
    for (const char* name : {"segment_000001.qmr", "segment_1.qmr", "segment_+1.qmr", "segment_+12.qmr",
                             "segment_012.qmr", "segment_-1.qmr", "notes.txt", "segment_000000.qmr"})
        test::write_bytes(dir.file(name), {});
    auto ids = list_segment_ids(dir.path());
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::uint32_t>{0, 1, 12}));  // each id once
    auto files = list_segment_files(dir.path());
    ASSERT_TRUE(files);
    // The canonical name wins; without it the smallest name, and the file
    // opened is one that exists.
    EXPECT_EQ((*files)[1].path, dir.file("segment_000001.qmr"));
    EXPECT_EQ((*files)[2].path, dir.file("segment_+12.qmr"));
    auto seg12 = Segment::open(dir.path(), 12);
    ASSERT_TRUE(seg12) << seg12.error().to_string();
    EXPECT_EQ(seg12->path(), dir.file("segment_+12.qmr"));
    EXPECT_FALSE(Segment::open(dir.path(), 13));
}

TEST(SegmentFiles, CreateNeverTruncatesAnExistingFile) {
    test::TempDir dir;
    test::write_bytes(dir.file("segment_000004.qmr"), {'Q', 'M', 'R', 'S', 1, 0, 0, 0, 42});
    auto s = Segment::create(dir.path(), 4);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().os_errno(), EEXIST);
    EXPECT_EQ(test::length_of(dir.file("segment_000004.qmr")), 9u);
}

// Reads go through a descriptor a new segment opens beside the one that
// created it; failing to open that one fails no create (which would leave a
// file no later create of the id could make), and reads open it later.
TEST(SegmentFiles, CreateSucceedsWhenItsReadDescriptorCannotBeOpened) {
    test::TempDir dir;
    io::faults::Scope faults;
    io::faults::fail_nth(io::FaultOp::Open, 2);
    auto s = Segment::create(dir.path(), 0);
    ASSERT_TRUE(s) << s.error().to_string();
    auto offset = s->append(make_cell(7));
    ASSERT_TRUE(offset);
    EXPECT_EQ(*s->read_record(*offset), stored(make_cell(7)));
}

TEST(SegmentScan, HeaderAndMagic) {
    test::TempDir dir;
    std::string path = dir.file("segment_000000.qmr");
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool ok;
    } cases[] = {
        {{}, true},
        {{'X', 'Y', 'Z', 1, 2}, true},                       // shorter than a header: no magic read
        {{'Q', 'M', 'R', 'S', 1, 0, 0, 0}, true},            // header only
        {{'Q', 'M', 'R', 'S', 0xEE, 0xEE, 0xEE, 0xEE}, true},  // any version
        {{'Q', 'M', 'R', 'X', 1, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        test::write_bytes(path, c.bytes);
        auto seg = Segment::open(dir.path(), 0);
        ASSERT_TRUE(seg);
        auto scan = seg->scan();
        ASSERT_EQ(bool(scan), c.ok);
        if (scan) {
            EXPECT_TRUE(scan->entries.empty());
            // A start beyond the end (the file shrank since a caller took its
            // length) finds nothing rather than reading past the end.
            auto beyond = seg->scan_from(1 << 20);
            ASSERT_TRUE(beyond) << beyond.error().to_string();
            EXPECT_TRUE(beyond->entries.empty());
        } else {
            EXPECT_EQ(scan.error().kind(), IoError::Kind::InvalidData);
            EXPECT_EQ(scan.error().to_string(), "invalid segment magic in " + path);
        }
    }
}

// A crash can cut the last record anywhere. The scan must not count it, and
// the next append must overwrite it rather than follow it.
TEST(SegmentScan, TornTailIsCutBeforeTheNextAppend) {
    const Cell a = make_cell(1, 40, 40), b = make_cell(2, 40, 40), c = make_cell(3, 40, 40), d = make_cell(4, 3, 3);
    const std::uint64_t c_length = 4 + record_payload_size(40, 40, 0);
    for (std::uint64_t cut : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{4}, std::uint64_t{10},
                              std::uint64_t{91}, std::uint64_t{150}, c_length - 1}) {
        SCOPED_TRACE("kept " + std::to_string(cut) + " bytes of the last record");
        test::TempDir dir;
        std::uint64_t c_offset;
        {
            Segment seg = new_segment(dir);
            ASSERT_TRUE(seg.append_batch(std::vector<Cell>{a, b}));
            c_offset = *seg.append(c);
        }
        test::cut_file(dir.file("segment_000000.qmr"), c_offset + cut);

        auto seg = Segment::open(dir.path(), 0);
        ASSERT_TRUE(seg);
        EXPECT_EQ(entries_of(*seg), (std::vector<SegmentEntry>{{1, 8}, {2, 8 + c_length}}));
        auto d_offset = seg->append(d);
        ASSERT_TRUE(d_offset);
        EXPECT_EQ(*d_offset, c_offset);
        EXPECT_EQ(seg->size(), test::length_of(seg->path()));

        auto reopened = Segment::open(dir.path(), 0);
        ASSERT_TRUE(reopened);
        auto entries = entries_of(*reopened);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[2], (SegmentEntry{4, c_offset}));
        const Cell* want[] = {&a, &b, &d};
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(*reopened->read_record(entries[i].offset), stored(*want[i]));
    }
}

// Damaged bytes give an error, never a crash, a huge allocation or a read
// outside the record. A damaged head in the middle of the file fails the scan
// (naming the file and the offset) and every append, and the intact record
// after it stays, byte for byte; a tier byte is only checked on read.
TEST(SegmentScan, DamagedRecordsAreErrors) {
    const Cell a = make_cell(1), b = make_cell(2), c = make_cell(3), d = make_cell(4);
    const std::uint64_t b_offset = 8 + 4 + record_payload_size(8, 16, 0);
    const std::uint64_t c_offset = b_offset + 4 + record_payload_size(8, 16, 0);
    using Patch = std::pair<std::size_t, std::vector<std::uint8_t>>;  // offset inside record b, bytes
    struct Case {
        const char* name;
        std::vector<Patch> patches;
        bool scan_fails;      // else the scan finds all three records
        IoError::Kind kind;   // of reading record b
        const char* message;  // a part of the error text
    } cases[] = {
        {"huge key length", {{22, {0xF0, 0xFF, 0xFF, 0xFF}}}, true, IoError::Kind::InvalidData, "key group"},
        {"huge key counts that agree with each other",
         {{22, {0xFF, 0xFF, 0xFF, 0x7F}}, {75, {0, 0, 0, 0x04, 0, 0, 0, 0x40}}},
         true,
         IoError::Kind::InvalidData,
         "record length"},
        {"huge extra length", {{30, {0xFF, 0xFF, 0xFF, 0x3F}}}, true, IoError::Kind::InvalidData, "record length"},
        {"value bytes short of the groups", {{87, {8, 0, 0, 0}}}, true, IoError::Kind::InvalidData, "value group"},
        {"length below the fixed part", {{0, {86, 0, 0, 0}}}, true, IoError::Kind::InvalidData,
         "below the fixed part"},
        {"zero length", {{0, {0, 0, 0, 0}}}, true, IoError::Kind::InvalidData, "below the fixed part"},
        {"one flipped length bit", {{1, {0x01}}}, true, IoError::Kind::InvalidData, "record length"},
        {"length past the file end", {{0, {0xFF, 0xFF, 0xFF, 0xFF}}}, true, IoError::Kind::InvalidData,
         "record length"},
        {"tier byte 3", {{74, {3}}}, false, IoError::Kind::InvalidData, "invalid tier byte 3 in cell 2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        test::TempDir dir;
        {
            Segment seg = new_segment(dir);
            ASSERT_TRUE(seg.append_batch(std::vector<Cell>{a, b, c}));
        }
        std::string path = dir.file("segment_000000.qmr");
        auto bytes = test::read_bytes(path);
        for (const auto& [at, patch] : k.patches)
            std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(b_offset + at));
        test::write_bytes(path, bytes);

        auto seg = Segment::open(dir.path(), 0);
        ASSERT_TRUE(seg);
        auto scan = seg->scan();
        ASSERT_EQ(scan.has_value(), !k.scan_fails);
        if (k.scan_fails) {
            EXPECT_EQ(scan.error().kind(), IoError::Kind::InvalidData);
            EXPECT_NE(scan.error().to_string().find("damaged record at offset " + std::to_string(b_offset) + " in " +
                                                    path),
                      std::string::npos)
                << scan.error().to_string();
        } else {
            EXPECT_EQ(scan->entries.size(), 3u);
        }
        auto read = seg->read_record(b_offset);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), k.kind);
        EXPECT_NE(read.error().to_string().find(k.message), std::string::npos) << read.error().to_string();
        EXPECT_EQ(*seg->read_record(8), stored(a));
        EXPECT_EQ(*seg->read_record(c_offset), stored(c));
        for (RecordParts parts : {RecordParts::all(), RecordParts::head_only(), RecordParts::key_only()}) {
            auto reader = SegmentReader::open(*seg);
            ASSERT_TRUE(reader);
            auto through_reader = reader->read(b_offset, parts);
            ASSERT_FALSE(through_reader);
            EXPECT_EQ(through_reader.error(), read.error());
        }

        auto d_offset = seg->append(d);
        if (k.scan_fails) {
            ASSERT_FALSE(d_offset);
            EXPECT_EQ(d_offset.error(), scan.error());
            EXPECT_EQ(test::read_bytes(path), bytes);
        } else {
            ASSERT_TRUE(d_offset);
            EXPECT_EQ(*d_offset, bytes.size());
            EXPECT_EQ(*seg->read_record(*d_offset), stored(d));
        }
    }
}

// What an interrupted append leaves is cut quietly before the next append: a
// head whose record runs past the end, fewer bytes than a head, or a head
// this system never wrote followed only by zeros (a file system extending
// the file after a crash).
TEST(SegmentScan, TornTailsAreCutQuietly) {
    const Cell a = make_cell(1), b = make_cell(2), d = make_cell(4);
    const std::uint64_t b_offset = 8 + 4 + record_payload_size(8, 16, 0);
    struct Case {
        const char* name;
        std::function<void(test::Bytes&)> tear;  // applied to the bytes of a then b
    } cases[] = {
        {"b cut inside its body", [&](test::Bytes& f) { f.resize(b_offset + 100); }},
        {"b cut inside its head", [&](test::Bytes& f) { f.resize(b_offset + 50); }},
        {"b's body zeroed and the file grown with zeros",
         [&](test::Bytes& f) {
             std::fill(f.begin() + static_cast<std::ptrdiff_t>(b_offset + 60), f.end(), 0);
             f.resize(f.size() + 4096, 0);
         }},
        {"zeros after a", [&](test::Bytes& f) { std::fill(f.begin() + static_cast<std::ptrdiff_t>(b_offset), f.end(), 0); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        test::TempDir dir;
        {
            Segment seg = new_segment(dir);
            ASSERT_TRUE(seg.append_batch(std::vector<Cell>{a, b}));
        }
        std::string path = dir.file("segment_000000.qmr");
        auto bytes = test::read_bytes(path);
        k.tear(bytes);
        test::write_bytes(path, bytes);
        auto seg = Segment::open(dir.path(), 0);
        ASSERT_TRUE(seg);
        EXPECT_EQ(entries_of(*seg), (std::vector<SegmentEntry>{{1, 8}}));
        auto d_offset = seg->append(d);
        ASSERT_TRUE(d_offset) << d_offset.error().to_string();
        EXPECT_EQ(*d_offset, b_offset);
        EXPECT_EQ(entries_of(*seg), (std::vector<SegmentEntry>{{1, 8}, {4, b_offset}}));
        EXPECT_EQ(test::length_of(path), seg->size());
    }
}

// Removes the vectors a read with `parts` leaves out.
Cell without_skipped(Cell c, RecordParts parts) {
    if (!parts.key) c.key.clear();
    if (!parts.value) c.value.clear();
    if (!parts.extra) c.extra.clear();
    return c;
}

TEST(SegmentReader, ReadsWhatReadRecordReadsWithoutTheSkippedVectors) {
    test::TempDir dir;
    Segment seg = new_segment(dir);
    // Records of about 5 KiB, so the pass crosses several read windows.
    std::vector<Cell> cells;
    for (CellId id = 0; id < 400; ++id) cells.push_back(make_cell(id, 40, 8000 + id % 3, id % 4));
    auto offsets = seg.append_batch(cells);
    ASSERT_TRUE(offsets);
    const RecordParts table[] = {RecordParts::all(), RecordParts::head_only(), RecordParts::key_only(),
                                 RecordParts::value_only(), RecordParts{true, false, true}};
    for (const RecordParts& parts : table) {
        SCOPED_TRACE(testing::Message() << parts.key << parts.value << parts.extra);
        auto reader = SegmentReader::open(seg);
        ASSERT_TRUE(reader);
        // Front to back, then a few jumps backwards into earlier windows.
        std::vector<std::size_t> order(cells.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        for (std::size_t i : {399u, 0u, 250u, 3u}) order.push_back(i);
        for (std::size_t i : order) {
            auto cell = reader->read((*offsets)[i], parts);
            ASSERT_TRUE(cell) << cell.error().to_string();
            EXPECT_EQ(*cell, without_skipped(*seg.read_record((*offsets)[i]), parts)) << "cell " << i;
        }
        auto past_end = reader->read(seg.size(), parts);
        ASSERT_FALSE(past_end);
        EXPECT_EQ(past_end.error().kind(), IoError::Kind::UnexpectedEof);
    }
}

// Bit for bit, as decoded values of damaged bytes may be NaN.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

bool same_cell(const Cell& a, const Cell& b) {
    return a.cell_id == b.cell_id && a.owner == b.owner && a.layer == b.layer && a.pack_id == b.pack_id &&
           a.aux == b.aux && a.created_at_ns == b.created_at_ns && a.updated_at_ns == b.updated_at_ns &&
           std::memcmp(&a.importance, &b.importance, sizeof(float)) == 0 && a.reserved == b.reserved &&
           a.tier == b.tier && same_bits(a.key, b.key) && same_bits(a.value, b.value) && same_bits(a.extra, b.extra);
}

// Random records of mixed sizes (empty vectors, odd values, records larger
// than what a reader reads along with a head), a damaged or torn tail, and
// reads in random order with every choice of parts, a record often read
// again right after with other parts: a reader gives what read_record gives,
// results and errors alike.
TEST(SegmentReader, MatchesReadRecordOverRandomRecordsAndTails) {
    std::mt19937_64 rng(20261213);
    const float odd[] = {0.0f, -0.0f, 1e-40f, -3e-39f, std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 7.0f};
    auto value = [&] {
        return rng() % 8 == 0 ? odd[rng() % std::size(odd)]
                              : std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
    };
    auto vec = [&](std::size_t max) {
        std::vector<float> v(rng() % 4 == 0 ? 0 : rng() % (max + 1));
        for (float& x : v) x = value();
        return v;
    };
    const RecordParts parts_table[] = {
        RecordParts::all(),        RecordParts::head_only(), RecordParts::key_only(),   RecordParts::value_only(),
        RecordParts{true, true, false}, RecordParts{true, false, true}, RecordParts{false, true, true},
        RecordParts{false, false, true}};
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        test::TempDir dir;
        std::vector<std::uint64_t> offsets;
        {
            Segment seg = new_segment(dir);
            std::vector<Cell> cells;
            const std::size_t n = 1 + rng() % 30;
            for (std::size_t i = 0; i < n; ++i) {
                Cell c = make_cell(i);
                c.key = vec(rng() % 3 == 0 ? 3000 : 200);
                c.value = vec(rng() % 3 == 0 ? 20000 : 300);
                c.extra = vec(40);
                c.importance = value();
                cells.push_back(std::move(c));
            }
            auto written = seg.append_batch(cells);
            ASSERT_TRUE(written);
            offsets = *written;
        }
        const std::string path = dir.file("segment_000000.qmr");
        test::Bytes bytes = test::read_bytes(path);
        const std::uint64_t last = offsets.back();
        switch (rng() % 5) {
            case 0: break;
            case 1: bytes.resize(last + rng() % (bytes.size() - last)); break;  // torn last record
            case 2: bytes.resize(bytes.size() + 1 + rng() % 200, 0); break;      // zeros after the end
            case 3:
                for (int i = 1 + static_cast<int>(rng() % 200); i > 0; --i)
                    bytes.push_back(static_cast<std::uint8_t>(rng()));
                break;
            case 4: {  // a damaged tier byte or key group count in some record
                const std::uint64_t at = offsets[rng() % offsets.size()];
                bytes[at + (rng() % 2 ? 74 : 75)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                break;
            }
        }
        test::write_bytes(path, bytes);
        auto seg = Segment::open(dir.path(), 0);
        ASSERT_TRUE(seg);
        auto reader = SegmentReader::open(*seg);
        ASSERT_TRUE(reader);
        std::uint64_t offset = offsets[0];
        std::vector<float> key;
        for (int step = 0; step < 120; ++step) {
            // Mostly record starts, at times the same record again, at times
            // any offset in or just past the file.
            const unsigned pick = static_cast<unsigned>(rng() % 8);
            if (pick < 4) offset = offsets[rng() % offsets.size()];
            if (pick == 7) offset = rng() % (bytes.size() + 100);
            const RecordParts parts = parts_table[rng() % std::size(parts_table)];
            SCOPED_TRACE(testing::Message() << "step " << step << " offset " << offset << " parts " << parts.key
                                            << parts.value << parts.extra);
            auto plain = seg->read_record(offset);
            auto got = reader->read(offset, parts);
            ASSERT_EQ(got.has_value(), plain.has_value());
            if (!plain) {
                EXPECT_EQ(got.error(), plain.error());
            } else {
                EXPECT_TRUE(same_cell(*got, without_skipped(*plain, parts)));
            }
            auto head = reader->read_head(offset);
            ASSERT_EQ(head.has_value(), plain.has_value());
            if (plain) {
                EXPECT_EQ(head->owner, plain->owner);
                EXPECT_EQ(head->pack_id, plain->pack_id);
                EXPECT_EQ(head->layer, plain->layer);
                EXPECT_EQ(head->tier, plain->tier);
                EXPECT_EQ(std::memcmp(&head->importance, &plain->importance, sizeof(float)), 0);
            }
            auto read_key = reader->read_key(offset, key);
            ASSERT_EQ(read_key.has_value(), plain.has_value());
            if (plain) {
                EXPECT_TRUE(same_bits(key, plain->key));
            } else {
                EXPECT_EQ(read_key.error(), plain.error());
            }
        }
    }
}

// What scans keep, taken whole and as the file grows batch by batch (each
// scan from where the last ended, appended to what came before): every
// record's fixed fields and its key as a read of the file gives them, the
// keys kept exactly for the records keep_test_key selects and numbered in
// file order. Batches of random sizes, so that appended scans join at many
// points.
TEST(SegmentScan, KeptRecordsReadAsTheFileAcrossAppendedScans) {
    std::mt19937_64 rng(77);
    test::TempDir dir;
    Segment seg = new_segment(dir);
    ScanKept grown;
    std::uint64_t scanned_to = kHeader;
    std::vector<Cell> cells;
    while (cells.size() < 700) {
        std::vector<Cell> batch;
        for (std::size_t n = 1 + rng() % 90; n > 0; --n) {
            const std::size_t key_lens[] = {0, 1, 8, 40};
            Cell c = make_cell(cells.size() + batch.size(), key_lens[rng() % 4], rng() % 20);
            c.layer = static_cast<std::uint16_t>(rng() % 5);
            c.pack_id = rng() % 4;  // 0 at times, which keep_test_key keeps whatever the layer
            batch.push_back(c);
        }
        ASSERT_TRUE(seg.append_batch(batch));
        auto part = seg.scan_from(scanned_to, test::keep_test_key);
        ASSERT_TRUE(part) << part.error().to_string();
        ASSERT_EQ(part->entries.size(), batch.size());
        scanned_to = part->valid_end;
        grown.append(std::move(part->kept));
        cells.insert(cells.end(), batch.begin(), batch.end());
    }
    auto whole = seg.scan_from(kHeader, test::keep_test_key);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->entries.size(), cells.size());
    auto reader = SegmentReader::open(seg);
    ASSERT_TRUE(reader);
    std::vector<float> want_key, got_key;
    for (const ScanKept* kept : {&whole->kept, &grown}) {
        SCOPED_TRACE(kept == &grown ? "grown" : "whole");
        ASSERT_EQ(kept->size(), cells.size());
        std::size_t keys_before = 0;
        for (std::size_t r = 0; r < cells.size(); ++r) {
            SCOPED_TRACE("record " + std::to_string(r));
            const std::uint64_t offset = whole->entries[r].offset;
            const std::optional<std::size_t> i = kept->find(offset);
            ASSERT_EQ(i, std::optional<std::size_t>(r));
            auto head = kept->head(r, cells[r].cell_id);
            auto want = reader->read_head(offset);
            ASSERT_TRUE(head && want);
            EXPECT_EQ(*head, *want);
            ASSERT_EQ(kept->has_key(r), test::keep_test_key(cells[r].layer, cells[r].pack_id));
            if (!kept->has_key(r)) continue;
            EXPECT_EQ(kept->key_number(r), keys_before++);
            ASSERT_TRUE(reader->read_key(offset, want_key));
            kept->key(r, got_key);
            EXPECT_EQ(test::float_bits(got_key), test::float_bits(want_key));
        }
        EXPECT_EQ(kept->key_count(), keys_before);
    }
}

// A segment cut from outside (a copy or restore over a live directory) or a
// device failing under an open reader: the reads of records it can no longer
// give fail with an I/O error, and the process lives on. Each case runs in a
// forked child, so that a fault ends only the child.
TEST(SegmentReader, AFileCutOrFailingUnderItGivesAnIoError) {
    test::TempDir dir;
    Segment seg = new_segment(dir);
    std::vector<Cell> cells;
    for (CellId id = 0; id < 20; ++id) cells.push_back(make_cell(id, 40, 8000));  // about 4 KiB each
    auto offsets = seg.append_batch(cells);
    ASSERT_TRUE(offsets);
    struct Case {
        const char* name;
        std::function<void()> strike;
        IoError expected;
    } cases[] = {
        {"cut after the first record",
         [&] { ASSERT_EQ(::truncate(seg.path().c_str(), static_cast<off_t>((*offsets)[1])), 0); },
         IoError::unexpected_eof()},
        {"device read error", [] { io::faults::fail_nth(io::FaultOp::Read, 1); }, IoError::os(EIO)},
    };
    const test::Bytes intact = test::read_bytes(seg.path());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        test::write_bytes(seg.path(), intact);
        io::faults::Scope faults;
        auto reader = SegmentReader::open(seg);
        ASSERT_TRUE(reader);
        ASSERT_TRUE(reader->read((*offsets)[0], RecordParts::all()));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            k.strike();
            auto far = reader->read((*offsets)[12], RecordParts::all());
            // What is left before the cut still reads.
            auto first = reader->read((*offsets)[0], RecordParts::all());
            const bool ok = !far && far.error() == k.expected && first && *first == stored(cells[0]);
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "the read killed the process with signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the read did not fail with " << k.expected.to_string();
    }
}

TEST(SegmentScan, ZeroFilledTailIsIgnoredAndCut) {
    test::TempDir dir;
    Segment seg = new_segment(dir);
    ASSERT_TRUE(seg.append(make_cell(1)));
    const std::uint64_t end = seg.size();
    test::write_bytes(seg.path(), test::Bytes(4096, 0), true);

    auto reopened = Segment::open(dir.path(), 0);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(entries_of(*reopened).size(), 1u);
    auto zero = reopened->read_record(end);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), IoError::Kind::InvalidData);
    EXPECT_FALSE(reopened->read_record(end + 1'000'000));
    EXPECT_EQ(*reopened->append(make_cell(2)), end);
    EXPECT_EQ(entries_of(*reopened).size(), 2u);
}

// A failed append (write error, short write, failed sync) leaves no bytes of
// its records behind and the size unchanged; the next append works and every
// acknowledged record reads back.
TEST(SegmentAppend, InjectedFailuresLoseNothing) {
    using io::FaultOp;
    namespace faults = io::faults;
    struct Case {
        const char* name;
        bool batch;
        void (*arm)();
        // Values per cell: large cells make a batch that is handed to the
        // file in several pieces, the earlier ones already written when a
        // later one fails.
        std::size_t dim = 256;
    } cases[] = {
        {"write error", false, [] { faults::fail_nth(FaultOp::Write, 1); }},
        {"short write", false, [] { faults::short_write_nth(1, 10); }},
        {"sync error", false, [] { faults::fail_nth(FaultOp::Sync, 1); }},
        {"batch short write partway through", true, [] { faults::short_write_nth(1, 20000); }},
        {"batch sync error", true, [] { faults::fail_nth(FaultOp::Sync, 1); }},
        {"short write whose undo fails", false,
         [] {
             faults::short_write_nth(1, 50);
             faults::fail_nth(FaultOp::Truncate, 1);
         }},
        {"batch sync error whose undo fails", true,
         [] {
             faults::fail_nth(FaultOp::Sync, 1);
             faults::fail_nth(FaultOp::Truncate, 1);
         }},
        {"disk full for a while", true, [] { faults::fail_from(FaultOp::Write, 1, ENOSPC); }},
        {"batch write error in a later piece", true, [] { faults::fail_nth(FaultOp::Write, 3); }, 4096},
        {"batch short write in a later piece", true, [] { faults::short_write_nth(2, 100); }, 4096},
        {"batch of pieces whose sync fails", true, [] { faults::fail_nth(FaultOp::Sync, 1); }, 4096},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        faults::Scope scope;
        test::TempDir dir;
        Segment seg = new_segment(dir);
        ASSERT_TRUE(seg.append(make_cell(1)));
        const std::uint64_t before = seg.size();
        std::vector<Cell> failing;
        for (CellId id = 100; id < (k.batch ? 164u : 101u); ++id) failing.push_back(make_cell(id, k.dim, k.dim));

        k.arm();
        bool failed = k.batch ? !seg.append_batch(failing) : !seg.append(failing[0]);
        EXPECT_TRUE(failed);
        faults::reset();
        EXPECT_EQ(seg.size(), before);

        auto next = seg.append(make_cell(2));
        ASSERT_TRUE(next) << next.error().to_string();
        EXPECT_EQ(*next, before);
        EXPECT_EQ(seg.size(), test::length_of(seg.path()));

        auto reopened = Segment::open(dir.path(), 0);
        ASSERT_TRUE(reopened);
        auto entries = entries_of(*reopened);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(*reopened->read_record(entries[0].offset), stored(make_cell(1)));
        EXPECT_EQ(*reopened->read_record(entries[1].offset), stored(make_cell(2)));
    }
}

// Appends keep the file open between calls. Another handle may remove the
// segment or put another file in its place meanwhile; an append must then
// reach the file the path names (or fail when there is none), never the
// unlinked one, where an acknowledged record would be lost.
TEST(SegmentAppend, FollowsTheFileThePathNames) {
    io::faults::Scope scope;
    struct Case {
        const char* name;
        void (*change)(const test::TempDir& dir, const std::string& path);
        std::vector<CellId> expected;  // in the file at the path afterwards; empty: the append fails
    } cases[] = {
        {"replaced by a copy",
         [](const test::TempDir& dir, const std::string& path) {
             const std::string copy = dir.path() + "/copy";
             test::write_bytes(copy, test::read_bytes(path));
             ASSERT_TRUE(io::rename_path(copy, path));
         },
         {1, 2}},
        {"removed and created again",
         [](const test::TempDir& dir, const std::string& path) {
             ASSERT_TRUE(io::remove_file(path));
             ASSERT_TRUE(Segment::create(dir.path(), 0));
         },
         {2}},
        {"removed", [](const test::TempDir&, const std::string& path) { ASSERT_TRUE(io::remove_file(path)); }, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        test::TempDir dir;
        Segment seg = new_segment(dir);
        ASSERT_TRUE(seg.append(make_cell(1)));
        k.change(dir, seg.path());
        auto appended = seg.append(make_cell(2));
        if (k.expected.empty()) {
            EXPECT_FALSE(appended);
            continue;
        }
        ASSERT_TRUE(appended) << appended.error().to_string();
        auto reopened = Segment::open(dir.path(), 0);
        ASSERT_TRUE(reopened);
        std::vector<CellId> ids;
        for (const SegmentEntry& e : entries_of(*reopened)) ids.push_back(e.cell_id);
        EXPECT_EQ(ids, k.expected);
        EXPECT_EQ(*reopened->read_record(*appended), stored(make_cell(2)));
    }
}

TEST(SegmentAppend, BatchOffsetsAndEmptyBatch) {
    io::faults::Scope scope;
    test::TempDir dir;
    Segment seg = new_segment(dir);
    std::vector<Cell> cells;
    for (CellId id = 0; id < 64; ++id) cells.push_back(make_cell(id, 128, 300));
    auto offsets = seg.append_batch(cells);
    ASSERT_TRUE(offsets);
    std::uint64_t pos = kHeader;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        EXPECT_EQ((*offsets)[i], pos);
        pos += 4 + record_payload_size(128, 300, 0);
    }
    EXPECT_EQ(seg.size(), pos);
    EXPECT_EQ(*seg.read_record((*offsets)[63]), stored(cells[63]));

    // An empty batch opens nothing.
    io::faults::fail_from(io::FaultOp::Open, 1);
    auto none = seg.append_batch({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(seg.size(), pos);
}

}  // namespace
}  // namespace qmr
