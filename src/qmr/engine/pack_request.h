// What a caller hands the engine to store one pack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qmr/core/ids.h"

namespace qmr {

// One model layer's key/value data, laid out as the caller chooses.
struct LayerPayload {
    std::uint16_t layer_idx = 0;
    std::vector<float> data;

    bool operator==(const LayerPayload&) const = default;
};

struct PackWriteRequest {
    OwnerId owner = 0;
    // A plain key or an encoded per-token key; stored unchanged.
    std::vector<float> retrieval_key;
    // In the caller's order; may be empty, may repeat a layer index.
    std::vector<LayerPayload> layer_payloads;
    // The caller's estimate of the pack's worth; the write-time importance
    // is derived from it.
    float salience = 0.0f;
    std::optional<std::string> text;

    bool operator==(const PackWriteRequest&) const = default;
};

}  // namespace qmr
