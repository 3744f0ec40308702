// The first open after new packs against a warm open of the same store, with
// the graph stage on: packs of one 128-float unit key and 4 layers of 1024
// floats, 100k of them (QMR_BENCH_GRAPH_PACKS sets another count, such as
// 1000000; building that store's first graph takes most of an hour). Each
// round opens the unchanged store (warm), writes 1000 packs in one batch,
// and opens it again (first open: the saved graph is brought up to date).
// The ratio first / warm is measured within the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "qmr/engine/engine.h"
#include "median.h"
#include "random_vectors.h"
#include "scratch_dir.h"

namespace {

using qmr::bench::median;
using qmr::Engine;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeyDim = 128;
constexpr std::size_t kLayers = 4;
constexpr std::size_t kLayerLen = 1024;
constexpr std::size_t kBatch = 1000;

std::size_t store_packs() {
    const char* v = std::getenv("QMR_BENCH_GRAPH_PACKS");
    return v != nullptr ? std::strtoull(v, nullptr, 10) : 100000;
}

std::vector<qmr::PackWriteRequest> batch(std::mt19937& rng, const std::vector<std::vector<float>>& layers) {
    std::vector<qmr::PackWriteRequest> out;
    for (std::size_t i = 0; i < kBatch; ++i) {
        qmr::PackWriteRequest r;
        r.owner = i % 16;
        r.retrieval_key = qmr::bench::random_vec(rng, kKeyDim);
        float norm = 0.0f;
        for (float x : r.retrieval_key) norm += x * x;
        for (float& x : r.retrieval_key) x /= std::sqrt(norm);
        for (std::size_t l = 0; l < kLayers; ++l)
            r.layer_payloads.push_back({static_cast<std::uint16_t>(l), layers[l]});
        r.salience = 50.0f;
        out.push_back(std::move(r));
    }
    return out;
}

Engine open(const std::string& dir) {
    auto e = Engine::open(dir, std::nullopt, qmr::DEFAULT_VAMANA_THRESHOLD);
    if (!e) {
        std::fprintf(stderr, "open failed: %s\n", e.error().message().c_str());
        std::abort();
    }
    return std::move(*e);
}

double seconds_to_open(const std::string& dir) {
    const auto t0 = Clock::now();
    Engine e = open(dir);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(e.has_vamana());
    return s;
}

void GraphRefresh(benchmark::State& state) {
    const std::size_t packs = store_packs();
    qmr::bench::ScratchDir dir;
    std::mt19937 rng(17);
    std::vector<std::vector<float>> layers;
    for (std::size_t l = 0; l < kLayers; ++l) layers.push_back(qmr::bench::random_vec(rng, kLayerLen));
    {
        Engine e = open(dir.path);
        for (std::size_t n = 0; n < packs; n += kBatch) {
            if (!e.mem_write_batch_packs(batch(rng, layers))) std::abort();
        }
    }
    // The first open of the filled store links its whole graph once.
    (void)seconds_to_open(dir.path);

    std::vector<double> warm, first;
    for (auto _ : state) {
        warm.push_back(seconds_to_open(dir.path));
        {
            Engine e = open(dir.path);
            if (!e.mem_write_batch_packs(batch(rng, layers))) std::abort();
        }
        first.push_back(seconds_to_open(dir.path));
        state.SetIterationTime(first.back());
    }
    state.counters["packs"] = static_cast<double>(packs);
    state.counters["warm_open_s"] = median(warm);
    state.counters["first_open_s"] = median(first);
    state.counters["first_over_warm"] = median(first) / median(warm);
}

}  // namespace

BENCHMARK(GraphRefresh)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
