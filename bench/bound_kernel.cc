// The integer kernel of the graph update at the update's shape: a group of
// 32 quantized rows of 128 values against a chunk of 1024 quantized nodes,
// with each row's least product set so that about one pair in a hundred
// reaches it (as a list's floor lets through). Blocks and sums start at a
// cache line, as the update places them (with the column terms), or 16
// bytes past one (as a plain vector's large array does), which splits the
// kernel's 64-byte loads and stores over two lines. The chosen form against the scalar one, and the
// wide forms (VNNI, tiles) each where the CPU runs them; counters give the dots per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "qmr/core/cache_line_allocator.h"
#include "qmr/core/cpu_features.h"
#include "qmr/index/vamana/vamana_bound.h"
#include "qmr/index/vamana/vamana_bound_kernel.h"

namespace {

using namespace qmr::vamana;

constexpr std::size_t kRows = 32;
constexpr std::size_t kPadded = 128;
constexpr std::size_t kBlocks = 128;  // blocks of eight: 1024 nodes

struct Shape {
    std::size_t shift;  // bytes past a cache line
    std::size_t lanes = bound_block_lanes();
    int levels = bound_levels();
    std::vector<std::uint8_t> rows;
    qmr::CacheLineVector<std::int8_t> blocks;
    qmr::CacheLineVector<std::int32_t> excess;
    qmr::CacheLineVector<float> scale;
    std::vector<float> least;
    qmr::CacheLineVector<std::int32_t> out;
    std::vector<std::uint8_t> reach;

    explicit Shape(std::size_t shift_bytes = 0)
        : shift(shift_bytes), rows(kRows * kPadded), blocks(kBlocks * 8 * kPadded + shift), excess(kBlocks * 8),
          scale(kBlocks * 8, 1e-4f), least(kRows), out(kRows * kBlocks * 8 + shift / 4), reach(kRows * kBlocks + 8) {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> row_value(0, 2 * levels + 1), level(-levels, levels);
        for (auto& x : rows) x = static_cast<std::uint8_t>(row_value(rng));
        std::vector<std::int8_t> q(kPadded);
        for (std::size_t v = 0; v < kBlocks * 8; ++v) {
            std::int32_t sum = 0;
            for (auto& x : q) sum += x = static_cast<std::int8_t>(level(rng));
            excess[v] = bound_row_offset(levels) * sum;
            place_in_blocks(q.data(), kPadded, v, lanes, blocks.data() + shift);
        }
        // Each row's least product at its 99th percentile.
        std::fill(least.begin(), least.end(), -INFINITY);
        const ReachTest all{excess.data(), scale.data(), least.data()};
        (lanes == 8 ? &dot_u8i8_rows_blocks_scalar : &dot_u8i8_rows_wide_blocks_scalar)(
            rows.data(), kRows, kPadded, blocks.data() + shift, kBlocks, all, out.data() + shift / 4, reach.data());
        for (std::size_t r = 0; r < kRows; ++r) {
            std::vector<float> p(kBlocks * 8);
            for (std::size_t v = 0; v < p.size(); ++v)
                p[v] = static_cast<float>(out[shift / 4 + r * p.size() + v] - excess[v]) * scale[v];
            std::nth_element(p.begin(), p.begin() + p.size() * 99 / 100, p.end());
            least[r] = p[p.size() * 99 / 100];
        }
    }

    void run(DotRowsFn fn) {
        const ReachTest test{excess.data(), scale.data(), least.data()};
        fn(rows.data(), kRows, kPadded, blocks.data() + shift, kBlocks, test, out.data() + shift / 4, reach.data());
    }
};

void run_form(benchmark::State& state, DotRowsFn fn, std::size_t shift = 0) {
    Shape shape(shift);
    for (auto _ : state) {
        shape.run(fn);
        benchmark::DoNotOptimize(shape.reach.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows * kBlocks * 8));
}

void BM_BoundKernelChosen(benchmark::State& state) { run_form(state, &dot_u8i8_rows_blocks); }
void BM_BoundKernelChosenOffLine(benchmark::State& state) { run_form(state, &dot_u8i8_rows_blocks, 16); }
void run_wide_form(benchmark::State& state, bool runs, DotRowsFn fn) {
    if (!runs || bound_block_lanes() != BOUND_WIDE_LANES) {
        state.SkipWithError("the CPU lacks this form");
        return;
    }
    run_form(state, fn);
}
void BM_BoundKernelVnni(benchmark::State& state) {
    run_wide_form(state, qmr::cpu_has_avx512_vnni(), &dot_u8i8_rows_wide_blocks_vnni);
}
void BM_BoundKernelAmx(benchmark::State& state) {
    run_wide_form(state, qmr::cpu_has_avx512_vnni() && qmr::cpu_has_amx_int8(), &dot_u8i8_rows_wide_blocks_amx);
}
void BM_BoundKernelScalar(benchmark::State& state) {
    run_form(state, bound_block_lanes() == 8 ? &dot_u8i8_rows_blocks_scalar : &dot_u8i8_rows_wide_blocks_scalar);
}

}  // namespace

BENCHMARK(BM_BoundKernelChosen);
BENCHMARK(BM_BoundKernelChosenOffLine);
BENCHMARK(BM_BoundKernelVnni);
BENCHMARK(BM_BoundKernelAmx);
BENCHMARK(BM_BoundKernelScalar);
