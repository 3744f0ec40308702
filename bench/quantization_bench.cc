// Throughput of the 4-bit quantizer and its inverse.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qmr/storage/quantization.h"

namespace {

std::vector<float> random_values(std::size_t n) {
    std::mt19937 rng(42);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

void BM_QuantizeQ4(benchmark::State& state) {
    const auto values = random_values(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        qmr::Q4Vector q = qmr::quantize_q4(values);
        benchmark::DoNotOptimize(q.packed.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<int64_t>(sizeof(float)));
}

void BM_DequantizeQ4(benchmark::State& state) {
    const qmr::Q4Vector q = qmr::quantize_q4(random_values(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        std::vector<float> v = qmr::dequantize_q4(q);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<int64_t>(sizeof(float)));
}

}  // namespace

BENCHMARK(BM_QuantizeQ4)->Arg(128)->Arg(4096);
BENCHMARK(BM_DequantizeQ4)->Arg(128)->Arg(4096);
