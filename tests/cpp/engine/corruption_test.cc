// Damaged engine files never crash the engine: for many seeds one file of a
// real engine directory (a segment, a side log, the saved graph, the
// scheduled actions) gets one random mutation and the directory is opened,
// read and written; snapshot archives, their manifests and checkpoint
// repositories are damaged the same way and restored or listed. Every call
// gives an error or a working engine, and no allocation is sized by a
// damaged field; an engine that opened keeps what it writes next.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "qmr/engine/checkpoint.h"
#include "qmr/engine/engine.h"
#include "qmr/json/json_reader.h"
#include "qmr/governance/schedule.h"
#include "qmr/archive/snapshot_archive.h"
#include "qmr/archive/snapshot_manifest.h"
#include "qmr/archive/tar_header.h"
#include "qmr/index/vamana/vamana_file.h"
#include "qmr/storage/deletion_log.h"
#include "qmr/storage/segment.h"
#include "qmr/storage/synaptic_store.h"
#include "qmr/storage/text_store.h"
#include "qmr/storage/trace_wal.h"
#include "test_util/alloc_limit.h"
#include "test_util/corruption.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Damage;

constexpr std::size_t kVamanaThreshold = 4;
// Small enough for several segments, so compaction has sealed ones to read.
constexpr std::uint64_t kSegmentSize = 2048;

std::uintmax_t dir_bytes(const std::string& dir) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) total += e.file_size();
    }
    return total;
}

// Open takes a few fixed buffers (the SLB, the pipeline) whatever the
// directory holds; beyond them, no single allocation may exceed a small
// multiple of the bytes on disk.
std::size_t cap_for(std::uintmax_t bytes) { return 16 * static_cast<std::size_t>(bytes) + (8u << 20); }

// An engine directory holding every kind of file: packs with layers and
// texts, a per-token pack, a deleted pack, pack links, a cell with a parent,
// an adapter, a scheduled action and a saved graph.
class CorruptionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        origin_ = new test::TempDir;
        auto e = Engine::open(origin_->path(), kSegmentSize, kVamanaThreshold);
        ASSERT_TRUE(e) << e.error().message();
        std::vector<PackId> packs;
        for (std::size_t i = 0; i < 8; ++i) {
            packs.push_back(test::write_pack(
                *e, test::pack_request(10 + i % 3, test::axis_key(i, 0.1f * static_cast<float>(i)),
                                       {test::layer(0, 6, 1.0f), test::layer(2, 40, -3.0f)}, 40.0f + 5.0f * i,
                                       "text " + std::to_string(i))));
        }
        std::vector<float> tokens(3 * 8);
        for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = std::cos(static_cast<float>(i));
        ASSERT_TRUE(e->mem_write_pack_tokens(11, tokens, 3, 8, {test::layer(1, 5)}, 60.0f, "tokens"));
        ASSERT_TRUE(e->delete_pack(packs[3]));
        ASSERT_TRUE(e->add_pack_edge(packs[0], packs[1], 1));
        ASSERT_TRUE(e->add_pack_edge(packs[2], packs[4], 3));
        auto cell = e->mem_write(12, 3, test::axis_key(5), {1, 2, 3}, 70.0f, std::nullopt);
        ASSERT_TRUE(cell);
        ASSERT_TRUE(e->mem_write(12, 3, test::axis_key(6), {4, 5}, 70.0f, *cell));
        ASSERT_TRUE(e->store_adapter(SynapsisEntry::make(1, 10, {1, 2, 3, 4}, {5, 6, 7, 8}, 0x3C00, 2, 2)));
        ASSERT_TRUE(e->schedule_evict_draft(WallInstant{4'000'000'000, 5}, 10, 12.5f));
        ASSERT_TRUE(e->schedule_evict_draft(WallInstant{3'000'000'000, 0}, 11, 30.0f));
        ASSERT_TRUE(fs::exists(origin_->file(VAMANA_FILE_NAME)));
        ASSERT_TRUE(e->snapshot(origin_->path() + ".tar"));
    }
    static void TearDownTestSuite() {
        fs::remove(origin_->path() + ".tar");
        delete origin_;
        origin_ = nullptr;
    }

    static std::string origin() { return origin_->path(); }
    static std::string archive() { return origin_->path() + ".tar"; }

    static test::TempDir* origin_;
};

test::TempDir* CorruptionTest::origin_ = nullptr;

// Reads and writes through an engine over a damaged directory; a working
// engine must keep a new pack across a reopen with the same threshold.
void exercise(Engine& e, const std::string& dir, std::optional<std::uint64_t> segment_size,
              std::size_t vamana_threshold) {
    (void)e.refresh();
    (void)e.compact();
    const auto query = test::axis_key(2, 0.05f);
    (void)e.mem_read_pack(query, 5, std::nullopt);
    (void)e.mem_read(query, 5, std::nullopt);
    std::vector<float> tokens(2 * 8);
    for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = std::sin(static_cast<float>(i));
    (void)e.mem_read_tokens(tokens, 2, 8, 5, std::nullopt);
    (void)e.sweep_now(48.0f, 10.0f);
    for (const auto& p : e.list_packs(std::nullopt)) (void)e.load_pack_by_id(p.pack_id);
    (void)e.pack_links(1, 4);
    (void)e.synaptic_store().load_for_owner(10);
    (void)e.fire_due_scheduled(WallInstant{std::numeric_limits<std::int64_t>::max(), 999'999'999});
    auto id = e.mem_write_pack(test::pack_request(77, test::axis_key(1), {test::layer(0, 3)}, 50.0f, "later"));
    if (!id) return;  // e.g. ids used up by a damaged cell id
    ASSERT_TRUE(e.flush());
    auto again = Engine::open(dir, segment_size, vamana_threshold);
    ASSERT_TRUE(again) << "a directory that opened fails after one write: " << again.error().message();
    auto back = again->load_pack_by_id(*id);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->owner, 77u);
    ASSERT_TRUE(back->text);
    EXPECT_EQ(*back->text, "later");
}

// Size and count fields of the engine's file formats, for targeted
// overwrites.
std::vector<std::size_t> fields_of(const std::string& name, const Bytes& b) {
    std::vector<std::size_t> f;
    if (name.starts_with("segment_")) {
        for (std::size_t pos = SEGMENT_HEADER_SIZE; pos + 4 <= b.size();) {
            std::uint32_t len = 0;
            std::memcpy(&len, &b[pos], 4);
            for (std::size_t o : {0, 4, 20, 22, 26, 30, 34, 42, 50, 58, 66, 70, 74, 75, 79, 83, 87}) f.push_back(pos + o);
            pos += 4 + std::size_t{len};
        }
    } else if (name == TextStore::kFileName) {
        for (std::size_t pos = 0; pos + 12 <= b.size();) {
            std::uint32_t n = 0;
            std::memcpy(&n, &b[pos + 8], 4);
            f.push_back(pos);
            f.push_back(pos + 8);
            pos += 12 + std::size_t{n};
        }
    } else if (name == TraceWal::kFileName) {
        for (std::size_t pos = 0; pos < b.size(); pos += TraceWal::kRecordSize) f.push_back(pos);
    } else if (name == VAMANA_FILE_NAME) {
        f = {8, 12, 16, 24, 32, 40};
    } else if (name == SynapticStore::kFileName) {
        for (std::size_t o = 0; o <= 48; o += 4) f.push_back(o);
    }
    return f;
}

// ---- JSON files: scheduled actions and the snapshot manifest

// JSON-shaped damage on top of the byte mutations: deep nesting, huge
// numbers, long strings, stray tokens.
std::string mutate_json(std::string text, std::mt19937_64& rng) {
    const std::size_t at = text.empty() ? 0 : rng() % text.size();
    static const std::string inserts[] = {
        std::string(100000, '['), std::string(5000, '{') + "\"a\":", "1e999999", "-1e-999999",
        "184467440737095516160000", "\"\\ud800\"", "\"\\u0000\"", ",,", "null", "[]", "{}", "\"",
        std::string(70000, '9'), "0.0000000000000000000000000000001e-400", "\xff\xfe", "\\",
    };
    static const std::string numbers[] = {
        "0", "-0", "-1", "255", "256", "4294967296", "18446744073709551615", "18446744073709551616",
        "340282366920938463463374607431768211455", "340282366920938463463374607431768211456", "1e39",
        "3.4028235e38", "1e-50", "1.5", "-1e400", "123456789012345678901234567890e-20", "true", "null", "\"7\"", "[]",
    };
    switch (rng() % 4) {
        case 0: return text.insert(at, inserts[rng() % std::size(inserts)]);
        case 1: return text.replace(at, 1 + rng() % 8, inserts[rng() % std::size(inserts)]);
        case 2: {  // one number of the text replaced by another value
            std::vector<std::pair<std::size_t, std::size_t>> runs;
            for (std::size_t i = 0; i < text.size();) {
                std::size_t j = i;
                while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
                if (j > i) runs.emplace_back(i, j - i);
                i = j + 1;
            }
            if (runs.empty()) return text;
            const auto [pos, len] = runs[rng() % runs.size()];
            return text.replace(pos, len, numbers[rng() % std::size(numbers)]);
        }
        default: {
            Bytes b(text.begin(), text.end());
            (void)test::mutate(b, rng);
            return std::string(b.begin(), b.end());
        }
    }
}

TEST_F(CorruptionTest, EngineOpenOverADamagedFile) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(origin())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_GE(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.starts_with("segment_"); }), 2);

    for (int seed = 0; seed < test::seeds(280); ++seed) {
        const std::string& name = names[static_cast<std::size_t>(seed) % names.size()];
        test::TempDir dir;
        fs::copy(origin(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        Bytes bytes = test::read_bytes(dir.file(name));
        std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
        Damage damage = test::mutate(bytes, rng, fields_of(name, bytes));
        if (name == Schedule::kFileName && seed % 3 != 0) {
            // Mostly JSON that still parses, so the values reach the engine.
            const std::string text = mutate_json(test::read_text(dir.file(name)), rng);
            bytes.assign(text.begin(), text.end());
            damage = Damage{test::Mutation::OverwriteField, 0};
        }
        test::write_bytes(dir.file(name), bytes);
        SCOPED_TRACE(name + " seed " + std::to_string(seed) + ": " + damage.describe());

        test::AllocCap cap(cap_for(dir_bytes(dir.path())));
        auto e = Engine::open(dir.path(), kSegmentSize, kVamanaThreshold);
        if (e) exercise(*e, dir.path(), kSegmentSize, kVamanaThreshold);
        EXPECT_EQ(cap.refused(), 0u) << "an allocation was sized by a damaged field";
        if (HasFailure()) return;
    }
}

TEST_F(CorruptionTest, JsonFiles) {
    const std::string schedule_text = test::read_text(origin() + "/" + Schedule::kFileName);
    std::string manifest_text;
    {
        auto m = read_snapshot_manifest(archive());
        ASSERT_TRUE(m) << m.error().message();
        manifest_text = m->to_json();
    }
    for (int seed = 0; seed < test::seeds(1500); ++seed) {
        std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
        const std::string s = mutate_json(schedule_text, rng);
        const std::string m = mutate_json(manifest_text, rng);
        SCOPED_TRACE("seed " + std::to_string(seed));
        test::AllocCap cap(cap_for(s.size() + m.size()));
        if (auto parsed = Schedule::parse(s, "x")) {
            // What was read writes back as text that reads the same.
            auto round = Schedule::parse(parsed->serialize(), "x");
            ASSERT_TRUE(round) << round.error();
            EXPECT_EQ(round->entries(), parsed->entries());
            EXPECT_EQ(round->next_id(), parsed->next_id());
        }
        if (auto parsed = SnapshotManifest::parse(m)) {
            auto round = SnapshotManifest::parse(parsed->to_json());
            ASSERT_TRUE(round) << round.error();
            EXPECT_EQ(*round, *parsed);
        }
        EXPECT_EQ(cap.refused(), 0u);
        if (HasFailure()) return;
    }
}

// ---- snapshot archives and checkpoint repositories

// The offsets of the archive's header blocks.
std::vector<std::size_t> tar_headers(const Bytes& b) {
    std::vector<std::size_t> out;
    for (std::size_t pos = 0; pos + tar::kBlockSize <= b.size();) {
        tar::Block block;
        std::memcpy(block.data(), &b[pos], tar::kBlockSize);
        if (tar::is_zero_block(block)) break;
        out.push_back(pos);
        const std::uint64_t size = tar::parse_number(block, tar::kSize).value_or(0);
        pos += tar::kBlockSize + (size + tar::kBlockSize - 1) / tar::kBlockSize * tar::kBlockSize;
    }
    return out;
}

// Rewrites one field of a header and fixes its checksum, so the damage gets
// past the checksum test to the reader's use of the field.
void damage_header(Bytes& b, std::size_t header, std::mt19937_64& rng) {
    tar::Block block;
    std::memcpy(block.data(), &b[header], tar::kBlockSize);
    auto put = [&](tar::Field f, std::string_view text) {
        std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(f.offset), f.size, std::uint8_t{0});
        std::memcpy(block.data() + f.offset, text.data(), std::min(text.size(), f.size));
    };
    switch (rng() % 5) {
        case 0: {  // a size in base-256, up to the largest u64
            const std::uint64_t v = test::kBoundaryValues[rng() % std::size(test::kBoundaryValues)];
            std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(tar::kSize.offset), tar::kSize.size, std::uint8_t{0});
            block[tar::kSize.offset] = 0x80;
            for (int i = 0; i < 8; ++i) block[tar::kSize.offset + 11 - i] = static_cast<std::uint8_t>(v >> (8 * i));
            break;
        }
        case 1: {  // a size in octal, small or large
            static const char* sizes[] = {"00000000000", "00000000001", "77777777777", "00000001000", "00000777777"};
            put(tar::kSize, sizes[rng() % std::size(sizes)]);
            break;
        }
        case 2: {  // another type
            static const char types[] = {'L', 'K', '5', '2', 'x', '\0', '0', 'g'};
            block[tar::kTypeFlag.offset] = static_cast<std::uint8_t>(types[rng() % std::size(types)]);
            break;
        }
        case 3: {  // another name
            static const char* names[] = {"manifest.json", "engine_state/../../escape", "engine_state",
                                          "/engine_state/x", "engine_state/./trace.wal", "././@LongLink",
                                          "engine_state/segment_000000.qmr/x", ""};
            put(tar::kName, names[rng() % std::size(names)]);
            break;
        }
        default:  // a random byte anywhere in the header
            block[rng() % tar::kBlockSize] = static_cast<std::uint8_t>(rng());
            break;
    }
    const std::string sum = [&] {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%06o", static_cast<unsigned>(tar::checksum(block) & 0777777));
        return std::string(buf, 6) + std::string("\0 ", 2);
    }();
    std::memcpy(block.data() + tar::kChecksum.offset, sum.data(), tar::kChecksum.size);
    std::memcpy(&b[header], block.data(), tar::kBlockSize);
}

TEST_F(CorruptionTest, DamagedSnapshotArchives) {
    const Bytes pristine = test::read_bytes(archive());
    const auto headers = tar_headers(pristine);
    ASSERT_GE(headers.size(), 8u);
    for (int seed = 0; seed < test::seeds(240); ++seed) {
        Bytes bytes = pristine;
        std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
        if (seed % 2 == 0) damage_header(bytes, headers[rng() % headers.size()], rng);
        if (seed % 2 == 1 || rng() % 3 == 0) (void)test::mutate(bytes, rng, headers);
        SCOPED_TRACE("seed " + std::to_string(seed));
        test::TempDir dir;
        const std::string path = dir.file("s.tar");
        test::write_bytes(path, bytes);

        test::AllocCap cap(cap_for(bytes.size()));
        (void)read_snapshot_manifest(path);
        const std::string target = dir.file("restored");
        if (auto e = Engine::restore_from(path, target)) exercise(*e, target, std::nullopt, DEFAULT_VAMANA_THRESHOLD);
        // Nothing is ever written outside the target.
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string n = entry.path().filename().string();
            EXPECT_TRUE(n == "s.tar" || n == "restored") << n;
        }
        EXPECT_EQ(cap.refused(), 0u);
        if (HasFailure()) return;
    }
}

// A well-formed archive of a damaged directory: restore checks the digest,
// writes the files and opens an engine over them.
TEST_F(CorruptionTest, ArchivesOfDamagedDirectories) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(origin())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (int seed = 0; seed < test::seeds(60); ++seed) {
        const std::string& name = names[static_cast<std::size_t>(seed) % names.size()];
        test::TempDir dir;
        const std::string engine_dir = dir.file("engine");
        fs::copy(origin(), engine_dir, fs::copy_options::recursive);
        Bytes bytes = test::read_bytes(engine_dir + "/" + name);
        std::mt19937_64 rng(static_cast<std::uint64_t>(seed) + 1000);
        const Damage damage = test::mutate(bytes, rng, fields_of(name, bytes));
        test::write_bytes(engine_dir + "/" + name, bytes);
        SCOPED_TRACE(name + " seed " + std::to_string(seed) + ": " + damage.describe());
        ASSERT_TRUE(write_snapshot(engine_dir, dir.file("s.tar"), 1, 1));

        test::AllocCap cap(cap_for(dir_bytes(engine_dir)));
        const std::string target = dir.file("restored");
        if (auto e = Engine::restore_from(dir.file("s.tar"), target)) exercise(*e, target, std::nullopt, DEFAULT_VAMANA_THRESHOLD);
        EXPECT_EQ(cap.refused(), 0u);
        if (HasFailure()) return;
    }
}

TEST_F(CorruptionTest, CheckpointRepositoryWithADamagedArchive) {
    const Bytes pristine = test::read_bytes(archive());
    const auto headers = tar_headers(pristine);
    for (int seed = 0; seed < test::seeds(80); ++seed) {
        test::TempDir root;
        fs::create_directories(root.file("label"));
        fs::copy_file(archive(), root.file("label/0001.tar"));
        Bytes bytes = pristine;
        std::mt19937_64 rng(static_cast<std::uint64_t>(seed) + 2000);
        if (seed % 2 == 0) damage_header(bytes, headers[rng() % headers.size()], rng);
        (void)test::mutate(bytes, rng, headers);
        test::write_bytes(root.file("label/0002.tar"), bytes);
        SCOPED_TRACE("seed " + std::to_string(seed));

        test::AllocCap cap(cap_for(2 * bytes.size()));
        CheckpointRepository repo(root.path());
        (void)repo.list(std::nullopt);
        (void)repo.latest("label");
        const std::string target = root.file("restored");
        if (auto e = repo.restore_latest("label", target)) exercise(*e, target, std::nullopt, DEFAULT_VAMANA_THRESHOLD);
        EXPECT_EQ(cap.refused(), 0u);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace qmr
