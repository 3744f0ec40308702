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

// Scale applied to dot products so scores do not grow with width: n = 64 gives 0.125. Each shown
// path that reaches a score passes a nonzero n.
float inv_sqrt(std::size_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); }

// Cell rows scored per kernel call: bounds the scratch buffer.
constexpr std::size_t kRowChunk = 64;

}  // namespace

// Forwards the index's top-n switch and config_.top_n to the shared reducer, so this method and
// CellScoreReducer rank cells the same way.
float PerTokenIndex::aggregate_cell_scores(std::span<const float> scores) const {
    return qmr::aggregate_cell_scores(scores, top_n_enabled_, config_.top_n);
}

std::vector<SearchHit> PerTokenIndex::search_filtered(std::span<const float> query, std::size_t k,
                                                      std::optional<OwnerId> owner, const CellIdSet* candidates,
                                                      const KeyFetcher* fetcher) const {
    // Only the fetcher path takes the candidate set; without a fetcher the search runs over the
    // stored rows with just the owner filter.
    if (fetcher != nullptr) return search_with_fetcher(query, k, owner, candidates, *fetcher);
    return search(query, k, owner);
}

std::optional<std::vector<PooledKeyTable::ScoredCell>> PerTokenIndex::coarse_scores(
    std::span<const float> query, std::size_t k, std::optional<OwnerId> owner) const {
    // With the default threshold of 512, a table of exactly 512 cells skips the coarse stage.
    // nullopt tells callers to consider every cell.
    if (pooled_keys_.size() <= config_.coarse_threshold) return std::nullopt;
    const KeyView view = KeyView::decode(query);
    if (view.is_malformed()) return std::nullopt;
    // The pooled form of the query, as one vector, is what the pooled key table is scored against.
    const std::vector<float> pooled = view.to_vector();
    const std::size_t n = pooled.size();
    if (n == 0) return std::nullopt;
    // keep = max(coarse_min, k x coarse_per_k), capped at the table size. With defaults, k = 10
    // gives max(256, 640) = 640, and k = 2 gives 256. saturating_mul keeps a huge k from wrapping
    // to a small count.
    const std::size_t keep = std::min(std::max(config_.coarse_min, saturating_mul(k, config_.coarse_per_k)),
                                      pooled_keys_.size());
    // The table applies the owner filter itself, so every returned entry already belongs to
    // `owner` when one is given.
    return pooled_keys_.best(pooled, inv_sqrt(n), owner, keep);
}

std::optional<CellIdSet> PerTokenIndex::coarse_candidates(std::span<const float> query, std::size_t k,
                                                          std::optional<OwnerId> owner) const {
    // nullopt (no coarse stage) means no filtering. It is distinct from an empty set, which would
    // exclude every cell.
    std::optional<std::vector<PooledKeyTable::ScoredCell>> best = coarse_scores(query, k, owner);
    if (!best) return std::nullopt;
    CellIdSet out;
    out.reserve(best->size());
    // Only the ids are kept; the scores and summaries are dropped.
    for (const PooledKeyTable::ScoredCell& e : *best) out.insert(e.cell);
    return out;
}

PerTokenIndex::TokenQuery PerTokenIndex::prepare_query(const KeyView& view) const {
    TokenQuery q;
    // An unset dimension reads as 0. Callers check dim_ before the prepared query is used to
    // score.
    const std::size_t dim = dim_.value_or(0);
    q.n_rows = view.n_tokens();
    // Query columns past the index's dimension are not used by the kernel; the scale uses the
    // index's dimension, not the query's.
    q.len = std::min(view.dim(), dim);
    q.inv = inv_sqrt(dim);
    // The query rows are interleaved once into lane-wide blocks for dot_rows_blocks, then reused
    // for every cell scored with this query.
    q.blocks = interleave_rows(view.rows().data(), q.n_rows, view.dim(), q.len);
    return q;
}

std::optional<SearchHit> PerTokenIndex::score_candidate(CellId cell_id, const TokenQuery& query,
                                                        std::optional<OwnerId> owner,
                                                        const KeyFetcher& fetcher) const {
    // A cell with no summary in the pooled table gives no hit.
    const CellSummary* summary = pooled_keys_.summary(cell_id);
    if (!summary) return std::nullopt;
    return score_cell(cell_id, *summary, query, owner, fetcher);
}

std::optional<SearchHit> PerTokenIndex::score_cell(CellId cell_id, const CellSummary& summary,
                                                   const TokenQuery& query, std::optional<OwnerId> owner,
                                                   const KeyFetcher& fetcher) const {
    if (!dim_ || *dim_ == 0) return std::nullopt;
    if (owner && summary.owner != *owner) return std::nullopt;
    // The rows come from the caches or from `fetcher`; a null matrix means the cell's rows are
    // unavailable and it is skipped.
    const TokenMatrix matrix = cell_tokens(cell_id, fetcher, *dim_, &summary);
    if (!matrix) return std::nullopt;

    const std::size_t d = *dim_;
    // Integer division, so a trailing partial row is not scored.
    const std::size_t n_rows = matrix->size() / d;
    // Query rows rounded up to whole lane blocks: with 8 lanes, 10 query rows give 2 blocks and a
    // stride of 16 dots per cell row.
    const std::size_t n_blocks = (query.n_rows + F32_LANES - 1) / F32_LANES;
    const std::size_t stride = n_blocks * F32_LANES;
    CellScoreReducer reducer(top_n_enabled_, config_.top_n);
    // With no query rows nothing is pushed, and the hit carries the reducer's result for no
    // scores.
    if (n_blocks != 0) {
        // The scratch buffer lives in the prepared query and is reused across cells. It holds at
        // most kRowChunk cell rows at a time, however many rows the cell has.
        query.scratch.resize(std::min(n_rows, kRowChunk) * stride);
        for (std::size_t r0 = 0; r0 < n_rows; r0 += kRowChunk) {
            const std::size_t count = std::min(kRowChunk, n_rows - r0);
            dot_rows_blocks(matrix->data() + r0 * d, count, d, query.blocks.data(), query.len, n_blocks,
                            query.scratch.data());
            for (std::size_t r = 0; r < count; ++r) {
                const float* dots = query.scratch.data() + r * stride;
                // Only the first n_rows dots of each stride are real; the padding lanes up to the
                // stride are skipped.
                for (std::size_t q = 0; q < query.n_rows; ++q) reducer.push(dots[q] * query.inv);
            }
        }
    }
    return SearchHit{cell_id, summary.owner, reducer.result()};
}

std::vector<SearchHit> PerTokenIndex::search_with_fetcher(std::span<const float> query, std::size_t k,
                                                          std::optional<OwnerId> owner,
                                                          const CellIdSet* candidates,
                                                          const KeyFetcher& fetcher) const {
    // An empty query, an empty pooled table or k = 0 yields no hits.
    if (query.empty() || pooled_keys_.size() == 0 || k == 0) return {};
    const KeyView view = KeyView::decode(query);
    if (view.is_malformed() || !dim_ || *dim_ == 0) return {};
    // A cell's rows come from the caches or, for a cell that yields rows,
    // from storage: with neither, no cell can be scored and the coarse stage
    // would only spend a pass over every pooled key.
    if (row_yielding_cells_ == 0 && caches_empty()) return {};

    // The cells to score with their summaries, in ascending id order: a
    // fixed order makes ties between equal scores reproducible.
    std::vector<std::pair<CellId, const CellSummary*>> cells;
    // Coarse entries are already owner-filtered and carry their summaries, so only the candidate
    // set needs checking here.
    if (std::optional<std::vector<PooledKeyTable::ScoredCell>> coarse = coarse_scores(query, k, owner)) {
        cells.reserve(coarse->size());
        for (const PooledKeyTable::ScoredCell& e : *coarse) {
            if (candidates == nullptr || candidates->contains(e.cell)) cells.emplace_back(e.cell, e.summary);
        }
    } else {
        // Without a coarse stage, every summary is scanned and the owner and candidate filters are
        // applied here.
        pooled_keys_.for_each_summary([&](CellId id, const CellSummary& summary) {
            if (owner && summary.owner != *owner) return;
            if (candidates != nullptr && !candidates->contains(id)) return;
            cells.emplace_back(id, &summary);
        });
    }
    std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // The query is prepared once; score_cell reuses its blocks and scratch for each cell.
    const TokenQuery prepared = prepare_query(view);
    TopHits top(k, HitScore{});
    for (const auto& [id, summary] : cells) {
        // Cells whose rows cannot be read are skipped, so fewer than k hits can return.
        if (std::optional<SearchHit> hit = score_cell(id, *summary, prepared, owner, fetcher)) top.push(*hit);
    }
    return top.take();
}

std::vector<SearchHit> PerTokenIndex::search(std::span<const float> query, std::size_t k,
                                             std::optional<OwnerId> owner) const {
    // Nothing is stored in row form, so this path has nothing to score.
    if (query.empty() || row_cells_.empty() || k == 0) return {};
    const KeyView view = KeyView::decode(query);
    if (view.is_malformed()) return {};
    std::vector<Int8Vector> rows;
    rows.reserve(view.n_tokens());
    // Each query row is quantized with its own scale, which is multiplied back in at scoring time.
    for (std::size_t i = 0; i < view.n_tokens(); ++i) rows.push_back(quantize_int8_vector(view.row(i)));
    std::optional<CellIdSet> coarse;
    // Only a per-token query runs the coarse stage here; coarse stays nullopt otherwise, and every
    // cell is then scored.
    if (view.is_per_token()) coarse = coarse_candidates(query, k, owner);
    // Stored int8 rows must have the query's width for dot_i8; on a mismatch the search returns
    // nothing.
    if (row_width_ != view.dim()) return {};
    // Falls back to no scaling when the index dimension is unknown.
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
        // A new run of rows starts. acc is reset so that, if the cell fails the coarse test, the
        // rest of its run is skipped at the null check below.
        if (!have_last || cell != last) {
            have_last = true;
            last = cell;
            acc = nullptr;
            if (coarse && !coarse->contains(cell)) continue;
            // A cell that reappears in a later, non-adjacent run finds its existing slot, and its
            // reducer keeps accumulating.
            auto [pos, fresh] = slot_of.try_emplace(cell, accs.size());
            // The hit's owner is taken from the cell's first matching row.
            if (fresh) accs.push_back({cell, row_owners_[i], CellScoreReducer(top_n_enabled_, config_.top_n)});
            acc = &accs[pos->second];
        }
        if (acc == nullptr) continue;
        const std::span<const std::int8_t> codes(row_codes_.data() + i * row_width_, row_width_);
        const float row_scale = row_scales_[i];
        for (const Int8Vector& q : rows) {
            // Approximates the float dot / sqrt(d): the int8 dot is rescaled by both quantization
            // scales, then by inv.
            acc->reducer.push(static_cast<float>(dot_i8(q.codes, codes)) * q.scale * row_scale * inv);
        }
    }
    TopHits top(k, HitScore{});
    // Cells enter in first-appearance order, so ties reach TopHits in that order.
    for (const CellAcc& a : accs) top.push({a.cell, a.owner, a.reducer.result()});
    return top.take();
}

}  // namespace qmr
