// The checkpoint repository: numbering, listing order, what a label
// directory may hold besides archives, and the refused labels.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "engine/engine_test_util.h"
#include "archive/snapshot_test_util.h"
#include "qmr/engine/checkpoint.h"
#include "qmr/storage/directory_lock.h"
#include "qmr/storage/fault_injection.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Members are initialised in declaration order, so `tmp` exists before the engine and the
// repository take paths inside it. The repository root "root/checkpoints" is not created here; the
// first test relies on it being missing.
struct CheckpointFixture : ::testing::Test {
    TempDir tmp;
    Engine engine = test::open_engine(tmp.file("engine"));
    CheckpointRepository repo{tmp.file("root/checkpoints")};

    // On failure this records a non-fatal test failure and returns a default entry, so the test
    // keeps running and later field comparisons fail too.
    CheckpointEntry save(const std::string& label) {
        auto e = repo.save(engine, label);
        EXPECT_TRUE(e) << e.error().message();
        return e ? *e : CheckpointEntry{};
    }
    // Flattens a listing to (label, number) pairs so whole listings compare in one expression; a
    // listing error is recorded and gives an empty vector.
    std::vector<std::pair<std::string, std::uint32_t>> listed(std::optional<std::string> label = std::nullopt) {
        auto l = repo.list(label);
        EXPECT_TRUE(l) << l.error().message();
        std::vector<std::pair<std::string, std::uint32_t>> out;
        if (l) {
            for (const auto& e : *l) out.emplace_back(e.label, e.seq);
        }
        return out;
    }
};

TEST_F(CheckpointFixture, AMissingRootListsNothingAndTheFirstSaveCreatesIt) {
    // A missing root is not an error: listing succeeds with nothing, and `latest` succeeds with an
    // empty optional rather than failing.
    EXPECT_TRUE(listed().empty());
    auto none = repo.latest("a");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    test::write_pack(engine, test::pack_request(3, test::axis_key(0), {test::layer(0)}));
    const CheckpointEntry first = save("a");
    EXPECT_EQ(first.seq, 1u);
    // Numbering per label starts at 1, and names are zero-padded to four digits.
    EXPECT_EQ(first.path, tmp.file("root/checkpoints/a/0001.tar"));
    EXPECT_EQ(first.manifest.stats, (SnapshotStats{1, 1}));
    const CheckpointEntry second = save("a");
    EXPECT_EQ(second.seq, 2u);
    EXPECT_EQ(second.path, tmp.file("root/checkpoints/a/0002.tar"));

    auto latest = repo.latest("a");
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->seq, 2u);
    EXPECT_EQ((*latest)->path, second.path);
    EXPECT_EQ((*latest)->manifest, second.manifest);  // read back from the archive
}

TEST_F(CheckpointFixture, ListsLabelsInOrderAndEachLabelByNumber) {
    // Saves are interleaved across labels, yet each label numbers on its own: "b" is saved three
    // times and gets 1, 2, 3. The listing sorts by label, then by number.
    for (const char* label : {"b", "a", "b", "c", "a", "b"}) save(label);
    using L = std::vector<std::pair<std::string, std::uint32_t>>;
    EXPECT_EQ(listed(), (L{{"a", 1}, {"a", 2}, {"b", 1}, {"b", 2}, {"b", 3}, {"c", 1}}));
    EXPECT_EQ(listed("b"), (L{{"b", 1}, {"b", 2}, {"b", 3}}));
    // An unknown label lists as empty, not as an error.
    EXPECT_TRUE(listed("zzz").empty());
}

TEST_F(CheckpointFixture, OnlyNumberedTarNamesAreArchives) {
    const std::string dir = tmp.file("label");
    fs::create_directories(dir + "/0009.tar.d");
    fs::create_directories(dir + "/sub");
    // Of these names only "+5.tar", "7.tar", "0001.tar" and "1.tar" count, giving 5, 7, 1 and 1. A
    // sign-only or empty stem, a letter, a minus sign, a value past the 32-bit range (4294967296),
    // any suffix after ".tar" and both directories are skipped.
    for (const char* name : {"notes.txt", "0003.tar.bak", ".tar", "x.tar", "-2.tar", "4294967296.tar", "+.tar", "7.tar",
                             "+5.tar", "0001.tar", "1.tar", ".hidden"}) {
        test::write_text(dir + "/" + name, "");
    }
    auto entries = CheckpointRepository::label_entries(dir);
    ASSERT_TRUE(entries);
    std::vector<std::uint32_t> numbers;
    for (const auto& [seq, path] : *entries) {
        numbers.push_back(seq);
        EXPECT_EQ(path.rfind(dir + "/", 0), 0u);
    }
    // Both "0001.tar" and "1.tar" are kept as number 1: duplicates are not merged, and entries
    // come back in number order.
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 1, 5, 7}));

    // Unlike listing a missing root, reading a missing label directory directly is an Io error.
    auto missing = CheckpointRepository::label_entries(tmp.file("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);

    EXPECT_EQ(CheckpointRepository::archive_name(1), "0001.tar");
    EXPECT_EQ(CheckpointRepository::archive_name(10), "0010.tar");
    // Padding is a minimum width: five digits are written in full.
    EXPECT_EQ(CheckpointRepository::archive_name(10000), "10000.tar");
}

TEST_F(CheckpointFixture, SaveFollowsTheLargestNumberPresent) {
    const std::string dir = repo.root() + "/a";
    fs::create_directories(dir + "/0010.tar.d");
    test::write_text(dir + "/notes.txt", "");
    test::write_text(dir + "/0003.tar.bak", "");
    // A real snapshot under an unpadded name; the next number is its 7 plus one, rendered
    // "0008.tar". The directory "0010.tar.d" and "0003.tar.bak" are not archives, so they do not
    // raise it.
    ASSERT_TRUE(engine.snapshot(dir + "/7.tar"));
    EXPECT_EQ(save("a").path, dir + "/0008.tar");
}

TEST_F(CheckpointFixture, AnArchiveThatIsNotASnapshotFailsTheListing) {
    save("a");
    save("b");
    // Replaces b's second archive with a tar that has no manifest. Label "a" still lists, but any
    // listing that reaches "b" fails as a whole, and so does `latest`.
    test::write_tar(repo.root() + "/b/0002.tar", {{"engine_state/x", "x"}});
    EXPECT_EQ(listed("a").size(), 1u);
    for (const auto& label : {std::optional<std::string>(), std::optional<std::string>("b")}) {
        auto l = repo.list(label);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().message(), "not a Quillmere snapshot: manifest.json missing");
    }
    EXPECT_FALSE(repo.latest("b"));
}

// A save that fails part-way leaves no file behind it; a crash that leaves a
// partial archive under its temporary name leaves the label listed, its
// latest checkpoint restorable, and later saves numbered after the archives
// present.
TEST_F(CheckpointFixture, FailedSavesAndLeftoverPartialArchivesLeaveTheLabelUsable) {
    test::write_pack(engine, test::pack_request(3, test::axis_key(0)));
    save("a");
    // Three ways to fail one save: the first write fails, the first write is cut short at 700
    // bytes, or the third sync fails.
    const std::function<void()> failures[] = {
        [] { io::faults::fail_nth(io::FaultOp::Write, 1); },
        [] { io::faults::short_write_nth(1, 700); },
        // The trace log, the staged archive, then the directory after its
        // rename: the archive stands whole under its staging name.
        [] { io::faults::fail_nth(io::FaultOp::Sync, 3); },
    };
    const std::string dir = repo.root() + "/a";
    for (const auto& fail_one_call : failures) {
        io::faults::Scope scope;
        fail_one_call();
        EXPECT_FALSE(repo.save(engine, "a"));
        // The armed fault is cleared before the directory is inspected and before the next failure
        // is armed.
        io::faults::reset();
        // Nothing but the archive is left behind.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        // No staging file and no "0002.tar" survive any of the failed saves.
        EXPECT_EQ(names, std::vector<std::string>{"0001.tar"});
    }
    // Leftovers named like staging files, one empty and one holding junk, must not be listed or
    // break restore. They also must not raise the next number, which stays 2.
    test::write_text(dir + "/.0002.tar.partial-1-0", "");
    test::write_text(dir + "/.0002.tar.partial-2-0", "half an archive");
    EXPECT_EQ(listed("a"), (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}}));
    auto latest = repo.latest("a");
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->seq, 1u);
    auto restored = repo.restore_latest("a", tmp.file("restored"));
    ASSERT_TRUE(restored) << restored.error().message();
    // The restore opens the first checkpoint, which holds the one pack written before it.
    EXPECT_EQ(restored->pack_count(), 1u);
    EXPECT_EQ(save("a").seq, 2u);
    EXPECT_EQ(listed("a").size(), 2u);
}

TEST_F(CheckpointFixture, RestoreLatestOpensTheNewestCheckpoint) {
    test::write_pack(engine, test::pack_request(3, test::axis_key(0)));
    save("a");
    test::write_pack(engine, test::pack_request(4, test::axis_key(1)));
    save("a");
    auto restored = repo.restore_latest("a", tmp.file("restored"));
    ASSERT_TRUE(restored) << restored.error().message();
    // Two packs: restore took the second archive, not the first.
    EXPECT_EQ(restored->pack_count(), 2u);

    auto unknown = repo.restore_latest("nope", tmp.file("untouched"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "snapshot integrity check failed: no checkpoint found for label nope");
    // A label with no checkpoint fails before anything is created at the destination.
    EXPECT_FALSE(fs::exists(tmp.file("untouched")));
}

TEST_F(CheckpointFixture, ALabelMustBeOneDirectoryName) {
    // Each refused label covers one case: empty, ".", "..", a relative escape, a nested path, an
    // absolute path, and an embedded NUL. The length argument of 5 keeps the NUL inside the
    // string.
    for (const std::string& label : {std::string(""), std::string("."), std::string(".."), std::string("../escape"),
                                     std::string("a/b"), std::string("/abs"), std::string("nul\0x", 5)}) {
        auto e = repo.save(engine, label);
        ASSERT_FALSE(e) << label;
        EXPECT_EQ(e.error().kind(), ErrorKind::InvalidArgument) << label;
    }
    // Labels are checked before any directory is made, so even the root stays absent.
    EXPECT_FALSE(fs::exists(repo.root()));
    EXPECT_FALSE(fs::exists(tmp.file("root/escape")));
}

TEST_F(CheckpointFixture, NoNumberAfterTheLargestMeansNoSave) {
    const std::string dir = repo.root() + "/a";
    fs::create_directories(dir);
    // 4294967295 is the largest 32-bit number, so no next number exists. The save must fail with
    // CapacityExceeded and leave this file and the listing untouched.
    test::write_text(dir + "/4294967295.tar", "keep");
    auto e = repo.save(engine, "a");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::CapacityExceeded);
    EXPECT_EQ(test::read_text(dir + "/4294967295.tar"), "keep");
    EXPECT_EQ(CheckpointRepository::label_entries(dir)->size(), 1u);
}

TEST_F(CheckpointFixture, ANonUtf8LabelDirectoryFailsTheUnfilteredListing) {
    save("a");
    // The byte 0xff makes the directory name invalid UTF-8.
    fs::create_directories(repo.root() + "/bad\xff");
    auto l = repo.list(std::nullopt);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(),
              "snapshot integrity check failed: non-UTF8 checkpoint label directory: " + repo.root() + "/bad\xff");
    // A listing filtered to "a" does not walk other label directories, so the bad one does not
    // affect it.
    EXPECT_EQ(listed("a").size(), 1u);
}

// Whether a flock request on the inode waits: the kernel lists each waiting
// request after "->" in /proc/locks, with "major:minor:inode" in hex,hex,dec.
bool a_lock_waits_on(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    char id[64];
    // Spaces on both sides keep one inode from matching inside a longer number. For example, major
    // 8, minor 1, inode 1234 gives " 08:01:1234 ".
    std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const std::string inode = id;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
}

// Two saves under one label at once (two engines, threads or processes) take
// two numbers: the one that took its number first must not lose its archive
// to the other. The first save here waits, after numbering, for its engine's
// directory lock until the second is done.
TEST_F(CheckpointFixture, SavesUnderOneLabelAtOnceKeepBothArchives) {
    test::write_pack(engine, test::pack_request(3, test::axis_key(0)));
    Engine other = test::open_engine(tmp.file("other"));
    test::write_pack(other, test::pack_request(4, test::axis_key(1)));
    test::write_pack(other, test::pack_request(4, test::axis_key(2)));

    // The test holds the engine directory's lock itself, so the first save blocks on it after
    // numbering.
    auto lock = DirectoryLock::open(tmp.file("engine"));
    ASSERT_TRUE(lock);
    // The hold lives in an optional so `reset` can release it at a chosen point.
    std::optional<DirectoryLock::Hold> hold;
    {
        auto h = lock->acquire();
        ASSERT_TRUE(h);
        hold.emplace(std::move(*h));
    }
    // Preset to an error so that, if the thread never assigns it, the assertion below fails.
    Result<CheckpointEntry> waited = fail(EngineError::Io(IoError::invalid_input("not run")));
    std::thread first([&] { waited = repo.save(engine, "a"); });
    while (!a_lock_waits_on(tmp.file("engine"))) std::this_thread::yield();
    // The other engine's directory is not held, so this save completes while the first is still
    // blocked.
    auto second = repo.save(other, "a");
    hold.reset();
    first.join();
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_TRUE(waited) << waited.error().message();

    EXPECT_NE(waited->seq, second->seq);
    auto entries = repo.list("a");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    for (const CheckpointEntry& e : *entries) {
        // Each listed entry is matched by number to the save that made it. Equal path and manifest
        // show that neither archive replaced the other.
        const CheckpointEntry& saved = e.seq == waited->seq ? *waited : *second;
        EXPECT_EQ(e.path, saved.path);
        EXPECT_EQ(e.manifest, saved.manifest);
    }
}

}  // namespace
}  // namespace qmr
