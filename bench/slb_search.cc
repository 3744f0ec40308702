// SLB search over a full buffer of 4096 keys of dimension 128.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "random_vectors.h"

#include "qmr/retrieval/slb.h"

namespace {

using qmr::bench::random_vec;

// The buffer is filled with 4096 random keys, with owners cycling i % 7, and then each iteration
// times one search for the k best.
void SlbSearch(benchmark::State& state) {
    const std::size_t keys = 4096, dim = 128;
    const auto k = static_cast<std::size_t>(state.range(0));
    std::mt19937 rng(9);
    qmr::SLB slb(keys, dim);
    for (std::size_t i = 0; i < keys; ++i) slb.insert(i, i % 7, random_vec(rng, dim));
    const auto query = random_vec(rng, dim);
    for (auto _ : state) benchmark::DoNotOptimize(slb.search(query, k));
    // Each search counts as 4096 items, one per key held in the buffer.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys));
}

// Refreshing a full buffer with new ids: every insert evicts.
void SlbChurn(benchmark::State& state) {
    const std::size_t dim = 128;
    std::mt19937 rng(10);
    qmr::SLB slb(4096, dim);
    const auto key = random_vec(rng, dim);
    qmr::CellId next = 0;
    // The ids keep increasing, so no id is ever inserted twice and every insert reuses the same
    // key.
    for (auto _ : state) slb.insert(next++, 0, key);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Searches run for k of 10 and 100 and are reported in microseconds.
BENCHMARK(SlbSearch)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(SlbChurn);
