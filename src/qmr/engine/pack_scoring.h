// How reads score a hit from its raw search score and the governance entry
// of the cell that matched.
#pragma once

#include <utility>

#include "qmr/governance/governance.h"

namespace qmr {

// (recency x raw) x tier boost in float32, from the entry as it stands.
inline float governed_score(const GovernanceEntry& entry, float raw_score) {
    return (recency_factor(entry.age_days) * raw_score) * tier_boost(entry.tier);
}

// Reinforces the entry once, then scores: (recency x raw) x tier boost in
// float32, with the tier after the reinforcement. Without an entry nothing
// is reinforced: Draft and the raw score.
inline std::pair<Tier, float> reinforce_and_score(GovernanceEntry* entry, float raw_score) {
    if (entry == nullptr) return {Tier::Draft, raw_score};
    reinforce(*entry);
    return {entry->tier, governed_score(*entry, raw_score)};
}

}  // namespace qmr
