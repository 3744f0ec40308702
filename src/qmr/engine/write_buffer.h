// The streaming-ingest buffer: single pack writes wait here, already holding
// their pack ids, until a batch is full or a flush stores them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "qmr/core/ids.h"
#include "qmr/engine/pack_request.h"

namespace qmr {

struct WriteBuffer {
    std::vector<std::pair<PackId, PackWriteRequest>> pending;
    std::size_t max_batch_size = 0;
    std::uint64_t max_idle_ms = 0;  // kept for the caller; no timer acts on it
};

}  // namespace qmr
