#include "qmr/core/fork_held_mutexes.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "qmr/core/fatal.h"

namespace qmr::fork_held_mutexes {

namespace {

// The list's own mutex is held from prepare() to the release in parent or
// child, so no mutex comes or goes meanwhile.
struct Handlers {
    std::mutex mutex;
    std::vector<std::mutex*> listed;

    // Never destroyed: a fork during exit still finds it.
    static Handlers& get() {
        static Handlers* const handlers = [] {
            auto* made = new Handlers;
            fatal_check(::pthread_atfork(&prepare, &release, &release) == 0, "failed to install fork handlers");
            return made;
        }();
        return *handlers;
    }

    static void prepare() {
        Handlers& h = get();
        h.mutex.lock();
        for (std::mutex* m : h.listed) m->lock();
    }

    // In the child too: the forking thread, the child's only one, took
    // every mutex in prepare().
    static void release() {
        Handlers& h = get();
        for (std::mutex* m : h.listed) m->unlock();
        h.mutex.unlock();
    }
};

}  // namespace

void add(std::mutex& m) {
    Handlers& h = Handlers::get();
    const std::lock_guard lock(h.mutex);
    h.listed.push_back(&m);
}

void remove(std::mutex& m) {
    Handlers& h = Handlers::get();
    const std::lock_guard lock(h.mutex);
    h.listed.erase(std::find(h.listed.begin(), h.listed.end(), &m));
}

}  // namespace qmr::fork_held_mutexes
