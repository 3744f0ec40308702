#include "qmr/retrieval/symmetric_eigen.h"

#include <Eigen/Eigenvalues>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "qmr/retrieval/givens_band_kernel.h"
#include "qmr/retrieval/gram_kernel.h"
#include "qmr/retrieval/householder_kernel.h"

namespace qmr {

namespace {

using Eigen::Index;

// Rotations recorded before they are applied, bounding their memory.
constexpr std::size_t kRotationBatch = 1 << 20;
// Threads sharing the work at most, and the rotations' unit of work: bands
// of rows.
constexpr Index kMaxWorkers = 8;
constexpr Index kBandsPerTask = 4;
// Columns of the matrix per thread of the tridiagonalization at least: a
// phase's work must outweigh handing it out.
constexpr Index kColumnsPerThread = 96;
// Columns of Q a task forms.
constexpr Index kQColumns = 32;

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

// How many threads share a call's work: the processor's count, capped by
// kMaxWorkers, by `limit` when it is non-zero and by the number of units.
Index worker_count(Index units, Index limit) {
    Index cap = kMaxWorkers;
    if (limit > 0) cap = std::min(cap, limit);
    return std::clamp<Index>(static_cast<Index>(std::thread::hardware_concurrency()), 1,
                             std::min(cap, std::max<Index>(units, 1)));
}

// Starts up to `want` - 1 threads running member(1), member(2) ..., runs
// member(0) on the calling thread and joins them. Threads that cannot be
// started are left out; member must not throw.
template <class Member>
void run_team(Index want, const Member& member) {
    Eigen::initParallel();  // Eigen's cache-size tables set up before the threads use them
    std::vector<std::thread> threads;
    for (Index t = 1; t < want; ++t) {
        try {
            threads.emplace_back(member, t);
        } catch (const std::system_error&) {
            break;
        }
    }
    member(0);
    for (std::thread& th : threads) th.join();
}

// Runs task(0) .. task(n - 1) on up to worker_count(n, limit) threads, the
// calling thread among them; the workers end before this returns. Which
// thread runs a task never changes its result. The first exception a task
// throws is rethrown here.
template <class Task>
void run_tasks(Index n, Index limit, const Task& task) {
    std::atomic<Index> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    run_team(worker_count(n, limit), [&](Index) {
        try {
            for (Index i; (i = next.fetch_add(1)) < n;) task(i);
        } catch (...) {
            next.store(n);
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

// Householder reduction of the symmetric n x n matrix `a` (both triangles
// held, column-major) to tridiagonal form: a := Q^T a Q with
// Q = H_0 H_1 ... H_{n-2}, H_i = I - h_i v_i v_i^T, where v_i has a 1 at row
// i + 1 and its essential part (rows i + 2 ..) is left in column i below
// the subdiagonal. On return the diagonal and subdiagonal of `a` hold the
// tridiagonal matrix and `hcoeffs` the h_i.
//
// Step i needs p = A (h v_i) over the trailing columns i + 1 .., then the
// rank-2 update A -= v_i w^T + w v_i^T with w = p - (h / 2) (p . v_i) v_i.
// One pass over the columns does both halves of two steps: phase i updates
// each column > i for step i - 1 and at once takes its product for step i.
// That needs v_i first, so between two phases a single thread updates
// column i alone and forms v_i from it (with w before it).
//
// The columns come in blocks, each block at home with one of the lanes so
// that it stays in that thread's cache from phase to phase; a thread takes
// the blocks of its own lane, then those of other lanes nobody took yet.
// Whoever finishes a phase's last block does the serial work that opens the
// next. A thread the system holds back thus delays a phase only while it
// holds a block. Every value is computed by the same code whichever thread
// computes it.
class Tridiagonalization {
public:
    Tridiagonalization(Eigen::MatrixXd& a, Eigen::VectorXd& hcoeffs, Index lanes)
        : a_(a.data()),
          n_(a.rows()),
          lanes_(lanes),
          hcoeffs_(hcoeffs),
          hv_(static_cast<std::size_t>(n_)),
          p_(static_cast<std::size_t>(n_)),
          w_(static_cast<std::size_t>(n_)),
          claimed_(static_cast<std::size_t>(lanes)),
          lane_end_(static_cast<std::size_t>((n_ - 1) * lanes)),
          phase_end_(static_cast<std::size_t>(n_ - 1)) {
        for (std::vector<double>& v : v_) v.resize(static_cast<std::size_t>(n_));
        Index total = 0;
        std::vector<Index> per_lane(static_cast<std::size_t>(lanes), 0);
        for (Index phase = 0; phase < n_ - 1; ++phase) {
            for (Index h = 0; h < lanes; ++h) {
                const Index count = lane_blocks(phase, h);
                per_lane[static_cast<std::size_t>(h)] += count;
                total += count;
                lane_end_[static_cast<std::size_t>(phase * lanes + h)] = per_lane[static_cast<std::size_t>(h)];
            }
            phase_end_[static_cast<std::size_t>(phase)] = total;
        }
        reflector(0);
    }

    // Runs on every thread of the team until the reduction is done; `lane`
    // is the thread's own.
    void member(Index lane) {
        const Index last = n_ - 1;
        for (Index phase; (phase = phase_.value.load(std::memory_order_acquire)) < last;) {
            work(phase, lane % lanes_);
            // The next phase opens within microseconds unless the thread
            // holding its last block was descheduled; then this one sleeps
            // and leaves the processor to it.
            for (int spins = 0; phase_.value.load(std::memory_order_acquire) == phase; ++spins) {
                if (spins < kSpins) {
                    _mm_pause();
                } else {
                    phase_.value.wait(phase, std::memory_order_acquire);
                }
            }
        }
    }

private:
    static constexpr Index kBlockColumns = 16;
    static constexpr int kSpins = 1 << 10;

    struct alignas(64) Counter {
        std::atomic<Index> value{0};
    };

    double* col(Index c) const { return a_ + c * n_; }
    // v_i; v_{i-1} stays readable beside it.
    std::vector<double>& v(Index i) { return v_[static_cast<std::size_t>(i % 2)]; }
    // The first block of lane h in phase i (the blocks holding columns
    // i + 1 .. n - 1), and how many it has.
    Index first_block(Index i, Index h) const {
        const Index lo = (i + 1) / kBlockColumns;
        return lo + (h - lo % lanes_ + lanes_) % lanes_;
    }
    Index lane_blocks(Index i, Index h) const {
        const Index first = first_block(i, h), hi = (n_ - 1) / kBlockColumns;
        return first > hi ? 0 : (hi - first) / lanes_ + 1;
    }

    // v_i and h_i as Eigen's makeHouseholder forms them from column i;
    // column i then holds beta at row i + 1 and the essential part below.
    void reflector(Index i) {
        const Index m = n_ - i - 1;
        double* c = col(i) + i + 1;
        std::vector<double>& vi = v(i);
        const double c0 = c[0];
        const double tail_sq = m > 1 ? dot_fixed(c + 1, c + 1, static_cast<std::size_t>(m - 1)) : 0.0;
        double h = 0.0, beta = c0;
        vi[0] = 1.0;
        if (tail_sq <= std::numeric_limits<double>::min()) {
            std::fill(vi.begin() + 1, vi.begin() + m, 0.0);
        } else {
            beta = std::sqrt(c0 * c0 + tail_sq);
            if (c0 >= 0.0) beta = -beta;
            const double denom = c0 - beta;
            for (Index k = 1; k < m; ++k) vi[static_cast<std::size_t>(k)] = c[k] / denom;
            h = (beta - c0) / beta;
        }
        c[0] = beta;
        std::copy(vi.begin() + 1, vi.begin() + m, c + 1);
        hcoeffs_[i] = h;
        for (Index k = 0; k < m; ++k) hv_[static_cast<std::size_t>(k)] = h * vi[static_cast<std::size_t>(k)];
    }

    // Claims and does blocks of phase i, its own lane's first, until none is
    // left.
    void work(Index i, Index lane) {
        const Index m = n_ - i - 1;
        const double* prev_v = v(i + 1).data();  // v_{i-1}
        for (Index k = 0; k < lanes_; ++k) {
            const Index h = (lane + k) % lanes_;
            const auto at = static_cast<std::size_t>(i * lanes_ + h);
            const Index begin = i == 0 ? 0 : lane_end_[at - static_cast<std::size_t>(lanes_)];
            const Index end = lane_end_[at];
            std::atomic<Index>& claimed = claimed_[static_cast<std::size_t>(h)].value;
            for (Index t = claimed.load(std::memory_order_relaxed); t < end;) {
                if (!claimed.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) continue;
                const Index block = first_block(i, h) + (t - begin) * lanes_;
                const Index c1 = std::min(n_, (block + 1) * kBlockColumns);
                for (Index c = std::max(i + 1, block * kBlockColumns); c < c1; ++c) {
                    if (i > 0) {
                        // Step i - 1's update of rows i .. of this column.
                        const auto j = static_cast<std::size_t>(c - i);
                        rank2_column_update(col(c) + i, prev_v, w_.data(), prev_v[j], w_[j],
                                            static_cast<std::size_t>(m + 1));
                    }
                    p_[static_cast<std::size_t>(c - i - 1)] =
                        dot_fixed(col(c) + i + 1, hv_.data(), static_cast<std::size_t>(m));
                }
                if (done_.value.fetch_add(1, std::memory_order_acq_rel) + 1 ==
                    phase_end_[static_cast<std::size_t>(i)]) {
                    open(i + 1);
                    return;
                }
                t = claimed.load(std::memory_order_relaxed);
            }
        }
    }

    // The serial work between phases i - 1 and i: w for step i - 1, column
    // i updated by it, then v_i; then phase i opened (phase n - 1 ends the
    // reduction).
    void open(Index i) {
        const Index m = n_ - i;  // step i - 1's trailing size
        const double* prev_v = v(i - 1).data();
        const double alpha = hcoeffs_[i - 1] * -0.5 * dot_fixed(p_.data(), prev_v, static_cast<std::size_t>(m));
        for (Index k = 0; k < m; ++k) {
            const auto u = static_cast<std::size_t>(k);
            w_[u] = p_[u] + alpha * prev_v[u];
        }
        rank2_column_update(col(i) + i, prev_v, w_.data(), prev_v[0], w_[0], static_cast<std::size_t>(m));
        if (i < n_ - 1) reflector(i);
        phase_.value.store(i, std::memory_order_release);
        phase_.value.notify_all();
    }

    double* const a_;
    const Index n_;
    const Index lanes_;
    Eigen::VectorXd& hcoeffs_;
    // v of the last two steps by parity, h v and p of the current step, w
    // of the previous one.
    std::vector<double> v_[2];
    std::vector<double> hv_, p_, w_;
    // Blocks are numbered per lane across phases: lane h's blocks of phase
    // k are those below lane_end_[k * lanes + h] and not below its entry of
    // phase k - 1. phase_end_[k] counts all lanes' blocks up to phase k.
    std::vector<Counter> claimed_;  // per lane, the next block to claim
    std::vector<Index> lane_end_;
    std::vector<Index> phase_end_;
    Counter phase_;
    Counter done_;  // blocks finished, all lanes
};

void tridiagonalize(Eigen::MatrixXd& a, Eigen::VectorXd& hcoeffs, Index limit) {
    const Index n = a.rows();
    hcoeffs.setZero(std::max<Index>(n - 1, 0));
    if (n < 2) return;
    const Index want = worker_count(n / kColumnsPerThread, limit);
    Tridiagonalization reduction(a, hcoeffs, want);
    run_team(want, [&](Index lane) { reduction.member(lane); });
}

// Q = H_0 H_1 ... H_{n-2} from the reflectors tridiagonalize left in `a`.
// Blocks of kQColumns columns are independent tasks: each starts as the
// identity's columns and takes the reflectors from the last to the first,
// skipping the columns a reflector cannot reach yet.
Eigen::MatrixXd form_q(const Eigen::MatrixXd& a, const Eigen::VectorXd& hcoeffs, Index limit) {
    const Index n = a.rows();
    Eigen::MatrixXd q(n, n);
    const Index blocks = (n + kQColumns - 1) / kQColumns;
    // The last columns cost the most: they go first.
    run_tasks(blocks, limit, [&](Index task) {
        const Index c0 = (blocks - 1 - task) * kQColumns, c1 = std::min(n, c0 + kQColumns);
        q.middleCols(c0, c1 - c0).setZero();
        for (Index c = c0; c < c1; ++c) q(c, c) = 1.0;
        for (Index k = n - 2; k >= 0; --k) {
            const double h = hcoeffs[k];
            if (h == 0.0 || k + 1 >= c1) continue;
            const Index m = n - k - 1;
            const double* ess = a.data() + k * n + k + 2;
            for (Index c = std::max(c0, k + 1); c < c1; ++c) {
                double* x = q.data() + c * n + k + 1;
                const double hs = h * (x[0] + dot_fixed(ess, x + 1, static_cast<std::size_t>(m - 1)));
                x[0] = x[0] - hs;
                sub_scaled(x + 1, ess, hs, static_cast<std::size_t>(m - 1));
            }
        }
    });
    return q;
}

// The rows are independent: runs of kBandsPerTask bands are the tasks.
void apply_rotations(Eigen::MatrixXd& q, Rotations& rots, Index limit) {
    constexpr Index rows_per_task = kBandsPerTask * static_cast<Index>(GIVENS_BAND_ROWS);
    const Index n = q.rows();
    run_tasks((n + rows_per_task - 1) / rows_per_task, limit, [&](Index t) {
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

std::optional<SymmetricEigen> symmetric_eigen(const Eigen::MatrixXd& a, Index max_threads) {
    const Index n = a.rows();
    SymmetricEigen out;
    if (n == 0) return out;
    if (n == 1) {
        out.values = Eigen::VectorXd::Constant(1, a(0, 0));
        out.vectors = Eigen::MatrixXd::Ones(1, 1);
        return out;
    }
    // Coefficients mapped into [-1, 1] against over- and underflow; both
    // triangles filled from the lower one.
    double scale = 0.0;
    for (Index j = 0; j < n; ++j) {
        for (Index i = j; i < n; ++i) {
            const double x = std::abs(a(i, j));
            if (std::isnan(x) || x > scale) scale = x;  // a NaN sticks
        }
    }
    if (scale == 0.0) scale = 1.0;
    Eigen::MatrixXd m(n, n);
    for (Index j = 0; j < n; ++j) {
        for (Index i = j; i < n; ++i) m(i, j) = a(i, j) / scale;
        for (Index i = 0; i < j; ++i) m(i, j) = m(j, i);
    }
    Eigen::VectorXd hcoeffs;
    tridiagonalize(m, hcoeffs, max_threads);
    Eigen::VectorXd diag = m.diagonal();
    Eigen::VectorXd subdiag = m.diagonal<-1>();
    out.vectors = form_q(m, hcoeffs, max_threads);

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
        if (rots.count() >= kRotationBatch) apply_rotations(out.vectors, rots, max_threads);
    }
    apply_rotations(out.vectors, rots, max_threads);
    out.values = diag * scale;
    return out;
}

Eigen::MatrixXd gram_lower(const Eigen::MatrixXd& v) {
    constexpr auto P = static_cast<Index>(GRAM_PANEL_ROWS);
    const Index n = v.rows(), panels = (n + P - 1) / P;
    // V's rows in panels, padded with zero rows to whole panels.
    std::vector<double> packed(static_cast<std::size_t>(panels * P * n), 0.0);
    for (Index k = 0; k < n; ++k) {
        for (Index i = 0; i < n; ++i) packed[static_cast<std::size_t>((i / P) * P * n + k * P + i % P)] = v(i, k);
    }
    Eigen::MatrixXd g = Eigen::MatrixXd::Zero(n, n);
    double tile[4 * P];
    for (Index ip = 0; ip < panels; ++ip) {
        const double* a = packed.data() + ip * P * n;
        const Index i0 = ip * P, i1 = std::min(n, i0 + P);
        for (Index j0 = 0; j0 < i1; j0 += 4) {
            gram_tile(a, packed.data() + (j0 / P) * P * n + j0 % P, static_cast<std::size_t>(n), tile);
            for (Index j = j0; j < std::min(n, j0 + 4); ++j) {
                for (Index i = std::max(i0, j); i < i1; ++i) g(i, j) = tile[(j - j0) * P + i - i0];
            }
        }
    }
    return g;
}

}  // namespace qmr
