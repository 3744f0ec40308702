#include "qmr/core/seconds.h"

#include <cmath>
#include <limits>

namespace qmr {

namespace {

constexpr std::uint64_t kNanosPerSec = 1000000000u;

// round(frac * 1e9), ties to even, for 0 < frac < 1, without the rounding
// error of a floating-point product: frac is mant / 2^shift exactly.
std::uint64_t fraction_to_nanos(double frac) {
    int exp = 0;
    const double m = std::frexp(frac, &exp);  // frac = m * 2^exp, m in [0.5, 1), exp <= 0
    const auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
    const int shift = 53 - exp;
    // mant * 1e9 < 2^83: beyond this shift the product is below one half.
    if (shift > 100) return 0;
    const unsigned __int128 num = static_cast<unsigned __int128>(mant) * kNanosPerSec;
    unsigned __int128 q = num >> shift;
    const unsigned __int128 rem = num - (q << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rem > half || (rem == half && (q & 1) != 0)) ++q;
    return static_cast<std::uint64_t>(q);
}

}  // namespace

std::optional<SplitSeconds> split_seconds(double x, double limit) {
    if (!(x >= 0.0) || !std::isfinite(x) || !(x < limit)) return std::nullopt;
    const double whole = std::floor(x);
    const double frac = x - whole;  // exact
    SplitSeconds out{static_cast<std::uint64_t>(whole), 0};
    if (frac > 0.0) {
        const std::uint64_t nanos = fraction_to_nanos(frac);
        if (nanos >= kNanosPerSec) {
            ++out.secs;
        } else {
            out.nanos = static_cast<std::uint32_t>(nanos);
        }
    }
    return out;
}

std::chrono::nanoseconds SplitSeconds::as_nanoseconds() const {
    constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
    if (secs > static_cast<std::uint64_t>(kMax - nanos) / kNanosPerSec) return std::chrono::nanoseconds(kMax);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * kNanosPerSec + nanos));
}

}  // namespace qmr
