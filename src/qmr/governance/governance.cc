/*
 * Applies the governance rules to a single GovernanceEntry. reinforce raises importance, and
 * advance_age turns age that has passed into whole-day decay steps; both then call
 * apply_tier_transitions. recency_factor and tier_boost give score multipliers.
 */
#include "qmr/governance/governance.h"

#include <algorithm>
#include <cmath>

namespace qmr {

namespace governance {

std::uint32_t whole_days(float age_days) {
    // Written out: converting an out-of-range float to an integer is
    // undefined behaviour. `!(x >= 0)` also catches NaN.
    if (!(age_days >= 0.0f)) return 0;
    if (age_days > kWholeDaysBound) return UINT32_MAX;
    return static_cast<std::uint32_t>(age_days);
}

}  // namespace governance

using namespace governance;

void apply_tier_transitions(GovernanceEntry& e) {
    const float i = e.importance;
    switch (e.tier) {
        case Tier::Draft:
            if (i >= kRiseToValidated) {
                e.tier = Tier::Validated;
                // A Draft entry at 90 goes straight to Core in one call.
                if (i >= kRiseToCore) e.tier = Tier::Core;
            }
            break;
        case Tier::Validated:
            if (i >= kRiseToCore) {
                e.tier = Tier::Core;
            } else if (i < kFallToDraft) {
                e.tier = Tier::Draft;
            }
            break;
        case Tier::Core:
            if (i < kFallToValidated) {
                e.tier = Tier::Validated;
                // A Core entry at 30 drops to Draft in one call.
                if (i < kFallToDraft) e.tier = Tier::Draft;
            }
            break;
    }
}

void reinforce(GovernanceEntry& e) {
    const float sum = e.importance + kReinforcementStep;
    e.importance = sum < kImportanceCeiling ? sum : kImportanceCeiling;  // NaN gives the ceiling
    apply_tier_transitions(e);
}

void decay_importance(GovernanceEntry& e, std::uint32_t n) {
    // With n=5 (binary 101), result starts at 0.995; the loop squares base to 0.995^2 and then to
    // 0.995^4, and multiplies the latter in, giving 0.995^5.
    float result = (n & 1u) ? kDailyDecay : 1.0f;
    float base = kDailyDecay;
    for (std::uint32_t rest = n >> 1; rest != 0; rest >>= 1) {
        base = base * base;
        if (rest & 1u) result = result * base;
    }
    const float product = e.importance * result;
    e.importance = product > 0.0f ? product : 0.0f;  // NaN gives 0
}

void advance_age(GovernanceEntry& e, float days) {
    const std::uint32_t old_days = whole_days(e.age_days);
    e.age_days = e.age_days + days;
    const std::uint32_t new_days = whole_days(e.age_days);
    // With age 0.9 plus 0.2, giving 1.1, one day is crossed and one decay applies; a negative
    // `days` value never decays.
    if (new_days > old_days) {
        decay_importance(e, std::min(new_days - old_days, kLongestDecayDays));
        apply_tier_transitions(e);
    }
}

float recency_factor(float age_days) {
    const float age = age_days > 0.0f ? age_days : 0.0f;  // NaN and negatives count as 0
    // At age 0 the factor is 1, and at age 30 it is e^-1, about 0.368.
    return std::exp(age / kRecencyDivisor);
}

float tier_boost(Tier tier) {
    switch (tier) {
        case Tier::Draft: return 1.0f;
        case Tier::Validated: return 1.1f;
        case Tier::Core: return 1.25f;
    }
    return 1.0f;
}

}  // namespace qmr
