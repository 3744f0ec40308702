// The two searches of the per-token stage and their coarse stage.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "qmr/core/saturating.h"
#include "qmr/retrieval/cell_score.h"
#include "qmr/retrieval/int8_vector.h"
#include "qmr/retrieval/per_token_index.h"
#include "qmr/retrieval/row_block_kernel.h"
#include "qmr/retrieval/simd_distance.h"

namespace qmr {

namespace {

float inv_sqrt(std::size_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); }

// Cell rows scored per kernel call: bounds the scratch buffer.
constexpr std::size_t kRowChunk = 64;
// Pooled keys scored side by side in the coarse stage.
constexpr std::size_t kCoarseLanes = 8;

struct CoarseEntry {
    CellId cell;
    float score;
};
struct CoarseScore {
    float operator()(const CoarseEntry& e) const { return e.score; }
};

}  // namespace

float PerTokenIndex::aggregate_cell_scores(std::span<const float> scores) const {
    return qmr::aggregate_cell_scores(scores, top_n_enabled_, config_.top_n);
}

std::vector<SearchHit> PerTokenIndex::search_filtered(std::span<const float> query, std::size_t k,
                                                      std::optional<OwnerId> owner, const CellIdSet* candidates,
                                                      const KeyFetcher* fetcher) const {
    if (fetcher != nullptr) return search_with_fetcher(query, k, owner, candidates, *fetcher);
    return search(query, k, owner);
}

std::optional<CellIdSet> PerTokenIndex::coarse_candidates(std::span<const float> query, std::size_t k,
                                                          std::optional<OwnerId> owner) const {
    if (cell_token_counts_.size() <= config_.coarse_threshold) return std::nullopt;
    const KeyView view = KeyView::decode(query);
    if (view.is_malformed()) return std::nullopt;
    const std::vector<float> pooled = view.to_vector();
    const std::size_t n = pooled.size();
    if (n == 0) return std::nullopt;
    const float inv = inv_sqrt(n);
    const std::size_t keep = std::min(std::max(config_.coarse_min, saturating_mul(k, config_.coarse_per_k)),
                                      cell_token_counts_.size());

    // Eight pooled keys are scored side by side: eight independent float
    // sums, each in index order like the plain loop, keep the adder busy.
    TopK<CoarseEntry, CoarseScore> top(keep, CoarseScore{});
    const float* keys[kCoarseLanes];
    CellId cells[kCoarseLanes];
    std::size_t pending = 0;
    auto flush = [&] {
        // Idle lanes of a last, partial group repeat a key; never read.
        for (std::size_t l = pending; l < kCoarseLanes; ++l) keys[l] = keys[0];
        float acc[kCoarseLanes] = {};
        for (std::size_t j = 0; j < n; ++j) {
            const float qj = pooled[j];
            for (std::size_t l = 0; l < kCoarseLanes; ++l) acc[l] += qj * keys[l][j];
        }
        for (std::size_t l = 0; l < pending; ++l) top.push({cells[l], acc[l] * inv});
        pending = 0;
    };
    for (const auto& [cell, summary] : cell_means_) {
        if (summary.pooled.size() != n || (owner && summary.owner != *owner)) continue;
        keys[pending] = summary.pooled.data();
        cells[pending] = cell;
        if (++pending == kCoarseLanes) flush();
    }
    if (pending != 0) flush();
    CellIdSet out;
    for (const CoarseEntry& e : top.take()) out.insert(e.cell);
    return out;
}

PerTokenIndex::TokenQuery PerTokenIndex::prepare_query(const KeyView& view) const {
    TokenQuery q;
    const std::size_t dim = dim_.value_or(0);
    q.n_rows = view.n_tokens();
    q.len = std::min(view.dim(), dim);
    q.inv = inv_sqrt(dim);
    q.blocks = interleave_rows(view.rows().data(), q.n_rows, view.dim(), q.len);
    return q;
}

std::optional<SearchHit> PerTokenIndex::score_candidate(CellId cell_id, const TokenQuery& query,
                                                        std::optional<OwnerId> owner,
                                                        const KeyFetcher& fetcher) const {
    if (!dim_ || *dim_ == 0) return std::nullopt;
    const auto it = cell_means_.find(cell_id);
    if (it == cell_means_.end()) return std::nullopt;
    if (owner && it->second.owner != *owner) return std::nullopt;
    const TokenMatrix matrix = cell_tokens(cell_id, fetcher, *dim_);
    if (!matrix) return std::nullopt;

    const std::size_t d = *dim_;
    const std::size_t n_rows = matrix->size() / d;
    const std::size_t n_blocks = (query.n_rows + F32_LANES - 1) / F32_LANES;
    const std::size_t stride = n_blocks * F32_LANES;
    CellScoreReducer reducer(top_n_enabled_, config_.top_n);
    if (n_blocks != 0) {
        query.scratch.resize(std::min(n_rows, kRowChunk) * stride);
        for (std::size_t r0 = 0; r0 < n_rows; r0 += kRowChunk) {
            const std::size_t count = std::min(kRowChunk, n_rows - r0);
            dot_rows_blocks(matrix->data() + r0 * d, count, d, query.blocks.data(), query.len, n_blocks,
                            query.scratch.data());
            for (std::size_t r = 0; r < count; ++r) {
                const float* dots = query.scratch.data() + r * stride;
                for (std::size_t q = 0; q < query.n_rows; ++q) reducer.push(dots[q] * query.inv);
            }
        }
    }
    return SearchHit{cell_id, it->second.owner, reducer.result()};
}

std::vector<SearchHit> PerTokenIndex::search_with_fetcher(std::span<const float> query, std::size_t k,
                                                          std::optional<OwnerId> owner,
                                                          const CellIdSet* candidates,
                                                          const KeyFetcher& fetcher) const {
    if (query.empty() || cell_means_.empty() || k == 0) return {};
    const KeyView view = KeyView::decode(query);
    if (view.is_malformed() || !dim_ || *dim_ == 0) return {};

    std::vector<CellId> cells;
    if (std::optional<CellIdSet> coarse = coarse_candidates(query, k, owner)) {
        const CellIdSet* other = candidates;
        for (CellId id : *coarse) {
            if (other == nullptr || other->contains(id)) cells.push_back(id);
        }
    } else {
        for (const auto& [id, summary] : cell_means_) {
            if (owner && summary.owner != *owner) continue;
            if (candidates != nullptr && !candidates->contains(id)) continue;
            cells.push_back(id);
        }
    }
    // A fixed order makes ties between equal scores reproducible.
    std::sort(cells.begin(), cells.end());

    const TokenQuery prepared = prepare_query(view);
    TopHits top(k, HitScore{});
    for (CellId id : cells) {
        if (std::optional<SearchHit> hit = score_candidate(id, prepared, owner, fetcher)) top.push(*hit);
    }
    return top.take();
}

std::vector<SearchHit> PerTokenIndex::search(std::span<const float> query, std::size_t k,
                                             std::optional<OwnerId> owner) const {
    if (query.empty() || row_cells_.empty() || k == 0) return {};
    const KeyView view = KeyView::decode(query);
    if (view.is_malformed()) return {};
    std::vector<Int8Vector> rows;
    rows.reserve(view.n_tokens());
    for (std::size_t i = 0; i < view.n_tokens(); ++i) rows.push_back(quantize_int8_vector(view.row(i)));
    std::optional<CellIdSet> coarse;
    if (view.is_per_token()) coarse = coarse_candidates(query, k, owner);
    if (row_width_ != view.dim()) return {};
    const float inv = (dim_ && *dim_ != 0) ? inv_sqrt(*dim_) : 1.0f;

    // Cells in the order their first scored row appears.
    struct CellAcc {
        CellId cell;
        OwnerId owner;
        CellScoreReducer reducer;
    };
    std::vector<CellAcc> accs;
    std::unordered_map<CellId, std::size_t> slot_of;
    // Rows of one cell are mostly adjacent: the coarse test and the slot are
    // looked up once per run of rows.
    bool have_last = false;
    CellId last = 0;
    CellAcc* acc = nullptr;
    for (std::size_t i = 0; i < row_cells_.size(); ++i) {
        if (owner && row_owners_[i] != *owner) continue;
        const CellId cell = row_cells_[i];
        if (!have_last || cell != last) {
            have_last = true;
            last = cell;
            acc = nullptr;
            if (coarse && !coarse->contains(cell)) continue;
            auto [pos, fresh] = slot_of.try_emplace(cell, accs.size());
            if (fresh) accs.push_back({cell, row_owners_[i], CellScoreReducer(top_n_enabled_, config_.top_n)});
            acc = &accs[pos->second];
        }
        if (acc == nullptr) continue;
        const std::span<const std::int8_t> codes(row_codes_.data() + i * row_width_, row_width_);
        const float row_scale = row_scales_[i];
        for (const Int8Vector& q : rows) {
            acc->reducer.push(static_cast<float>(dot_i8(q.codes, codes)) * q.scale * row_scale * inv);
        }
    }
    TopHits top(k, HitScore{});
    for (const CellAcc& a : accs) top.push({a.cell, a.owner, a.reducer.result()});
    return top.take();
}

}  // namespace qmr
