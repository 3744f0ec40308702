/*
 * Builds retrieval keys from token ids and the model's embedding table: the last valid id's row,
 * the mean of all valid rows, or the last valid row multiplied by a projection matrix. Both
 * factories check the flat buffer's size before taking it. ProjectionMatrix::make reorders its
 * row-major input into lane-interleaved blocks, so apply can score F32_LANES rows per kernel step,
 * and at reads values back from that layout. compute_retrieval_key chooses the strategy by exact
 * name. It checks for a table first, so with no table even an unknown name yields no key rather
 * than an error.
 */
#include "qmr/retrieval/retrieval_key.h"

#include <algorithm>
#include <string>
#include <utility>

#include "qmr/core/fatal.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr {

namespace {

// Whether a flat buffer of `len` values holds exactly rows x cols (a product
// that overflows never does).
bool holds_exactly(std::size_t len, std::size_t rows, std::size_t cols) {
    // __builtin_mul_overflow returns true on overflow, so an overflowing rows x cols fails even if
    // the wrapped product equals len. For example, 3 x 4 accepts only len 12.
    std::size_t want = 0;
    return !__builtin_mul_overflow(rows, cols, &want) && want == len;
}

std::string shape_text(const char* what, std::size_t len, const char* rows_name, std::size_t rows,
                       std::size_t cols) {
    return std::string(what) + " has " + std::to_string(len) + " values, not " + rows_name + " " +
           std::to_string(rows) + " x hidden_size " + std::to_string(cols);
}

}  // namespace

Result<ProjectionMatrix> ProjectionMatrix::make(std::vector<float> data, std::size_t kv_dim,
                                                std::size_t hidden_size) {
    if (!holds_exactly(data.size(), kv_dim, hidden_size)) {
        return fail(EngineError::InvalidArgument(
            shape_text("projection matrix", data.size(), "kv_dim", kv_dim, hidden_size)));
    }
    ProjectionMatrix m(kv_dim, hidden_size);
    const std::size_t n_blocks = (kv_dim + F32_LANES - 1) / F32_LANES;
    // Zero fill makes the padding lanes past kv_dim in the last block contribute 0 to the kernel's
    // sums; apply later drops those lanes.
    m.blocks_.assign(n_blocks * hidden_size * F32_LANES, 0.0f);
    for (std::size_t r = 0; r < kv_dim; ++r) {
        // Row r goes to block r / F32_LANES, lane r % F32_LANES, and value j sits F32_LANES floats
        // past value j - 1. With eight lanes and hidden_size 5, row 10's value j lands at 1*5*8 +
        // j*8 + 2.
        float* base = m.blocks_.data() + (r / F32_LANES) * hidden_size * F32_LANES + r % F32_LANES;
        for (std::size_t j = 0; j < hidden_size; ++j) base[j * F32_LANES] = data[r * hidden_size + j];
    }
    return m;
}

float ProjectionMatrix::at(std::size_t r, std::size_t j) const {
    return blocks_[(r / F32_LANES) * hidden_size_ * F32_LANES + j * F32_LANES + r % F32_LANES];
}

RetrievalKey ProjectionMatrix::apply(std::span<const float> x) const {
    fatal_check(x.size() == hidden_size_, "projection input length differs from hidden_size");
    RetrievalKey key(kv_dim_, 0.0f);
    // This returns before the kernel runs, so dot_f32_blocks is never given zero blocks or zero
    // length. With hidden_size 0 every row's sum is empty, so the key is kv_dim zeros.
    if (kv_dim_ == 0 || hidden_size_ == 0) return key;  // hidden_size 0: kv_dim zeros
    const std::size_t n_blocks = (kv_dim_ + F32_LANES - 1) / F32_LANES;
    // The kernel writes every lane of every block, so out is padded to a multiple of F32_LANES;
    // copy_n keeps only the first kv_dim.
    std::vector<float> out(n_blocks * F32_LANES);
    dot_f32_blocks(x.data(), blocks_.data(), hidden_size_, n_blocks, out.data());
    std::copy_n(out.begin(), kv_dim_, key.begin());
    return key;
}

Result<EmbeddingTable> EmbeddingTable::make(std::vector<float> data, std::size_t vocab_size,
                                            std::size_t hidden_size) {
    if (!holds_exactly(data.size(), vocab_size, hidden_size)) {
        return fail(EngineError::InvalidArgument(
            shape_text("embedding table", data.size(), "vocab_size", vocab_size, hidden_size)));
    }
    return EmbeddingTable(std::move(data), vocab_size, hidden_size);
}

std::span<const float> EmbeddingTable::row(std::size_t v) const {
    // There is no bounds check on v. In this file it is only called with ids that passed is_valid.
    return std::span<const float>(data_).subspan(v * hidden_size_, hidden_size_);
}

std::optional<std::size_t> EmbeddingTable::last_valid(std::span<const TokenId> ids) const {
    // The scan runs from the end, so the latest valid id wins. With vocab_size 1000, ids {5, -1,
    // 4000} give row 5.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        if (is_valid(*it)) return static_cast<std::size_t>(*it);
    }
    return std::nullopt;
}

std::optional<RetrievalKey> EmbeddingTable::last_token_key(std::span<const TokenId> ids) const {
    const auto v = last_valid(ids);
    if (!v) return std::nullopt;
    const auto r = row(*v);
    return RetrievalKey(r.begin(), r.end());
}

std::optional<RetrievalKey> EmbeddingTable::mean_pool_key(std::span<const TokenId> ids) const {
    RetrievalKey sum(hidden_size_, 0.0f);
    std::size_t count = 0;
    for (TokenId id : ids) {
        if (!is_valid(id)) continue;
        const auto r = row(static_cast<std::size_t>(id));
        for (std::size_t j = 0; j < hidden_size_; ++j) sum[j] += r[j];
        ++count;
    }
    // If no id was valid this returns no key instead of dividing by zero.
    if (count == 0) return std::nullopt;
    const float inv = 1.0f / static_cast<float>(count);
    for (float& x : sum) x *= inv;
    return sum;
}

Result<std::optional<RetrievalKey>> EmbeddingTable::projected_key(const ProjectionMatrix& matrix,
                                                                  std::span<const TokenId> ids) const {
    // The shape check comes before the id scan, so a mismatched matrix fails even when no id is
    // valid.
    if (matrix.hidden_size() != hidden_size_) {
        return fail(EngineError::InvalidArgument("projection hidden_size must match embedding table hidden_size"));
    }
    const auto v = last_valid(ids);
    if (!v) return std::optional<RetrievalKey>{};
    return std::optional<RetrievalKey>(matrix.apply(row(*v)));
}

Result<std::optional<RetrievalKey>> compute_retrieval_key(const std::optional<EmbeddingTable>& table,
                                                          const std::optional<ProjectionMatrix>& projection,
                                                          std::span<const TokenId> ids, std::string_view strategy) {
    if (!table) return std::optional<RetrievalKey>{};
    if (strategy == STRATEGY_LAST_TOKEN) return table->last_token_key(ids);
    if (strategy == STRATEGY_MEAN_POOL) return table->mean_pool_key(ids);
    if (strategy == STRATEGY_PROJECTED) {
        if (!projection) {
            return fail(EngineError::InvalidArgument("projected strategy requires set_projection_matrix() first"));
        }
        return table->projected_key(*projection, ids);
    }
    return fail(EngineError::InvalidArgument("unknown retrieval-key strategy: " + std::string(strategy) +
                                             ". (expected last_token | mean_pool | projected)"));
}

}  // namespace qmr
