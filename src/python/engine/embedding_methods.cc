// load_embedding_table, embedding_table_load_count, set_projection_matrix
// and compute_retrieval_key. None of them releases the interpreter lock:
// the work is in memory and short.
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_call.h"
#include "engine/methods.h"
#include "engine/result_dicts.h"
#include "frame/array.h"
#include "frame/convert.h"

namespace qmr::py {

namespace {

using MatrixSetter = Result<void> (Engine::*)(std::vector<float>, std::size_t, std::size_t);

// Copies argument 0, a 2-D array in any layout, row-major and hands it with
// its shape to the engine.
Ref install_matrix(EngineObject& self, const Args& args, MatrixSetter setter) {
    // copy_matrix produces an owned row-major copy whatever the array's strides. A transposed or
    // sliced view is rearranged into rows before it reaches the engine.
    Matrix matrix = copy_matrix(args.get<F32Matrix>(0));
    // The values are moved into the setter, which takes the vector by value, so the buffer reaches
    // the engine without a second copy. The interpreter lock stays held throughout.
    value_or_raise(
        with_engine(self, [&](Engine& e) { return (e.*setter)(std::move(matrix.values), matrix.rows, matrix.cols); }));
    // Success returns None; an engine error has already been raised by value_or_raise.
    return Ref::borrow(Py_None);
}

constexpr Param kLoadEmbeddingTableParams[] = {{"weights", Kind::Array2D}};
constexpr Signature kLoadEmbeddingTable{
    "Engine", "load_embedding_table", Receiver::Instance, kLoadEmbeddingTableParams,
    "Install the model's token-embedding table, replacing any earlier one.\n\n"
    "weights is a 2-D float32 array of shape (vocab_size, hidden_size) in any memory layout;\n"
    "the engine keeps its own copy, so later changes to the array have no effect. Counts one load."};

Ref load_embedding_table(EngineObject& self, const Args& args) {
    // load_embedding_table and set_projection_matrix share install_matrix. The member pointer
    // alone decides which engine setter receives the matrix.
    return install_matrix(self, args, &Engine::load_embedding_table);
}

constexpr Signature kEmbeddingTableLoadCount{
    "Engine", "embedding_table_load_count", Receiver::Instance, {},
    "Return how many embedding tables this Engine has loaded."};

Ref embedding_table_load_count(EngineObject& self, const Args&) {
    // A plain counter read under the mutex and boxed as an unsigned integer.
    return py_u64(with_engine(self, [](Engine& e) { return e.embedding_table_load_count(); }));
}

constexpr Param kSetProjectionMatrixParams[] = {{"matrix", Kind::Array2D}};
constexpr Signature kSetProjectionMatrix{
    "Engine", "set_projection_matrix", Receiver::Instance, kSetProjectionMatrixParams,
    "Install the matrix of the \"projected\" strategy, replacing any earlier one.\n\n"
    "matrix is a 2-D float32 array of shape (kv_dim, hidden_size) in any memory layout; its\n"
    "hidden_size must match the embedding table's when a key is computed."};

Ref set_projection_matrix(EngineObject& self, const Args& args) {
    return install_matrix(self, args, &Engine::set_projection_matrix);
}

constexpr Param kComputeRetrievalKeyParams[] = {
    {"token_ids", Kind::List},
    {"strategy", Kind::Str, Presence::DefaultValue, false, "'last_token'"},
};
constexpr Signature kComputeRetrievalKey{
    "Engine", "compute_retrieval_key", Receiver::Instance, kComputeRetrievalKeyParams,
    "Compute a retrieval key from token ids through the embedding table.\n\n"
    "token_ids is a sequence of integers (not a str); ids outside [0, vocab_size) are skipped.\n"
    "strategy \"last_token\" gives the last valid token's embedding, \"mean_pool\" the mean of all\n"
    "valid tokens' embeddings, \"projected\" the last valid token's embedding times the projection\n"
    "matrix. Returns a 1-D float32 array, or None without a table or a valid id. An unknown\n"
    "strategy, or \"projected\" without a fitting matrix, raises ValueError."};

Ref compute_retrieval_key(EngineObject& self, const Args& args) {
    // Each token id is converted as a signed 64-bit integer. Range filtering is left to the
    // engine.
    const std::vector<TokenId> ids = args.get<ListOf<I64>>(0);
    // An omitted strategy falls back to STRATEGY_LAST_TOKEN, matching the "last_token" default
    // shown in the signature.
    const std::string strategy = args.get_or<Str>(1, std::string(STRATEGY_LAST_TOKEN));
    // The result has two levels: an engine error, or an optional key that is empty when no key can
    // be formed.
    auto key = with_engine(self, [&](Engine& e) { return e.compute_retrieval_key(ids, strategy); });
    // PyExc_ValueError is passed as the exception type for the engine's error, so an unknown
    // strategy surfaces as ValueError.
    if (!key) raise_engine_error(key.error(), PyExc_ValueError);
    // An empty optional gives None rather than an empty array.
    if (!*key) return Ref::borrow(Py_None);
    // The key's vector is moved into f32_array_from.
    return f32_array_from(std::move(**key));
}

}  // namespace

const MethodEntry kLoadEmbeddingTableEntry{&kLoadEmbeddingTable,
                                           method_entry<EngineObject, kLoadEmbeddingTable, load_embedding_table>};
const MethodEntry kEmbeddingTableLoadCountEntry{
    &kEmbeddingTableLoadCount, method_entry<EngineObject, kEmbeddingTableLoadCount, embedding_table_load_count>};
const MethodEntry kSetProjectionMatrixEntry{&kSetProjectionMatrix,
                                            method_entry<EngineObject, kSetProjectionMatrix, set_projection_matrix>};
const MethodEntry kComputeRetrievalKeyEntry{&kComputeRetrievalKey,
                                            method_entry<EngineObject, kComputeRetrievalKey, compute_retrieval_key>};

}  // namespace qmr::py
