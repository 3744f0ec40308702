// The whitened refinement's first read after a write: an insert invalidates
// the cached whitening matrix, so the next request rebuilds the covariance
// and its eigendecomposition. Measured per token width on a stage holding
// 4096 correlated rows, eager tier.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/per_token_index.h"
#include "random_vectors.h"

namespace {

constexpr std::size_t kRowsPerCell = 32;
constexpr std::size_t kRows = 4096;

// Rows with a covariance far from the identity: each row mixes a few shared
// directions into independent noise.
std::vector<float> correlated_key(std::mt19937& rng, std::size_t width,
                                  const std::vector<std::vector<float>>& directions) {
    std::vector<float> data = qmr::bench::random_vec(rng, kRowsPerCell * width);
    std::normal_distribution<float> weight(0.0f, 3.0f);
    for (std::size_t r = 0; r < kRowsPerCell; ++r) {
        for (const auto& dir : directions) {
            const float w = weight(rng);
            for (std::size_t i = 0; i < width; ++i) data[r * width + i] += w * dir[i];
        }
    }
    return qmr::encode_token_key(data, width);
}

void BM_WhitenedFirstReadAfterWrite(benchmark::State& state) {
    const auto width = static_cast<std::size_t>(state.range(0));
    std::mt19937 rng(11);
    std::vector<std::vector<float>> directions;
    for (int i = 0; i < 8; ++i) directions.push_back(qmr::bench::random_vec(rng, width));
    qmr::PerTokenIndex idx(true, qmr::PipelineConfig{}, 512, 32768, true);
    qmr::CellId id = 0;
    for (; id < kRows / kRowsPerCell; ++id) idx.insert(id, 0, correlated_key(rng, width, directions));
    if (!idx.whitening_matrix()) state.SkipWithError("whitening failed");
    const auto next = correlated_key(rng, width, directions);
    for (auto _ : state) {
        state.PauseTiming();
        idx.insert(id++, 0, next);  // the write: the cached matrix is stale
        state.ResumeTiming();
        auto w = idx.whitening_matrix();
        if (!w || !*w) state.SkipWithError("no whitening matrix");
        benchmark::DoNotOptimize(w);
    }
}

}  // namespace

BENCHMARK(BM_WhitenedFirstReadAfterWrite)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
