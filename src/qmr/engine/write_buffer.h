// The streaming-ingest buffer: single pack writes wait here, already holding
// their pack ids, until a batch is full or a flush stores them together.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qmr/core/ids.h"
#include "qmr/engine/pack_request.h"

namespace qmr {

struct WriteBuffer {
    // In ascending id order: ids are handed out in order, and a failed flush
    // puts its packs back in front.
    std::vector<std::pair<PackId, PackWriteRequest>> pending;
    std::size_t max_batch_size = 0;
    std::uint64_t max_idle_ms = 0;  // kept for the caller; no timer acts on it
    // Ids of pending packs that another engine on the directory has stored
    // or deleted a pack under since: nothing on disk tells it which ids wait
    // here. Storing them would merge two packs into one.
    std::unordered_set<PackId> taken_elsewhere;

    bool is_pending(PackId id) const {
        auto at = std::lower_bound(pending.begin(), pending.end(), id,
                                   [](const auto& item, PackId wanted) { return item.first < wanted; });
        return at != pending.end() && at->first == id;
    }
};

}  // namespace qmr
