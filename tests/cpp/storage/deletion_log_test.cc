/*
 * Checks the deletion log through its file bytes: appends go to disk as 8-byte ids in order, a
 * load keeps only whole ids, and a failed sync leaves the in-memory set and a reload without the
 * id.
 */
#include <gtest/gtest.h>

#include "qmr/storage/deletion_log.h"
#include "qmr/storage/fault_injection.h"
#include "qmr/storage/file.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::Bytes;

TEST(DeletionLog, GoldenBytesAndRepeatedIds) {
    test::TempDir dir;
    auto log = DeletionLog::open(dir.path());
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->deleted().empty());
    EXPECT_FALSE(*io::path_exists(dir.file("deletion_log.bin")));
    ASSERT_TRUE(log->append(0x0102030405060708));
    ASSERT_TRUE(log->append(7));
    ASSERT_TRUE(log->append(7));
    // Each id takes 8 bytes, lowest byte first, and a repeated id is written again even though the
    // set holds it once.
    EXPECT_EQ(test::read_bytes(dir.file("deletion_log.bin")),
              (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 7, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log->deleted().size(), 2u);
    EXPECT_TRUE(log->contains(7));
}

TEST(DeletionLog, LoadsWholeIdsOnly) {
    test::TempDir dir;
    Bytes file;
    test::le(file, 11, 8);
    test::le(file, 12, 8);
    // Only the first 16 bytes form whole ids, so the 4 trailing bytes are dropped on load.
    file.insert(file.end(), {1, 2, 3, 4});  // 20 bytes: two ids and a torn one
    test::write_bytes(dir.file("deletion_log.bin"), file);
    auto log = DeletionLog::open(dir.path());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->deleted(), (std::unordered_set<PackId>{11, 12}));
}

TEST(DeletionLog, AFailedAppendLeavesTheSetUnchanged) {
    test::TempDir dir;
    auto log = DeletionLog::open(dir.path());
    ASSERT_TRUE(log);
    io::faults::Scope faults;
    io::faults::fail_nth(io::FaultOp::Sync, 1);
    // The id was written but its sync failed, so append reports the error and must not add it to
    // the set.
    EXPECT_FALSE(log->append(3));
    EXPECT_FALSE(log->contains(3));
    ASSERT_TRUE(log->reload());
    EXPECT_FALSE(log->contains(3));  // the written but unsynced id was cut again
}

}  // namespace
}  // namespace qmr
