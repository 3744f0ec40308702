// The engine's main road on stores of 10k and 100k packs (retrieval key of
// 128 floats, 4 layers of 1024 floats each): open (a full refresh), pack
// reads with k = 10 for a plain and a per-token query (32 rows of 128),
// single durable pack writes with their ratio to a bare append + fdatasync of
// the same bytes, and batch writes of 64 packs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>

#include "qmr/engine/engine.h"
#include "qmr/retrieval/key_view.h"
#include "random_vectors.h"
#include "scratch_dir.h"

namespace {

using qmr::Engine;
using qmr::PackWriteRequest;

constexpr std::size_t kKeyDim = 128;
constexpr std::size_t kLayers = 4;
constexpr std::size_t kLayerLen = 1024;
constexpr std::size_t kBatch = 64;

// A pack with a random key; its layers come from a small pool of random
// vectors (their content does not change the work done).
class PackMaker {
public:
    PackMaker() : rng_(7) {
        for (int i = 0; i < 8; ++i) pool_.push_back(qmr::bench::random_vec(rng_, kLayerLen));
    }
    PackWriteRequest next() {
        PackWriteRequest r;
        r.owner = n_ % 16;
        r.retrieval_key = qmr::bench::random_vec(rng_, kKeyDim);
        for (std::size_t l = 0; l < kLayers; ++l)
            r.layer_payloads.push_back({static_cast<std::uint16_t>(l), pool_[(n_ + l) % pool_.size()]});
        r.salience = static_cast<float>(n_ % 100);
        ++n_;
        return r;
    }
    std::vector<float> plain_query() { return qmr::bench::random_vec(rng_, kKeyDim); }
    std::vector<float> per_token_query() {
        return qmr::encode_token_key(qmr::bench::random_vec(rng_, 32 * kKeyDim), kKeyDim);
    }

private:
    std::mt19937 rng_;
    std::vector<std::vector<float>> pool_;
    std::size_t n_ = 0;
};

struct Store {
    qmr::bench::ScratchDir dir;
    std::unique_ptr<Engine> engine;
    PackMaker maker;
};

// One store per size, built once and kept open for the whole run.
Store& store(std::size_t packs) {
    static std::map<std::size_t, std::unique_ptr<Store>> stores;
    auto& s = stores[packs];
    if (s) return *s;
    s = std::make_unique<Store>();
    auto e = Engine::open(s->dir.path, std::nullopt, qmr::DEFAULT_VAMANA_THRESHOLD);
    if (!e) std::abort();
    s->engine = std::make_unique<Engine>(std::move(*e));
    for (std::size_t done = 0; done < packs; done += kBatch) {
        std::vector<PackWriteRequest> batch;
        for (std::size_t i = 0; i < std::min(kBatch, packs - done); ++i) batch.push_back(s->maker.next());
        if (!s->engine->mem_write_batch_packs(std::move(batch))) std::abort();
    }
    return *s;
}

void BM_Open(benchmark::State& state) {
    Store& s = store(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto e = Engine::open(s.dir.path, std::nullopt, qmr::DEFAULT_VAMANA_THRESHOLD);
        if (!e) state.SkipWithError(e.error().message().c_str());
        benchmark::DoNotOptimize(e->pack_count());
    }
    state.counters["cells"] = static_cast<double>(s.engine->cell_count());
}

void read_packs(benchmark::State& state, bool per_token) {
    Store& s = store(static_cast<std::size_t>(state.range(0)));
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 64; ++i) queries.push_back(per_token ? s.maker.per_token_query() : s.maker.plain_query());
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = s.engine->mem_read_pack(queries[i++ % queries.size()], 10, std::nullopt);
        if (!r || r->size() != 10) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
}

void BM_ReadPackPlain(benchmark::State& state) { read_packs(state, false); }
void BM_ReadPackPerToken(benchmark::State& state) { read_packs(state, true); }

// Seconds per append + fdatasync of `bytes` to a fresh file, over n rounds.
double bare_append_sync_seconds(const std::string& dir, std::size_t bytes, std::size_t n) {
    const std::string path = dir + "/bare.bin";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    std::vector<char> buf(bytes, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
        if (::fdatasync(fd) != 0) std::abort();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    ::unlink(path.c_str());
    return took.count() / static_cast<double>(n);
}

void BM_SinglePackWrite(benchmark::State& state) {
    Store& s = store(static_cast<std::size_t>(state.range(0)));
    const std::uint64_t bytes_before = s.engine->block_pool().total_bytes();
    std::size_t writes = 0;
    const auto start = std::chrono::steady_clock::now();
    // Making a request costs a few microseconds against a data sync of
    // hundreds: it stays inside the loop rather than pausing the timer.
    for (auto _ : state) {
        if (!s.engine->mem_write_pack(s.maker.next())) state.SkipWithError("write failed");
        ++writes;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (writes == 0) return;
    const std::size_t pack_bytes = (s.engine->block_pool().total_bytes() - bytes_before) / writes;
    const double bare = bare_append_sync_seconds(s.dir.path, pack_bytes, std::min<std::size_t>(writes, 200));
    state.counters["pack_bytes"] = static_cast<double>(pack_bytes);
    state.counters["bare_sync_us"] = bare * 1e6;
    state.counters["ratio_to_bare"] = took.count() / static_cast<double>(writes) / bare;
}

void BM_BatchWrite64(benchmark::State& state) {
    Store& s = store(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<PackWriteRequest> batch;
        for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(s.maker.next());
        state.ResumeTiming();
        if (!s.engine->mem_write_batch_packs(std::move(batch))) state.SkipWithError("batch failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

// Reads and opens first, so the writes that follow do not change the sizes
// they are measured on.
BENCHMARK(BM_Open)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPackPlain)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPackPerToken)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SinglePackWrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchWrite64)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
