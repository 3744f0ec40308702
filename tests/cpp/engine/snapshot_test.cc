// Snapshot archives: the manifest and its header byte for byte, the
// directory digest, what GNU tar sees, restore's checks and their order,
// the refused out paths, and unsafe names and links on restore.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "archive/snapshot_test_util.h"
#include "qmr/governance/schedule.h"
#include "qmr/archive/snapshot_archive.h"
#include "qmr/storage/fault_injection.h"
#include "qmr/storage/trace_wal.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;

// An engine directory with three packs of two owners, texts, two trace
// edges and a scheduled action.
std::string populated_engine(const TempDir& tmp) {
    // Two trace edges and one scheduled action are written straight into the directory before any
    // engine exists. They sit in their own block so the log and schedule objects are destroyed
    // before the engine opens the same directory and reads them.
    const std::string dir = tmp.file("engine");
    {
        auto wal = TraceWal::create(dir);
        EXPECT_TRUE(wal);
        EXPECT_TRUE(wal->append(TraceEdge{1, 2, 100, EdgeType::Follows}));
        EXPECT_TRUE(wal->append(TraceEdge{2, 3, 200, EdgeType::Supports}));
        auto schedule = Schedule::load(dir);
        EXPECT_TRUE(schedule);
        EXPECT_TRUE(schedule->add_evict_draft(WallInstant{1800000000, 0}, 7, 20.0f));
    }
    Engine e = test::open_engine(dir);
    // Three packs from owners 7, 7 and 9, which is why manifests of this directory report
    // SnapshotStats{3, 2}. The first and third carry text; the second has none.
    test::write_pack(e, test::pack_request(7, test::axis_key(0), {test::layer(0), test::layer(1)}, 50.0f, "first"));
    test::write_pack(e, test::pack_request(7, test::axis_key(1), {test::layer(0)}, 90.0f));
    test::write_pack(e, test::pack_request(9, test::axis_key(2), {test::layer(3)}, 10.0f, "third"));
    return dir;
}

TEST(SnapshotManifest, JsonTextByteForByte) {
    // The digest is a placeholder of 64 'a' characters. The expected text below fixes the key
    // order, the two-space indent and the nested codecs and stats objects, and shows that the text
    // has no trailing newline after the closing brace.
    const SnapshotManifest m = SnapshotManifest::current("@1700000000", SnapshotStats{3, 2}, std::string(64, 'a'));
    const std::string expected =
        "{\n"
        "  \"magic\": \"qmr!\",\n"
        "  \"format_version\": 1,\n"
        "  \"created_at\": \"@1700000000\",\n"
        "  \"codecs\": {\n"
        "    \"quantization\": \"q4\",\n"
        "    \"key\": \"top5avg\"\n"
        "  },\n"
        "  \"stats\": {\n"
        "    \"pack_count\": 3,\n"
        "    \"owner_count\": 2\n"
        "  },\n"
        "  \"sha256\": \"" +
        std::string(64, 'a') + "\"\n}";
    EXPECT_EQ(m.to_json(), expected);
    // Parsing the exact text must give back an equal manifest, so writer and reader agree field
    // for field.
    auto back = SnapshotManifest::parse(expected);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
}

TEST(SnapshotManifest, ReaderLibertiesAndRefusals) {
    const std::string sha(64, 'b');
    struct Case {
        std::string text;
        const char* fault;  // nullptr: accepted
    };
    // The first two cases are accepted: an object with its keys in any order plus an unknown
    // "extra" field, and a positional array in declaration order with nested structs as arrays
    // too. The rest are refused: a short outer, codecs or stats array, a format_version of 256
    // that does not fit in a byte, a version given as a string, a duplicated key, a missing key,
    // trailing characters after the value, and a bare number.
    const Case cases[] = {
        {R"({"sha256":")" + sha + R"(","stats":{"owner_count":2,"pack_count":3},"extra":[1],
            "codecs":{"key":"top5avg","quantization":"q4"},"created_at":"@5","format_version":1,"magic":"qmr!"})",
         nullptr},
        {R"(["qmr!",1,"@5",["q4","top5avg"],[3,2],")" + sha + R"("])", nullptr},
        {R"(["qmr!",1,"@5",["q4","top5avg"],[3,2]])", "struct SnapshotManifest with 6 elements"},
        {R"(["qmr!",1,"@5",["q4"],[3,2],")" + sha + R"("])", "struct SnapshotCodecs with 2 elements"},
        {R"(["qmr!",1,"@5",["q4","top5avg"],[3],")" + sha + R"("])", "struct SnapshotStats with 2 elements"},
        {R"(["qmr!",256,"@5",["q4","top5avg"],[3,2],")" + sha + R"("])", "expected u8"},
        {R"(["qmr!","1","@5",["q4","top5avg"],[3,2],")" + sha + R"("])", "invalid type"},
        {R"({"magic":"qmr!","magic":"qmr!"})", "duplicate field `magic`"},
        {R"({"magic":"qmr!"})", "missing field `format_version`"},
        {R"(["qmr!",1,"@5",["q4","top5avg"],[3,2],")" + sha + R"("] x)", "line"},
        {R"(7)", "struct SnapshotManifest"},
    };
    // An accepted case must equal current("@5", {3, 2}, sha). Key order and ignored extra fields
    // therefore leave the result unchanged. A refusal only has to contain its fragment somewhere
    // in the error text.
    for (const auto& c : cases) {
        auto m = SnapshotManifest::parse(c.text);
        if (c.fault == nullptr) {
            ASSERT_TRUE(m) << c.text << ": " << m.error();
            EXPECT_EQ(*m, SnapshotManifest::current("@5", SnapshotStats{3, 2}, sha));
        } else {
            ASSERT_FALSE(m) << c.text;
            EXPECT_NE(m.error().find(c.fault), std::string::npos) << m.error();
        }
    }
}

TEST(DirectoryDigest, FeedsPathZeroLengthAndContentInComponentOrder) {
    // One file "a" holding "abc": SHA-256 of 61 00 03 00 00 00 00 00 00 00 61 62 63.
    TempDir one;
    test::write_text(one.file("a"), "abc");
    // collect_files lists paths relative to the root. digest_files then reads each listed file and
    // hashes them in the order given.
    auto files = collect_files(one.path());
    ASSERT_TRUE(files);
    auto sha = digest_files(one.path(), *files);
    ASSERT_TRUE(sha);
    EXPECT_EQ(*sha, "1f39b54dfe7a8572bbf00ba52800d767064f4a12621ce317b491a7e03e47ca48");

    TempDir empty;
    // With no files, nothing at all is fed to the hash, so an empty directory digests as empty
    // input.
    EXPECT_EQ(*digest_files(empty.path(), *collect_files(empty.path())),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // "a/b" sorts before "a.b" (component order, not byte order); links are
    // followed, dangling ones and directories add nothing.
    TempDir tree;
    fs::create_directories(tree.file("a"));
    test::write_text(tree.file("a/b"), "1");
    test::write_text(tree.file("a.b"), "2");
    fs::create_directories(tree.file("empty"));
    fs::create_symlink(tree.file("a.b"), tree.file("link"));
    fs::create_symlink(tree.file("nowhere"), tree.file("dangling"));
    auto listed = collect_files(tree.path());
    ASSERT_TRUE(listed);
    // Byte order would put "a.b" first because '.' is below '/'. Comparing component by component
    // puts "a" (from "a/b") before "a.b" instead. The link is listed under its own name, and
    // "empty" and "dangling" are absent.
    EXPECT_EQ(*listed, (std::vector<std::string>{"a/b", "a.b", "link"}));
    // The link contributes the content of its target ("2") under the name "link", so a file
    // reached through a link is digested twice, once under each path.
    EXPECT_EQ(*digest_files(tree.path(), *listed), test::digest_of({{"a/b", "1"}, {"a.b", "2"}, {"link", "2"}}));

    // Each pair is ordered both ways. Pairs covered: a path's first component sorting before a
    // whole name that extends it ("a/b" < "a.b"), a parent before its child ("a" < "a/b"), a first
    // component deciding ("a/b" < "b"), and plain byte order within one component ("ab" < "b").
    const std::pair<const char*, const char*> less[] = {{"a/b", "a.b"}, {"a", "a/b"}, {"a/b", "b"}, {"ab", "b"}};
    for (const auto& [x, y] : less) {
        EXPECT_TRUE(path_components_less(x, y)) << x << " < " << y;
        EXPECT_FALSE(path_components_less(y, x)) << y << " < " << x;
    }
    // Equal paths are not less than each other, so the comparison is strict.
    EXPECT_FALSE(path_components_less("a/b", "a/b"));
}

TEST(DirectoryDigest, ALinkBackUpTheTreeFailsInsteadOfRecursing) {
    TempDir tree;
    fs::create_directories(tree.file("sub"));
    // sub/up points back at the tree root. Following it would descend forever, so the listing must
    // fail with an Io error instead.
    fs::create_directory_symlink(tree.path(), tree.file("sub/up"));
    auto files = collect_files(tree.path());
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().kind(), ErrorKind::Io);
    EXPECT_NE(files.error().message().find("file system loop"), std::string::npos);
}

TEST(Snapshot, ManifestEntryHeaderByteForByte) {
    TempDir tmp;
    const std::string dir = populated_engine(tmp);
    Engine e = test::open_engine(dir);
    // The archive is written outside the engine directory. Inside it would be refused, as a later
    // test shows.
    auto m = e.snapshot(tmp.file("s.tar"));
    ASSERT_TRUE(m) << m.error().message();
    const test::Bytes b = test::read_bytes(tmp.file("s.tar"));
    const std::string text = m->to_json();
    // The archive must hold at least the 512-byte header plus the manifest text, or the slices
    // below would run past its end.
    ASSERT_GT(b.size(), 512 + text.size());

    char size_field[12];
    // The size is written as 11 octal digits. For example, a 300-byte manifest gives
    // "00000000454".
    std::snprintf(size_field, sizeof size_field, "%011o", static_cast<unsigned>(text.size()));
    // The header is built as a tar header: name at offset 0, mode at 100, size at 124, mtime at
    // 136, checksum at 148 and magic at 257. The uid, gid and type bytes are left zero.
    test::Bytes expected(512, 0);
    std::memcpy(expected.data(), "manifest.json", 13);
    std::memcpy(expected.data() + 100, "0000644", 7);
    std::memcpy(expected.data() + 124, size_field, 11);
    std::memcpy(expected.data() + 136, "00000000000", 11);
    std::memcpy(expected.data() + 257, "ustar  ", 7);  // "ustar " then version " \0"
    unsigned sum = 0;
    // The tar checksum is the plain sum of all 512 header bytes, with the checksum field itself
    // counted as eight spaces.
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : expected[i];
    char cks[8];
    // Seven octal digits are copied. The eighth checksum byte stays zero as its terminator.
    std::snprintf(cks, sizeof cks, "%07o", sum);
    std::memcpy(expected.data() + 148, cks, 7);
    EXPECT_EQ(test::Bytes(b.begin(), b.begin() + 512), expected);

    // The text follows, padded with zero bytes to the block.
    EXPECT_EQ(std::string(b.begin() + 512, b.begin() + 512 + static_cast<long>(text.size())), text);
    // Text is padded up to a whole block. 300 bytes pad to 512, 512 stays 512, and 513 becomes
    // 1024.
    const std::size_t padded = (text.size() + 511) / 512 * 512;
    for (std::size_t i = 512 + text.size(); i < 512 + padded; ++i) ASSERT_EQ(b[i], 0) << i;
    // And the archive ends with two zero blocks.
    ASSERT_EQ(b.size() % 512, 0u);
    // The last 1024 bytes are the two zero blocks that mark the end of a tar archive.
    for (std::size_t i = b.size() - 1024; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;

    EXPECT_EQ(m->magic, "qmr!");
    EXPECT_EQ(m->format_version, 1);
    // created_at is only checked for its leading '@', since its value depends on when the test
    // runs.
    EXPECT_EQ(m->created_at.front(), '@');
    EXPECT_EQ(m->stats, (SnapshotStats{3, 2}));
    EXPECT_EQ(m->sha256.size(), 64u);
}

TEST(Snapshot, GnuTarListsAndExtractsTheEngineDirectory) {
    TempDir tmp;
    const std::string dir = populated_engine(tmp);
    fs::create_directories(dir + "/sub/deeper");
    // A 120-character name inside "engine_state/sub/deeper/" is far longer than the 100-byte name
    // field. The system tar must still list and extract it under its full name.
    const std::string long_name = std::string(120, 'L');
    test::write_text(dir + "/sub/deeper/" + long_name, "long");
    Engine e = test::open_engine(dir);
    ASSERT_TRUE(e.snapshot(tmp.file("s.tar")));

    auto [rc, listing] = test::run("tar -tvf " + tmp.file("s.tar"));
    ASSERT_EQ(rc, 0) << listing;
    // The listing's first line belongs to the first entry, the manifest. It must show mode 0644
    // and owner and group ids of zero.
    EXPECT_EQ(listing.rfind("-rw-r--r-- 0/0", 0), 0u) << listing;  // the manifest first, ids zero
    EXPECT_NE(listing.find(" manifest.json\n"), std::string::npos);
    // A line for engine_state itself shows the archive carries a directory entry as well as files.
    EXPECT_NE(listing.find(" engine_state\n"), std::string::npos);
    EXPECT_NE(listing.find(" engine_state/sub/deeper/" + long_name + "\n"), std::string::npos);

    const std::string out = tmp.file("x");
    fs::create_directory(out);
    ASSERT_EQ(test::run("tar -xf " + tmp.file("s.tar") + " -C " + out).first, 0);
    auto files = collect_files(dir);
    ASSERT_TRUE(files);
    // Every file of the source directory must come out byte for byte under engine_state/. The
    // check after the loop rules out extra files.
    for (const auto& rel : *files) {
        EXPECT_EQ(test::read_bytes(out + "/engine_state/" + rel), test::read_bytes(dir + "/" + rel)) << rel;
    }
    EXPECT_EQ(*collect_files(out + "/engine_state"), *files);
}

TEST(Snapshot, RestoredElsewhereOpensWithTheSameState) {
    TempDir tmp;
    const std::string dir = populated_engine(tmp);
    Engine e = test::open_engine(dir);
    auto first = e.snapshot(tmp.file("1.tar"));
    auto second = e.snapshot(tmp.file("2.tar"));
    ASSERT_TRUE(first && second);
    // Two snapshots of an unchanged engine give the same digest, so the digest depends on file
    // contents only and not on the time a snapshot is taken.
    EXPECT_EQ(first->sha256, second->sha256);  // an unchanged engine digests the same

    // The target's parents "a/b" do not exist yet, so restore_from must create the whole path
    // before it opens the engine there.
    auto restored = Engine::restore_from(tmp.file("1.tar"), tmp.file("a/b/restored"));
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->pack_count(), 3u);
    EXPECT_EQ(restored->cell_count(), e.cell_count());
    EXPECT_EQ(restored->trace_store().edge_count(), 2u);
    EXPECT_EQ(restored->schedule().entries(), e.schedule().entries());
    for (PackId id : {PackId{1}, PackId{2}, PackId{3}}) {
        auto a = e.load_pack_by_id(id);
        auto b = restored->load_pack_by_id(id);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->owner, b->owner);
        EXPECT_EQ(a->text, b->text);
        ASSERT_EQ(a->layers.size(), b->layers.size());
        for (std::size_t i = 0; i < a->layers.size(); ++i) EXPECT_EQ(a->layers[i].data, b->layers[i].data);
    }
    // The restored directory digests as the manifest says.
    EXPECT_EQ(*digest_files(tmp.file("a/b/restored"), *collect_files(tmp.file("a/b/restored"))), first->sha256);
}

TEST(Snapshot, FlushesTheWriteBufferFirst) {
    TempDir tmp;
    // A buffered engine keeps the next write pending instead of storing it at once.
    Engine e = test::open_buffered(tmp.file("engine"), 10);
    test::write_pack(e, test::pack_request(1, test::axis_key(0)));
    auto m = e.snapshot(tmp.file("s.tar"));
    ASSERT_TRUE(m);
    // Stats of {1, 1} and an empty pending list show the buffered pack was flushed before the
    // snapshot counted and archived the directory.
    EXPECT_EQ(m->stats, (SnapshotStats{1, 1}));
    EXPECT_TRUE(e.write_buffer()->pending.empty());
}

TEST(Snapshot, OutPathInsideTheEngineDirectoryIsRefused) {
    TempDir tmp;
    const std::string dir = tmp.file("engine");
    Engine e = test::open_buffered(dir, 10);
    test::write_pack(e, test::pack_request(1, test::axis_key(0)));
    test::write_text(dir + "/existing.tar", "x");
    // Four spellings of a path inside the engine: an existing file, a new file, the directory
    // itself, and a path that leaves through ".." and comes back in through "./". The error quotes
    // each path as given, not normalised.
    for (const std::string& out : {dir + "/existing.tar", dir + "/new.tar", dir, dir + "/../engine/./x.tar"}) {
        auto m = e.snapshot(out);
        ASSERT_FALSE(m) << out;
        EXPECT_EQ(m.error().message(), "snapshot integrity check failed: out_path (" + out + ") is inside engine_dir (" +
                                           dir + "); pick a path outside the engine directory");
    }
    // The flush happens before the inside check, so a refused snapshot still leaves the pack
    // stored.
    EXPECT_EQ(e.pack_count(), 1u);  // the buffer was flushed all the same
    EXPECT_FALSE(fs::exists(dir + "/new.tar"));
    EXPECT_EQ(test::read_text(dir + "/existing.tar"), "x");

    // A directory beside it whose name merely starts the same is outside.
    fs::create_directories(tmp.file("engine2"));
    // "engine2" shares its first characters with "engine" but is a different component, so the
    // inside check compares path components, not string prefixes.
    EXPECT_TRUE(e.snapshot(tmp.file("engine2/s.tar")));
}

TEST(Snapshot, BareFileNameIsResolvedInTheCurrentDirectory) {
    TempDir tmp;
    const std::string dir = tmp.file("engine");
    Engine e = test::open_engine(dir);
    const fs::path cwd = fs::current_path();
    // A bare name is resolved against the working directory at the time of the call. From inside
    // the engine directory it is refused with SnapshotIntegrity and no file is created.
    fs::current_path(dir);
    auto inside = e.snapshot("s.tar");
    fs::current_path(tmp.path());
    auto outside = e.snapshot("s.tar");
    // The working directory is put back before any assertion can end the test, so later tests are
    // not run from a temporary directory.
    fs::current_path(cwd);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().kind(), ErrorKind::SnapshotIntegrity);
    EXPECT_FALSE(fs::exists(dir + "/s.tar"));
    ASSERT_TRUE(outside);
    EXPECT_TRUE(read_snapshot_manifest(tmp.file("s.tar")));
}

TEST(Snapshot, MissingParentSkipsTheInsideTestAndFailsToCreate) {
    TempDir tmp;
    Engine e = test::open_engine(tmp.file("engine"));
    // Unlike restore's target, the missing parent directories of out_path are not created. The
    // result is an Io error, not SnapshotIntegrity.
    auto m = e.snapshot(tmp.file("no/such/dir/s.tar"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), ErrorKind::Io);
}

TEST(Snapshot, WriteFailureIsAnIoError) {
    TempDir tmp;
    const std::string dir = populated_engine(tmp);
    Engine e = test::open_engine(dir);
    io::faults::Scope scope;
    // Failing the first write is enough to make the whole snapshot an Io error.
    io::faults::fail_nth(io::FaultOp::Write, 1);
    auto m = e.snapshot(tmp.file("s.tar"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), ErrorKind::Io);
}

// An archive is written under a temporary name and renamed over out_path
// only once whole and durable: whichever step fails, an archive already at
// out_path stays as it was and no partial file is left behind.
TEST(Snapshot, AFailedWriteKeepsTheArchiveAlreadyThere) {
    // Each fault breaks a different step: a write error, a short write, the sync of the archive
    // file, and the rename into place.
    struct Fault {
        const char* name;
        std::function<void()> arm;
    } faults[] = {
        {"failed write", [] { io::faults::fail_nth(io::FaultOp::Write, 1); }},
        {"short write", [] { io::faults::short_write_nth(1, 700); }},
        // The trace log's sync comes first, then the archive's.
        {"archive sync", [] { io::faults::fail_nth(io::FaultOp::Sync, 2); }},
        {"rename", [] { io::faults::fail_nth(io::FaultOp::Rename, 1); }},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        TempDir tmp;
        Engine e = test::open_engine(populated_engine(tmp));
        // The archive lives alone in its own directory, so any leftover temporary file would show
        // up in the listing below.
        const std::string out = tmp.file("out/s.tar");
        fs::create_directories(tmp.file("out"));
        ASSERT_TRUE(e.snapshot(out));
        const test::Bytes before = test::read_bytes(out);
        // Writing a fourth pack makes the next archive differ from the one already there, so a
        // partly replaced file would no longer compare equal to `before`.
        test::write_pack(e, test::pack_request(9, test::axis_key(3)));
        {
            io::faults::Scope scope;
            f.arm();
            auto m = e.snapshot(out);
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().kind(), ErrorKind::Io);
        }
        EXPECT_EQ(test::read_bytes(out), before);
        std::vector<std::string> names;
        // Only s.tar may remain, which shows the temporary file is removed on every failing path.
        for (const auto& entry : fs::directory_iterator(tmp.file("out"))) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"s.tar"});
        // With no fault armed, a snapshot to the same path succeeds again, and the manifest read
        // back from the file matches the one returned.
        auto again = e.snapshot(out);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(*read_snapshot_manifest(out), *again);
    }
}

// The rename is made durable by a sync of the archive's directory, whose
// failure is reported; the archive in place is then the new, whole one.
TEST(Snapshot, TheArchiveDirectoryIsSyncedAfterTheRename) {
    TempDir tmp;
    Engine e = test::open_engine(populated_engine(tmp));
    io::faults::Scope scope;
    io::faults::fail_nth(io::FaultOp::Sync, 3);  // the trace log, the archive, then its directory
    auto m = e.snapshot(tmp.file("s.tar"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), ErrorKind::Io);
    // The rename happened before the failing directory sync, so once faults are reset the new
    // archive is the one in place and readable.
    io::faults::reset();
    EXPECT_TRUE(read_snapshot_manifest(tmp.file("s.tar")));
}

// --- restore

struct RestoreFixture : ::testing::Test {
    TempDir tmp;
    // The archived files include one in a subdirectory, so restore must create directories, and
    // one empty file to cover zero-length content.
    const Files files{{"segment_000000.qmr", "seg"}, {"sub/inner", "in"}, {"text_store.bin", ""}};
    std::string archive() const { return tmp.file("in.tar"); }
    std::string target() const { return tmp.file("target"); }
    // This calls restore_snapshot directly, which unpacks without opening an engine, unlike
    // Engine::restore_from.
    Result<SnapshotManifest> restore() const { return restore_snapshot(archive(), target()); }
};

TEST_F(RestoreFixture, RecreatesSubdirectoriesAndKeepsOtherFiles) {
    test::write_snapshot_tar(archive(), test::manifest_for(files), files);
    fs::create_directories(target());
    // "other" is not in the archive and must survive. The stale text_store.bin must be overwritten
    // with the archive's empty content.
    test::write_text(target() + "/other", "kept");
    test::write_text(target() + "/text_store.bin", "replaced");
    auto m = restore();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, test::manifest_for(files));
    for (const auto& [rel, data] : files) EXPECT_EQ(test::read_text(target() + "/" + rel), data) << rel;
    EXPECT_EQ(test::read_text(target() + "/other"), "kept");
}

TEST_F(RestoreFixture, ChecksRunInOrderAndNothingIsWrittenWhenOneFails) {
    auto with = [&](auto change) {
        SnapshotManifest m = test::manifest_for(files);
        change(m);
        return m;
    };
    struct Case {
        const char* what;
        SnapshotManifest manifest;
        Files archived;
        std::string message;
    };
    Files tampered = files;
    // A single changed byte in the first file's content leaves the names intact but changes the
    // digest.
    tampered[0].second = "sEg";
    const std::string good = test::digest_of(files);
    // Checks run in order: magic, format version, quantization codec, key codec, then digest. Each
    // case breaks a later check as well, so its message shows which check came first. For example,
    // the "magic" case also has version 2 but reports the magic. An upper-case copy of a correct
    // digest is refused too, and its message is not pinned.
    const Case cases[] = {
        {"magic", with([](auto& m) { m.magic = "zip!"; m.format_version = 2; }), files,
         "not a Quillmere snapshot: unexpected magic: zip!"},
        {"version before digest", with([](auto& m) { m.format_version = 2; }), tampered,
         "unsupported snapshot format version 2, supported: 1"},
        {"quantization codec", with([](auto& m) { m.codecs.quantization = "q8"; m.codecs.key = "x"; }), files,
         "snapshot codec mismatch for quantization: snapshot=q8, engine=q4"},
        {"key codec", with([](auto& m) { m.codecs.key = "mean"; }), files,
         "snapshot codec mismatch for key: snapshot=mean, engine=top5avg"},
        {"one byte changed", test::manifest_for(files), tampered,
         "snapshot integrity check failed: sha256 mismatch: manifest=" + good +
             ", computed=" + test::digest_of(tampered)},
        {"upper-case digest", with([](auto& m) { for (char& c : m.sha256) c = static_cast<char>(std::toupper(c)); }),
         files, ""},
    };
    for (const auto& c : cases) {
        test::write_snapshot_tar(archive(), c.manifest, c.archived);
        auto m = restore();
        ASSERT_FALSE(m) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(m.error().message(), c.message) << c.what;
        }
        // No failing check may create the target directory.
        EXPECT_FALSE(fs::exists(target())) << c.what;
    }
}

TEST_F(RestoreFixture, MissingOrUnreadableManifest) {
    // A tar archive with no manifest.json entry is refused the same way by restore and by
    // read_snapshot_manifest.
    test::write_tar(archive(), {{"engine_state/a", "a"}});
    auto m = restore();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "not a Quillmere snapshot: manifest.json missing");
    auto read = read_snapshot_manifest(archive());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "not a Quillmere snapshot: manifest.json missing");

    // The digest is given as the number 7. The parse error is reported as "not a snapshot" with
    // "manifest parse:" before the parser's own text.
    test::write_tar(archive(), {{"manifest.json", R"(["qmr!",1,"@5",["q4","top5avg"],[3,2],7])"}});
    m = restore();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message().rfind("not a Quillmere snapshot: manifest parse: invalid type", 0), 0u)
        << m.error().message();

    // The last manifest.json entry counts for restore, the first for reading.
    const SnapshotManifest later = test::manifest_for(files);
    // Two manifest entries: the first is not JSON and the second is valid. Restore succeeds
    // because it keeps the last one, while reading fails because it stops at the first.
    std::vector<test::TarItem> items{{"manifest.json", "not json"}, {"manifest.json", later.to_json()}};
    for (const auto& [rel, data] : files) items.push_back({"engine_state/" + rel, data});
    test::write_tar(archive(), items);
    EXPECT_TRUE(restore());
    EXPECT_FALSE(read_snapshot_manifest(archive()));
}

TEST_F(RestoreFixture, ManifestEntryCap) {
    // Exactly the cap is read (and then fails to parse); one byte more is
    // refused as too large.
    for (std::uint64_t size : {kManifestCap, kManifestCap + 1}) {
        // An entry of all spaces: at exactly kManifestCap it is read and then fails to parse,
        // giving NotASnapshot. One byte more is refused before parsing.
        test::write_tar(archive(), {{"manifest.json", std::string(size, ' ')}});
        auto m = restore();
        ASSERT_FALSE(m);
        if (size == kManifestCap) {
            EXPECT_EQ(m.error().kind(), ErrorKind::NotASnapshot) << m.error().message();
        } else {
            EXPECT_EQ(m.error().message(),
                      "snapshot integrity check failed: entry exceeds maximum allowed size of 1048576 bytes");
        }
    }
}

TEST_F(RestoreFixture, OnlyRegularFilesUnderEngineStateAreKept) {
    Files kept = files;
    // The archive written here is replaced by the hand-built one below. Only the shared manifest
    // and file contents carry over.
    test::write_snapshot_tar(archive(), test::manifest_for(kept), kept);
    // Add entries that must be skipped: a directory, a file elsewhere, a
    // name that merely starts with engine_state, an absolute name.
    std::vector<test::TarItem> items{{"manifest.json", test::manifest_for(kept).to_json()},
                                     {"engine_state", "", tar::TypeFlag::Directory},
                                     {"engine_state/dir", "", tar::TypeFlag::Directory},
                                     {"other/file", "x"},
                                     {"engine_state2/file", "x"},
                                     {"/engine_state/abs", "x"}};
    // Names carry a "./" after engine_state, so restore must normalise names before stripping the
    // prefix.
    for (const auto& [rel, data] : kept) items.push_back({"engine_state/./" + rel, data});
    test::write_tar(archive(), items);
    auto m = restore();
    ASSERT_TRUE(m) << m.error().message();
    // Only the three regular files survive. Directory entries, names outside engine_state, the
    // look-alike "engine_state2" and the absolute name add nothing.
    EXPECT_EQ(*collect_files(target()), (std::vector<std::string>{"segment_000000.qmr", "sub/inner", "text_store.bin"}));
}

TEST_F(RestoreFixture, NamesLeadingOutsideTheTargetAreRefused) {
    // "sub/../../escaped" first enters sub, then climbs two levels, ending one level above the
    // target. ".." names the target's parent itself.
    for (const char* rel : {"../escaped", "sub/../../escaped", ".."}) {
        Files evil = files;
        evil.push_back({rel, "evil"});
        test::write_snapshot_tar(archive(), test::manifest_for(evil), evil);
        auto m = restore();
        ASSERT_FALSE(m) << rel;
        EXPECT_EQ(m.error().message(), "snapshot integrity check failed: entry name leads outside the target "
                                       "directory: engine_state/" + std::string(rel));
        // The escaping entry comes after three valid ones, yet the target is never created, so
        // every name is checked before the first write.
        EXPECT_FALSE(fs::exists(target())) << rel;
        EXPECT_FALSE(fs::exists(tmp.file("escaped"))) << rel;
    }
}

TEST_F(RestoreFixture, NeverWritesThroughALinkInTheTarget) {
    test::write_snapshot_tar(archive(), test::manifest_for(files), files);
    const std::string outside = tmp.file("outside");
    fs::create_directories(outside);
    test::write_text(outside + "/text_store.bin", "precious");
    fs::create_directories(target());
    // One case puts a directory link where "sub" should be. The other puts a file link where
    // text_store.bin should be. Both point outside the target.
    for (const auto& [link, points_to] : {std::pair{"sub", outside}, std::pair{"text_store.bin", outside + "/text_store.bin"}}) {
        fs::create_symlink(points_to, target() + "/" + link);
        auto m = restore();
        ASSERT_FALSE(m) << link;
        EXPECT_EQ(m.error().kind(), ErrorKind::Io);
        EXPECT_NE(m.error().message().find("refusing to restore through"), std::string::npos);
        // segment_000000.qmr comes first in the archive yet is absent, so the links are found
        // before anything is written.
        EXPECT_FALSE(fs::exists(target() + "/segment_000000.qmr")) << link;  // nothing written
        // The link is removed after each case so the next one tests only its own link.
        fs::remove(target() + "/" + link);
    }
    EXPECT_EQ(test::read_text(outside + "/text_store.bin"), "precious");
    EXPECT_FALSE(fs::exists(outside + "/inner"));
}

TEST_F(RestoreFixture, ReadCappedEntryAcceptsExactlyTheCap) {
    test::write_tar(archive(), {{"a", std::string(70000, 'a')}});
    // The entry spans more than one 512-byte block. A cap equal to its size is accepted, and a cap
    // one byte smaller refuses it.
    for (std::uint64_t cap : {std::uint64_t{70000}, std::uint64_t{69999}}) {
        auto r = tar::TarReader::open(archive());
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->next());
        auto data = read_capped_entry(*r, cap);
        EXPECT_EQ(data.has_value(), cap == 70000) << cap;
        if (data) {
            EXPECT_EQ(data->size(), 70000u);
        }
    }
}

TEST_F(RestoreFixture, ReadSnapshotManifestChecksMagicAndVersionOnly) {
    SnapshotManifest m = test::manifest_for(files);
    // The codec and digest are deliberately wrong here. read_snapshot_manifest still returns the
    // manifest unchanged, so it checks neither.
    m.codecs.key = "other";
    m.sha256 = "not checked";
    test::write_snapshot_tar(archive(), m, files);
    auto read = read_snapshot_manifest(archive());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, m);
    // A version other than 1 is the one manifest field, besides the magic, that reading refuses.
    m.format_version = 3;
    test::write_snapshot_tar(archive(), m, files);
    read = read_snapshot_manifest(archive());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::UnsupportedSnapshotVersion);

    // A file shorter than one tar block cannot yield a header, which surfaces as an Io error
    // rather than NotASnapshot.
    test::write_text(archive(), "not a tar at all, just text that is shorter than a block");
    read = read_snapshot_manifest(archive());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace qmr
