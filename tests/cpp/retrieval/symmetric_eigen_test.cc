#include "qmr/retrieval/symmetric_eigen.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "qmr/core/cpu_features.h"
#include "qmr/retrieval/givens_band_kernel.h"
#include "qmr/retrieval/per_token_index.h"
#include "qmr/retrieval/key_view.h"

namespace qmr {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;

// Random chains over a band of `cols` columns, some reaching the last one.
TEST(GivensBandKernel, AvxFormMatchesScalarBitForBit) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> angle(-3.2, 3.2), value(-2.0, 2.0);
    for (std::size_t cols : {2u, 3u, 40u, 257u}) {
        std::vector<double> band(cols * GIVENS_BAND_ROWS);
        for (double& x : band) x = value(rng);
        band[3] = 0.0;
        band[7] = -0.0;
        band[9] = 1e-310;  // subnormal
        std::vector<GivensChain> chains;
        std::vector<double> cs;
        for (int c = 0; c < 50; ++c) {
            const std::size_t first = rng() % (cols - 1);
            const std::size_t len = 1 + rng() % (cols - 1 - first);
            chains.push_back({first, len, cs.size() / 2});
            for (std::size_t j = 0; j < len; ++j) {
                const double a = angle(rng);
                cs.push_back(std::cos(a));
                cs.push_back(std::sin(a));
            }
        }
        std::vector<double> scalar = band, avx = band;
        rotate_band_scalar(scalar.data(), chains.data(), chains.size(), cs.data());
        rotate_band_avx2(avx.data(), chains.data(), chains.size(), cs.data());
        for (std::size_t i = 0; i < band.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(scalar[i]), std::bit_cast<std::uint64_t>(avx[i])) << cols << " " << i;
    }
}

// Sorted ascending the way Eigen's solver sorts them.
void sort_like_eigen(Eigen::VectorXd& values, MatrixXd& vectors) {
    const Index n = values.size();
    for (Index i = 0; i + 1 < n; ++i) {
        Index k;
        values.segment(i, n - i).minCoeff(&k);
        if (k > 0) {
            std::swap(values[i], values[k + i]);
            vectors.col(i).swap(vectors.col(k + i));
        }
    }
}

MatrixXd random_symmetric(std::mt19937& rng, Index n, Index rank) {
    std::normal_distribution<double> d(0.0, 1.0);
    MatrixXd x(n, rank);
    for (Index i = 0; i < x.size(); ++i) x.data()[i] = d(rng);
    return x * x.transpose() / static_cast<double>(rank);
}

// The same eigenvalues as Eigen's solver, bit for bit, and the same
// eigenvectors up to the rounding of forming the Householder product; on
// full-rank, rank-deficient, diagonal, zero and tiny matrices, with sizes on
// both sides of a band of rows.
TEST(SymmetricEigen, AgreesWithEigensSolver) {
    std::mt19937 rng(8);
    struct Case {
        std::string name;
        MatrixXd a;
    };
    std::vector<Case> cases = {
        {"1 x 1", MatrixXd::Constant(1, 1, -2.5)},
        {"2 x 2", random_symmetric(rng, 2, 2)},
        {"zero", MatrixXd::Zero(5, 5)},
        {"diagonal with repeats", Eigen::VectorXd::LinSpaced(7, 1.0, 4.0).cwiseAbs2().asDiagonal()},
        {"identity", MatrixXd::Identity(20, 20) * 3.0},
        {"17 full rank", random_symmetric(rng, 17, 40)},
        {"70 rank 3", random_symmetric(rng, 70, 3)},
        {"130 full rank", random_symmetric(rng, 130, 300)},
        {"131 minus the mean term", [&] {
             Eigen::VectorXd m = Eigen::VectorXd::Random(131);
             return MatrixXd(-m * m.transpose());
         }()},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::SelfAdjointEigenSolver<MatrixXd> want(c.a);
        ASSERT_EQ(want.info(), Eigen::Success);
        auto got = symmetric_eigen(c.a);
        ASSERT_TRUE(got);
        sort_like_eigen(got->values, got->vectors);
        EXPECT_EQ(got->values, want.eigenvalues());
        EXPECT_LE((got->vectors - want.eigenvectors()).cwiseAbs().maxCoeff(), 1e-12);
        // A = U diag(lambda) U^T with orthonormal U.
        const MatrixXd a = c.a.selfadjointView<Eigen::Lower>();
        const MatrixXd& u = got->vectors;
        EXPECT_LE((u * got->values.asDiagonal() * u.transpose() - a).cwiseAbs().maxCoeff(),
                  1e-12 * std::max(1.0, a.cwiseAbs().maxCoeff()));
        EXPECT_LE((u.transpose() * u - MatrixXd::Identity(u.cols(), u.cols())).cwiseAbs().maxCoeff(), 1e-12);
    }
}

TEST(SymmetricEigen, GramIsSymmetricAndMatchesTheProduct) {
    std::mt19937 rng(9);
    for (Index n : {1, 5, 128, 300}) {
        const MatrixXd v = random_symmetric(rng, n, 7) + MatrixXd::Random(n, n);
        const MatrixXd g = gram(v);
        EXPECT_EQ(g, MatrixXd(g.transpose())) << n;
        EXPECT_LE((g - v * v.transpose()).cwiseAbs().maxCoeff(), 1e-12 * n) << n;
    }
}

// The whitening matrix of a 48-wide stage against the plain formula: the
// solver's eigenpairs, W[i][j] = sum over k of u_k[i] u_k[j] / sqrt(max(l_k,
// 1e-5)) accumulated in order. The stage's rows are low-rank plus noise, so
// floored eigenvalues are covered.
TEST(SymmetricEigen, WhiteningMatrixMatchesThePlainFormula) {
    constexpr std::size_t d = 48;
    std::mt19937 rng(10);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    PerTokenIndex idx(true, PipelineConfig{}, 512, 32768, true);
    std::vector<std::vector<float>> dirs(3, std::vector<float>(d));
    for (auto& v : dirs)
        for (float& x : v) x = nd(rng);
    for (CellId id = 0; id < 40; ++id) {
        std::vector<float> rows(4 * d);
        for (std::size_t r = 0; r < 4; ++r) {
            for (const auto& v : dirs) {
                const float w = nd(rng);
                for (std::size_t i = 0; i < d; ++i) rows[r * d + i] += w * v[i];
            }
            rows[r * d + r] += 0.01f * nd(rng);
        }
        idx.insert(id, 0, encode_token_key(rows, d));
    }
    const auto w = idx.whitening_matrix();
    const auto cov = idx.covariance();
    ASSERT_TRUE(w && *w && cov && *cov);
    MatrixXd m(d, d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) m(Index(i), Index(j)) = (**cov)[i * d + j];
    const Eigen::SelfAdjointEigenSolver<MatrixXd> eig(m);
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = 0; j < d; ++j) {
            double acc = 0.0;
            for (std::size_t k = 0; k < d; ++k) {
                const double root = std::sqrt(std::max(1e-5, eig.eigenvalues()(Index(k))));
                acc += eig.eigenvectors()(Index(i), Index(k)) * eig.eigenvectors()(Index(j), Index(k)) / root;
            }
            EXPECT_NEAR((**w)[i * d + j], acc, 1e-4 * std::max(1.0, std::fabs(acc))) << i << "," << j;
        }
    }
}

}  // namespace
}  // namespace qmr
