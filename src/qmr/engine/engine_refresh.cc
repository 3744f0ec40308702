// Refresh: bring memory in line with the engine directory.
//
// Only the fixed fields of every stored cell and the keys of searchable cells
// are read: from what the scan that found the record kept of it, else
// through one read window per segment. All new state (pipeline, SLB,
// directory, trace edges, texts, deletions, governance additions, id
// counters) is built aside and swapped in only once every fallible step has
// succeeded.
#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qmr/core/free_memory.h"
#include "qmr/core/page_array.h"
#include "qmr/core/page_stock.h"
#include "qmr/core/saturating.h"
#include "qmr/core/vector_room.h"
#include "qmr/engine/engine.h"
#include "qmr/engine/pipeline_builder.h"
#include "qmr/retrieval/flat_index.h"
#include "qmr/retrieval/key_view.h"

namespace qmr {

namespace {

// A searchable cell found by the pass over the headers, whose key is read
// once the count of such cells is known.
struct KeyedCell {
    CellId cell_id;
    CellLocation location;
    OwnerId owner;
    // Where the scans kept its key, when they did.
    ScannedRecords::KeptKey kept;
};

}  // namespace

Result<void> Engine::refresh() {
    // Declared first, so it runs once every transient buffer below is freed.
    const ReturnFreeMemoryOnExit give_back;
    // Pages the transient arrays below hand back serve the ones built after
    // them (see PageStock); what is left goes back to the system on return.
    const PageStock stock;
    // Under the directory lock, so no other engine appends or compacts
    // while the files are read; a refresh is a full catch-up of its own.
    auto hold = dir_lock_.acquire();
    if (!hold) return fail(EngineError::Io(hold.error()));
    if (auto r = finish_log_cuts(); !r) return r;
    // What the scans kept (at open, or of records new since) spares reading
    // those records again; it is dropped once the keys are read.
    auto caught_up = block_pool_.refresh(is_searchable);
    ScannedRecords scanned = block_pool_.take_scanned();
    if (!caught_up) return caught_up;

    // Deleted packs are known before any cell is registered, so their cells
    // never enter the stages or the SLB.
    auto deletions = DeletionLog::open(dir_);
    if (!deletions) return fail(EngineError::Io(deletions.error()));
    const std::unordered_set<PackId>& deleted = deletions->deleted();

    SLB slb = slb_;
    std::optional<std::size_t> slb_dim = slb_dim_;
    bool slb_sized = false;
    RetrievalPipeline pipeline = build_pipeline(pipeline_config_);
    // Room in the arrays indexed by cell id for the ids stored, unless they
    // are far sparser than ids handed out by the counter.
    std::size_t id_room = 0;
    if (CellId max_cell = 0; block_pool_.index().max_id(max_cell))
        id_room = static_cast<std::size_t>(std::min<CellId>(max_cell, block_pool_.cell_count() * 8)) + 1;
    PackDirectory directory;
    // A pack has one key cell, and pack ids, like cell ids, come from a
    // counter: at an open, about as many pack ids as keys kept.
    directory.reserve(with_growth(scanned.key_count() + 1), with_growth(id_room));
    // The governance entries of the cells memory does not know yet: at an
    // open, of every cell, and then the whole map swapped in.
    IdMap<GovernanceEntry> new_entries;
    if (governance_.empty()) new_entries.reserve(with_growth(id_room));
    std::vector<CellId> deleted_cells;
    CellId next_cell_id = next_cell_id_;
    // The graph stage's load below needs every live searchable cell and its
    // pooled key: listed by this pass rather than read again.
    const bool graph_due = block_pool_.cell_count() >= vamana_threshold_;
    RefreshedCells graph_cells;

    // First the fixed fields of every cell; the keys of the searchable ones
    // are read afterwards, once their number is known, so every array they
    // fill is sized once.
    // In pages of their own, so that they reuse the pages the scans' lists
    // of records handed back (see PageArray).
    PageArray<KeyedCell> new_keyed;
    PageArray<KeyedCell> known_keyed;
    // A new cell whose record cannot be read fails the refresh, as does a
    // new searchable cell whose key cannot be read: the first such cell in
    // id order names the error.
    std::optional<EngineError> head_failure;
    CellId head_failure_at = 0;
    CellReader reader(block_pool_, &scanned);
    // A pack's cells come one after another (their ids are taken together):
    // the directory is handed each such run at once, with the owner its last
    // cell gives, as one call per cell would leave it.
    std::vector<CellId> run;
    PackId run_pack = 0;
    OwnerId run_owner = 0;
    const auto hand_over_run = [&] {
        directory.add_cells(run_pack, run, run_owner);
        run.clear();
    };
    for (const auto& [cell_id, location] : block_pool_.index()) {
        const bool known = governance_.contains(cell_id);
        ScannedRecords::KeptKey kept;
        CellHead head;
        if (auto read = reader.read_head_at(cell_id, location, head, &kept); !read) {
            // A new cell that cannot be read cannot be registered, which
            // fails the refresh. A cell memory already knows is skipped, but
            // keeps its place in the pack directory: compaction keeps only
            // listed cells, so a read failing for a moment must not turn a
            // live pack's cell into a dead one (nor make a layer cell its
            // key cell).
            if (!known) {
                head_failure = read.error();
                head_failure_at = cell_id;
                break;
            }
            ++graph_cells.unreadable;
            hand_over_run();
            if (const std::optional<PackId> pack = pack_directory_.pack_of(cell_id)) {
                directory.add_cell(*pack, cell_id);
                if (const std::optional<OwnerId> owner = pack_directory_.owner_of(*pack))
                    directory.set_owner(*pack, *owner);
            }
            continue;
        }
        const bool in_deleted_pack = head.pack_id != 0 && !deleted.empty() && deleted.contains(head.pack_id);
        if (in_deleted_pack) deleted_cells.push_back(cell_id);
        // Pack id 0 marks a cell outside any pack: it is no pack, so the
        // directory never lists it (cell reads still find the cell).
        if (head.pack_id != 0) {
            if (head.pack_id != run_pack) {
                hand_over_run();
                run_pack = head.pack_id;
            }
            run.push_back(cell_id);
            run_owner = head.owner;
        }
        if (!known) {
            // Each cell comes once: the entry is new. Written in place, as
            // passing it by value stalls on its bytes stored one by one.
            new_entries[cell_id] = registered_entry(head.importance, head.tier);
            next_cell_id = std::max(next_cell_id, saturating_add(cell_id, 1));
        }
        if (!is_searchable(head.layer, head.pack_id) || in_deleted_pack) continue;
        (known ? known_keyed : new_keyed).push_back({cell_id, location, head.owner, kept});
    }
    hand_over_run();

    // Every head is read: their pages go to the key blocks.
    scanned.drop_heads();

    // New searchable cells enter in ascending id order, then the cells
    // memory knew already; the first new one fixes the SLB's dimension.
    // Each key's pooled form goes to the stages without a copy of its own
    // (see KeyView::pooled): the load leaves it in the flat stage, from which
    // the SLB and the graph stage read back the ones they take.
    const std::size_t keyed = new_keyed.size() + known_keyed.size();
    std::vector<CellId> entered;
    std::vector<OwnerId> entered_owners;
    std::vector<std::size_t> pooled_lens;
    entered.reserve(keyed);
    entered_owners.reserve(keyed);
    pooled_lens.reserve(keyed);
    std::vector<float> pooled_scratch;
    const auto enter = [&](const KeyedCell& c, std::span<const float> key, bool fresh) {
        const std::span<const float> pooled_key = KeyView::decode(key).pooled(pooled_scratch);
        if (fresh) {
            if (!slb_sized) {
                slb_sized = true;
                if (pooled_key.size() != slb.dim()) {
                    slb = SLB(slb.capacity(), pooled_key.size());
                    slb_dim = pooled_key.size();
                }
            }
            if (!slb_dim) slb_dim = pooled_key.size();
        }
        if (entered.empty()) {
            // Stores hold keys of one length as a rule: room for all of them
            // at the first one's length.
            pipeline.begin_load(keyed, pooled_key.size());
        }
        pipeline.insert_pooled(c.cell_id, c.owner, key, pooled_key);
        entered.push_back(c.cell_id);
        entered_owners.push_back(c.owner);
        pooled_lens.push_back(pooled_key.size());
    };
    // Each key is decoded into this one buffer: from what the scans kept
    // (read_key_at would find the same record, whose head has been read
    // already), else from the file.
    std::vector<float> key;
    const auto read_key = [&](const KeyedCell& c) -> Result<void> {
        if (c.kept.segment) {
            c.kept.segment->decode_key(c.kept.key, key);
            return {};
        }
        return reader.read_key_at(c.cell_id, c.location, key);
    };
    // The stages' lookups of a cell are started a few cells ahead, so that
    // their cache misses overlap.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < new_keyed.size(); ++i) {
        const KeyedCell& c = new_keyed[i];
        if (head_failure && c.cell_id > head_failure_at) break;
        if (i + kAhead < new_keyed.size()) pipeline.prefetch(new_keyed[i + kAhead].cell_id);
        if (auto r = read_key(c); !r) return fail(r.error());
        enter(c, key, true);
    }
    if (head_failure) return fail(*head_failure);
    const std::size_t new_pooled = entered.size();
    for (std::size_t i = 0; i < known_keyed.size(); ++i) {
        const KeyedCell& c = known_keyed[i];
        if (i + kAhead < known_keyed.size()) pipeline.prefetch(known_keyed[i + kAhead].cell_id);
        if (!read_key(c)) {
            ++graph_cells.unreadable;
            continue;
        }
        enter(c, key, false);
    }
    new_keyed = {};
    known_keyed = {};
    std::vector<float>().swap(key);
    std::vector<float>().swap(pooled_scratch);
    scanned = {};
    pipeline.end_load();
    // The flat stage holds every pooled key that is not empty (the empty
    // one of a malformed key, or of an empty key, is no value to read back).
    const FlatIndex* flat = pipeline.flat_stage();
    const auto pooled_of = [&](std::size_t i) -> std::span<const float> {
        if (pooled_lens[i] == 0) return {};
        pooled_scratch = flat->latest_key(entered[i], pooled_lens[i]);
        return pooled_scratch;
    };
    slb.insert_run(entered, entered_owners, pooled_of);
    std::vector<OwnerId>().swap(entered_owners);
    std::vector<float>().swap(pooled_scratch);
    if (graph_due) {
        auto& cells = graph_cells.cells;
        cells.reserve(entered.size());
        for (std::size_t i = 0; i < entered.size(); ++i) cells.emplace_back(entered[i], pooled_lens[i]);
        // Both runs ascend: one ascending list, as the graph stage takes it.
        std::inplace_merge(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(new_pooled), cells.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    std::vector<CellId>().swap(entered);
    std::vector<std::size_t>().swap(pooled_lens);
    // The SLB kept from before may still hold keys of packs deleted since.
    for (CellId cell : deleted_cells) slb.remove(cell);
    directory.normalize();

    auto replayed = trace_wal_.replay();
    if (!replayed) return fail(EngineError::WalRecovery(replayed.error().to_string()));
    // What the replay read spares the next catch-up reading it again.
    const std::uint64_t trace_size = io::file_size_or_zero(trace_wal_.path()).value_or(trace_edges_seen_);
    TraceStore traces;
    for (const TraceEdge& e : *replayed) {
        // The first end of every logged edge is a cell this store handed out
        // (the child of a parent edge; each direction of a pack link), so its
        // id is never handed out again, even once compacted away. The other
        // end of a parent edge is the caller's value and moves nothing.
        next_cell_id = std::max(next_cell_id, saturating_add(e.from, 1));
        if (static_cast<std::uint8_t>(e.kind) >= EDGE_TYPE_ANY) continue;
        traces.add_edge(e.from, e.to, e.kind, e.created_at_unix_nanos);
    }

    auto texts = TextStore::open(dir_);
    if (!texts) return fail(EngineError::Io(texts.error()));
    // Its index too, so adapters other engines on the directory stored since
    // are loaded like their texts are.
    auto adapters = SynapticStore::open(dir_);
    if (!adapters) return fail(EngineError::Io(adapters.error()));

    // Nothing below can fail until the swap is complete.
    // Counters stop at the top of the range (where writes are refused)
    // rather than wrap round onto ids already given out.
    PackId next_pack_id = std::max<PackId>(next_pack_id_, saturating_add(directory.max_pack_id().value_or(0), 1));
    for (PackId pack : deleted) {
        directory.remove_pack(pack);
        texts->remove(pack);
        // A deleted pack's id is never handed out again, even when
        // compaction removed its cells.
        next_pack_id = std::max(next_pack_id, saturating_add(pack, 1));
    }

    pipeline_ = std::move(pipeline);
    vamana_.reset();
    vamana_save_pending_ = false;  // the stage it was for is gone
    slb_ = std::move(slb);
    slb_dim_ = slb_dim;
    pack_directory_ = std::move(directory);
    trace_store_ = std::move(traces);
    text_store_ = std::move(*texts);
    synaptic_store_ = std::move(*adapters);
    deletion_log_ = std::move(*deletions);
    if (governance_.empty()) {
        governance_ = std::move(new_entries);
    } else {
        for (auto [cell_id, entry] : new_entries) governance_.try_emplace(cell_id, entry);
    }
    next_cell_id_ = next_cell_id;
    next_pack_id_ = next_pack_id;
    trace_edges_seen_ = trace_size;
    // Every cell of the pool is registered, its ids counted.
    block_pool_.new_cells_taken();
    unregistered_packs_.clear();

    if (auto r = run_vamana_activation_test(VamanaTrigger::Refresh, graph_due ? &graph_cells : nullptr); !r)
        return r;
    if (!replayed->empty()) {
        if (auto r = trace_wal_.sync(); !r) return fail(EngineError::WalRecovery(r.error().to_string()));
    }
    return {};
}

}  // namespace qmr
