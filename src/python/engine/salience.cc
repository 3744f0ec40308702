/*
 * Parses a salience mode name and works out the salience a pack write passes on. For L2 or Max,
 * the salience comes from the key's values after the encoding header, scaled and capped. Otherwise
 * the caller's salience passes through unchanged.
 */
#include "engine/salience.h"

#include <cmath>

#include "frame/errors.h"
#include "qmr/retrieval/key_view.h"

namespace qmr::py {

std::optional<SalienceMode> SalienceMode::parse(std::string_view text) {
    if (text == "none" || text == "explicit") return SalienceMode{Kind::Explicit};
    if (text == "l2") return SalienceMode{Kind::L2};
    if (text == "max") return SalienceMode{Kind::Max};
    return std::nullopt;
}

float salience_from_mode(const std::optional<std::string>& mode, std::span<const float> values, float salience) {
    if (!mode) return salience;
    const std::optional<SalienceMode> parsed = SalienceMode::parse(*mode);
    if (!parsed) {
        raise(PyExc_ValueError, "unknown salience_mode " + *mode + "; expected one of \"l2\", \"max\", \"none\"");
    }
    // A key no longer than the header leaves nothing to measure, so the given salience stands.
    if (parsed->kind == SalienceMode::Kind::Explicit || values.size() <= ENCODING_HEADER_SIZE) return salience;
    const std::span<const float> measured = values.subspan(ENCODING_HEADER_SIZE);
    float m = 0.0f;
    if (parsed->kind == SalienceMode::Kind::Max) {
        for (float v : measured) {
            // Because NaN fails every comparison, a NaN value never replaces m here.
            if (std::fabs(v) > m) m = std::fabs(v);
        }
    } else {
        float sum = 0.0f;
        for (float v : measured) sum += v * v;
        // The norm is divided by the count, not its square root: four values of 1.0 give sqrt(4)/4
        // = 0.5, which scales to 25.
        m = std::sqrt(sum) / static_cast<float>(measured.size());
    }
    const float scaled = SALIENCE_SCALE * m;
    // NaN fails every comparison, so it is mapped to the cap explicitly rather than left to the
    // test below.
    if (std::isnan(scaled)) return SALIENCE_CAP;
    return scaled < SALIENCE_CAP ? scaled : SALIENCE_CAP;
}

}  // namespace qmr::py
