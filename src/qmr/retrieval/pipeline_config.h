// The sizes that configure the per-token stage of the retrieval pipeline.
#pragma once

#include <cstddef>

namespace qmr {

struct PipelineConfig {
    // The coarse stage of a per-token search runs only when more cells than
    // this are stored.
    std::size_t coarse_threshold = 512;
    // The coarse stage keeps at least this many cells ...
    std::size_t coarse_min = 256;
    // ... and this many per wanted hit.
    std::size_t coarse_per_k = 64;
    // The number of best row-pair scores averaged into a cell's score.
    std::size_t top_n = 5;

    bool operator==(const PipelineConfig&) const = default;
};

}  // namespace qmr
