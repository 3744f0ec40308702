// Folder governance/: the pure rules of importance, decay, tiers, recency
// and boosts, and the scheduled-actions file. It may use json/, storage/
// and core/; the engine applies these rules, they never call it.
//
// Governance rules: pure float32 functions on one entry. Reads reinforce,
// time decays, and the tier follows the importance with a gap between the
// thresholds for rising into a tier and falling out of it.
#pragma once

#include <cstdint>

#include "qmr/core/ids.h"

namespace qmr {

struct GovernanceEntry {
    float importance = 0.0f;  // 0 to 100
    float age_days = 0.0f;    // governance time lived through
    Tier tier = Tier::Draft;

    bool operator==(const GovernanceEntry&) const = default;
};

namespace governance {

inline constexpr float kReinforcementStep = 3.0f;
inline constexpr float kImportanceCeiling = 100.0f;
inline constexpr float kRiseToValidated = 65.0f;
inline constexpr float kRiseToCore = 85.0f;
inline constexpr float kFallToValidated = 60.0f;
inline constexpr float kFallToDraft = 35.0f;
inline constexpr float kDailyDecay = 0.995f;
inline constexpr std::uint32_t kLongestDecayDays = 10000;
inline constexpr float kRecencyDivisor = -30.0f;
// The largest float32 below 2^32: whole days above it saturate.
inline constexpr float kWholeDaysBound = 4294967040.0f;

// The whole days of an age: truncated towards zero, saturating at the u32
// range; negative and NaN ages give 0.
std::uint32_t whole_days(float age_days);

}  // namespace governance

// The entry of a stored cell memory registers: the stored importance held
// to 0..100 (a NaN one stays NaN: the rules handle it), age 0, the stored
// tier. Inline: an open registers every stored cell.
inline GovernanceEntry registered_entry(float importance, Tier tier) {
    if (importance < 0.0f) importance = 0.0f;
    if (importance > 100.0f) importance = 100.0f;
    return GovernanceEntry{importance, 0.0f, tier};
}

// Moves the tier after the importance changed. A NaN importance leaves it.
void apply_tier_transitions(GovernanceEntry& entry);

// Importance + 3, capped at 100 (a NaN sum gives 100), then the transitions.
void reinforce(GovernanceEntry& entry);

// Adds `days` (any sign) to the age; every whole day crossed upwards decays
// the importance once (at most 10000 days per call), then the transitions.
void advance_age(GovernanceEntry& entry, float days);

// n days of decay: importance x 0.995^n, the power taken by square and
// multiply in float32; never below 0, and a NaN product gives 0.
void decay_importance(GovernanceEntry& entry, std::uint32_t n);

// exp(max(age, 0) / -30) in float32; a NaN age counts as 0.
float recency_factor(float age_days);

// 1.0 Draft, 1.1 Validated, 1.25 Core.
float tier_boost(Tier tier);

}  // namespace qmr
