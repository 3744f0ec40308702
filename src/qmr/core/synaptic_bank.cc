/*
 * Builds a SynapsisEntry once lora_a is checked to hold exactly rank times d_model values, and
 * throws FatalCheck otherwise.
 */
#include "qmr/core/synaptic_bank.h"

#include <string>
#include <utility>

#include "qmr/core/fatal.h"

namespace qmr {

SynapsisEntry SynapsisEntry::make(std::uint64_t id, OwnerId owner, std::vector<std::uint16_t> lora_a,
                                  std::vector<std::uint16_t> lora_b, std::uint16_t scale, std::uint32_t rank,
                                  std::uint32_t d_model, std::uint64_t last_used, float quality) {
    // Both factors are widened to 64 bits before multiplying, so values near the 32-bit limit
    // cannot wrap; for example, rank 8 and d_model 4096 expect 32768.
    const std::uint64_t expected = std::uint64_t{rank} * std::uint64_t{d_model};
    if (lora_a.size() != expected) {
        throw FatalCheck("lora_a length " + std::to_string(lora_a.size()) + " does not match rank(" +
                         std::to_string(rank) + ") \xC3\x97 d_model(" + std::to_string(d_model) + ")");
    }
    return SynapsisEntry{id, owner, std::move(lora_a), std::move(lora_b), scale, rank, d_model, last_used, quality};
}

}  // namespace qmr
