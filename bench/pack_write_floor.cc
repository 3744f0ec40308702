// Durable pack writes against the floor the file system sets: for each write
// the engine makes (a single pack, or a batch of 64), the same number of
// bytes appended to a plain file with one write and one fdatasync. Engine
// and floor writes alternate within one run, so both see the same disk and
// load; the counters give their medians and the ratio of the two.
//
// Packs: a retrieval key of 128 floats and 4 layers of 1024 floats, written
// into a store of 10k packs (the graph stage on, as in use).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qmr/engine/engine.h"
#include "median.h"
#include "random_vectors.h"
#include "scratch_dir.h"
#include "sync_floor.h"

namespace {

using qmr::bench::median;
using qmr::Engine;
using qmr::PackWriteRequest;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeyDim = 128;
constexpr std::size_t kLayers = 4;
constexpr std::size_t kLayerLen = 1024;
constexpr std::size_t kStorePacks = 10000;
constexpr std::size_t kBatch = 64;

// Packs with random keys; their layers come from a pool of random vectors
// (the content does not change the work a write does).
struct Store {
    qmr::bench::ScratchDir dir;
    std::unique_ptr<Engine> engine;
    std::mt19937 rng{5};
    std::vector<std::vector<float>> pool;
    std::size_t made = 0;

    Store() {
        for (int i = 0; i < 61; ++i) pool.push_back(qmr::bench::random_vec(rng, kLayerLen));
    }
    std::vector<PackWriteRequest> packs(std::size_t n) {
        std::vector<PackWriteRequest> out;
        for (std::size_t i = 0; i < n; ++i, ++made) {
            PackWriteRequest r;
            r.owner = made % 16;
            r.retrieval_key = qmr::bench::random_vec(rng, kKeyDim);
            for (std::size_t l = 0; l < kLayers; ++l)
                r.layer_payloads.push_back({static_cast<std::uint16_t>(l), pool[(made * kLayers + l) % pool.size()]});
            r.salience = static_cast<float>(made % 100);
            out.push_back(std::move(r));
        }
        return out;
    }
};

Store& store() {
    static std::unique_ptr<Store> s;
    if (s) return *s;
    s = std::make_unique<Store>();
    auto e = Engine::open(s->dir.path, std::nullopt, qmr::DEFAULT_VAMANA_THRESHOLD);
    if (!e) std::abort();
    s->engine = std::make_unique<Engine>(std::move(*e));
    for (std::size_t done = 0; done < kStorePacks; done += 1000) {
        if (!s->engine->mem_write_batch_packs(s->packs(1000))) std::abort();
    }
    return *s;
}

// Alternates `packs_per_write`-pack engine writes with floor appends of the
// bytes each engine write added.
void run(benchmark::State& state, std::size_t packs_per_write) {
    Store& s = store();
    qmr::bench::SyncFloor floor(s.dir.path);
    std::vector<double> engine_s, floor_s;
    std::uint64_t bytes = 0;
    std::size_t last_bytes = 0;
    std::size_t round = 0;
    for (auto _ : state) {
        std::vector<PackWriteRequest> packs = s.packs(packs_per_write);
        // The floor's bytes are those of the engine's previous write; floor
        // and engine take turns going first.
        const bool floor_first = round++ % 2 == 1;
        if (floor_first) floor_s.push_back(floor.append_seconds(last_bytes));
        const std::uint64_t before = s.engine->block_pool().total_bytes();
        const auto start = Clock::now();
        const bool ok = packs_per_write == 1 ? bool(s.engine->mem_write_pack(std::move(packs[0])))
                                             : bool(s.engine->mem_write_batch_packs(std::move(packs)));
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) {
            state.SkipWithError("write failed");
            return;
        }
        state.SetIterationTime(took);
        engine_s.push_back(took);
        last_bytes = static_cast<std::size_t>(s.engine->block_pool().total_bytes() - before);
        bytes += last_bytes;
        if (!floor_first) floor_s.push_back(floor.append_seconds(last_bytes));
    }
    const double engine_med = median(engine_s), floor_med = median(floor_s);
    state.counters["engine_us"] = engine_med * 1e6;
    state.counters["floor_us"] = floor_med * 1e6;
    state.counters["engine_packs_s"] = static_cast<double>(packs_per_write) / engine_med;
    state.counters["floor_packs_s"] = static_cast<double>(packs_per_write) / floor_med;
    // Time ratio: below 1 the engine is faster than the floor.
    state.counters["ratio_to_floor"] = engine_med / floor_med;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(packs_per_write));
}

void BM_DurableSinglePack(benchmark::State& state) { run(state, 1); }
void BM_DurableBatch64(benchmark::State& state) { run(state, kBatch); }

}  // namespace

BENCHMARK(BM_DurableSinglePack)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DurableBatch64)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
