// Seconds given as a double (from Python) split into whole seconds and
// nanoseconds, exactly: the nanoseconds are the exact fraction times 1e9
// rounded to the nearest integer, ties to even, with a carry into the
// seconds when that reaches 1e9.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qmr {

struct SplitSeconds {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1,000,000,000

    bool operator==(const SplitSeconds&) const = default;

    // As a nanosecond duration; saturates at its largest value (about 292
    // years), which no interval of a running process reaches anyway.
    std::chrono::nanoseconds as_nanoseconds() const;
};

// Nothing for a value that is negative, not a number, infinite, or not
// below `limit` (negative zero counts as zero).
std::optional<SplitSeconds> split_seconds(double x, double limit);

}  // namespace qmr
