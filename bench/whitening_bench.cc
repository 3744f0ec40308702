// The whitened refinement's first read after a write: an insert invalidates
// the cached whitening matrix, so the next request rebuilds the covariance
// and its eigendecomposition. Measured per token width on a stage holding
// 4096 correlated rows, eager tier: the whitening matrix alone, and a whole
// whitened rescoring of ten 32-row hits for a 32-row query. Beside them, in
// the same run, Eigen's SelfAdjointEigenSolver alone on the same
// covariance, for scale.
#include <benchmark/benchmark.h>

#include <Eigen/Eigenvalues>

#include <random>
#include <vector>

#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/per_token_index.h"
#include "qmr/retrieval/refinement.h"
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

// A stage of the given width holding kRows correlated rows, its next cell id
// and one more key to insert.
struct Stage {
    qmr::PerTokenIndex idx{true, qmr::PipelineConfig{}, 512, 32768, true};
    qmr::CellId next_id = 0;
    std::vector<float> next_key;

    explicit Stage(std::size_t width) {
        std::mt19937 rng(11);
        std::vector<std::vector<float>> directions;
        for (int i = 0; i < 8; ++i) directions.push_back(qmr::bench::random_vec(rng, width));
        for (; next_id < kRows / kRowsPerCell; ++next_id) idx.insert(next_id, 0, correlated_key(rng, width, directions));
        next_key = correlated_key(rng, width, directions);
    }
};

void BM_WhitenedFirstReadAfterWrite(benchmark::State& state) {
    Stage s(static_cast<std::size_t>(state.range(0)));
    if (!s.idx.whitening_matrix()) state.SkipWithError("whitening failed");
    for (auto _ : state) {
        state.PauseTiming();
        s.idx.insert(s.next_id++, 0, s.next_key);  // the write: the cached matrix is stale
        state.ResumeTiming();
        auto w = s.idx.whitening_matrix();
        if (!w || !*w) state.SkipWithError("no whitening matrix");
        benchmark::DoNotOptimize(w);
    }
}

void BM_WhitenedRescoreAfterWrite(benchmark::State& state) {
    Stage s(static_cast<std::size_t>(state.range(0)));
    const std::vector<float> query = s.next_key;
    std::vector<qmr::SearchHit> hits;
    for (qmr::CellId id = 0; id < 10; ++id) hits.push_back(qmr::SearchHit{id, 0, 0.0f});
    const qmr::WhiteningStrategy strategy;
    if (!strategy.refine(s.idx, query, hits, hits.size(), std::nullopt, nullptr)) state.SkipWithError("refine failed");
    for (auto _ : state) {
        state.PauseTiming();
        s.idx.insert(s.next_id++, 0, s.next_key);
        state.ResumeTiming();
        auto refined = strategy.refine(s.idx, query, hits, hits.size(), std::nullopt, nullptr);
        if (!refined) state.SkipWithError("refine failed");
        benchmark::DoNotOptimize(refined);
    }
}

void BM_EigenSolverAlone(benchmark::State& state) {
    const auto width = static_cast<Eigen::Index>(state.range(0));
    Stage s(static_cast<std::size_t>(width));
    auto cov = s.idx.covariance();
    if (!cov || !*cov) {
        state.SkipWithError("no covariance");
        return;
    }
    Eigen::MatrixXd m(width, width);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = (**cov)[static_cast<std::size_t>(i)];
    for (auto _ : state) {
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(m);
        benchmark::DoNotOptimize(solver.eigenvectors().data());
    }
}

}  // namespace

BENCHMARK(BM_WhitenedFirstReadAfterWrite)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhitenedRescoreAfterWrite)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EigenSolverAlone)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
