// Folder engine/: the engine and every operation on it (open, refresh,
// writes, reads, catalog, links, eviction, scheduled actions fired,
// snapshots, checkpoints, maintenance). It may use every folder below it.
//
// The engine: the database over one engine directory.
//
// One Engine value holds everything an open directory needs in memory: the
// block pool and the side stores, the retrieval pipeline and the SLB, the
// pack directory and the governance map. It is not thread-safe: every call
// needs exclusive access, which SharedEngine provides to concurrent callers.
//
// The engine's operations live in files by family: open (engine_open.cc),
// refresh (engine_refresh.cc), pack writes (pack_write.cc), candidate
// gathering and ranking (candidates.cc), pack reads (pack_read.cc), cell
// writes (cell_write.cc), cell reads and their refinement (cell_read.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qmr/core/engine_error.h"
#include "qmr/core/id_map.h"
#include "qmr/core/ids.h"
#include "qmr/engine/cell_request.h"
#include "qmr/engine/cell_result.h"
#include "qmr/engine/auto_link.h"
#include "qmr/engine/fingerprint_cache.h"
#include "qmr/engine/fused_result.h"
#include "qmr/governance/governance.h"
#include "qmr/engine/pack_directory.h"
#include "qmr/engine/pack_request.h"
#include "qmr/engine/pack_result.h"
#include "qmr/engine/pack_summary.h"
#include "qmr/governance/schedule.h"
#include "qmr/archive/snapshot_manifest.h"
#include "qmr/engine/write_buffer.h"
#include "qmr/index/vamana/vamana_index.h"
#include "qmr/retrieval/key_fetcher.h"
#include "qmr/retrieval/pipeline.h"
#include "qmr/retrieval/pipeline_config.h"
#include "qmr/retrieval/refinement.h"
#include "qmr/retrieval/retrieval_key.h"
#include "qmr/retrieval/search_hit.h"
#include "qmr/retrieval/slb.h"
#include "qmr/storage/block_pool.h"
#include "qmr/storage/deletion_log.h"
#include "qmr/storage/directory_lock.h"
#include "qmr/storage/synaptic_store.h"
#include "qmr/storage/text_store.h"
#include "qmr/storage/trace_store.h"
#include "qmr/storage/trace_wal.h"

namespace qmr {

inline constexpr std::uint64_t DEFAULT_SEGMENT_SIZE = 268435456;
inline constexpr std::size_t DEFAULT_VAMANA_THRESHOLD = 10000;
inline constexpr std::size_t SLB_CAPACITY = 4096;
inline constexpr std::size_t SLB_INITIAL_DIM = 128;
// The graph stage: its dimension before any key fixed slb_dim, and the
// neighbours a build gives each node.
inline constexpr std::size_t VAMANA_DEFAULT_DIM = 128;
inline constexpr std::size_t VAMANA_MAX_DEGREE = 16;

// The values the status call reports, read together.
struct EngineStatus {
    std::uint64_t cell_count = 0;
    std::uint64_t pack_count = 0;
    std::uint64_t segment_count = 0;
    std::uint64_t slb_occupancy = 0;
    std::uint64_t slb_capacity = 0;
    bool vamana_active = false;
    std::uint64_t pipeline_stages = 0;
    std::uint64_t governance_entries = 0;
    std::uint64_t trace_edges = 0;
    std::uint64_t arena_bytes = 0;
    std::uint64_t arena_bytes_per_cell = 0;  // 0 without cells

    bool operator==(const EngineStatus&) const = default;
};

// A searchable cell enters the pipeline stages and the SLB: a retrieval-key
// cell (a pack's key cell or view-key cell) or a cell that belongs to no
// pack. The layer cells of packs never do.
inline bool is_searchable(std::uint16_t layer, PackId pack_id) {
    return layer == KEY_CELL_LAYER || pack_id == 0;
}

class Engine {
public:
    // Opens (creating when needed) the engine directory and brings memory in
    // line with it. No segment size means DEFAULT_SEGMENT_SIZE.
    static Result<Engine> open(const std::string& path, std::optional<std::uint64_t> segment_size,
                               std::size_t vamana_threshold);
    // open with the defaults, plus a write buffer that stores single pack
    // writes in batches of max_batch_size.
    static Result<Engine> open_with_write_buffer(const std::string& path, std::size_t max_batch_size,
                                                 std::uint64_t max_idle_ms);

    Engine(Engine&&) = default;
    Engine& operator=(Engine&&) = default;

    // Registers stored cells memory does not know yet, rebuilds the pipeline,
    // the SLB contents, the pack directory and the trace edges, reloads texts
    // and deletions. Everything is built aside and swapped in at the end: a
    // refresh that fails leaves memory as it was (apart from new segments
    // the block pool has picked up). Only the graph stage's load or build
    // runs after the swap: when it fails, the refresh reports its error and
    // the new state stands without a graph stage.
    Result<void> refresh();

    // --- pack writes (pack_write.cc)

    // Stores the pack durably and makes it searchable, or with a write
    // buffer queues it; returns its id either way.
    Result<PackId> mem_write_pack(PackWriteRequest request);
    // Stores the packs in one batch with one data sync (after the packs
    // waiting in the write buffer); ids in input order.
    Result<std::vector<PackId>> mem_write_batch_packs(std::vector<PackWriteRequest> requests);
    // mem_write_pack with the retrieval key encoded from a row-major token
    // matrix of n_tokens rows of dim floats.
    Result<PackId> mem_write_pack_tokens(OwnerId owner, std::span<const float> tokens, std::size_t n_tokens,
                                         std::size_t dim, std::vector<LayerPayload> layer_payloads, float salience,
                                         std::optional<std::string> text);
    // Stores the packs waiting in the write buffer. When nothing could be
    // made durable they stay waiting, with their ids.
    Result<void> flush_buffer();
    // flush_buffer, then makes the trace log durable.
    Result<void> flush();
    // Stores the given packs (ids already assigned) in one batch, registers
    // them and runs the Vamana activation test. `once_encoded` as for
    // store_packs.
    Result<void> write_packs(std::span<const std::pair<PackId, PackWriteRequest>> items,
                             const WhileSyncing& once_encoded = {});

    // --- pack reads (candidates.cc, pack_read.cc)

    // The k best packs for the query, optionally of one owner, highest score
    // first; reinforces the governance entry behind each.
    Result<std::vector<PackReadResult>> mem_read_pack(std::span<const float> query_key, std::size_t k,
                                                      std::optional<OwnerId> owner);
    // One pack with its layers and text (score 0); reinforces its key cell.
    Result<PackReadResult> load_pack_by_id(PackId pack_id);

    // Candidate cells for a query: SLB and pipeline hits, one per cell. With
    // an owner, hits of other owners' packs are neither kept nor counted.
    std::vector<SearchHit> gather_candidates(std::span<const float> query, std::size_t k,
                                             std::optional<OwnerId> owner);
    // At most k candidate packs, best raw score first, each from its best
    // hit; only listed packs, of the given owner when there is one.
    std::vector<RankedPack> rank_packs(std::vector<SearchHit> hits, std::size_t k,
                                       std::optional<OwnerId> owner) const;
    // The layer cells among `cells` (missing cells skipped), ascending by
    // layer.
    Result<std::vector<PackLayer>> load_pack_layers(std::span<const CellId> cells) const;
    // A ranked pack as a read returns it: its layers and text, scored from
    // `raw_score` by reinforce_and_score on the cell of its best hit.
    Result<PackReadResult> read_ranked_pack(const RankedPack& pack, float raw_score);
    // The stored key of a cell, or nothing when it cannot be read.
    std::optional<std::vector<float>> fetch_cell_key(CellId cell_id) const;
    // A fetcher over this engine's storage for one search; it must not
    // outlive the call it is made for.
    KeyFetcher key_fetcher() const;
    // The stored owners of cells, read from storage, for one search; it must
    // not outlive the call it is made for.
    OwnerLookup stored_owner_lookup() const;

    // --- snapshots (snapshot.cc)

    // Stores the write buffer, makes the trace log durable and writes a
    // snapshot archive of the engine directory to out_path (which must lie
    // outside it). The first two steps stay done when the archive fails.
    Result<SnapshotManifest> snapshot(const std::string& out_path);
    // Checks the archive, unpacks it into target_dir and opens an engine
    // there with the default settings.
    static Result<Engine> restore_from(const std::string& in_path, const std::string& target_dir);

    // --- catalog (catalog.cc)

    // One row per listed pack (of the owner, when one is given), highest
    // importance first; rows of equal importance in no defined order.
    std::vector<PackSummary> list_packs(std::optional<OwnerId> owner) const;
    // Owners with at least one pack whose key cell can be read, ascending,
    // each once.
    std::vector<OwnerId> list_owners() const;
    // The pack's cells (key cell first), or null for an unknown pack.
    const PackDirectory::CellList* pack_lookup(PackId pack_id) const { return pack_directory_.cells_of(pack_id); }
    // The number of the pack's view keys (its key cell not counted);
    // PackNotFound for an unknown pack. Unreadable cells are not counted.
    // A pack another engine stored since the last refresh counts the view
    // keys the catch-ups met and those added here.
    Result<std::size_t> view_count(PackId pack_id) const;
    // Stores each key as a view-key cell of the pack (one append and data
    // sync each) and makes it searchable at once; returns the number added.
    // A failure keeps the view keys stored before it. A pack waiting in the
    // write buffer is stored first; the view keys of a pack another engine
    // stored since the last refresh are stored and become searchable with
    // it at the refresh.
    Result<std::size_t> add_view_keys(PackId pack_id, std::span<const std::vector<float>> keys);
    // Sets the texts of existing packs in one durable batch; an unknown pack
    // id (CellNotFound) writes nothing. Packs waiting in the write buffer are
    // stored first; packs other engines stored since the last refresh exist.
    Result<void> set_pack_texts(std::span<const std::pair<PackId, std::string>> entries);
    // Deletes the pack: durable through the deletion log, written before
    // memory changes; the cells stay stored until compaction. A pack another
    // engine stored since the last refresh is deleted too, and a pack waiting
    // in the write buffer once the buffer is flushed.
    Result<void> delete_pack(PackId pack_id);
    // Flushes the write buffer, then deletes every pack of the owner, highest
    // importance first, then those other engines stored since the last
    // refresh; returns their number. The first failure stops it, earlier
    // deletions stay.
    Result<std::size_t> delete_owner(OwnerId owner);

    // --- governance, eviction, sweeps and compaction (eviction.cc)

    // advance_age on every governance entry; any sign of `days` is applied.
    void advance_days(float days);
    // Deletes the Draft packs (of the owner, when one is given) whose
    // importance is below the threshold, highest importance first, then
    // those other engines stored since the last refresh (by their stored
    // tier and importance); returns their number. Validated and Core packs are never evicted. The first
    // failing deletion stops it; earlier ones stay.
    Result<std::size_t> evict_draft_packs(float threshold, std::optional<OwnerId> owner);
    // Ages every entry by hours / 24 days when hours > 0, then evicts the
    // Draft packs of every owner below the threshold. The ageing stays done
    // when eviction fails.
    Result<std::size_t> sweep_now(float hours, float threshold);
    // Runs the scheduled actions due at `now`, in schedule order, then
    // removes them with one save. A failing action leaves the schedule as it
    // was, so every due entry fires again next time.
    Result<std::size_t> fire_due_scheduled(WallInstant now);
    // Rewrites sealed segments that hold mostly dead cells. Live: the cells
    // of every pack not deleted and every cell outside any pack.
    Result<CompactionReport> compact();

    // --- scheduled actions (scheduled.cc)

    // Adds an EvictDraft entry and saves the schedule; returns its id.
    Result<std::uint64_t> schedule_evict_draft(WallInstant fires_at, OwnerId owner, float threshold);
    // Drops the entry; true (and saved) when there was one.
    Result<bool> cancel_scheduled(std::uint64_t id);
    // Pending entries by fire time, equal times in the order they were added.
    std::vector<ScheduledEntry> list_scheduled() const { return schedule_.list_sorted(); }
    // --- cell writes and reads (cell_write.cc, cell_read.cc)

    // Stores one cell outside any pack (one data sync) and makes it
    // searchable and governed; a parent becomes a CausedBy edge from the new
    // cell to it in the trace log. Returns the new cell id.
    Result<CellId> mem_write(OwnerId owner, std::uint16_t layer, std::vector<float> key, std::vector<float> value,
                             float salience, std::optional<CellId> parent_cell_id);
    // mem_write for many cells with one data sync; ids in request order. An
    // empty list writes nothing.
    Result<std::vector<CellId>> mem_write_batch(std::vector<CellWriteRequest> requests);
    // The k best searchable cells for the query, optionally of one owner,
    // highest score first. Per-token queries are refined by the configured
    // strategy. Reinforces the returned cells and refreshes them in the SLB.
    Result<std::vector<CellReadResult>> mem_read(std::span<const float> query_key, std::size_t k,
                                                 std::optional<OwnerId> owner);
    // mem_read with the per-token key encoded from a row-major token matrix
    // of n_tokens rows of dim floats; a matrix of another shape reads nothing.
    Result<std::vector<CellReadResult>> mem_read_tokens(std::span<const float> query_tokens, std::size_t n_tokens,
                                                        std::size_t dim, std::size_t k, std::optional<OwnerId> owner);

    // --- refinement and reweighting settings (memory only; every open
    // starts with "none" and false)

    // Replaces the strategy cell reads refine per-token candidates with
    // (null stands for the no-op strategy).
    void set_refinement(std::unique_ptr<RefinementStrategy> strategy) {
        refinement_ = strategy ? std::move(strategy) : std::make_unique<NoOpStrategy>();
    }
    const RefinementStrategy& refinement() const { return *refinement_; }
    // A stored switch only: nothing consults it.
    void set_token_reweighting(bool enabled) { token_reweighting_ = enabled; }
    bool token_reweighting() const { return token_reweighting_; }
    // --- links and fingerprints (pack_links.cc, fingerprint_cache.cc)

    // Links two packs durably: two trace-log records (first to second, then
    // back), each entered in the trace store once logged, between the packs'
    // key cells, with one kind and creation time. Kinds 0 to 3 only: the log
    // replay drops any other, so such a link could not outlive the engine.
    // Packs waiting in the write buffer are stored first; a pack another
    // engine stored since the last refresh is linked by its key cell.
    Result<void> add_pack_edge(PackId first, PackId second, std::uint8_t kind);
    // The packs linked to the pack by edges of `kind` (EDGE_TYPE_ANY for
    // all) in either direction, each once, never the pack itself, in no
    // particular order; empty for an unknown pack.
    std::vector<PackId> pack_links(PackId pack_id, std::uint8_t kind) const;
    // The fingerprint cache (memory only, unsized at open).
    void set_fingerprint_capacity(std::size_t capacity) { fingerprint_cache_.set_capacity(capacity); }
    std::optional<PackId> fingerprint_get(std::uint64_t fingerprint) { return fingerprint_cache_.get(fingerprint); }
    void fingerprint_put(std::uint64_t fingerprint, PackId pack_id) { fingerprint_cache_.put(fingerprint, pack_id); }
    void fingerprint_release(std::uint64_t fingerprint) { fingerprint_cache_.release(fingerprint); }
    const FingerprintCache& fingerprint_cache() const { return fingerprint_cache_; }

    // --- fused and trace-boosted reads, auto-linking writes (fused_read.cc,
    // trace_boosted_read.cc, auto_link_write.cc)

    // One mem_read_pack of 2k packs per query key, fused by Reciprocal Rank
    // Fusion: at most k packs, best fused score first, ties by pack id.
    Result<std::vector<FusedPackResult>> mem_read_multi_layer(std::span<const std::vector<float>> query_keys,
                                                              std::size_t k, std::optional<OwnerId> owner,
                                                              std::uint32_t rrf_k);
    // A pack read over max(5k, 10) candidate packs whose raw scores are
    // multiplied by (links x boost_factor) + 1 before governance scoring;
    // every candidate pack is loaded and reinforced, k are returned.
    Result<std::vector<PackReadResult>> mem_read_pack_with_trace_boost(std::span<const float> query_key,
                                                                       std::size_t k, std::optional<OwnerId> owner,
                                                                       float boost_factor);
    // The trace-boosted read followed by the packs linked to its results
    // (one hop, any owner, score 0, each once); packs that fail to load are
    // left out.
    Result<std::vector<PackReadResult>> mem_read_pack_with_trace_boost_and_follow(std::span<const float> query_key,
                                                                                  std::size_t k,
                                                                                  std::optional<OwnerId> owner,
                                                                                  float boost_factor);
    // Writes the pack and links it (Follows) to the owner's best matching
    // pack when that one scores at least the threshold. With a write buffer
    // a new pack that gets a link is stored at once, so both ends exist.
    Result<AutoLinkResult> mem_write_pack_with_auto_link(PackWriteRequest request, float auto_link_threshold);

    // --- state the status calls report

    EngineStatus status() const;
    std::uint64_t cell_count() const { return block_pool_.cell_count(); }
    std::uint64_t pack_count() const { return pack_directory_.pack_count(); }
    bool has_vamana() const { return vamana_.has_value(); }
    std::uint64_t pipeline_stage_count() const { return pipeline_.stages().size(); }
    const std::string& dir() const { return dir_; }

    // --- state other engine parts and tests read

    const BlockPool& block_pool() const { return block_pool_; }
    const RetrievalPipeline& pipeline() const { return pipeline_; }
    const SLB& slb() const { return slb_; }
    std::optional<std::size_t> slb_dim() const { return slb_dim_; }
    const PackDirectory& pack_directory() const { return pack_directory_; }
    const IdMap<GovernanceEntry>& governance() const { return governance_; }
    const TextStore& text_store() const { return text_store_; }
    const DeletionLog& deletion_log() const { return deletion_log_; }
    const TraceStore& trace_store() const { return trace_store_; }
    const Schedule& schedule() const { return schedule_; }
    const SynapticStore& synaptic_store() const { return synaptic_store_; }
    const std::optional<WriteBuffer>& write_buffer() const { return write_buffer_; }
    CellId next_cell_id() const { return next_cell_id_; }
    PackId next_pack_id() const { return next_pack_id_; }
    std::size_t vamana_threshold() const { return vamana_threshold_; }
    const PipelineConfig& pipeline_config() const { return pipeline_config_; }

    // --- graph stage (vamana_activation.cc)

    // The dimension of the active graph stage, unset while there is none.
    std::optional<std::size_t> vamana_dim() const { return vamana_; }

    // --- retrieval keys (retrieval_keys.cc)

    // Replaces the embedding table by the row-major vocab_size x hidden_size
    // `weights` and counts the load. Weights of another length are refused
    // (InvalidArgument) and leave the table and the count as they were.
    Result<void> load_embedding_table(std::vector<float> weights, std::size_t vocab_size, std::size_t hidden_size);
    // Replaces the projection by the row-major kv_dim x hidden_size `matrix`;
    // refused like load_embedding_table. The load count is not touched.
    Result<void> set_projection_matrix(std::vector<float> matrix, std::size_t kv_dim, std::size_t hidden_size);
    // The key for the token ids under the named strategy ("last_token",
    // "mean_pool", "projected"); nothing without a table or a valid id.
    Result<std::optional<RetrievalKey>> compute_retrieval_key(std::span<const TokenId> ids,
                                                              std::string_view strategy) const;
    std::uint64_t embedding_table_load_count() const { return embedding_table_load_count_; }
    const std::optional<EmbeddingTable>& embedding_table() const { return embedding_table_; }
    const std::optional<ProjectionMatrix>& projection() const { return projection_; }

    // --- adapters

    // Stores one adapter durably (under the directory lock).
    Result<void> store_adapter(const SynapsisEntry& entry);

    // --- engines sharing the directory (directory_catch_up.cc)

    // Takes the directory lock that every operation appending to or
    // rewriting the directory's files holds for its duration, and (when this
    // is the outermost hold) catches up with what other engines on the
    // directory wrote since this one last looked: their segments and
    // records, so appends land at the true end, and the id counters, so no
    // id they handed out is handed out again. The lock is waited for under
    // the engine mutex, so a caller that released the interpreter lock waits
    // without it.
    Result<DirectoryLock::Hold> lock_directory();

private:
    Engine(std::string dir, DirectoryLock dir_lock, BlockPool block_pool, SynapticStore synaptic_store,
           TraceWal trace_wal, TextStore text_store, DeletionLog deletion_log, RetrievalPipeline pipeline,
           Schedule schedule, std::size_t vamana_threshold);

    // The live searchable cells with the lengths of their pooled keys,
    // ascending by id, as a refresh has just read them into the pipeline,
    // whose flat stage holds every such key that is not empty; and the number
    // of cells it could not read: what the graph stage's load would
    // otherwise walk the store for.
    struct RefreshedCells {
        std::vector<std::pair<CellId, std::size_t>> cells;
        std::size_t unreadable = 0;
    };
    // Where the Vamana activation test runs: a refresh may load the saved
    // graph, a write only builds.
    enum class VamanaTrigger { Refresh, Write };
    // Adds the graph stage once the store holds vamana_threshold cells: at a
    // refresh the saved graph, brought up to date when the store changed,
    // else (and at a write) a new one. A failure adds no stage. With the
    // stage in place, a save that failed before is tried again. A refresh
    // hands over the cells it has just read (see RefreshedCells), so the
    // saved graph is taken up without reading any cell again (null: read
    // them).
    Result<void> run_vamana_activation_test(VamanaTrigger trigger, RefreshedCells* refreshed = nullptr);

    // --- graph stage (vamana_activation.cc)

    // Builds the graph over every live searchable cell whose pooled key has
    // the stage's dimension, saves it to the directory and appends it as the
    // last stage. The file is derived data: a failed save (a full disk) does
    // not fail the build, and is tried again by retry_vamana_save.
    Result<void> build_vamana();
    // Saves the graph stage again when its last save failed; a failure
    // leaves the save pending.
    void retry_vamana_save();
    // Takes the saved graph into use when its nodes are exactly the live
    // searchable cells. Otherwise it is brought up to date to the graph
    // build_vamana would give, then saved and taken into use. False when
    // there is no file, or when a cell could not be read (a build then
    // reports it). `refreshed` as for run_vamana_activation_test.
    Result<bool> load_vamana(RefreshedCells* refreshed);

    // A failed batch store, and whether its cells had been made durable
    // (they are then registered in memory too).
    struct StoreFailure {
        EngineError error;
        bool durable;
    };
    // Writes the packs' cells (one data sync), their texts (one full sync)
    // and registers them; no activation test. `once_encoded` (when set)
    // runs while the device syncs, once every cell is encoded: the layer
    // payloads are not read after it starts, so a caller that owns the
    // packs and needs nothing of them whatever the outcome may release
    // them there (release_payloads), while the device works.
    std::expected<void, StoreFailure> store_packs(std::span<const std::pair<PackId, PackWriteRequest>> items,
                                                  const WhileSyncing& once_encoded = {});
    // Frees the packs' layer payloads.
    static void release_payloads(std::span<std::pair<PackId, PackWriteRequest>> items);
    // Stores the write buffer. A failure before anything was durable puts
    // the taken packs back in front of the buffer, except the last one when
    // `drop_last_on_failure` (the write whose caller receives the error).
    Result<void> flush_pending(bool drop_last_on_failure);
    // Fixes the SLB dimension with the first key the engine stores; returns
    // the buffer it replaced (none when the dimension was fixed already), for
    // a write that sizes the SLB before its cells are durable.
    std::optional<SLB> size_slb_on_first_key(std::size_t pooled_len);
    // Undoes size_slb_on_first_key for a write that then stored nothing, so
    // that a later key sizes the SLB as if the write had never been sent.
    void unsize_slb(std::optional<SLB> replaced);
    // Fails with CapacityExceeded unless `count` more cell ids can be taken
    // without the counter wrapping round to ids already given out (a stored
    // id near the top of the range raises the counter at every open).
    Result<void> check_cell_ids_left(std::uint64_t count) const;
    // Likewise for pack ids ("no pack ids left").
    Result<void> check_pack_ids_left(std::uint64_t count) const;
    // Enters a searchable cell just written into every stage and the SLB;
    // the per-token stage learns the shape its key reads with once stored.
    void insert_searchable(CellId cell_id, OwnerId owner, std::span<const float> stored_key,
                           std::span<const float> pooled_key);
    // Reinforces the cell's governance entry and scores a read of it: the
    // tier after reinforcement and (recency x raw) x tier boost. A cell
    // without an entry is Draft and keeps its raw score.
    std::pair<Tier, float> reinforce_and_score(CellId cell_id, float raw_score);
    // The owner a pack is filtered by and reported with.
    OwnerId owner_of_hit(const SearchHit& hit) const;
    // The first pipeline stage that is the per-token index, or null.
    PerTokenIndex* per_token_stage();

    // Brings the block pool and the id counters in line with the directory
    // (run under the directory lock).
    Result<void> catch_up();
    // Cuts off the records a failed append left in the deletion, trace,
    // text and adapter logs when its undo failed too: anything reading a log
    // (a catch-up, a refresh, a snapshot's archive) would take them for
    // acknowledged. Fails while a cut still fails.
    Result<void> finish_log_cuts();
    // The block pool's part of catch_up: the cells other engines appended.
    Result<void> catch_up_cells();
    // Notes the pack of a cell another engine stored, unless registered.
    void note_unregistered(CellId cell_id, const Cell& head);
    // Raises the pack-id counter above the ids deleted since the deletion
    // log was last looked at (a pack another engine wrote, deleted and
    // compacted away between two looks leaves its id there only), and
    // forgets those packs.
    Result<void> catch_up_deletions();
    // Drops a deleted pack from memory: its cells from the stages, the SLB
    // and governance, the pack from the directory, the packs not yet
    // registered and the texts.
    void forget_pack(PackId pack_id);
    // Appends an edge to the trace log, then (once logged, so the store
    // holds only edges the log will replay) to the trace store; a failed
    // append is WalRecovery. Run under the directory lock.
    Result<void> log_edge(const TraceEdge& edge);
    // Raises the cell-id counter above the first end of the edges logged
    // since the trace log was last read: cells another engine linked,
    // deleted and compacted away leave their ids there only.
    Result<void> catch_up_trace_edges();
    // Notes a pack id another engine stored or deleted a pack under, should
    // a buffered pack wait under it (WriteBuffer::taken_elsewhere).
    void note_if_pending(PackId id);
    // The packs an owner deletion or an eviction selects from: those of
    // list_packs, then the packs other engines stored that the next refresh
    // registers, with the tier and importance it gives them.
    std::vector<PackSummary> packs_to_remove(std::optional<OwnerId> owner) const;
    // Stores the write buffer when any of the packs waits there, so that an
    // operation adding to a pack (a text, a view key, a link) finds it
    // stored, as the caller holding its id expects.
    Result<void> store_if_waiting(std::initializer_list<PackId> packs);
    // The key cell of a stored pack: the first cell of a registered pack,
    // else that of a pack another engine stored since the last refresh.
    // Nothing for an unknown pack or a registered one without cells.
    std::optional<CellId> stored_key_cell(PackId pack_id) const;

    std::string dir_;
    DirectoryLock dir_lock_;
    BlockPool block_pool_;
    SynapticStore synaptic_store_;
    TraceWal trace_wal_;
    TextStore text_store_;
    DeletionLog deletion_log_;
    Schedule schedule_;
    // Kept to build the pipeline again at every refresh.
    PipelineConfig pipeline_config_;
    RetrievalPipeline pipeline_;
    SLB slb_;
    std::optional<std::size_t> slb_dim_;
    // Set while the graph stage is part of the pipeline: its dimension.
    std::optional<std::size_t> vamana_;
    // The graph stage in memory differs from vamana.idx: its save failed.
    bool vamana_save_pending_ = false;
    std::size_t vamana_threshold_;
    std::optional<WriteBuffer> write_buffer_;
    TraceStore trace_store_;
    IdMap<GovernanceEntry> governance_;
    PackDirectory pack_directory_;
    CellId next_cell_id_ = 0;
    PackId next_pack_id_ = 0;
    // Length of the deletion log when catch_up_deletions last read it.
    std::uint64_t deletions_seen_ = 0;
    // Packs other engines on the directory stored since the last refresh,
    // as the catch-ups met them (not deleted since), by the lowest of their
    // cells met; the refresh registers them and empties this.
    struct UnregisteredPack {
        CellId first_cell = 0;
        PackSummary row;
        // Its retrieval-key cells met or added since: the key cell and the
        // view keys.
        std::size_t key_cells = 0;
    };
    std::map<PackId, UnregisteredPack> unregistered_packs_;
    // Length of the trace log when catch_up_trace_edges or a refresh last
    // read it.
    std::uint64_t trace_edges_seen_ = 0;
    // Applied by cell reads to per-token candidates; never null.
    std::unique_ptr<RefinementStrategy> refinement_ = std::make_unique<NoOpStrategy>();
    bool token_reweighting_ = false;

    // --- retrieval keys
    std::optional<EmbeddingTable> embedding_table_;
    std::optional<ProjectionMatrix> projection_;
    std::uint64_t embedding_table_load_count_ = 0;

    // --- links and fingerprints
    FingerprintCache fingerprint_cache_;
};

}  // namespace qmr
