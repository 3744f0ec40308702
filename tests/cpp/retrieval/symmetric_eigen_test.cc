#include "qmr/retrieval/symmetric_eigen.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "qmr/core/cpu_features.h"
#include "qmr/retrieval/givens_band_kernel.h"
#include "qmr/retrieval/gram_kernel.h"
#include "qmr/retrieval/per_token_index.h"
#include "qmr/retrieval/key_view.h"
#include "special_values.h"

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

struct MatrixCase {
    std::string name;
    MatrixXd a;
};

MatrixXd random_symmetric(std::mt19937& rng, Index n, Index rank) {
    std::normal_distribution<double> d(0.0, 1.0);
    MatrixXd x(n, rank);
    for (Index i = 0; i < x.size(); ++i) x.data()[i] = d(rng);
    return x * x.transpose() / static_cast<double>(rank);
}

// The eigenvalues of Eigen's solver up to rounding, and an orthonormal
// basis that reproduces the matrix; on full-rank, rank-deficient, diagonal,
// zero and tiny matrices, with sizes on both sides of the blocks the work is
// cut into. (Eigenvectors of repeated eigenvalues are any basis of their
// space, so the vectors are checked by what they must satisfy.)
TEST(SymmetricEigen, AgreesWithEigensSolver) {
    std::mt19937 rng(8);
    std::vector<MatrixCase> cases = {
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
        {"300 rank 20", random_symmetric(rng, 300, 20)},
    };
    for (MatrixCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::SelfAdjointEigenSolver<MatrixXd> want(c.a);
        ASSERT_EQ(want.info(), Eigen::Success);
        auto got = symmetric_eigen(c.a);
        ASSERT_TRUE(got);
        sort_like_eigen(got->values, got->vectors);
        const MatrixXd a = c.a.selfadjointView<Eigen::Lower>();
        const double size = std::max(1.0, a.cwiseAbs().maxCoeff());
        EXPECT_LE((got->values - want.eigenvalues()).cwiseAbs().maxCoeff(), 1e-12 * size);
        // A = U diag(lambda) U^T with orthonormal U.
        const MatrixXd& u = got->vectors;
        EXPECT_LE((u * got->values.asDiagonal() * u.transpose() - a).cwiseAbs().maxCoeff(), 1e-12 * size);
        EXPECT_LE((u.transpose() * u - MatrixXd::Identity(u.cols(), u.cols())).cwiseAbs().maxCoeff(), 1e-12);
    }
}

bool same_or_nan(double x, double y) {
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y) || (std::isnan(x) && std::isnan(y));
}

bool same_bytes(const MatrixXd& x, const MatrixXd& y) {
    return x.rows() == y.rows() && x.cols() == y.cols() &&
           std::memcmp(x.data(), y.data(), sizeof(double) * static_cast<std::size_t>(x.size())) == 0;
}

// The threads share out columns, blocks and bands, but every element's
// arithmetic is fixed: one thread and eight give the same bytes, also for
// repeated eigenvalues, zero columns, subnormal and huge entries and
// non-finite input.
TEST(SymmetricEigen, SameBytesForAnyThreadCount) {
    std::mt19937 rng(12);
    std::vector<MatrixCase> cases = {
        {"300 full rank", random_symmetric(rng, 300, 400)},
        {"517 rank 9", random_symmetric(rng, 517, 9)},
        {"400 with repeats and zero columns", [&] {
             MatrixXd a = random_symmetric(rng, 400, 30);
             a.middleRows(100, 40).setZero();
             a.middleCols(100, 40).setZero();
             a.diagonal().segment(100, 40).setConstant(2.0);
             return a;
         }()},
        {"260 subnormal and huge", [&] {
             MatrixXd a = random_symmetric(rng, 260, 260) * 1e300;
             a.block(0, 0, 60, 60) = random_symmetric(rng, 60, 5) * 1e-310;
             return a;
         }()},
        {"250 with NaN and infinity", [&] {
             MatrixXd a = random_symmetric(rng, 250, 250);
             a(200, 3) = std::numeric_limits<double>::quiet_NaN();
             a(240, 240) = std::numeric_limits<double>::infinity();
             return a;
         }()},
    };
    for (const MatrixCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto one = symmetric_eigen(c.a, 1);
        for (Index threads : {2, 3, 8}) {
            const auto many = symmetric_eigen(c.a, threads);
            ASSERT_EQ(one.has_value(), many.has_value()) << threads;
            if (!one) continue;
            EXPECT_TRUE(same_bytes(one->values, many->values)) << threads;
            EXPECT_TRUE(same_bytes(one->vectors, many->vectors)) << threads;
        }
    }
}

// Every element of the lower triangle is the sum over k in order of
// V(i, k) V(j, k), bit for bit, for sizes on both sides of the tiles, with
// special values; the strict upper triangle is zero.
TEST(SymmetricEigen, GramLowerSumsEachElementInOrder) {
    std::mt19937 rng(9);
    for (Index n : {1, 3, 4, 5, 8, 13, 64, 131}) {
        SCOPED_TRACE(n);
        const std::vector<double> values = test::special_values<double>(rng, static_cast<std::size_t>(n * n), n == 13);
        const MatrixXd v = Eigen::Map<const MatrixXd>(values.data(), n, n);
        const MatrixXd g = gram_lower(v);
        for (Index j = 0; j < n; ++j) {
            for (Index i = 0; i < n; ++i) {
                double want = 0.0;
                if (i >= j)
                    for (Index k = 0; k < n; ++k) want = want + v(i, k) * v(j, k);
                ASSERT_TRUE(same_or_nan(g(i, j), want)) << i << "," << j << ": " << g(i, j) << " vs " << want;
            }
        }
    }
}

// Random panels, some with special values.
TEST(GramKernel, AvxFormMatchesScalarBitForBit) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(11);
    for (std::size_t n : {0u, 1u, 2u, 7u, 100u}) {
        for (bool non_finite : {false, true}) {
            const std::vector<double> a = test::special_values<double>(rng, n * GRAM_PANEL_ROWS, non_finite);
            const std::vector<double> b = test::special_values<double>(rng, n * GRAM_PANEL_ROWS, non_finite);
            double scalar[4 * GRAM_PANEL_ROWS], avx[4 * GRAM_PANEL_ROWS];
            for (std::size_t offset : {0u, 4u}) {
                gram_tile_scalar(a.data(), b.data() + offset, n, scalar);
                gram_tile_avx2(a.data(), b.data() + offset, n, avx);
                for (std::size_t i = 0; i < 4 * GRAM_PANEL_ROWS; ++i)
                    ASSERT_TRUE(same_or_nan(scalar[i], avx[i])) << n << " " << offset << " " << i;
            }
        }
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
