// Throughput of the 4-bit quantizer and its inverse.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "qmr/core/cpu_features.h"
#include "qmr/storage/quantization.h"

namespace {

// Seed 42 is fixed, so every run and every benchmark of the same size quantizes the same
// standard-normal values.
std::vector<float> random_values(std::size_t n) {
    std::mt19937 rng(42);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

void BM_QuantizeQ4(benchmark::State& state) {
    // Inputs are built once, outside the timed loop, so each iteration times only quantize_q4,
    // including the allocation of the Q4Vector it returns.
    const auto values = random_values(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        qmr::Q4Vector q = qmr::quantize_q4(values);
        // Passing the packed buffer's pointer to DoNotOptimize keeps the compiler from dropping
        // the unused result.
        benchmark::DoNotOptimize(q.packed.data());
    }
    // Items are input floats; bytes are their float size, e.g. 4096 values count 4096 items and
    // 16384 bytes per iteration.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<int64_t>(sizeof(float)));
}

// The two forms of the quantizer writing into a record's layout, as appends
// use it (the AVX2 one skipped on processors without it).
void quantize_into(benchmark::State& state, void (*fn)(std::span<const float>, std::uint8_t*, std::uint8_t*)) {
    const auto values = random_values(static_cast<std::size_t>(state.range(0)));
    const std::size_t groups = qmr::q4_groups(values.size());
    // Both buffers are allocated once: the scales have room for one float per group and the packed
    // bytes have Q4_GROUP_BYTES per group, so the loop times only the writing.
    std::vector<std::uint8_t> scales(groups * sizeof(float)), packed(groups * qmr::Q4_GROUP_BYTES);
    for (auto _ : state) {
        fn(values, scales.data(), packed.data());
        benchmark::DoNotOptimize(packed.data());
    }
    // Only items are reported here, so these rows have no bytes-per-second figure.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_QuantizeQ4IntoScalar(benchmark::State& state) { quantize_into(state, &qmr::quantize_q4_into_scalar); }
void BM_QuantizeQ4IntoAvx2(benchmark::State& state) {
    // The feature check runs before the AVX2 function is ever called, so processors without AVX2
    // report a skipped row.
    if (!qmr::cpu_has_avx2()) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    quantize_into(state, &qmr::quantize_q4_into_avx2);
}
void BM_QuantizeQ4IntoAvx512(benchmark::State& state) {
    // The AVX-512 variant is gated on the DQ feature check.
    if (!qmr::cpu_has_avx512_dq()) {
        state.SkipWithError("no AVX-512 on this processor");
        return;
    }
    quantize_into(state, &qmr::quantize_q4_into_avx512);
}

void BM_DequantizeQ4(benchmark::State& state) {
    // Quantizing happens once, before the loop, so only dequantize_q4 and its returned vector's
    // allocation are timed.
    const qmr::Q4Vector q = qmr::quantize_q4(random_values(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        std::vector<float> v = qmr::dequantize_q4(q);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<int64_t>(sizeof(float)));
}

}  // namespace

// Each benchmark runs at 128 and 4096 values; the two SIMD variants also run at 1024.
BENCHMARK(BM_QuantizeQ4)->Arg(128)->Arg(4096);
BENCHMARK(BM_QuantizeQ4IntoScalar)->Arg(128)->Arg(4096);
BENCHMARK(BM_QuantizeQ4IntoAvx2)->Arg(128)->Arg(1024)->Arg(4096);
BENCHMARK(BM_QuantizeQ4IntoAvx512)->Arg(128)->Arg(1024)->Arg(4096);
BENCHMARK(BM_DequantizeQ4)->Arg(128)->Arg(4096);
