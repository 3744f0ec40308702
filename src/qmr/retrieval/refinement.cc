/*
 * Reranks the hits of a per-token search by one of several strategies. NoOpStrategy returns the
 * hits untouched. MeanCenteredStrategy subtracts the corpus mean token row from the query rows and
 * from each hit's rows, then rescores. WhiteningStrategy also multiplies both by the index's ZCA
 * matrix, falling back to mean-centring when no matrix exists. LatentPrfStrategy mixes the average
 * row of the leading hits into the query and searches the index again. The rescoring strategies
 * share the rescore helper, which scores with the same lane-block kernel and top-n mean as the
 * index; parse_refinement_mode maps a mode string to one strategy.
 */
#include "qmr/retrieval/refinement.h"

#include <cmath>

#include "qmr/retrieval/cell_score.h"
#include "qmr/retrieval/key_view.h"
#include "qmr/retrieval/row_block_kernel.h"
#include "qmr/retrieval/whiten_kernel.h"

namespace qmr {

namespace {

// Needs a nonzero token count; the callers check it first. A sum of [4, 8] over 4 rows gives a
// mean of [1, 2].
std::vector<float> corpus_mean(const PerTokenIndex& index) {
    const float recip = 1.0f / static_cast<float>(index.token_count());
    std::vector<float> mean(index.token_sum());
    for (float& v : mean) v *= recip;
    return mean;
}

// `mean` must be at least as long as `row`.
void subtract(std::vector<float>& row, const std::vector<float>& mean) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] -= mean[i];
}

// Rescores every hit against `query_rows` (each d values, already
// transformed): the hit's rows of length d, back to back, are transformed
// together by transform(rows, n_rows), each row pair is the float dot in index order times 1 / sqrt(d), and the
// hit's score is the mean of its best top_n row-pair scores.
template <class Transform>
void rescore(const PerTokenIndex& index, const std::vector<std::vector<float>>& query_rows,
             std::vector<SearchHit>& hits, const KeyFetcher* fetcher, Transform transform) {
    // Scoring uses the statistics width; hit rows of any other length are skipped below.
    const std::size_t d = index.stats_dim();
    const float inv = 1.0f / std::sqrt(static_cast<float>(d));
    std::vector<float> flat_query;
    for (const auto& q : query_rows) flat_query.insert(flat_query.end(), q.begin(), q.end());
    // The query rows are interleaved once and reused for every hit.
    const std::vector<float> blocks = interleave_rows(flat_query.data(), query_rows.size(), d, d);
    const std::size_t n_blocks = (query_rows.size() + F32_LANES - 1) / F32_LANES;
    std::vector<float> cell_rows;
    std::vector<float> dots;
    for (SearchHit& hit : hits) {
        cell_rows.clear();
        std::size_t n_rows = 0;
        // The row's owner is not used when rescoring.
        for (auto& [row, row_owner] : index.token_rows(hit.cell_id, fetcher)) {
            if (row.size() != d) continue;
            cell_rows.insert(cell_rows.end(), row.begin(), row.end());
            ++n_rows;
        }
        // The transform runs in place on all of the hit's rows at once, so the query and the hit
        // rows go through the same mapping.
        transform(cell_rows, n_rows);
        // Top-n averaging is always on here, whatever the index's own setting.
        CellScoreReducer reducer(true, index.config().top_n);
        // One padded stride of dots per cell row. A hit with no usable rows gets the reducer's
        // result for no scores.
        dots.resize(n_rows * n_blocks * F32_LANES);
        dot_rows_blocks(cell_rows.data(), n_rows, d, blocks.data(), d, n_blocks, dots.data());
        for (std::size_t r = 0; r < n_rows; ++r) {
            for (std::size_t q = 0; q < query_rows.size(); ++q) reducer.push(dots[r * n_blocks * F32_LANES + q] * inv);
        }
        // Only the score changes; the caller re-sorts the hits.
        hit.score = reducer.result();
    }
}

}  // namespace

std::optional<std::vector<std::vector<float>>> split_token_rows(std::span<const float> query, std::size_t d) {
    const KeyView view = KeyView::decode(query);
    // Pooled queries, or per-token queries of another width, give nullopt, and the strategies then
    // return the hits unchanged.
    if (!view.is_per_token() || view.dim() != d) return std::nullopt;
    std::vector<std::vector<float>> rows;
    rows.reserve(view.n_tokens());
    for (std::size_t i = 0; i < view.n_tokens(); ++i) {
        const auto r = view.row(i);
        rows.emplace_back(r.begin(), r.end());
    }
    return rows;
}

// mean_top_n is aggregate_cell_scores with top-n forced on.
float mean_top_n(std::span<const float> scores, std::size_t n) { return aggregate_cell_scores(scores, true, n); }

void NoOpStrategy::describe(std::ostream& out) const { out << "NoOpStrategy"; }

Result<std::vector<SearchHit>> NoOpStrategy::refine(PerTokenIndex&, std::span<const float>,
                                                    std::vector<SearchHit> hits, std::size_t,
                                                    std::optional<OwnerId>, const KeyFetcher*) const {
    // The hits come back as given: neither re-sorted nor cut to k.
    return hits;
}

void MeanCenteredStrategy::describe(std::ostream& out) const { out << "MeanCenteredStrategy"; }

Result<std::vector<SearchHit>> MeanCenteredStrategy::refine(PerTokenIndex& index, std::span<const float> query,
                                                            std::vector<SearchHit> hits, std::size_t k,
                                                            std::optional<OwnerId>,
                                                            const KeyFetcher* fetcher) const {
    const std::size_t d = index.stats_dim();
    if (hits.empty() || index.token_count() == 0 || d == 0) return hits;
    auto rows = split_token_rows(query, d);
    if (!rows) return hits;
    const std::vector<float> mean = corpus_mean(index);
    // The query rows are centred once here; each hit's rows are centred inside the transform.
    for (auto& q : *rows) subtract(q, mean);
    rescore(index, *rows, hits, fetcher, [&](std::vector<float>& flat, std::size_t n_rows) {
        for (std::size_t r = 0; r < n_rows; ++r) {
            for (std::size_t j = 0; j < d; ++j) flat[r * d + j] -= mean[j];
        }
    });
    // Re-ranks by the new scores and cuts to k.
    sort_hits(hits, k);
    return hits;
}

void WhiteningStrategy::describe(std::ostream& out) const { out << "WhiteningStrategy"; }

Result<std::vector<SearchHit>> WhiteningStrategy::refine(PerTokenIndex& index, std::span<const float> query,
                                                         std::vector<SearchHit> hits, std::size_t k,
                                                         std::optional<OwnerId> owner,
                                                         const KeyFetcher* fetcher) const {
    if (hits.empty()) return hits;
    // The matrix may come from the cache; an error from building it is passed on.
    Result<std::optional<std::vector<float>>> w = index.whitening_matrix();
    if (!w) return fail(w.error());
    // No matrix (too few rows under the second moments, or no usable eigendecomposition) means
    // mean-centring is used instead.
    if (!*w) return MeanCenteredStrategy().refine(index, query, std::move(hits), k, owner, fetcher);
    const std::size_t d = index.stats_dim();
    // A matrix of the wrong size leaves the hits unchanged.
    if (index.token_count() == 0 || d == 0 || (*w)->size() != d * d) return hits;
    auto rows = split_token_rows(query, d);
    if (!rows) return hits;
    const std::vector<float> mean = corpus_mean(index);
    const std::vector<float>& wm = **w;
    // The buffer is captured by the transform and reused for the query and for every hit.
    std::vector<float> centred;
    // rows := W x (row - mean), each output a float sum in index order. W is
    // symmetric (whitening_matrix mirrors it), so its rows are its columns.
    auto whiten = [&](std::vector<float>& flat, std::size_t n_rows) {
        centred.resize(n_rows * d);
        for (std::size_t r = 0; r < n_rows; ++r) {
            for (std::size_t j = 0; j < d; ++j) centred[r * d + j] = flat[r * d + j] - mean[j];
        }
        multiply_rows(wm.data(), d, centred.data(), n_rows, flat.data());
    };
    std::vector<float> flat_query;
    for (const auto& q : *rows) flat_query.insert(flat_query.end(), q.begin(), q.end());
    // The query goes through the same whiten lambda as the hit rows, then is copied back into rows
    // for rescore.
    whiten(flat_query, rows->size());
    for (std::size_t r = 0; r < rows->size(); ++r) {
        std::copy_n(flat_query.begin() + static_cast<std::ptrdiff_t>(r * d), d, (*rows)[r].begin());
    }
    rescore(index, *rows, hits, fetcher, whiten);
    sort_hits(hits, k);
    return hits;
}

void LatentPrfStrategy::describe(std::ostream& out) const {
    out << "LatentPrfStrategy { alpha: " << alpha << ", beta: " << beta << ", k_prime: " << k_prime << " }";
}

Result<std::vector<SearchHit>> LatentPrfStrategy::refine(PerTokenIndex& index, std::span<const float> query,
                                                         std::vector<SearchHit> hits, std::size_t k,
                                                         std::optional<OwnerId> owner,
                                                         const KeyFetcher* fetcher) const {
    // k_prime = 0 turns feedback off.
    if (k_prime == 0 || hits.empty() || !index.dim()) return hits;
    const std::size_t dim = *index.dim();
    auto rows = split_token_rows(query, dim);
    if (!rows) return hits;
    std::vector<float> feedback(dim, 0.0f);
    std::size_t counted = 0;
    // Feedback uses the first k_prime hits in list order.
    for (std::size_t h = 0; h < hits.size() && h < k_prime; ++h) {
        for (const auto& [row, row_owner] : index.token_rows(hits[h].cell_id, fetcher)) {
            if (row.size() != dim) continue;
            // Every row counts once, so a cell with more rows weighs more: hits with 3 rows and 1
            // row give counted = 4.
            for (std::size_t i = 0; i < dim; ++i) feedback[i] += row[i];
            ++counted;
        }
    }
    if (counted == 0) return hits;
    const float recip = 1.0f / static_cast<float>(counted);
    for (float& v : feedback) v *= recip;
    for (auto& q : *rows) {
        // Each query row becomes alpha x row + beta x feedback: alpha 1, beta 0.5, row 2 and
        // feedback 4 give 4.
        for (std::size_t i = 0; i < dim; ++i) q[i] = alpha * q[i] + beta * feedback[i];
    }
    // The mixed rows are encoded back into a per-token key, so they can be searched like any
    // query.
    const std::vector<float> key = encode_token_matrix(*rows);
    // The new search has no candidate set, so cells outside the first hits can enter.
    std::vector<SearchHit> again = fetcher != nullptr ? index.search_with_fetcher(key, k, owner, nullptr, *fetcher)
                                                      : index.search(key, k, owner);
    // An empty re-search keeps the first hits, cut to k but not re-sorted.
    if (!again.empty()) return again;
    if (hits.size() > k) hits.resize(k);
    return hits;
}

std::unique_ptr<RefinementStrategy> parse_refinement_mode(std::string_view mode, std::optional<float> alpha,
                                                          std::optional<float> beta,
                                                          std::optional<std::size_t> k_prime) {
    // Each strategy answers to two names; an unknown mode returns null. alpha, beta and k_prime
    // matter only for the feedback modes, with defaults for any not given.
    if (mode == "none") return std::make_unique<NoOpStrategy>();
    if (mode == "centered" || mode == "mean_centered") return std::make_unique<MeanCenteredStrategy>();
    if (mode == "whitened" || mode == "zca") return std::make_unique<WhiteningStrategy>();
    if (mode == "prf" || mode == "latent_prf") {
        return std::make_unique<LatentPrfStrategy>(alpha.value_or(LatentPrfStrategy::DEFAULT_ALPHA),
                                                   beta.value_or(LatentPrfStrategy::DEFAULT_BETA),
                                                   k_prime.value_or(LatentPrfStrategy::DEFAULT_K_PRIME));
    }
    return nullptr;
}

}  // namespace qmr
