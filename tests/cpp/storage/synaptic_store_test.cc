/*
 * Tests the on-disk records of SynapticStore and how reopening handles files that appends or
 * damage left behind. Each record is a u32 length L and then L bytes: a 38-byte fixed part (id,
 * owner, rank, d_model, a 16-bit value, a u64, an f32), followed by 2 x rank x d_model 16-bit
 * weights, so a record takes 42 + 4 x rank x d_model bytes. Open builds an index from the file,
 * load_for_owner reads the matching records back in file order, and append checks sizes before it
 * writes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qmr/core/fatal.h"
#include "qmr/core/half.h"
#include "qmr/storage/file.h"
#include "qmr/storage/synaptic_store.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::Bytes;

// Builds an entry whose two weight lists each hold rank x d_model halves, a counting up from 0 and
// b counting down in quarters, so the same arguments always give an equal entry that tests can
// rebuild as the expected value.
SynapsisEntry entry(std::uint64_t id, OwnerId owner, std::uint32_t rank, std::uint32_t d_model) {
    std::vector<std::uint16_t> a, b;
    for (std::uint32_t i = 0; i < rank * d_model; ++i) {
        a.push_back(float_to_half(static_cast<float>(i)));
        b.push_back(float_to_half(-static_cast<float>(i) / 4));
    }
    return SynapsisEntry::make(id, owner, a, b, float_to_half(0.5f), rank, d_model, 42, 0.75f);
}

TEST(SynapticStore, GoldenRecordAndRoundTrip) {
    test::TempDir dir;
    // A nested path, so open must create the missing directories as well as the file.
    const std::string sub = dir.file("nested/engine");
    auto store = SynapticStore::open(sub);
    ASSERT_TRUE(store);
    EXPECT_TRUE(*io::path_exists(sub + "/synaptic.qmr"));  // open creates the file
    EXPECT_TRUE(store->entries().empty());

    SynapsisEntry e = SynapsisEntry::make(0x11, 0x22, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, 0x3C00, 2, 3, 9,
                                          1.0f);
    ASSERT_TRUE(store->append(e));
    Bytes want;
    // Expected bytes in record order, little-endian: L is 38 fixed bytes plus 12 weights x 2 bytes
    // = 62, and the f32 1.0 is written as its bit pattern.
    test::le(want, 62, 4);
    test::le(want, 0x11, 8);
    test::le(want, 0x22, 8);
    test::le(want, 2, 4);
    test::le(want, 3, 4);
    test::le(want, 0x3C00, 2);
    test::le(want, 9, 8);
    test::le(want, 0x3F800000, 4);
    for (int v = 1; v <= 12; ++v) test::le(want, static_cast<std::uint64_t>(v), 2);
    EXPECT_EQ(test::read_bytes(sub + "/synaptic.qmr"), want);  // 66 bytes, L = 62

    auto back = store->load_for_owner(0x22);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], e);
}

TEST(SynapticStore, DuplicatesRankZeroAndOwnerFilter) {
    test::TempDir dir;
    {
        auto store = SynapticStore::open(dir.path());
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->append(entry(1, 7, 2, 4)));
        ASSERT_TRUE(store->append(entry(1, 8, 1, 1)));
        ASSERT_TRUE(store->append(entry(0, 7, 0, 16)));  // rank 0: a 42-byte record
        ASSERT_TRUE(store->append(entry(1, 7, 3, 2)));
    }
    // Each record is 42 bytes plus 4 x rank x d_model: shape 2x4 adds 32, 1x1 adds 4, rank 0 adds
    // nothing and 3x2 adds 24.
    EXPECT_EQ(test::read_bytes(dir.file("synaptic.qmr")).size(), (42 + 32) + (42 + 4) + 42 + (42 + 24u));
    auto store = SynapticStore::open(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->entries().size(), 4u);
    // Owner 7 gets its three records in write order, duplicate id 1 included, while the owner-8
    // record between them is skipped.
    auto mine = store->load_for_owner(7);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->size(), 3u);
    EXPECT_EQ((*mine)[0], entry(1, 7, 2, 4));
    EXPECT_EQ((*mine)[1], entry(0, 7, 0, 16));
    EXPECT_TRUE((*mine)[1].lora_a.empty());
    EXPECT_EQ((*mine)[2], entry(1, 7, 3, 2));
    EXPECT_TRUE(store->load_for_owner(99)->empty());
}

TEST(SynapticStore, RefusesRecordsItCouldNotReadBack) {
    test::TempDir dir;
    auto store = SynapticStore::open(dir.path());
    ASSERT_TRUE(store);

    SynapsisEntry huge;  // 4 x 65536 x 65536 bytes of weights cannot be framed by a u32 length
    huge.rank = 65536;
    huge.d_model = 65536;
    auto r = store->append(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "record too large");

    SynapsisEntry uneven = entry(1, 1, 2, 2);
    uneven.lora_b.pop_back();
    r = store->append(uneven);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidInput);
    // Neither refused append wrote a byte, because both size checks run before the write.
    EXPECT_EQ(test::read_bytes(dir.file("synaptic.qmr")).size(), 0u);

    // make checks both lists against rank x d_model and throws here because 3 and 4 values do not
    // match 2 x 2.
    EXPECT_THROW(SynapsisEntry::make(1, 1, {1, 2, 3}, {1, 2, 3, 4}, 0, 2, 2), FatalCheck);
}

TEST(SynapticStore, DamagedLengthsEndTheIndexWithoutHugeAllocations) {
    // Each case appends one damaged 28-byte header and 100 zero bytes after a good 50-byte record.
    // 20 is below the 38-byte fixed part, 54 disagrees with the 62 that a 2 x 3 shape needs, about
    // 4 GiB runs far past the end of the file, and 4 x 2^32 x 2^32 weight bytes overflow 64 bits.
    struct Case {
        const char* name;
        std::uint32_t length;
        std::uint32_t rank;
        std::uint32_t d_model;
    } cases[] = {
        {"length shorter than the fixed part", 20, 0, 0},
        {"length disagrees with the shape", 38 + 4 * 4, 2, 3},
        {"length of 4 GiB in a small file", 0xFFFFFFFF, 1, (0xFFFFFFFFu - 38) / 4},
        {"shape whose size overflows 64 bits", 38, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        {
            auto store = SynapticStore::open(dir.path());
            ASSERT_TRUE(store);
            ASSERT_TRUE(store->append(entry(1, 7, 1, 2)));
        }
        Bytes bad;
        test::le(bad, c.length, 4);
        test::le(bad, 2, 8);
        test::le(bad, 7, 8);
        test::le(bad, c.rank, 4);
        test::le(bad, c.d_model, 4);
        bad.resize(bad.size() + 100, 0);
        test::write_bytes(dir.file("synaptic.qmr"), bad, /*append=*/true);

        auto store = SynapticStore::open(dir.path());
        ASSERT_TRUE(store) << c.name;
        EXPECT_EQ(store->entries().size(), 1u) << c.name;
        auto loaded = store->load_for_owner(7);
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(loaded->size(), 1u) << c.name;
    }
}

TEST(SynapticStore, ALoadRefusesARecordDamagedAfterOpen) {
    test::TempDir dir;
    auto store = SynapticStore::open(dir.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->append(entry(1, 7, 1, 2)));
    // Overwrite rank and d_model in place: the indexed record now claims
    // 2^32 x 2^32 values.
    Bytes file = test::read_bytes(dir.file("synaptic.qmr"));
    // Bytes 20 to 27 hold rank and d_model, after the 4-byte length, the 8-byte id and the 8-byte
    // owner.
    for (int i = 20; i < 28; ++i) file[static_cast<std::size_t>(i)] = 0xFF;
    test::write_bytes(dir.file("synaptic.qmr"), file);
    // The index was built before the damage, so it still lists the record; the load reads it again
    // from the file and must reject the new shape.
    auto loaded = store->load_for_owner(7);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), IoError::Kind::InvalidData);
}

}  // namespace
}  // namespace qmr
