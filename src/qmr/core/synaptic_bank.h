// Low-rank adapter weights (LoRA) kept for an owner.
#pragma once

#include <cstdint>
#include <vector>

#include "qmr/core/ids.h"

namespace qmr {

struct SynapsisEntry {
    std::uint64_t id = 0;  // the caller's id; not required to be unique
    OwnerId owner = 0;
    std::vector<std::uint16_t> lora_a;  // rank x d_model half-precision bit patterns
    std::vector<std::uint16_t> lora_b;  // rank x d_model half-precision bit patterns
    std::uint16_t scale = 0;            // half-precision bits
    std::uint32_t rank = 0;
    std::uint32_t d_model = 0;
    std::uint64_t last_used = 0;  // 0 when none was given
    float quality = 0.0f;         // 0.0 when none was given

    // Builds an entry; lora_a must hold rank x d_model values (a fatal check:
    // callers validate their input before building).
    static SynapsisEntry make(std::uint64_t id, OwnerId owner, std::vector<std::uint16_t> lora_a,
                              std::vector<std::uint16_t> lora_b, std::uint16_t scale, std::uint32_t rank,
                              std::uint32_t d_model, std::uint64_t last_used = 0, float quality = 0.0f);

    bool operator==(const SynapsisEntry&) const = default;
};

}  // namespace qmr
