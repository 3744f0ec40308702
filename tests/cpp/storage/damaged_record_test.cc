// A damaged record in the middle of a file (one flipped bit in a field that
// frames the records) is reported, naming the file and the offset, and
// nothing after it is cut: the intact records that follow are still there,
// byte for byte, after a reopen and an attempted append. The text store and
// the deletion log carry no field that could tell damage from a torn tail,
// so they have no case here.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qmr/storage/block_pool.h"
#include "qmr/storage/synaptic_store.h"
#include "qmr/storage/trace_wal.h"
#include "storage_test_util.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

struct FileKind {
    const char* name;
    const char* file;
    // Writes three records through the store; returns the offset of the
    // second, and of the byte in it to flip.
    std::function<std::pair<std::uint64_t, std::uint64_t>(const std::string& dir)> write;
    // Opens the directory as the engine does and, when that succeeds,
    // appends a record; the first error met, or "" when both succeeded.
    std::function<std::string(const std::string& dir)> reopen_and_append;
};

SynapsisEntry adapter(std::uint64_t id) {
    return SynapsisEntry::make(id, 7, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, 0x3C00, 2, 3);
}

std::vector<FileKind> file_kinds() {
    return {
        {"segment", "segment_000000.qmr",
         [](const std::string& dir) {
             auto pool = BlockPool::open(dir, 1 << 20);
             EXPECT_TRUE(pool);
             for (CellId id = 1; id <= 3; ++id) EXPECT_TRUE(pool->append_cell(test::make_cell(id)));
             const std::uint64_t at = pool->index().at(2).offset;
             return std::pair{at, at + 1};  // the length field's second byte
         },
         [](const std::string& dir) -> std::string {
             auto pool = BlockPool::open(dir, 1 << 20);
             if (!pool) return pool.error().message();
             auto r = pool->append_cell(test::make_cell(4));
             return r ? "" : r.error().message();
         }},
        {"adapter store", SynapticStore::kFileName,
         [](const std::string& dir) {
             auto store = SynapticStore::open(dir);
             EXPECT_TRUE(store);
             for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(store->append(adapter(id)));
             const std::uint64_t at = store->entries()[1].offset;
             return std::pair{at, at + 20};  // rank
         },
         [](const std::string& dir) -> std::string {
             auto store = SynapticStore::open(dir);
             if (!store) return store.error().to_string();
             auto r = store->append(adapter(4));
             return r ? "" : r.error().to_string();
         }},
        {"trace log", TraceWal::kFileName,
         [](const std::string& dir) {
             auto wal = TraceWal::create(dir);
             EXPECT_TRUE(wal);
             for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(wal->append(TraceEdge{id, id + 1, 5, EdgeType::Follows}));
             return std::pair{std::uint64_t{TraceWal::kRecordSize}, std::uint64_t{TraceWal::kRecordSize}};  // op
         },
         [](const std::string& dir) -> std::string {
             auto wal = TraceWal::create(dir);
             if (!wal) return wal.error().to_string();
             auto edges = wal->replay();
             auto r = wal->append(TraceEdge{4, 5, 5, EdgeType::Follows});
             if (!edges) return edges.error().to_string();
             return r ? "" : r.error().to_string();
         }},
    };
}

TEST(DamagedRecord, IsReportedAndNothingAfterItIsCut) {
    for (const FileKind& k : file_kinds()) {
        SCOPED_TRACE(k.name);
        test::TempDir dir;
        const auto [record, flip] = k.write(dir.path());
        const std::string path = dir.file(k.file);
        test::Bytes damaged = test::read_bytes(path);
        damaged[flip] ^= 0x01;
        test::write_bytes(path, damaged);

        const std::string error = k.reopen_and_append(dir.path());
        EXPECT_NE(error.find("damaged record at offset " + std::to_string(record) + " in " + path), std::string::npos)
            << error;
        const test::Bytes after = test::read_bytes(path);
        ASSERT_GE(after.size(), damaged.size());
        EXPECT_TRUE(std::equal(damaged.begin(), damaged.end(), after.begin()));
    }
}

// Compaction never deletes a sealed segment whose records it cannot all
// see: the damage is reported and the file stays as it is.
TEST(DamagedRecord, CompactionKeepsADamagedSegment) {
    test::TempDir dir;
    auto pool = BlockPool::open(dir.path(), 1);  // every append starts a segment
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->append_cells(std::vector<Cell>{test::make_cell(1), test::make_cell(2), test::make_cell(3)}));
    ASSERT_TRUE(pool->append_cell(test::make_cell(100)));
    const std::string sealed = dir.file(segment_file_name(1));
    test::Bytes bytes = test::read_bytes(sealed);
    bytes[SEGMENT_HEADER_SIZE + 1] ^= 0x01;  // cell 1's length
    test::write_bytes(sealed, bytes);

    auto report = pool->compact_segments({100});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), ErrorKind::Io);
    EXPECT_NE(report.error().message().find("damaged record at offset 8 in " + sealed), std::string::npos)
        << report.error().message();
    ASSERT_TRUE(std::filesystem::exists(sealed));
    EXPECT_EQ(test::read_bytes(sealed), bytes);
}

}  // namespace
}  // namespace qmr
