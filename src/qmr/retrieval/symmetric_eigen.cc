#include "qmr/retrieval/symmetric_eigen.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "qmr/retrieval/givens_band_kernel.h"

namespace qmr {

namespace {

using Eigen::Index;

// Rotations recorded before they are applied, bounding their memory.
constexpr std::size_t kRotationBatch = 1 << 20;
// Threads sharing the work at most, and its unit: bands of rows for the
// rotations, blocks of columns for the Gram matrix.
constexpr Index kMaxWorkers = 8;
constexpr Index kBandsPerTask = 4;
constexpr Index kBlockColumns = 128;

// Recorded rotations: chains of (c, s) pairs.
struct Rotations {
    std::vector<GivensChain> chains;
    std::vector<double> cs;
    std::size_t count() const { return cs.size() / 2; }
};

// Q := Q G1 G2 ... for the recorded rotations over the rows [r0, r1), one
// packed band at a time.
void apply_to_rows(Eigen::MatrixXd& q, Index r0, Index r1, const Rotations& rots) {
    constexpr Index B = static_cast<Index>(GIVENS_BAND_ROWS);
    const Index cols = q.cols();
    std::vector<double> band(static_cast<std::size_t>(cols * B));
    for (; r0 < r1; r0 += B) {
        const Index rows = std::min(B, r1 - r0);
        for (Index j = 0; j < cols; ++j) {
            double* out = band.data() + j * B;
            for (Index r = 0; r < B; ++r) out[r] = r < rows ? q(r0 + r, j) : 0.0;
        }
        rotate_band(band.data(), rots.chains.data(), rots.chains.size(), rots.cs.data());
        for (Index j = 0; j < cols; ++j) {
            const double* in = band.data() + j * B;
            for (Index r = 0; r < rows; ++r) q(r0 + r, j) = in[r];
        }
    }
}

// Runs task(0) .. task(n - 1) on up to kMaxWorkers threads, the calling
// thread among them; the workers end before this returns. Which thread runs
// a task never changes its result. When no thread can be started the caller
// runs every task; the first exception a task throws is rethrown here.
template <class Task>
void run_tasks(Index n, const Task& task) {
    const Index workers = std::clamp<Index>(static_cast<Index>(std::thread::hardware_concurrency()), 1,
                                            std::min<Index>(kMaxWorkers, std::max<Index>(n, 1)));
    Eigen::initParallel();  // Eigen's cache-size tables set up before the threads use them
    std::atomic<Index> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            for (Index i; (i = next.fetch_add(1)) < n;) task(i);
        } catch (...) {
            next.store(n);
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (Index w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

// The rows are independent: runs of kBandsPerTask bands are the tasks.
void apply_rotations(Eigen::MatrixXd& q, Rotations& rots) {
    constexpr Index rows_per_task = kBandsPerTask * static_cast<Index>(GIVENS_BAND_ROWS);
    const Index n = q.rows();
    run_tasks((n + rows_per_task - 1) / rows_per_task, [&](Index t) {
        apply_to_rows(q, t * rows_per_task, std::min(n, (t + 1) * rows_per_task), rots);
    });
    rots.chains.clear();
    rots.cs.clear();
}

// One implicit symmetric QR step with a Wilkinson shift on the unreduced
// block [start, end] of the tridiagonal matrix, recording its rotations.
void qr_step(double* diag, double* subdiag, Index start, Index end, Rotations& rots) {
    double td = (diag[end - 1] - diag[end]) * 0.5;
    double e = subdiag[end - 1];
    double mu = diag[end];
    if (td == 0.0) {
        mu -= std::abs(e);
    } else if (e != 0.0) {
        const double e2 = e * e;
        const double h = Eigen::numext::hypot(td, e);
        if (e2 == 0.0) {
            mu -= e / ((td + (td > 0.0 ? h : -h)) / e);
        } else {
            mu -= e2 / (td + (td > 0.0 ? h : -h));
        }
    }
    double x = diag[start] - mu;
    double z = subdiag[start];
    GivensChain chain{static_cast<std::size_t>(start), 0, rots.count()};
    for (Index k = start; k < end && z != 0.0; ++k) {
        Eigen::JacobiRotation<double> rot;
        rot.makeGivens(x, z);
        const double c = rot.c(), s = rot.s();
        const double sdk = s * diag[k] + c * subdiag[k];
        const double dkp1 = s * subdiag[k] + c * diag[k + 1];
        diag[k] = c * (c * diag[k] - s * subdiag[k]) - s * (c * subdiag[k] - s * diag[k + 1]);
        diag[k + 1] = s * sdk + c * dkp1;
        subdiag[k] = c * sdk - s * dkp1;
        if (k > start) subdiag[k - 1] = c * subdiag[k - 1] - s * z;
        x = subdiag[k];
        if (k < end - 1) {
            z = -s * subdiag[k + 1];
            subdiag[k + 1] = c * subdiag[k + 1];
        }
        rots.cs.push_back(c);
        rots.cs.push_back(s);
        ++chain.len;
    }
    if (chain.len) rots.chains.push_back(chain);
}

}  // namespace

std::optional<SymmetricEigen> symmetric_eigen(const Eigen::MatrixXd& a) {
    const Index n = a.rows();
    SymmetricEigen out;
    if (n == 0) return out;
    if (n == 1) {
        out.values = Eigen::VectorXd::Constant(1, a(0, 0));
        out.vectors = Eigen::MatrixXd::Ones(1, 1);
        return out;
    }
    // Coefficients mapped into [-1, 1] against over- and underflow.
    Eigen::MatrixXd m = a.triangularView<Eigen::Lower>();
    double scale = m.cwiseAbs().maxCoeff();
    if (scale == 0.0) scale = 1.0;
    m.triangularView<Eigen::Lower>() /= scale;
    const Eigen::Tridiagonalization<Eigen::MatrixXd> tri(m);
    Eigen::VectorXd diag = tri.diagonal();
    Eigen::VectorXd subdiag = tri.subDiagonal();
    out.vectors = tri.matrixQ();

    const double consider_as_zero = std::numeric_limits<double>::min();
    const double precision_inv = 1.0 / std::numeric_limits<double>::epsilon();
    const Index max_iterations = 30 * n;
    Rotations rots;
    rots.cs.reserve(2 * (kRotationBatch + static_cast<std::size_t>(n)));
    Index end = n - 1, start = 0, iter = 0;
    while (end > 0) {
        for (Index i = start; i < end; ++i) {
            if (std::abs(subdiag[i]) < consider_as_zero) {
                subdiag[i] = 0.0;
            } else {
                // |subdiag| <= epsilon sqrt(|diag[i]| + |diag[i + 1]|), scaled
                // against underflow.
                const double scaled = precision_inv * subdiag[i];
                if (scaled * scaled <= std::abs(diag[i]) + std::abs(diag[i + 1])) subdiag[i] = 0.0;
            }
        }
        while (end > 0 && subdiag[end - 1] == 0.0) --end;
        if (end <= 0) break;
        if (++iter > max_iterations) return std::nullopt;
        start = end - 1;
        while (start > 0 && subdiag[start - 1] != 0.0) --start;
        qr_step(diag.data(), subdiag.data(), start, end, rots);
        if (rots.count() >= kRotationBatch) apply_rotations(out.vectors, rots);
    }
    apply_rotations(out.vectors, rots);
    out.values = diag * scale;
    return out;
}

Eigen::MatrixXd gram(const Eigen::MatrixXd& v) {
    const Index n = v.rows();
    Eigen::MatrixXd g(n, n);
    run_tasks((n + kBlockColumns - 1) / kBlockColumns, [&](Index t) {
        const Index j0 = t * kBlockColumns, w = std::min(kBlockColumns, n - j0);
        g.middleCols(j0, w).noalias() = v * v.middleRows(j0, w).transpose();
    });
    g.triangularView<Eigen::StrictlyUpper>() = g.transpose();
    return g;
}

}  // namespace qmr
