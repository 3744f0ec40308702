// The graph stage: once the store holds vamana_threshold cells, a graph over
// one pooled key per live searchable cell becomes the third pipeline stage.
// A refresh reuses the saved graph while it still covers exactly the cells
// the store holds, and otherwise brings it up to date and saves it; a write
// builds and saves it. The saved file is derived data: when only its save
// fails (a full disk), the stage still serves from memory and the save is
// tried again at the next write or refresh.
#include <algorithm>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "qmr/engine/engine.h"
#include "qmr/index/vamana/vamana_index.h"
#include "qmr/retrieval/flat_index.h"
#include "qmr/retrieval/key_view.h"

namespace qmr {

namespace {

// Calls visit(cell id, pooled key) for every searchable cell that belongs to
// no pack or to a pack not deleted, ascending by id. Cells of deleted packs
// stay out of the graph as they stay out of the other stages. A cell that
// cannot be read fails the walk, or is passed over when `skip_unreadable`
// (and counted in `*skipped` when given).
template <class Visit>
Result<void> for_each_graph_cell(const BlockPool& pool, const DeletionLog& deletions, bool skip_unreadable,
                                 Visit&& visit, std::size_t* skipped = nullptr) {
    CellReader reader(pool);
    for (const auto& [cell_id, location] : pool.index()) {
        auto head = reader.read_at(cell_id, location, RecordParts::head_only());
        if (!head) {
            if (!skip_unreadable) return fail(head.error());
            if (skipped) ++*skipped;
            continue;
        }
        if (!is_searchable(head->layer, head->pack_id)) continue;
        if (head->pack_id != 0 && deletions.contains(head->pack_id)) continue;
        auto keyed = reader.read_at(cell_id, location, RecordParts::key_only());
        if (!keyed) {
            if (!skip_unreadable) return fail(keyed.error());
            if (skipped) ++*skipped;
            continue;
        }
        visit(cell_id, pool_key(keyed->key));
    }
    return {};
}

// The flat stage's pooled keys of length `len` when its entries of that
// length are exactly `cells`, in that order, else null. A refresh fills the
// flat stage with the very pooled keys it hands to the graph stage, so the
// graph can share the flat stage's blocks instead of holding a copy.
const KeyBlocks* flat_keys(const RetrievalPipeline& pipeline, std::size_t len, std::span<const CellId> cells) {
    const FlatIndex* flat = pipeline.flat_stage();
    return flat != nullptr ? flat->keys_if_entries(len, cells) : nullptr;
}

// Links what the index still lacks (every list, or only the entry once the
// lists are made) and saves it to the directory; false when the save failed,
// which fails nothing else (the caller keeps the save pending). The callers
// (writes and refresh) hold the directory lock, so engines sharing the
// directory never save at once.
bool link_and_save(VamanaIndex& index, const std::string& dir) {
    index.build();
    return static_cast<bool>(index.save(dir));
}

}  // namespace

Result<void> Engine::run_vamana_activation_test(VamanaTrigger trigger, RefreshedCells* refreshed) {
    if (vamana_) {
        retry_vamana_save();
        return {};
    }
    if (block_pool_.cell_count() < vamana_threshold_) return {};
    if (trigger == VamanaTrigger::Refresh) {
        auto loaded = load_vamana(refreshed);
        if (!loaded) return fail(loaded.error());
        if (*loaded) return {};
    }
    return build_vamana();
}

Result<void> Engine::build_vamana() {
    const std::size_t dim = slb_dim_.value_or(VAMANA_DEFAULT_DIM);
    auto index = std::make_unique<VamanaIndex>(dim, VAMANA_MAX_DEGREE);
    // Keys of another length are left out by insert_vector.
    auto walked = for_each_graph_cell(block_pool_, deletion_log_, false,
                                      [&](CellId cell_id, std::vector<float> pooled) {
                                          index->insert_vector(cell_id, std::move(pooled));
                                      });
    if (!walked) return walked;
    vamana_save_pending_ = !link_and_save(*index, dir_);
    pipeline_.add_stage(std::move(index));
    vamana_ = dim;
    return {};
}

void Engine::retry_vamana_save() {
    if (!vamana_save_pending_) return;
    for (const auto& stage : pipeline_.stages()) {
        if (const auto* graph = dynamic_cast<const VamanaIndex*>(stage.get())) {
            vamana_save_pending_ = !graph->save(dir_);
            return;
        }
    }
}

Result<bool> Engine::load_vamana(RefreshedCells* refreshed) {
    const std::size_t dim = slb_dim_.value_or(VAMANA_DEFAULT_DIM);
    VamanaCells cells;
    std::size_t unreadable = 0;
    // A refresh's cells are listed only when the saved graph cannot share
    // the flat stage's blocks as it is: see list_cells.
    if (refreshed) {
        unreadable = refreshed->unreadable;
    } else {
        // Unreadable cells are passed over: the walk cannot fail.
        (void)for_each_graph_cell(
            block_pool_, deletion_log_, true,
            [&](CellId cell_id, std::vector<float> pooled) { cells.emplace_back(cell_id, std::move(pooled)); },
            &unreadable);
    }
    const auto len_of = [&](std::size_t i) { return refreshed ? refreshed->cells[i].second : cells[i].second.size(); };
    // A refresh's cells take their vectors from the flat stage, which holds
    // every one that is not empty, only where the graph cannot share that
    // stage's blocks.
    bool have_cells = refreshed == nullptr;
    const auto list_cells = [&] {
        if (have_cells) return;
        have_cells = true;
        // Without their vectors for now: see take_vectors.
        cells.reserve(refreshed->cells.size());
        for (const auto& [cell_id, len] : refreshed->cells) cells.emplace_back(cell_id, std::vector<float>{});
    };
    bool have_vectors = refreshed == nullptr;
    const auto take_vectors = [&] {
        if (have_vectors) return;
        have_vectors = true;
        const FlatIndex* flat = pipeline_.flat_stage();
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (const std::size_t len = len_of(i); len != 0) cells[i].second = flat->latest_key(cells[i].first, len);
        }
    };
    // The file is read for its graph alone; the vectors come from the cells.
    auto loaded = VamanaIndex::load(dir_, VamanaVectors{});
    if (!loaded) return fail(EngineError::Io(loaded.error()));
    if (!*loaded) return false;
    // The saved graph is taken as it is only when its nodes are exactly the
    // cells now searchable: with the same count, every cell having a node
    // also rules out repeated nodes.
    VamanaIndex& saved = **loaded;
    StockVector<CellId> node_cells;
    node_cells.reserve(saved.nodes().size());
    for (const VamanaNode& node : saved.nodes()) node_cells.push_back(node.cell_id);
    const KeyBlocks* saved_keys = flat_keys(pipeline_, saved.dim(), node_cells);
    // The refresh's cells in node order share the flat stage's blocks as
    // they are (the common case of an open): taken without listing them.
    const bool same_cells =
        refreshed != nullptr && refreshed->cells.size() == node_cells.size() &&
        std::equal(node_cells.begin(), node_cells.end(), refreshed->cells.begin(),
                   [](CellId node, const std::pair<CellId, std::size_t>& cell) { return node == cell.first; });
    if (saved_keys != nullptr && same_cells) {
        saved.share_keys(*saved_keys);
        pipeline_.add_stage(std::make_unique<VamanaIndex>(std::move(saved)));
        vamana_ = dim;
        return true;
    }
    list_cells();
    if (saved_keys == nullptr && cells.size() == node_cells.size()) take_vectors();
    if (saved.adopt_vectors(cells, saved_keys)) {
        pipeline_.add_stage(std::make_unique<VamanaIndex>(std::move(saved)));
        vamana_ = dim;
        return true;
    }
    // Cells were written, deleted or compacted away since the save, or keys
    // of another length are stored. The graph a build would give is made
    // from the saved one where that is cheaper, over the same cells in the
    // same order; a cell that could not be read fails a build, so then the
    // build runs and reports it. A cell id never names another key: new ids
    // follow the highest stored one, whose cell compaction always keeps.
    if (unreadable != 0) return false;
    auto index = std::make_unique<VamanaIndex>(dim, VAMANA_MAX_DEGREE);
    // Keys of another length are left out, as insert_vector leaves them.
    StockVector<CellId> graph_cells;
    graph_cells.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (len_of(i) == dim) graph_cells.push_back(cells[i].first);
    }
    if (const KeyBlocks* keys = flat_keys(pipeline_, dim, graph_cells)) {
        index->insert_keys(graph_cells, *keys);
    } else {
        take_vectors();
        index->reserve_nodes(graph_cells.size());
        for (auto& [cell_id, pooled] : cells) index->insert_vector(cell_id, pooled);
    }
    // The lists go before the graph is linked, their pages to the stock.
    cells = VamanaCells{};
    node_cells = StockVector<CellId>{};
    graph_cells = StockVector<CellId>{};
    // Linked from the saved graph, the index has its entry too; else the
    // build links it.
    const bool linked = index->link_from(std::move(saved));
    vamana_save_pending_ = linked ? !index->save(dir_) : !link_and_save(*index, dir_);
    pipeline_.add_stage(std::move(index));
    vamana_ = dim;
    return true;
}

}  // namespace qmr
