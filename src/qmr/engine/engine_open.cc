// Opening an engine directory and the status it reports.
#include <utility>

#include "qmr/core/page_stock.h"
#include "qmr/engine/engine.h"
#include "qmr/engine/pipeline_builder.h"
#include "qmr/storage/file.h"

namespace qmr {

Engine::Engine(std::string dir, DirectoryLock dir_lock, BlockPool block_pool, SynapticStore synaptic_store,
               TraceWal trace_wal, TextStore text_store, DeletionLog deletion_log, RetrievalPipeline pipeline,
               Schedule schedule, std::size_t vamana_threshold)
    : dir_(std::move(dir)),
      dir_lock_(std::move(dir_lock)),
      block_pool_(std::move(block_pool)),
      synaptic_store_(std::move(synaptic_store)),
      trace_wal_(std::move(trace_wal)),
      text_store_(std::move(text_store)),
      deletion_log_(std::move(deletion_log)),
      schedule_(std::move(schedule)),
      pipeline_(std::move(pipeline)),
      slb_(SLB_CAPACITY, SLB_INITIAL_DIM),
      vamana_threshold_(vamana_threshold) {}

Result<Engine> Engine::open(const std::string& path, std::optional<std::uint64_t> segment_size,
                            std::size_t vamana_threshold) {
    // The pages of what the scans keep serve the arrays the refresh builds
    // after them (see PageStock).
    const PageStock stock;
    // Another engine may be writing: the files are read, and the missing
    // ones created, under the directory lock.
    if (auto r = io::create_dir_all(path); !r) return fail(EngineError::Io(r.error()));
    auto dir_lock = DirectoryLock::open(path);
    if (!dir_lock) return fail(EngineError::Io(dir_lock.error()));
    auto hold = dir_lock->acquire();
    if (!hold) return fail(EngineError::Io(hold.error()));
    // The scan keeps what the refresh below reads of every record, so the
    // files are read once.
    auto pool = BlockPool::open(path, segment_size.value_or(DEFAULT_SEGMENT_SIZE), is_searchable);
    if (!pool) return fail(pool.error());
    auto synaptic = SynapticStore::open(path);
    if (!synaptic) return fail(EngineError::Io(synaptic.error()));
    auto wal = TraceWal::create(path);
    if (!wal) return fail(EngineError::WalRecovery(wal.error().to_string()));
    auto texts = TextStore::open(path);
    if (!texts) return fail(EngineError::Io(texts.error()));
    auto deletions = DeletionLog::open(path);
    if (!deletions) return fail(EngineError::Io(deletions.error()));
    RetrievalPipeline pipeline = build_pipeline(PipelineConfig{});
    auto schedule = Schedule::load(path);
    if (!schedule) return fail(schedule.error());

    Engine engine(path, std::move(*dir_lock), std::move(*pool), std::move(*synaptic), std::move(*wal),
                  std::move(*texts), std::move(*deletions), std::move(pipeline), std::move(*schedule),
                  vamana_threshold);
    if (auto r = engine.refresh(); !r) return fail(r.error());
    return engine;
}

Result<Engine> Engine::open_with_write_buffer(const std::string& path, std::size_t max_batch_size,
                                              std::uint64_t max_idle_ms) {
    auto engine = open(path, std::nullopt, DEFAULT_VAMANA_THRESHOLD);
    if (!engine) return engine;
    // Nothing is reserved from max_batch_size: it may be any value.
    engine->write_buffer_ = WriteBuffer{{}, max_batch_size, max_idle_ms, {}};
    return engine;
}

EngineStatus Engine::status() const {
    EngineStatus s;
    s.cell_count = block_pool_.cell_count();
    s.pack_count = pack_directory_.pack_count();
    s.segment_count = block_pool_.segment_count();
    s.slb_occupancy = slb_.occupancy();
    s.slb_capacity = slb_.capacity();
    s.vamana_active = vamana_.has_value();
    s.pipeline_stages = pipeline_.stages().size();
    s.governance_entries = governance_.size();
    s.trace_edges = trace_store_.edge_count();
    s.arena_bytes = block_pool_.total_bytes();
    s.arena_bytes_per_cell = s.cell_count == 0 ? 0 : s.arena_bytes / s.cell_count;
    return s;
}

}  // namespace qmr
