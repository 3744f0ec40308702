/*
 * Reads the realtime clock as nanoseconds since the Unix epoch, at 64 and 128 bits; a failed read
 * or a pre-epoch time gives 0.
 */
#include "qmr/core/clock.h"

#include <ctime>

namespace qmr {

namespace {
bool read_realtime(timespec& ts) {
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
    // Negative seconds would wrap in the unsigned conversion.
    return ts.tv_sec >= 0;
}
}  // namespace

std::uint64_t now_unix_nanos() {
    timespec ts{};
    if (!read_realtime(ts)) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

unsigned __int128 now_unix_nanos_u128() {
    timespec ts{};
    if (!read_realtime(ts)) return 0;
    return static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + static_cast<unsigned __int128>(ts.tv_nsec);
}

}  // namespace qmr
