#include "qmr/core/cpu_features.h"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace qmr {

bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

bool cpu_has_popcnt() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("popcnt") != 0;
    }();
    return has;
}

bool cpu_has_avx512() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl");
    }();
    return has;
}

bool cpu_has_avx512_dq() {
    static const bool has = [] {
        __builtin_cpu_init();
        return cpu_has_avx512() && __builtin_cpu_supports("avx512dq") != 0;
    }();
    return has;
}

bool cpu_has_avx512_popcount() {
    static const bool has = [] {
        __builtin_cpu_init();
        return cpu_has_avx512() && __builtin_cpu_supports("avx512vpopcntdq") != 0;
    }();
    return has;
}

bool cpu_has_avx512_vnni() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vnni") != 0;
    }();
    return has;
}

namespace {

// The state components the system saves (XCR0); only when the processor
// lets the system enable them (OSXSAVE), else xgetbv faults.
std::uint64_t enabled_state() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 27)) == 0) return 0;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

}  // namespace

bool cpu_has_amx_int8() {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
        constexpr unsigned kTile = 1u << 24, kInt8 = 1u << 25;
        if ((d & kTile) == 0 || (d & kInt8) == 0) return false;
        constexpr std::uint64_t kTileState = (1u << 17) | (1u << 18);  // XTILECFG, XTILEDATA
        if ((enabled_state() & kTileState) != kTileState) return false;
        // The tile data is saved only for processes that ask for it
        // (ARCH_REQ_XCOMP_PERM for XFEATURE_XTILEDATA); an old kernel, a
        // signal stack too small for the larger frame or a guest without it
        // refuses.
        constexpr long kReqXcompPerm = 0x1023, kXtileData = 18;
        return syscall(SYS_arch_prctl, kReqXcompPerm, kXtileData) == 0;
    }();
    return has;
}

}  // namespace qmr
