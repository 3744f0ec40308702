// Refinement strategies: rescoring or re-running the per-token candidates
// of a read to rescue vague queries, using the per-token stage's corpus
// statistics.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "qmr/core/engine_error.h"
#include "qmr/core/ids.h"
#include "qmr/retrieval/key_fetcher.h"
#include "qmr/retrieval/per_token_index.h"
#include "qmr/retrieval/search_hit.h"

namespace qmr {

class RefinementStrategy {
public:
    virtual ~RefinementStrategy() = default;

    // Writes a short description of the strategy and its parameters.
    virtual void describe(std::ostream& out) const = 0;
    // The hits of a per-token query, rescored or replaced. A strategy that
    // does not apply returns the hits as given. Fails only when the
    // statistics it needs do not fit in memory. `index` is changed only in
    // its whitening cache and second-moment switch; `fetcher` may be null.
    virtual Result<std::vector<SearchHit>> refine(PerTokenIndex& index, std::span<const float> query,
                                                  std::vector<SearchHit> hits, std::size_t k,
                                                  std::optional<OwnerId> owner, const KeyFetcher* fetcher) const = 0;
    // The canonical mode name.
    virtual std::string_view name() const = 0;
    virtual bool is_noop() const { return false; }
};

// Returns the hits exactly as given, not cut.
class NoOpStrategy final : public RefinementStrategy {
public:
    void describe(std::ostream& out) const override;
    Result<std::vector<SearchHit>> refine(PerTokenIndex& index, std::span<const float> query,
                                          std::vector<SearchHit> hits, std::size_t k, std::optional<OwnerId> owner,
                                          const KeyFetcher* fetcher) const override;
    std::string_view name() const override { return "none"; }
    bool is_noop() const override { return true; }
};

// Subtracts the corpus mean token from query and cell rows, then rescores.
class MeanCenteredStrategy final : public RefinementStrategy {
public:
    void describe(std::ostream& out) const override;
    Result<std::vector<SearchHit>> refine(PerTokenIndex& index, std::span<const float> query,
                                          std::vector<SearchHit> hits, std::size_t k, std::optional<OwnerId> owner,
                                          const KeyFetcher* fetcher) const override;
    std::string_view name() const override { return "centered"; }
};

// Centres, applies the ZCA whitening matrix of the corpus covariance, then
// rescores; without a whitening matrix it is the mean-centred strategy.
class WhiteningStrategy final : public RefinementStrategy {
public:
    void describe(std::ostream& out) const override;
    Result<std::vector<SearchHit>> refine(PerTokenIndex& index, std::span<const float> query,
                                          std::vector<SearchHit> hits, std::size_t k, std::optional<OwnerId> owner,
                                          const KeyFetcher* fetcher) const override;
    std::string_view name() const override { return "whitened"; }
};

// Moves the query rows towards the mean row of the top k_prime hits and
// searches again.
class LatentPrfStrategy final : public RefinementStrategy {
public:
    static constexpr float DEFAULT_ALPHA = 0.7f;
    static constexpr float DEFAULT_BETA = 0.3f;
    static constexpr std::size_t DEFAULT_K_PRIME = 3;

    LatentPrfStrategy(float alpha = DEFAULT_ALPHA, float beta = DEFAULT_BETA, std::size_t k_prime = DEFAULT_K_PRIME)
        : alpha(alpha), beta(beta), k_prime(k_prime) {}

    void describe(std::ostream& out) const override;
    Result<std::vector<SearchHit>> refine(PerTokenIndex& index, std::span<const float> query,
                                          std::vector<SearchHit> hits, std::size_t k, std::optional<OwnerId> owner,
                                          const KeyFetcher* fetcher) const override;
    std::string_view name() const override { return "prf"; }

    float alpha;          // weight of the incoming query row
    float beta;           // weight of the feedback mean
    std::size_t k_prime;  // top hits whose rows form the feedback
};

// The strategy for a mode name, compared byte for byte: "none"; "centered"
// or "mean_centered"; "whitened" or "zca"; "prf" or "latent_prf" (with each
// given parameter, the defaults for the others). Null for any other name.
std::unique_ptr<RefinementStrategy> parse_refinement_mode(std::string_view mode,
                                                          std::optional<float> alpha = std::nullopt,
                                                          std::optional<float> beta = std::nullopt,
                                                          std::optional<std::size_t> k_prime = std::nullopt);

// The token rows of an encoded key whose dimension is exactly d; nothing
// for a plain key, a malformed key or another dimension.
std::optional<std::vector<std::vector<float>>> split_token_rows(std::span<const float> query, std::size_t d);

// The mean of the min(n, count) best scores (minus infinity for none).
float mean_top_n(std::span<const float> scores, std::size_t n);

}  // namespace qmr
