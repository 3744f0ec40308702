#include "qmr/core/ids.h"

#include <cmath>

namespace qmr {

std::optional<Tier> tier_from_byte(std::uint8_t b) {
    if (b > 2) return std::nullopt;
    return static_cast<Tier>(b);
}

const char* tier_name(Tier t) {
    switch (t) {
        case Tier::Draft: return "Draft";
        case Tier::Validated: return "Validated";
        case Tier::Core: return "Core";
    }
    return "Draft";
}

std::optional<EdgeType> edge_type_from_byte(std::uint8_t b) {
    if (b > 3) return std::nullopt;
    return static_cast<EdgeType>(b);
}

float initial_importance(float salience) {
    // Written out rather than with std::min/std::max: those do not carry NaN
    // through, and a NaN salience must end at 100.
    if (std::isnan(salience)) return 100.0f;
    float s = salience < 0.0f ? 0.0f : salience;
    s = s > 100.0f ? 100.0f : s;
    float imp = s + 5.0f;
    return imp > 100.0f ? 100.0f : imp;
}

Tier initial_tier(float importance) {
    if (importance >= 85.0f) return Tier::Core;
    if (importance >= 65.0f) return Tier::Validated;
    return Tier::Draft;
}

}  // namespace qmr
