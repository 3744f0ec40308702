// The scheduled-action operations the engine offers over its schedule. Each
// change first takes in what other engines on the directory saved.
#include "qmr/engine/engine.h"

namespace qmr {

Result<std::uint64_t> Engine::schedule_evict_draft(WallInstant fires_at, OwnerId owner, float threshold) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    if (auto r = schedule_.catch_up(); !r) return fail(r.error());
    return schedule_.add_evict_draft(fires_at, owner, threshold);
}

Result<bool> Engine::cancel_scheduled(std::uint64_t id) {
    auto hold = lock_directory();
    if (!hold) return fail(hold.error());
    if (auto r = schedule_.catch_up(); !r) return fail(r.error());
    return schedule_.cancel(id);
}

}  // namespace qmr
