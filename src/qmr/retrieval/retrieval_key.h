// Retrieval keys computed from token ids through the model's token-embedding
// table: the last token's embedding, the mean of all tokens' embeddings, or
// the last token's embedding projected into the key space by a matrix.
//
// Token ids are signed; an id is valid when it lies in [0, vocab_size), and
// every strategy skips invalid ids silently. "No key" (an empty option) is
// not an error: it is the answer when no id is valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qmr/core/engine_error.h"

namespace qmr {

using TokenId = std::int64_t;
using RetrievalKey = std::vector<float>;

inline constexpr std::string_view STRATEGY_LAST_TOKEN = "last_token";
inline constexpr std::string_view STRATEGY_MEAN_POOL = "mean_pool";
inline constexpr std::string_view STRATEGY_PROJECTED = "projected";

// A row-major kv_dim x hidden_size matrix.
class ProjectionMatrix {
public:
    // Fails with InvalidArgument, taking nothing, when data does not hold
    // exactly kv_dim x hidden_size values.
    static Result<ProjectionMatrix> make(std::vector<float> data, std::size_t kv_dim, std::size_t hidden_size);

    std::size_t kv_dim() const { return kv_dim_; }
    std::size_t hidden_size() const { return hidden_size_; }
    // Row r's value j.
    float at(std::size_t r, std::size_t j) const;

    // key[r] := the f32 dot product of row r and x, summed in element order
    // from 0. x must hold hidden_size values (a FatalCheck otherwise).
    RetrievalKey apply(std::span<const float> x) const;

private:
    ProjectionMatrix(std::size_t kv_dim, std::size_t hidden_size) : kv_dim_(kv_dim), hidden_size_(hidden_size) {}

    // The rows interleaved in blocks of eight (value j of row r at
    // blocks_[(r / 8) * hidden_size * 8 + j * 8 + r % 8]) so that one kernel
    // step scores eight rows, each lane summing like the scalar loop.
    std::vector<float> blocks_;
    std::size_t kv_dim_;
    std::size_t hidden_size_;
};

// A row-major vocab_size x hidden_size table: token v's embedding is row v.
class EmbeddingTable {
public:
    // Fails with InvalidArgument, taking nothing, when data does not hold
    // exactly vocab_size x hidden_size values.
    static Result<EmbeddingTable> make(std::vector<float> data, std::size_t vocab_size, std::size_t hidden_size);

    std::size_t vocab_size() const { return vocab_size_; }
    std::size_t hidden_size() const { return hidden_size_; }
    std::span<const float> data() const { return data_; }
    std::span<const float> row(std::size_t v) const;
    bool is_valid(TokenId id) const { return id >= 0 && static_cast<std::uint64_t>(id) < vocab_size_; }

    // A copy of the embedding of the last valid id.
    std::optional<RetrievalKey> last_token_key(std::span<const TokenId> ids) const;
    // The sum of the embeddings of all valid ids (a repeated id counts each
    // time), in id order, times the f32 reciprocal of their count.
    std::optional<RetrievalKey> mean_pool_key(std::span<const TokenId> ids) const;
    // The matrix applied to the embedding of the last valid id (kv_dim
    // values). A matrix of another hidden_size is an InvalidArgument error,
    // whatever the ids.
    Result<std::optional<RetrievalKey>> projected_key(const ProjectionMatrix& matrix,
                                                      std::span<const TokenId> ids) const;

private:
    EmbeddingTable(std::vector<float> data, std::size_t vocab_size, std::size_t hidden_size)
        : data_(std::move(data)), vocab_size_(vocab_size), hidden_size_(hidden_size) {}

    // The last valid id as a row index.
    std::optional<std::size_t> last_valid(std::span<const TokenId> ids) const;

    std::vector<float> data_;
    std::size_t vocab_size_;
    std::size_t hidden_size_;
};

// The key for `ids` under the named strategy ("last_token", "mean_pool",
// "projected"; matched exactly). Without a table there is no key whatever
// the name. "projected" without a matrix, and an unknown name, are
// InvalidArgument errors.
Result<std::optional<RetrievalKey>> compute_retrieval_key(const std::optional<EmbeddingTable>& table,
                                                          const std::optional<ProjectionMatrix>& projection,
                                                          std::span<const TokenId> ids, std::string_view strategy);

}  // namespace qmr
