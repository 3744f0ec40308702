// The engine's embedding table and projection, and retrieval keys computed
// from token ids through them. Nothing here touches storage.
#include <utility>

#include "qmr/engine/engine.h"

namespace qmr {

Result<void> Engine::load_embedding_table(std::vector<float> weights, std::size_t vocab_size,
                                          std::size_t hidden_size) {
    // The new table is assigned only after make succeeds, so a failed load keeps the previous
    // table and leaves the load count unchanged.
    auto table = EmbeddingTable::make(std::move(weights), vocab_size, hidden_size);
    if (!table) return fail(table.error());
    embedding_table_ = std::move(*table);
    ++embedding_table_load_count_;
    return {};
}

Result<void> Engine::set_projection_matrix(std::vector<float> matrix, std::size_t kv_dim, std::size_t hidden_size) {
    // As with the table, an invalid matrix leaves the current projection in place.
    auto projection = ProjectionMatrix::make(std::move(matrix), kv_dim, hidden_size);
    if (!projection) return fail(projection.error());
    projection_ = std::move(*projection);
    return {};
}

Result<std::optional<RetrievalKey>> Engine::compute_retrieval_key(std::span<const TokenId> ids,
                                                                  std::string_view strategy) const {
    // Passes the engine's current table and projection to the free function; this member only
    // forwards and changes no engine state.
    return qmr::compute_retrieval_key(embedding_table_, projection_, ids, strategy);
}

}  // namespace qmr
