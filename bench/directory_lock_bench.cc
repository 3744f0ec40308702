// What sharing a directory costs a single durable pack write (retrieval key
// of 128 floats, 4 layers of 1024 floats): every write takes the directory
// lock and first catches up with other engines. Measured in one run against
// the write itself:
//   lock_us         taking and dropping the lock plus a catch-up that finds
//                   nothing new (the usual case),
//   after_other_us  the same when another engine appended one pack since,
//   write_us        a whole single pack write, lock and catch-up included,
//   ratio           lock_us / write_us, the share of a write the lock adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>

#include "qmr/engine/engine.h"
#include "random_vectors.h"
#include "scratch_dir.h"

namespace {

using qmr::Engine;
using qmr::PackWriteRequest;
using Clock = std::chrono::steady_clock;

PackWriteRequest pack(std::mt19937& rng) {
    PackWriteRequest r;
    r.owner = 1;
    r.retrieval_key = qmr::bench::random_vec(rng, 128);
    for (std::uint16_t l = 0; l < 4; ++l) r.layer_payloads.push_back({l, qmr::bench::random_vec(rng, 1024)});
    r.salience = 50.0f;
    return r;
}

std::unique_ptr<Engine> open(const std::string& dir) {
    auto e = Engine::open(dir, std::nullopt, qmr::DEFAULT_VAMANA_THRESHOLD);
    if (!e) std::abort();
    return std::make_unique<Engine>(std::move(*e));
}

double micros_per(Clock::duration took, std::size_t n) {
    return std::chrono::duration<double, std::micro>(took).count() / static_cast<double>(n);
}

void BM_DurableWriteWithDirectoryLock(benchmark::State& state) {
    qmr::bench::ScratchDir dir;
    std::unique_ptr<Engine> engine = open(dir.path);
    std::unique_ptr<Engine> other = open(dir.path);
    std::mt19937 rng(7);
    std::vector<PackWriteRequest> requests;
    for (int i = 0; i < 64; ++i) requests.push_back(pack(rng));
    for (int i = 0; i < 200; ++i) {  // a store with a few hundred packs
        if (!engine->mem_write_pack(requests[static_cast<std::size_t>(i) % requests.size()])) std::abort();
    }

    std::size_t writes = 0;
    Clock::duration write_time{};
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!engine->mem_write_pack(requests[writes % requests.size()])) state.SkipWithError("write failed");
        write_time += Clock::now() - start;
        ++writes;
    }
    if (writes == 0) return;

    constexpr std::size_t kLocks = 2000;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kLocks; ++i) {
        auto hold = engine->lock_directory();
        if (!hold) std::abort();
    }
    const Clock::duration lock_time = Clock::now() - start;

    constexpr std::size_t kOtherWrites = 100;
    Clock::duration after_other{};
    for (std::size_t i = 0; i < kOtherWrites; ++i) {
        if (!other->mem_write_pack(requests[i % requests.size()])) std::abort();
        const auto begin = Clock::now();
        auto hold = engine->lock_directory();
        after_other += Clock::now() - begin;
        if (!hold) std::abort();
    }

    const double lock_us = micros_per(lock_time, kLocks);
    const double write_us = micros_per(write_time, writes);
    state.counters["lock_us"] = lock_us;
    state.counters["after_other_us"] = micros_per(after_other, kOtherWrites);
    state.counters["write_us"] = write_us;
    state.counters["ratio"] = lock_us / write_us;
}

BENCHMARK(BM_DurableWriteWithDirectoryLock)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
