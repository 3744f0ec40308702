// Eigendecomposition of a real symmetric matrix, as the whitening matrix
// needs it for large dimensions.
//
// The steps and their arithmetic are those of Eigen's SelfAdjointEigenSolver:
// scaling into [-1, 1], Householder tridiagonalization, then implicit QR
// iterations with Wilkinson shifts and the same stopping rule. Only the order
// of the work differs: the solver applies each Givens rotation to the whole
// eigenvector matrix as it is made, streaming the matrix through memory once
// per rotation sweep; here the rotations are recorded and applied afterwards,
// a band of rows at a time that stays in cache. Every element sees the same
// operations in the same order, so the result equals the solver's bit for
// bit, except that the eigenpairs are left unsorted. The rotations and the
// Gram matrix below run on several threads for the length of one call (row
// bands and column blocks are independent); the result never depends on it.
#pragma once

#include <Eigen/Core>

#include <optional>

namespace qmr {

struct SymmetricEigen {
    Eigen::VectorXd values;   // unsorted
    Eigen::MatrixXd vectors;  // column k belongs to values(k)
};

// The eigenpairs of the symmetric matrix whose lower triangle `a` holds;
// nothing when the iterations do not converge.
std::optional<SymmetricEigen> symmetric_eigen(const Eigen::MatrixXd& a);

// V V^T for a square V, exactly symmetric (the upper triangle mirrors the
// lower). Computed in fixed blocks of columns, so the result does not depend
// on how many threads share them.
Eigen::MatrixXd gram(const Eigen::MatrixXd& v);

}  // namespace qmr
