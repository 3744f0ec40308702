// Graph index over pooled keys of dimension 128: the exact build of 10k and
// 100k nodes, and over 10k nodes a search at the engine's list sizes and a
// save and load of vamana.idx.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <vector>

#include "random_vectors.h"

#include "qmr/index/vamana/vamana_index.h"

namespace {

// The default corpus size: corpus() with no argument gives 10k vectors, and the search and
// save/load benchmarks both use it.
constexpr std::size_t kNodes = 10000;
constexpr std::size_t kDim = 128;
// Passed together with kDim to every VamanaIndex built in this file.
constexpr std::size_t kDegree = 16;

using qmr::bench::random_vec;

// The fixed seed 3 makes every call give the same vectors for the same count, so the 10k corpus is
// the first 10k vectors of the 100k corpus, and repeated runs measure identical data.
std::vector<std::vector<float>> corpus(std::size_t nodes = kNodes) {
    std::mt19937 rng(3);
    std::vector<std::vector<float>> v;
    for (std::size_t i = 0; i < nodes; ++i) v.push_back(random_vec(rng, kDim));
    return v;
}

// Inserts each vector under its position as id and does not build; each caller runs build()
// itself, either timed or untimed.
qmr::VamanaIndex filled(const std::vector<std::vector<float>>& v) {
    qmr::VamanaIndex index(kDim, kDegree);
    for (std::size_t i = 0; i < v.size(); ++i) index.insert_vector(i, v[i]);
    return index;
}

// Only build() is timed, because filling is done while timing is paused. Items are iterations
// times nodes: 3 iterations at 10000 nodes report 30000.
void VamanaBuild(benchmark::State& state) {
    const auto nodes = static_cast<std::size_t>(state.range(0));
    const auto v = corpus(nodes);
    for (auto _ : state) {
        state.PauseTiming();
        qmr::VamanaIndex index = filled(v);
        state.ResumeTiming();
        index.build();
        benchmark::DoNotOptimize(index.entry());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nodes));
}

// The argument is k (3, 10 or 40). Sixty-four queries come from a separate seed, 4, and are used
// in turn through i++ % 64.
void VamanaSearch(benchmark::State& state) {
    const auto v = corpus();
    qmr::VamanaIndex index = filled(v);
    index.build();
    std::mt19937 rng(4);
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 64; ++i) queries.push_back(random_vec(rng, kDim));
    const auto k = static_cast<std::size_t>(state.range(0));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(index.search(queries[i++ % queries.size()], k, std::nullopt));
}

// Each iteration times one save and one load into the same directory, which is removed after the
// loop. Load takes the id-to-vector map built here next to the directory.
void VamanaSaveLoad(benchmark::State& state) {
    const auto v = corpus();
    qmr::VamanaIndex index = filled(v);
    index.build();
    qmr::VamanaVectors vectors;
    for (std::size_t i = 0; i < v.size(); ++i) vectors.emplace(i, v[i]);
    const auto dir = std::filesystem::temp_directory_path() / "qmr-bench-vamana";
    std::filesystem::create_directories(dir);
    for (auto _ : state) {
        if (!index.save(dir.string())) state.SkipWithError("save failed");
        auto loaded = qmr::VamanaIndex::load(dir.string(), vectors);
        if (!loaded || !loaded->has_value()) state.SkipWithError("load failed");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

// The build's cost grows with the square of the node count: 100k nodes run
// once.
BENCHMARK(VamanaBuild)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(VamanaBuild)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(VamanaSearch)->Arg(3)->Arg(10)->Arg(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(VamanaSaveLoad)->Unit(benchmark::kMillisecond);
