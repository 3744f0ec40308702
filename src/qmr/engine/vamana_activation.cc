// The graph stage: once the store holds vamana_threshold cells, a graph over
// one pooled key per live searchable cell becomes the third pipeline stage.
// A refresh reuses the saved graph while it still covers exactly the cells
// the store holds; otherwise (and at a write) the graph is built and saved.
#include <memory>
#include <utility>
#include <vector>

#include "qmr/engine/engine.h"
#include "qmr/index/vamana/vamana_index.h"
#include "qmr/retrieval/key_view.h"

namespace qmr {

namespace {

// Calls visit(cell id, pooled key) for every searchable cell that belongs to
// no pack or to a pack not deleted, ascending by id. Cells of deleted packs
// stay out of the graph as they stay out of the other stages. A cell that
// cannot be read fails the walk, or is passed over when `skip_unreadable`.
template <class Visit>
Result<void> for_each_graph_cell(const BlockPool& pool, const DeletionLog& deletions, bool skip_unreadable,
                                 Visit&& visit) {
    CellReader reader(pool);
    for (const auto& [cell_id, location] : pool.index()) {
        auto head = reader.read_at(cell_id, location, RecordParts::head_only());
        if (!head) {
            if (skip_unreadable) continue;
            return fail(head.error());
        }
        if (!is_searchable(head->layer, head->pack_id)) continue;
        if (head->pack_id != 0 && deletions.contains(head->pack_id)) continue;
        auto keyed = reader.read_at(cell_id, location, RecordParts::key_only());
        if (!keyed) {
            if (skip_unreadable) continue;
            return fail(keyed.error());
        }
        visit(cell_id, pool_key(keyed->key));
    }
    return {};
}

}  // namespace

Result<void> Engine::run_vamana_activation_test(VamanaTrigger trigger, VamanaVectors* refreshed) {
    if (vamana_ || block_pool_.cell_count() < vamana_threshold_) return {};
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
                                      [&](CellId cell_id, const std::vector<float>& pooled) {
                                          index->insert_vector(cell_id, pooled);
                                      });
    if (!walked) return walked;
    index->build();
    if (auto saved = index->save(dir_); !saved) return fail(EngineError::Io(saved.error()));
    pipeline_.add_stage(std::move(index));
    vamana_ = dim;
    return {};
}

Result<bool> Engine::load_vamana(VamanaVectors* refreshed) {
    const std::size_t dim = slb_dim_.value_or(VAMANA_DEFAULT_DIM);
    VamanaVectors walked;
    if (!refreshed) {
        // Unreadable cells are passed over: the walk cannot fail.
        (void)for_each_graph_cell(block_pool_, deletion_log_, true, [&](CellId cell_id, std::vector<float> pooled) {
            walked.emplace(cell_id, std::move(pooled));
        });
    }
    VamanaVectors& vectors = refreshed ? *refreshed : walked;
    auto loaded = VamanaIndex::load_taking(dir_, vectors);
    if (!loaded) return fail(EngineError::Io(loaded.error()));
    if (!*loaded) return false;
    // The saved graph is reused only when its nodes are exactly the cells
    // now searchable: with the same count, every cell having a node also
    // rules out repeated nodes. Otherwise cells were written, deleted or
    // compacted away since the save, or keys of another length are stored,
    // and a new graph is built.
    const VamanaIndex& index = **loaded;
    if (index.len() != vectors.size()) return false;
    for (const auto& [cell_id, pooled] : vectors) {
        if (!index.node_of(cell_id)) return false;
    }
    pipeline_.add_stage(std::make_unique<VamanaIndex>(std::move(**loaded)));
    vamana_ = dim;
    return true;
}

}  // namespace qmr
