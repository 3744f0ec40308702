// INT8 dot kernel: AVX2 path against the scalar path, with both vectors in
// cache and with one query streamed against rows from memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qmr/retrieval/simd_distance.h"

namespace {

using Kernel = std::int32_t (*)(const std::int8_t*, const std::int8_t*, std::size_t);

std::vector<std::int8_t> random_codes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-128, 127);
    std::vector<std::int8_t> v(n);
    for (auto& x : v) x = static_cast<std::int8_t>(d(rng));
    return v;
}

bool usable(benchmark::State& state, Kernel k) {
    if (k == &qmr::dot_i8_avx2 && !qmr::cpu_has_avx2()) {
        state.SkipWithError("no AVX2 on this CPU");
        return false;
    }
    return true;
}

// One pair of vectors, hot in cache: vectors per second.
void InCache(benchmark::State& state, Kernel kernel) {
    if (!usable(state, kernel)) return;
    const auto dim = static_cast<std::size_t>(state.range(0));
    const auto a = random_codes(dim, 1), b = random_codes(dim, 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kernel(a.data(), b.data(), dim));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(dim));
}

// One query against 256 MiB of rows, far beyond the caches: the bytes per
// second of rows streamed from memory on one core.
void FromMemory(benchmark::State& state, Kernel kernel) {
    if (!usable(state, kernel)) return;
    const auto dim = static_cast<std::size_t>(state.range(0));
    const std::size_t rows = (std::size_t{256} << 20) / dim;
    static const auto matrix = random_codes(std::size_t{256} << 20, 3);
    const auto q = random_codes(dim, 4);
    for (auto _ : state) {
        std::int32_t acc = 0;
        for (std::size_t r = 0; r < rows; ++r) acc ^= kernel(q.data(), matrix.data() + r * dim, dim);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rows * dim));
}

}  // namespace

BENCHMARK_CAPTURE(InCache, scalar, &qmr::dot_i8_scalar)->Arg(128)->Arg(4096);
BENCHMARK_CAPTURE(InCache, avx2, &qmr::dot_i8_avx2)->Arg(128)->Arg(4096);
BENCHMARK_CAPTURE(FromMemory, scalar, &qmr::dot_i8_scalar)->Arg(128)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FromMemory, avx2, &qmr::dot_i8_avx2)->Arg(128)->Arg(4096)->Unit(benchmark::kMillisecond);
