// Per-token search over 10k cells of 32 rows x 128 dims with a 32-row
// query: the fetcher search (lazy tier, rows from the INT8 cache) and the
// INT8 search (eager tier); the row-pair kernel alone on both paths; and the
// storage reads of a per-token query over 5k plain-key cells; and the coarse
// stage alone over 10k and 100k plain-key cells.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "random_vectors.h"

#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/per_token_index.h"
#include "qmr/retrieval/row_block_kernel.h"

namespace {

constexpr std::size_t kCells = 10000;
constexpr std::size_t kRows = 32;
constexpr std::size_t kDim = 128;
constexpr std::size_t kQueryRows = 32;

using qmr::bench::random_vec;

std::unique_ptr<qmr::PerTokenIndex> build(bool eager) {
    std::mt19937 rng(7);
    auto idx = std::make_unique<qmr::PerTokenIndex>(true, qmr::PipelineConfig{}, 512, 32768, eager);
    for (std::size_t c = 0; c < kCells; ++c) {
        idx->insert(c, c % 4, qmr::encode_token_key(random_vec(rng, kRows * kDim), kDim));
    }
    return idx;
}

std::vector<float> query() {
    std::mt19937 rng(8);
    return qmr::encode_token_key(random_vec(rng, kQueryRows * kDim), kDim);
}

const qmr::KeyFetcher kNoStorage([](qmr::CellId) { return std::optional<std::vector<float>>{}; });

void FetcherSearch(benchmark::State& state) {
    static const auto idx = build(false);
    const auto q = query();
    const auto k = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(idx->search_with_fetcher(q, k, std::nullopt, nullptr, kNoStorage));
}

void Int8Search(benchmark::State& state) {
    static const auto idx = build(true);
    const auto q = query();
    const auto k = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(idx->search(q, k, std::nullopt));
}

using Kernel = void (*)(const float*, std::size_t, std::size_t, const float*, std::size_t, std::size_t, float*);

// One candidate cell's row pairs: 32 rows x 32 query rows x 128 values.
void RowPairKernel(benchmark::State& state, Kernel kernel) {
    if (kernel == &qmr::dot_rows_blocks_avx2 && !qmr::cpu_has_avx2()) {
        state.SkipWithError("no AVX2 on this CPU");
        return;
    }
    std::mt19937 rng(9);
    const auto rows = random_vec(rng, kRows * kDim);
    const auto qrows = random_vec(rng, kQueryRows * kDim);
    const auto blocks = qmr::interleave_rows(qrows.data(), kQueryRows, kDim, kDim);
    std::vector<float> out(kRows * kQueryRows);
    for (auto _ : state) {
        kernel(rows.data(), kRows, kDim, blocks.data(), kDim, kQueryRows / qmr::F32_LANES, out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows * kQueryRows));
}

// Storage reads of one per-token query over 5k cells whose keys are plain:
// none can yield token rows, so none is read.
void PlainCellFetches(benchmark::State& state) {
    std::mt19937 rng(10);
    qmr::PerTokenIndex idx(true, qmr::PipelineConfig{}, 512, 32768, false);
    for (std::size_t c = 0; c < 5000; ++c) idx.insert(c, 0, random_vec(rng, kDim));
    std::size_t fetches = 0;
    const qmr::KeyFetcher counting([&](qmr::CellId) {
        ++fetches;
        return std::optional<std::vector<float>>(random_vec(rng, kDim));
    });
    const auto q = qmr::encode_token_key(random_vec(rng, 4 * kDim), kDim);
    for (auto _ : state) benchmark::DoNotOptimize(idx.search_with_fetcher(q, 10, std::nullopt, nullptr, counting));
    state.counters["fetches_per_query"] =
        benchmark::Counter(static_cast<double>(fetches) / static_cast<double>(state.iterations()));
}

// The coarse stage alone over plain 128-float keys (as the engine stores
// retrieval keys) for a 32-row query, asked for 80 hits as the engine's
// pipeline asks it for a pack read of k = 10: one pooled dot product per
// cell and the best 5120 kept.
void CoarseCandidates(benchmark::State& state) {
    std::mt19937 rng(11);
    qmr::PerTokenIndex idx(true, qmr::PipelineConfig{}, 512, 32768, false);
    const auto cells = static_cast<std::size_t>(state.range(0));
    for (std::size_t c = 0; c < cells; ++c) idx.insert(c, c % 16, random_vec(rng, kDim));
    const auto q = query();
    for (auto _ : state) benchmark::DoNotOptimize(idx.coarse_candidates(q, 80, std::nullopt));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cells));
}

}  // namespace

BENCHMARK(CoarseCandidates)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(FetcherSearch)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(Int8Search)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RowPairKernel, scalar, &qmr::dot_rows_blocks_scalar)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RowPairKernel, avx2, &qmr::dot_rows_blocks_avx2)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainCellFetches)->Unit(benchmark::kMillisecond);
