// Flat scan over 100k pooled keys of dimension 128: the whole stage search,
// and its f32 kernel alone on the AVX2 and scalar paths.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "random_vectors.h"

#include "qmr/retrieval/flat_index.h"
#include "qmr/retrieval/simd_distance.h"

namespace {

constexpr std::size_t kEntries = 100000;
constexpr std::size_t kDim = 128;

using qmr::bench::random_vec;

// Keys come from an rng seeded with 1, and the query is drawn after all 100000 of them from the
// same stream, so it is fresh each run yet the same between runs.
void FlatScan(benchmark::State& state) {
    std::mt19937 rng(1);
    qmr::FlatIndex flat;
    for (std::size_t i = 0; i < kEntries; ++i) flat.insert(i, i % 5, random_vec(rng, kDim));
    const auto q = random_vec(rng, kDim);
    const auto k = static_cast<std::size_t>(state.range(0));
    // DoNotOptimize keeps each scan's result alive so the call is not dropped; k is 10 or 1000 per
    // registration.
    for (auto _ : state) benchmark::DoNotOptimize(flat.scan(q, k, std::nullopt));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEntries));
}

using Kernel = void (*)(const float*, const float*, std::size_t, std::size_t, float*);

void BlockKernel(benchmark::State& state, Kernel kernel) {
    if (kernel == &qmr::dot_f32_blocks_avx2 && !qmr::cpu_has_avx2()) {
        state.SkipWithError("no AVX2 on this CPU");
        return;
    }
    std::mt19937 rng(2);
    // Integer division, so the block count times the lane count equals kEntries only when the lane
    // count divides 100000.
    const std::size_t n_blocks = kEntries / qmr::F32_LANES;
    const auto blocks = random_vec(rng, n_blocks * qmr::F32_LANES * kDim);
    const auto q = random_vec(rng, kDim);
    std::vector<float> out(n_blocks * qmr::F32_LANES);
    for (auto _ : state) {
        kernel(q.data(), blocks.data(), kDim, n_blocks, out.data());
        // ClobberMemory makes the writes to out count as observed, since nothing reads them.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEntries));
    // Bytes count only the block data read per pass, not the query: 100000 × 128 × 4 = 51,200,000
    // when the lanes divide evenly.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blocks.size() * sizeof(float)));
}

}  // namespace

BENCHMARK(FlatScan)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BlockKernel, scalar, &qmr::dot_f32_blocks_scalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BlockKernel, avx2, &qmr::dot_f32_blocks_avx2)->Unit(benchmark::kMillisecond);
