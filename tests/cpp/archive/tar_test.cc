// The tar layer: header fields, long names, base-256 numbers, what the
// reader refuses, and that GNU tar reads what the writer writes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "archive/snapshot_test_util.h"
#include "qmr/archive/tar_reader.h"
#include "test_util/file_bytes.h"
#include "test_util/temp_dir.h"

namespace qmr {
namespace {

using test::TarItem;
using test::TempDir;

// Reads every entry in order as (name, data) with the reader under test. It stops at the archive's
// end or at the first error, and that error also fails the test.
std::vector<std::pair<std::string, std::string>> read_all(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    auto r = tar::TarReader::open(path);
    EXPECT_TRUE(r);
    for (;;) {
        auto e = r->next();
        EXPECT_TRUE(e) << e.error().to_string();
        // A failed result and an empty entry both end the loop; the empty one is the archive's
        // end.
        if (!e || !*e) break;
        std::string data((*e)->size, '\0');
        auto got = r->read(data.data(), data.size());
        EXPECT_TRUE(got);
        out.emplace_back((*e)->name, data);
    }
    return out;
}

TEST(TarHeader, NumbersAreOctalUntilTheyOverflowThenBase256) {
    struct Case {
        std::uint64_t value;
        bool octal;
    };
    // 077777777777 is 2^33 - 1, the largest value eleven octal digits hold, so 1 << 33 is the
    // first value that needs base-256. The base-256 form is flagged by the high bit of the field's
    // first byte.
    const Case cases[] = {{0, true}, {0644, true}, {077777777777ULL, true}, {1ULL << 33, false}, {UINT64_MAX, false}};
    for (const auto& c : cases) {
        tar::HeaderBuilder h;
        h.set_size(c.value);
        const tar::Block& b = h.finish();
        EXPECT_EQ((b[tar::kSize.offset] & 0x80) == 0, c.octal) << c.value;
        EXPECT_EQ(tar::parse_number(b, tar::kSize), c.value) << c.value;
    }
    // An 8-byte field holds seven octal digits and a zero byte.
    tar::HeaderBuilder h;
    h.set_mode(0644);
    const tar::Block& b = h.finish();
    // The literal's written \0 is the eighth byte compared; its implicit terminator lies outside
    // the eight.
    EXPECT_EQ(std::memcmp(b.data() + tar::kMode.offset, "0000644\0", 8), 0);
}

TEST(TarRoundTrip, NamesOfEveryLengthAndDataOfEverySize) {
    TempDir dir;
    const std::string path = dir.file("a.tar");
    // 512 bytes of data fill one block exactly, 513 spill one byte into a second block, and the
    // last entry has no data at all.
    const std::vector<TarItem> items{
        {"short", "abc"},
        {std::string(100, 'n'), std::string(512, 'x')},  // fills the name field exactly
        {std::string(101, 'm'), std::string(513, 'y')},  // GNU long name
        {"d/" + std::string(150, 'z') + "/" + std::string(150, 'w'), ""},
    };
    test::write_tar(path, items);
    const auto got = read_all(path);
    ASSERT_EQ(got.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(got[i].first, items[i].name);
        EXPECT_EQ(got[i].second, items[i].data);
    }

    // GNU tar lists the same names and extracts the same bytes.
    auto [rc, listing] = test::run("tar -tf " + path);
    ASSERT_EQ(rc, 0);
    std::string expected;
    for (const auto& it : items) expected += it.name + "\n";
    // tar -tf prints one name per line in archive order, so the expected listing is the names each
    // followed by a newline.
    EXPECT_EQ(listing, expected);
    const std::string out = dir.file("x");
    std::filesystem::create_directory(out);
    // The archive holds no directory entries, so GNU tar creates the parent directories of the
    // last name while extracting.
    ASSERT_EQ(test::run("tar -xf " + path + " -C " + out).first, 0);
    for (const auto& it : items) EXPECT_EQ(test::read_text(out + "/" + it.name), it.data) << it.name;
}

TEST(TarReader, RefusesDamagedArchives) {
    TempDir dir;
    const std::string good = dir.file("good.tar");
    test::write_tar(good, {{"a", std::string(1000, 'a')}, {"b", "bb"}});
    const test::Bytes bytes = test::read_bytes(good);

    struct Case {
        const char* what;
        test::Bytes bytes;
    };
    std::vector<Case> cases;
    {
        test::Bytes b = bytes;
        b[0] ^= 1;  // the name changes, the checksum does not
        cases.push_back({"checksum", b});
    }
    // The first header takes bytes 0 to 511, and its 1000 bytes of data are padded to two blocks,
    // 512 to 1535. A cut at 700 therefore falls inside that data.
    cases.push_back({"cut inside the data", test::Bytes(bytes.begin(), bytes.begin() + 700)});
    // The second header starts at 512 + 1024 = 1536, so this cut leaves 100 bytes of a header
    // block.
    cases.push_back({"cut inside a header", test::Bytes(bytes.begin(), bytes.begin() + 1536 + 100)});
    for (const auto& c : cases) {
        const std::string p = dir.file("bad.tar");
        test::write_bytes(p, c.bytes);
        auto r = tar::TarReader::open(p);
        ASSERT_TRUE(r);
        bool failed = false;
        for (;;) {
            auto e = r->next();
            if (!e) {
                // Truncation must be reported as invalid data, the same kind as a bad checksum.
                EXPECT_EQ(e.error().kind(), IoError::Kind::InvalidData) << c.what;
                failed = true;
                break;
            }
            // Reaching the end without an error leaves failed false, which fails the case.
            if (!*e) break;
        }
        EXPECT_TRUE(failed) << c.what;
    }
}

TEST(TarReader, RefusesALongNameTooLargeToHold) {
    TempDir dir;
    const std::string p = dir.file("long.tar");
    // The long name travels as the data of a GnuLongName entry one byte over kMaxLongName. The
    // reader therefore fails on the first next(), before it reaches x.
    test::write_tar(p, {{"././@LongLink", std::string(tar::TarReader::kMaxLongName + 1, 'n'), tar::TypeFlag::GnuLongName},
                        {"x", "data"}});
    auto r = tar::TarReader::open(p);
    ASSERT_TRUE(r);
    auto e = r->next();
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().to_string().find("long name too large"), std::string::npos);
}

TEST(TarReader, AnArchiveWithoutEndBlocksEndsAtTheLastEntry) {
    TempDir dir;
    const std::string p = dir.file("a.tar");
    test::write_tar(p, {{"a", "abc"}});
    test::Bytes b = test::read_bytes(p);
    // Dropping the last 1024 bytes, the two zero end blocks, leaves the archive ending right after
    // the first entry's padded data.
    b.resize(b.size() - 1024);
    test::write_bytes(p, b);
    const auto got = read_all(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, "abc");
}

}  // namespace
}  // namespace qmr
