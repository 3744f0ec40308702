// Covariance and ZCA whitening matrix of the per-token stage's statistics.
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "qmr/retrieval/per_token_index.h"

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
        Eigen::MatrixXd m(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(d));
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j)
                m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = static_cast<double>(c[i * d + j]);
        ++eigendecompositions_;
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(m);
        if (solver.info() != Eigen::Success) return std::optional<std::vector<float>>{};
        const Eigen::MatrixXd& u = solver.eigenvectors();
        if (!u.allFinite()) return std::optional<std::vector<float>>{};
        std::vector<double> root(d);
        for (std::size_t k = 0; k < d; ++k) {
            const double lambda = solver.eigenvalues()(static_cast<Eigen::Index>(k));
            // max() with NaN first gives the floor: a NaN eigenvalue counts as it.
            root[k] = std::sqrt(std::max(1e-5, lambda));
        }
        w.resize(d * d);
        for (std::size_t i = 0; i < d; ++i) {
            for (std::size_t j = i; j < d; ++j) {
                double acc = 0.0;
                for (std::size_t k = 0; k < d; ++k) {
                    const auto kk = static_cast<Eigen::Index>(k);
                    acc += u(static_cast<Eigen::Index>(i), kk) * u(static_cast<Eigen::Index>(j), kk) / root[k];
                }
                w[i * d + j] = static_cast<float>(acc);
                w[j * d + i] = static_cast<float>(acc);
            }
        }
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory(d));
    }
    whitening_cache_ = w;
    whitening_stamp_ = token_count_;
    return std::optional<std::vector<float>>(std::move(w));
}

}  // namespace qmr
