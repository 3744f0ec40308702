// Identifiers, tier and edge codes shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>

namespace qmr {

using CellId = std::uint64_t;
using PackId = std::uint64_t;
using OwnerId = std::uint64_t;

// Layer value that marks a retrieval-key cell: a pack's key cell and each of
// its view-key cells.
inline constexpr std::uint16_t KEY_CELL_LAYER = 0xFFFE;

// `aux` value carried by view-key cells.
inline constexpr std::uint64_t VIEW_KEY_AUX = ~std::uint64_t{0};

enum class Tier : std::uint8_t { Draft = 0, Validated = 1, Core = 2 };

// A stored tier byte above 2 is invalid: the caller reports it.
std::optional<Tier> tier_from_byte(std::uint8_t b);
const char* tier_name(Tier t);

enum class EdgeType : std::uint8_t {
    CausedBy = 0,
    Follows = 1,
    Contradicts = 2,
    Supports = 3,
};

// In queries this code stands for any edge kind.
inline constexpr std::uint8_t EDGE_TYPE_ANY = 4;

std::optional<EdgeType> edge_type_from_byte(std::uint8_t b);

// Importance given to a new cell or pack for the caller's salience: clamped to
// 0..100, plus 5, capped at 100. A NaN salience gives 100.
float initial_importance(float salience);

// Tier given to a new cell or pack: Core from 85, Validated from 65.
Tier initial_tier(float importance);

}  // namespace qmr
