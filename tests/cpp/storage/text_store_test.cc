/*
 * Tests TextStore's file of texts keyed by pack id, where each record is a u64 id, a u32 byte
 * count and then that many bytes, appended one batch at a time. Open and reload rebuild an
 * in-memory map from the file, keeping the last valid record for each id, and get answers from
 * that map with nullptr for an absent id. Remove changes only the map.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qmr/storage/fault_injection.h"
#include "qmr/storage/file.h"
#include "qmr/storage/text_store.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::Bytes;

// Takes a declared length that can differ from the text, so tests can build torn records.
Bytes record(std::uint64_t id, const std::string& text, std::uint32_t declared) {
    Bytes b;
    test::le(b, id, 8);
    test::le(b, declared, 4);
    b.insert(b.end(), text.begin(), text.end());
    return b;
}
Bytes record(std::uint64_t id, const std::string& text) {
    return record(id, text, static_cast<std::uint32_t>(text.size()));
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(TextStore, WritesGoldenBytesAndCreatesTheFileOnFirstAppend) {
    test::TempDir dir;
    auto store = TextStore::open(dir.path());
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->texts().empty());
    ASSERT_TRUE(store->append_batch({}));
    // Neither open nor an empty batch creates the file.
    EXPECT_FALSE(*io::path_exists(dir.file("text_store.bin")));  // an empty batch creates nothing

    const TextEntry batch[] = {{5, "hi"}, {0x0102030405060708, ""}, {5, "hey"}};
    ASSERT_TRUE(store->append_batch(batch));
    // Three records of 14, 12 and 15 bytes; ids are written low byte first, so 0x0102030405060708
    // starts with 8.
    EXPECT_EQ(test::read_bytes(dir.file("text_store.bin")),
              (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'h', 'i',                  //
                     8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0,                             //
                     5, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'h', 'e', 'y'}));
    ASSERT_NE(store->get(5), nullptr);
    EXPECT_EQ(*store->get(5), "hey");  // the later entry of a batch wins
    ASSERT_NE(store->get(0x0102030405060708), nullptr);
    EXPECT_EQ(*store->get(0x0102030405060708), "");  // an empty text is present, not absent
    EXPECT_EQ(store->get(6), nullptr);
}

TEST(TextStore, LoadsTheLastValidRecordOfEachPack) {
    // In the torn case 100 bytes are declared but only 10 are present, and the short header has 11
    // of the 12 header bytes; both tails are dropped while the records before them load. A skipped
    // invalid text does not end the load, because pack 6 after it still loads.
    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::pair<PackId, std::string>> want;
    } cases[] = {
        {"last text wins", cat({record(5, "a"), record(5, "b")}), {{5, "b"}}},
        {"invalid UTF-8 is skipped", cat({record(5, "a"), record(5, "\xC3\x28"), record(6, "c")}),
         {{5, "a"}, {6, "c"}}},
        {"empty text loads as empty", record(9, ""), {{9, ""}}},
        {"torn final record is ignored", cat({record(1, "x"), record(2, std::string(10, 'y'), 100)}), {{1, "x"}}},
        {"short trailing header is ignored", cat({record(1, "x"), Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}),
         {{1, "x"}}},
        {"empty file", Bytes{}, {}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::write_bytes(dir.file("text_store.bin"), c.file);
        auto store = TextStore::open(dir.path());
        ASSERT_TRUE(store) << c.name;
        EXPECT_EQ(store->texts().size(), c.want.size()) << c.name;
        for (const auto& [id, text] : c.want) {
            ASSERT_NE(store->get(id), nullptr) << c.name;
            EXPECT_EQ(*store->get(id), text) << c.name;
        }
    }
}

TEST(TextStore, RemoveIsMemoryOnlyAndAFailedReloadKeepsTheMap) {
    test::TempDir dir;
    auto store = TextStore::open(dir.path());
    ASSERT_TRUE(store);
    const TextEntry batch[] = {{1, "one"}, {2, "two"}};
    ASSERT_TRUE(store->append_batch(batch));
    store->remove(1);
    EXPECT_EQ(store->get(1), nullptr);
    // Reload reads the file again, so the removed pack comes back.
    ASSERT_TRUE(store->reload());
    ASSERT_NE(store->get(1), nullptr);  // the file still has it

    io::faults::Scope faults;
    store->remove(2);
    // The first read fails, so the reload cannot finish; the map must keep its prior state, with
    // pack 2 still removed.
    io::faults::fail_nth(io::FaultOp::Read, 1);
    EXPECT_FALSE(store->reload());
    EXPECT_EQ(store->texts().size(), 1u);  // unchanged by the failed reload
}

TEST(TextStore, RefusesATextTooLongForItsLengthField) {
    // 4 GiB + 1 of readable zero pages: no memory is committed for them.
    const std::size_t len = (std::size_t{1} << 32) + 1;
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    test::TempDir dir;
    auto store = TextStore::open(dir.path());
    ASSERT_TRUE(store);
    // The first text is fine, so the size check covers the whole batch: nothing may reach the file
    // or the map.
    const TextEntry batch[] = {{1, "fine"}, {2, std::string_view(static_cast<const char*>(p), len)}};
    auto r = store->append_batch(batch);
    ::munmap(p, len);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidInput);
    EXPECT_EQ(r.error().to_string(), "record too large");
    EXPECT_FALSE(*io::path_exists(dir.file("text_store.bin")));  // nothing of the batch was written
    EXPECT_TRUE(store->texts().empty());
}

}  // namespace
}  // namespace qmr
