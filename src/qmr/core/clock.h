// Wall-clock timestamps stored in records and logs.
#pragma once

#include <cstdint>

namespace qmr {

// Nanoseconds since the Unix epoch (seconds * 1e9 + sub-second nanoseconds,
// wrapping); 0 when the clock reads before the epoch.
std::uint64_t now_unix_nanos();

// The same instant at 128-bit width (used by the scheduled-actions file).
unsigned __int128 now_unix_nanos_u128();

}  // namespace qmr
