#include "qmr/storage/directory_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "test_util/temp_dir.h"

namespace qmr {
namespace {

// Whether a descriptor of its own could take the directory's lock now.
bool free_for_another(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    EXPECT_TRUE(free || errno == EWOULDBLOCK);
    ::close(fd);
    return free;
}

TEST(DirectoryLock, HoldsNestAndOnlyTheOutermostDropsTheLock) {
    test::TempDir dir;
    auto lock = DirectoryLock::open(dir.path());
    ASSERT_TRUE(lock);
    EXPECT_TRUE(free_for_another(dir.path()));
    {
        auto outer = lock->acquire();
        ASSERT_TRUE(outer);
        EXPECT_TRUE(outer->outermost());
        EXPECT_FALSE(free_for_another(dir.path()));
        {
            auto inner = lock->acquire();
            ASSERT_TRUE(inner);
            EXPECT_FALSE(inner->outermost());
        }
        EXPECT_TRUE(lock->held());
        EXPECT_FALSE(free_for_another(dir.path()));
        // A second handle in the same process is another holder.
        auto second = DirectoryLock::open(dir.path());
        ASSERT_TRUE(second);
        EXPECT_FALSE(second->held());
    }
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(free_for_another(dir.path()));
    // Locking leaves nothing behind in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // A hold outlives a handle moved away or dropped while it is held.
    std::optional<DirectoryLock::Hold> kept;
    {
        auto moved = DirectoryLock::open(dir.path());
        ASSERT_TRUE(moved);
        DirectoryLock owner = std::move(*moved);
        auto hold = owner.acquire();
        ASSERT_TRUE(hold);
        kept.emplace(std::move(*hold));
    }
    EXPECT_FALSE(free_for_another(dir.path()));
    kept.reset();
    EXPECT_TRUE(free_for_another(dir.path()));

    auto missing = DirectoryLock::open(dir.file("none"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_errno(), ENOENT);
}

// A process forked while a handle holds the lock inherits the handle, and
// with it the parent's open file description: its own hold must be the
// outermost of a lock of its own, which waits for the parent's to end,
// rather than nest in the parent's. However the child was made: _Fork runs
// no fork handlers, so a child must not count on them to learn it is one.
TEST(DirectoryLock, AForkedProcessTakesALockOfItsOwn) {
    struct Case {
        const char* name;
        pid_t (*fork)();
    } cases[] = {
        {"fork", [] { return ::fork(); }},
        {"_Fork", [] { return ::_Fork(); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        test::TempDir dir;
        auto lock = DirectoryLock::open(dir.path());
        ASSERT_TRUE(lock);
        std::optional<DirectoryLock::Hold> parent_hold;
        {
            auto hold = lock->acquire();
            ASSERT_TRUE(hold);
            parent_hold.emplace(std::move(*hold));
        }
        const DirectoryLock::Ticket parent_ticket = lock->ticket();
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = k.fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // What the parent learnt under its hold is not the child's to trust.
            const bool trusts_parent = parent_ticket.current();
            auto hold = lock->acquire();
            // Whether the child holds the lock itself, excluding every other
            // description of the directory.
            const char verdict =
                !trusts_parent && hold && hold->outermost() && !free_for_another(dir.path()) ? 'y' : 'n';
            ::_exit(::write(report[1], &verdict, 1) == 1 ? 0 : 1);
        }
        parent_hold.reset();  // lets the child's lock through
        char verdict = 0;
        EXPECT_EQ(::read(report[0], &verdict, 1), 1);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(verdict, 'y');
        ::close(report[0]);
        ::close(report[1]);
        EXPECT_TRUE(free_for_another(dir.path()));
    }
}

// A ticket names one outermost hold: current through the holds nested in it,
// never once it ended, not even while a later hold is held.
TEST(DirectoryLock, ATicketIsCurrentOnlyWhileItsHoldLasts) {
    test::TempDir dir;
    auto lock = DirectoryLock::open(dir.path());
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->ticket().current());  // taken with nothing held
    DirectoryLock::Ticket first;
    {
        auto hold = lock->acquire();
        ASSERT_TRUE(hold);
        first = lock->ticket();
        EXPECT_TRUE(first.current());
        {
            auto inner = lock->acquire();
            ASSERT_TRUE(inner);
            EXPECT_TRUE(first.current());
        }
        EXPECT_TRUE(first.current());
    }
    EXPECT_FALSE(first.current());
    auto again = lock->acquire();
    ASSERT_TRUE(again);
    EXPECT_FALSE(first.current());
    EXPECT_TRUE(lock->ticket().current());
}

}  // namespace
}  // namespace qmr
