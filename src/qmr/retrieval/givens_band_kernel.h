// Applies recorded Givens rotations to a band of rows of an eigenvector
// matrix. The band is packed column after column, GIVENS_BAND_ROWS values a
// column, so it stays in cache while every rotation passes over it.
//
// A chain is a run of rotations on columns (k, k+1), (k+1, k+2), ... as one
// QR sweep makes them; the column shared by two neighbours stays in
// registers between them. Each element sees the rotations in their order,
// with x' = c x - s y and y' = s x + c y computed as separate multiplies and
// adds, so the scalar and the AVX2 form give bit-identical results.
#pragma once

#include <cstddef>

namespace qmr {

inline constexpr std::size_t GIVENS_BAND_ROWS = 16;

struct GivensChain {
    std::size_t first_col;  // the first rotation acts on first_col and first_col + 1
    std::size_t len;        // rotations in the chain
    std::size_t cs_offset;  // index of its first (c, s) pair in the pair list
};

// Applies the chains in order to the packed band (columns of
// GIVENS_BAND_ROWS doubles); cs holds (c, s) pairs.
void rotate_band(double* band, const GivensChain* chains, std::size_t n_chains, const double* cs);

// The two forms behind rotate_band (the AVX2 one only when cpu_has_avx2()).
void rotate_band_scalar(double* band, const GivensChain* chains, std::size_t n_chains, const double* cs);
void rotate_band_avx2(double* band, const GivensChain* chains, std::size_t n_chains, const double* cs);

}  // namespace qmr
