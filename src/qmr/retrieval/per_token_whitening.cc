// Covariance and ZCA whitening matrix of the per-token stage's statistics.
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "qmr/retrieval/per_token_index.h"
#include "qmr/retrieval/symmetric_eigen.h"

namespace qmr {

namespace {

EngineError out_of_memory(std::size_t d) {
    return EngineError::CapacityExceeded("whitening of dimension " + std::to_string(d) + " does not fit in memory");
}

}  // namespace

Result<std::optional<std::vector<float>>> PerTokenIndex::covariance() {
    const std::size_t d = token_sum_.size();
    if (token_count_ <= 1 || d == 0) return std::optional<std::vector<float>>{};
    if (Result<void> on = enable_second_moments(); !on) return fail(on.error());
    if (!moments_ready()) return std::optional<std::vector<float>>{};
    // Only the rows the second moments cover enter the covariance: in the
    // lazy tier those inserted after the moments were switched on. With
    // fewer than two of them there is no covariance yet.
    if (moment_count_ <= 1) return std::optional<std::vector<float>>{};
    const float count = static_cast<float>(moment_count_);
    std::vector<float> mean(d);
    for (std::size_t i = 0; i < d; ++i) mean[i] = moment_sum_[i] / count;
    std::vector<float> cov;
    try {
        cov.resize(d * d);
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory(d));
    }
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = 0; j < d; ++j) cov[i * d + j] = moments_[i * d + j] / count - mean[i] * mean[j];
    }
    return std::optional<std::vector<float>>(std::move(cov));
}

Result<std::optional<std::vector<float>>> PerTokenIndex::whitening_matrix() {
    if (Result<void> on = enable_second_moments(); !on) return fail(on.error());
    if (whitening_cache_ && whitening_stamp_ == token_count_) return whitening_cache_;
    Result<std::optional<std::vector<float>>> cov = covariance();
    if (!cov) return cov;
    const std::size_t d = token_sum_.size();
    if (!*cov || d == 0 || (*cov)->size() != d * d) return std::optional<std::vector<float>>{};
    const std::vector<float>& c = **cov;

    std::vector<float> w;
    try {
        // The solver reads the lower triangle; cov is symmetric, so column j
        // of it is row j of cov.
        const auto n = static_cast<Eigen::Index>(d);
        Eigen::MatrixXd m(n, n);
        for (Eigen::Index j = 0; j < n; ++j) {
            const float* row = c.data() + static_cast<std::size_t>(j) * d;
            for (Eigen::Index i = j; i < n; ++i) m(i, j) = static_cast<double>(row[i]);
        }
        ++eigendecompositions_;
        const std::optional<SymmetricEigen> eig = symmetric_eigen(m);
        if (!eig) return std::optional<std::vector<float>>{};
        const Eigen::MatrixXd& u = eig->vectors;
        if (!u.allFinite()) return std::optional<std::vector<float>>{};
        // W = U diag(1 / sqrt(max(lambda, 1e-5))) U^T, formed as V V^T with
        // V = U diag(max(lambda, 1e-5)^(-1/4)): its lower triangle, each
        // element summed over k in order, then mirrored, so W is exactly
        // symmetric (the whitened rescoring reads its rows as columns).
        Eigen::VectorXd inv_fourth_root(static_cast<Eigen::Index>(d));
        for (Eigen::Index k = 0; k < inv_fourth_root.size(); ++k) {
            // max() with NaN first gives the floor: a NaN eigenvalue counts as it.
            const double lambda = std::max(1e-5, eig->values(k));
            inv_fourth_root(k) = 1.0 / std::sqrt(std::sqrt(lambda));
        }
        const Eigen::MatrixXd vvt = gram_lower(u * inv_fourth_root.asDiagonal());
        w.resize(d * d);
        for (Eigen::Index j = 0; j < n; ++j) {
            float* row = w.data() + static_cast<std::size_t>(j) * d;
            for (Eigen::Index i = j; i < n; ++i) row[i] = static_cast<float>(vvt(i, j));
        }
        for (std::size_t i = 0; i < d; ++i) {
            for (std::size_t j = 0; j < i; ++j) w[i * d + j] = w[j * d + i];
        }
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory(d));
    }
    whitening_cache_ = w;
    whitening_stamp_ = token_count_;
    return std::optional<std::vector<float>>(std::move(w));
}

}  // namespace qmr
