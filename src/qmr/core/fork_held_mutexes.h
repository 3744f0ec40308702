// Mutexes kept usable in a forked child.
//
// fork copies every mutex as it is, held or not, but only the calling
// thread: a mutex another thread held at that moment stays held in the
// child for good, and the child's first wait for it never ends. A mutex
// listed here is taken by a fork handler before the process forks (so the
// fork waits for its holder to let go) and released in parent and child
// after it. fork handlers run for fork() only, not for _Fork or raw clones.
//
// The handler takes the listed mutexes one after another, so no thread may
// wait for a listed mutex while it holds another one, and callers must not
// fork while they hold one themselves.
#pragma once

#include <mutex>

namespace qmr::fork_held_mutexes {

// Lists `m` from now until remove(m); `m` must outlive its listing.
void add(std::mutex& m);
void remove(std::mutex& m);

}  // namespace qmr::fork_held_mutexes
