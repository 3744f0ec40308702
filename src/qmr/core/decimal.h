// Decimal numbers in file names: an optional "+", then one or more ASCII
// digits and nothing else, within 32 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qmr {

inline std::optional<std::uint32_t> parse_u32_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace qmr
