// Salience modes: a pack write may derive its salience from the values of
// its retrieval key instead of taking the caller's number.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qmr::py {

inline constexpr float SALIENCE_SCALE = 50.0f;
inline constexpr float SALIENCE_CAP = 100.0f;

struct SalienceMode {
    enum class Kind { Explicit, L2, Max };
    Kind kind;

    // "none" and "explicit" are Explicit, "l2" L2, "max" Max; compared
    // exactly (case included); anything else is refused.
    static std::optional<SalienceMode> parse(std::string_view text);
};

// The salience a pack write passes on. Without a mode, for Explicit, or for
// a key of at most 64 values it is `salience`; otherwise the values after
// the first 64 (header or not) are measured: Max takes the largest absolute
// value (NaN never wins), L2 the Euclidean norm divided by their count; the
// result is SALIENCE_SCALE times that, capped at SALIENCE_CAP (NaN gives the
// cap). A refused mode raises ValueError.
float salience_from_mode(const std::optional<std::string>& mode, std::span<const float> values, float salience);

}  // namespace qmr::py
