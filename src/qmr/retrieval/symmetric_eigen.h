// Eigendecomposition of a real symmetric matrix, as the whitening matrix
// needs it for large dimensions.
//
// The steps follow Eigen's SelfAdjointEigenSolver: scaling into [-1, 1],
// Householder tridiagonalization, then implicit QR iterations with Wilkinson
// shifts and the same stopping rule. The order of the work differs, so the
// results agree with the solver's to rounding, not bit for bit:
// - the tridiagonalization keeps both triangles and goes column by column,
//   each column's product and update a kernel with a fixed summation order,
//   the columns shared among threads;
// - Q is formed a block of columns at a time, the blocks shared among
//   threads;
// - the Givens rotations are recorded and applied afterwards, a band of rows
//   at a time that stays in cache, the bands shared among threads.
// The threads live for the length of one call. Every element's arithmetic is
// the same whichever thread does it, and the kernels' scalar and AVX2 forms
// agree bit for bit, so the result depends neither on the thread count nor
// on the processor. The eigenpairs are left unsorted.
#pragma once

#include <Eigen/Core>

#include <optional>

namespace qmr {

struct SymmetricEigen {
    Eigen::VectorXd values;   // unsorted
    Eigen::MatrixXd vectors;  // column k belongs to values(k)
};

// The eigenpairs of the symmetric matrix whose lower triangle `a` holds;
// nothing when the iterations do not converge. `max_threads` caps the
// threads the call uses (0: no cap beyond the processor count and eight).
std::optional<SymmetricEigen> symmetric_eigen(const Eigen::MatrixXd& a, Eigen::Index max_threads = 0);

// The lower triangle of V V^T for a square V, the strict upper triangle
// zero. Each element sums its products over k in order, so the result does
// not depend on the processor. Runs on the calling thread.
Eigen::MatrixXd gram_lower(const Eigen::MatrixXd& v);

}  // namespace qmr
