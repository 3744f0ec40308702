// Segment append throughput: single appends (each with its own data sync)
// and batches of 64 cells sharing one sync. Items are records; bytes are the
// record bytes written.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qmr/storage/segment.h"
#include "scratch_dir.h"

namespace {

using qmr::bench::ScratchDir;

qmr::Cell bench_cell(qmr::CellId id, std::size_t value_len) {
    qmr::Cell c;
    c.cell_id = id;
    c.owner = 1;
    c.layer = 3;
    c.key.resize(128);
    c.value.resize(value_len);
    for (std::size_t i = 0; i < c.key.size(); ++i) c.key[i] = static_cast<float>(i % 17) * 0.25f - 2.0f;
    for (std::size_t i = 0; i < c.value.size(); ++i) c.value[i] = static_cast<float>(i % 11) * 0.5f - 2.5f;
    return c;
}

std::int64_t record_bytes(std::size_t value_len) {
    return static_cast<std::int64_t>(4 + qmr::record_payload_size(128, value_len, 0));
}

// Appends `cells` per iteration to a fresh segment: singly (one sync each)
// when `batched` is false, else as one batch with one sync.
void run_appends(benchmark::State& state, std::size_t cells, bool batched) {
    const auto value_len = static_cast<std::size_t>(state.range(0));
    ScratchDir dir;
    auto seg = qmr::Segment::create(dir.path, 0);
    if (!seg) {
        state.SkipWithError(seg.error().to_string().c_str());
        return;
    }
    std::vector<qmr::Cell> batch;
    for (qmr::CellId id = 0; id < cells; ++id) batch.push_back(bench_cell(id, value_len));
    for (auto _ : state) {
        bool ok = batched ? bool(seg->append_batch(batch)) : bool(seg->append(batch[0]));
        if (!ok) {
            state.SkipWithError("append failed");
            break;
        }
    }
    const auto n = static_cast<std::int64_t>(cells);
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * n * record_bytes(value_len));
}

void BM_SegmentAppendSingle(benchmark::State& state) { run_appends(state, 1, false); }
void BM_SegmentAppendBatch64(benchmark::State& state) { run_appends(state, 64, true); }

}  // namespace

BENCHMARK(BM_SegmentAppendSingle)->Arg(128)->Arg(4096)->UseRealTime();
BENCHMARK(BM_SegmentAppendBatch64)->Arg(128)->Arg(4096)->UseRealTime();
