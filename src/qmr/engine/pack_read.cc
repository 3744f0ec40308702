// Pack reads: layers from storage, governance scoring, reads by id, and the
// key fetcher the stages read stored keys through.
#include <algorithm>
#include <memory>
#include <utility>

#include "qmr/engine/engine.h"
#include "qmr/engine/pack_scoring.h"

namespace qmr {

// Reads each given cell's value and returns the layers ascending by layer index. Missing cells and
// the key cell are skipped, so a pack holding only its key cell yields an empty list rather than
// an error.
Result<std::vector<PackLayer>> Engine::load_pack_layers(std::span<const CellId> cells) const {
    std::vector<PackLayer> layers;
    CellReader reader(block_pool_);
    for (CellId id : cells) {
        // One read per cell: retrieval-key cells hold no value, so the read
        // costs them only their key's bytes, which it skips.
        auto cell = reader.read(id, RecordParts::value_only());
        if (!cell) {
            if (cell.error().kind() == ErrorKind::CellNotFound) continue;  // gone from storage
            return fail(cell.error());
        }
        // The key cell carries only the retrieval key and holds no layer data.
        if (cell->layer == KEY_CELL_LAYER) continue;
        layers.push_back(PackLayer{std::move(cell->value), cell->layer});
    }
    // The sort is stable, so payloads that repeat a layer index keep their cell order. For
    // example, cells 11, 12 and 13 with layers 3, 1 and 3 come out as 1 (cell 12), 3 (cell 11), 3
    // (cell 13).
    std::stable_sort(layers.begin(), layers.end(),
                     [](const PackLayer& a, const PackLayer& b) { return a.layer_idx < b.layer_idx; });
    return layers;
}

// Reinforces the matched cell's governance entry, when there is one, every time a hit is scored.
// Reading therefore changes later scores and tiers.
std::pair<Tier, float> Engine::reinforce_and_score(CellId cell_id, float raw_score) {
    return qmr::reinforce_and_score(governance_.find(cell_id), raw_score);
}

Result<PackReadResult> Engine::read_ranked_pack(const RankedPack& pack, float raw_score) {
    // Layers are loaded before governance is touched, so a failed load leaves the entry
    // unreinforced.
    auto layers = load_pack_layers(pack.cells);
    if (!layers) return fail(layers.error());
    auto [tier, score] = reinforce_and_score(pack.cell_id, raw_score);
    const std::string* text = text_store_.get(pack.pack_id);
    return PackReadResult{pack.pack_id, pack.owner, score, tier, std::move(*layers),
                          text ? std::optional<std::string>(*text) : std::nullopt};
}

Result<std::vector<PackReadResult>> Engine::mem_read_pack(std::span<const float> query_key, std::size_t k,
                                                          std::optional<OwnerId> owner) {
    // Each ranked pack is loaded in rank order. The first failure fails the whole read and
    // discards the results gathered so far.
    std::vector<RankedPack> ranked = rank_packs(gather_candidates(query_key, k, owner), k, owner);
    std::vector<PackReadResult> results;
    results.reserve(ranked.size());
    for (const RankedPack& pack : ranked) {
        auto result = read_ranked_pack(pack, pack.score);
        if (!result) return fail(result.error());
        results.push_back(std::move(*result));
    }
    // Equal scores keep the order of the raw scores.
    std::stable_sort(results.begin(), results.end(), [](const PackReadResult& a, const PackReadResult& b) {
        // Ordering uses the governed scores, so recency and tier boost can reorder packs away from
        // their raw ranking.
        return score_ranks_before(a.score, b.score);
    });
    return results;
}

Result<PackReadResult> Engine::load_pack_by_id(PackId pack_id) {
    const PackDirectory::CellList* cells = pack_directory_.cells_of(pack_id);
    // An empty cell list counts as an unknown pack, and the error carries the pack id.
    if (!cells || cells->empty()) return fail(EngineError::CellNotFound(pack_id));
    const CellId key_cell = cells->front();
    OwnerId owner = 0;
    // The owner comes from the key cell's stored head, not the directory. If that read fails, the
    // owner stays 0 and the load still succeeds.
    if (auto head = CellReader(block_pool_).read(key_cell, RecordParts::head_only())) owner = head->owner;
    auto layers = load_pack_layers(*cells);
    if (!layers) return fail(layers.error());
    // Scoring with a raw score of 0 only reinforces the entry and yields its tier; the result
    // reports a score of 0.
    auto [tier, score] = reinforce_and_score(key_cell, 0.0f);
    (void)score;
    const std::string* text = text_store_.get(pack_id);
    return PackReadResult{pack_id, owner, 0.0f, tier, std::move(*layers),
                          text ? std::optional<std::string>(*text) : std::nullopt};
}

std::optional<std::vector<float>> Engine::fetch_cell_key(CellId cell_id) const {
    auto cell = CellReader(block_pool_).read(cell_id, RecordParts::key_only());
    // Any read failure, not just a missing cell, yields nothing.
    if (!cell) return std::nullopt;
    return std::move(cell->key);
}

OwnerLookup Engine::stored_owner_lookup() const {
    // The returned function holds the shared reader, which keeps it alive after this call and lets
    // every lookup reuse it.
    auto reader = std::make_shared<CellReader>(block_pool_);
    return [reader](CellId id) -> std::optional<OwnerId> {
        auto head = reader->read(id, RecordParts::head_only());
        if (!head) return std::nullopt;
        return head->owner;
    };
}

KeyFetcher Engine::key_fetcher() const {
    // One reader for the whole search: keys fetched one after another share
    // its open files and read window.
    auto reader = std::make_shared<CellReader>(block_pool_);
    return KeyFetcher([reader](CellId id) -> std::optional<std::vector<float>> {
        auto cell = reader->read(id, RecordParts::key_only());
        if (!cell) return std::nullopt;
        return std::move(cell->key);
    });
}

}  // namespace qmr
