#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "qmr/storage/fault_injection.h"
#include "qmr/storage/file.h"
#include "test_util/temp_dir.h"

namespace qmr::io {
namespace {

TEST(File, ShortReadsAndInjectedFailures) {
    test::TempDir dir;
    std::string path = join_path(dir.path(), "f.bin");
    faults::Scope scope;
    {
        auto f = File::open(path, OpenMode::CreateAppend);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all("abcdef", 6));
        faults::fail_nth(FaultOp::Sync, 1);
        auto s = f->data_sync();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().os_errno(), EIO);
        EXPECT_TRUE(f->data_sync());  // only the first sync fails
        faults::short_write_nth(1, 2);
        EXPECT_FALSE(f->write_all("XYZW", 4));
        EXPECT_EQ(*f->size(), 8u);  // two bytes landed before the failure
    }
    auto f = File::open(path, OpenMode::Read);
    ASSERT_TRUE(f);
    char buf[16];
    auto r = f->read_exact(buf, 9);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");
    ASSERT_TRUE(f->read_exact_at(buf, 8, 0));
    EXPECT_EQ(std::string(buf, 8), "abcdefXY");
    auto missing = File::open(join_path(dir.path(), "nope"), OpenMode::Read);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_errno(), ENOENT);
}

TEST(File, CreateDirAllAndListing) {
    test::TempDir dir;
    std::string nested = join_path(dir.path(), "a/b/c");
    ASSERT_TRUE(create_dir_all(nested));
    ASSERT_TRUE(create_dir_all(nested));  // idempotent
    ASSERT_TRUE(File::open(join_path(nested, "x"), OpenMode::CreateTruncate));
    auto names = list_dir(nested);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"x"});
    EXPECT_FALSE(File::open(join_path(nested, "x"), OpenMode::CreateExclusive));
}

// A listing through one open descriptor, taken again and again as the
// directory changes, names what a fresh listing names, also when the
// entries take more than one read.
TEST(File, ListingThroughAnOpenDescriptor) {
    test::TempDir dir;
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto sorted = [](IoResult<std::vector<std::string>> names) {
        EXPECT_TRUE(names);
        std::vector<std::string> out = names ? *names : std::vector<std::string>{};
        std::sort(out.begin(), out.end());
        return out;
    };
    // The form that reads into a vector reused from listing to listing
    // must name exactly what a fresh listing names, whatever it held.
    std::vector<std::string> reused{"stale", "names", "from before"};
    auto reread = [&] {
        EXPECT_TRUE(list_dir_fd(fd, reused));
        return sorted(reused);
    };
    auto name = [](int i) { return "entry_with_a_rather_long_name_" + std::to_string(i) + ".bin"; };
    EXPECT_TRUE(sorted(list_dir_fd(fd)).empty());
    EXPECT_TRUE(reread().empty());
    for (int i = 0; i < 700; ++i) ASSERT_TRUE(File::open(join_path(dir.path(), name(i)), OpenMode::CreateTruncate));
    EXPECT_EQ(sorted(list_dir_fd(fd)).size(), 700u);
    EXPECT_EQ(sorted(list_dir_fd(fd)), sorted(list_dir(dir.path())));
    EXPECT_EQ(reread(), sorted(list_dir(dir.path())));
    for (int i = 0; i < 700; i += 3) ASSERT_TRUE(remove_file(join_path(dir.path(), name(i))));
    ASSERT_TRUE(File::open(join_path(dir.path(), "late"), OpenMode::CreateTruncate));
    const std::vector<std::string> now = sorted(list_dir_fd(fd));
    EXPECT_EQ(now.size(), 700u - 234u + 1u);
    EXPECT_EQ(now, sorted(list_dir(dir.path())));
    EXPECT_EQ(reread(), now);
    ::close(fd);
}

// A missing file has size 0; any other failure stays an error.
TEST(File, SizeOrZero) {
    test::TempDir dir;
    const std::string path = join_path(dir.path(), "f.bin");
    EXPECT_EQ(file_size_or_zero(path), 0u);
    auto f = File::open(path, OpenMode::CreateAppend);
    ASSERT_TRUE(f && f->write_all("abc", 3));
    EXPECT_EQ(file_size_or_zero(path), 3u);
    auto through_file = file_size_or_zero(join_path(path, "x"));
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error().os_errno(), ENOTDIR);
}

}  // namespace
}  // namespace qmr::io
