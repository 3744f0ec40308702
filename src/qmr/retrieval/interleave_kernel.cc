#include "qmr/retrieval/interleave_kernel.h"

#include <immintrin.h>

#include "qmr/core/cpu_features.h"
#include "qmr/core/transpose8.h"

namespace qmr {

namespace {
constexpr std::size_t V = INTERLEAVE_VECTORS;
}  // namespace

void interleave_block_scalar(const float* in, std::size_t len, float* out) {
    for (std::size_t j = 0; j < len; ++j) {
        for (std::size_t s = 0; s < V; ++s) out[j * V + s] = in[s * len + j];
    }
}

// Eight values of each vector at a time, turned by an 8 x 8 transpose in
// registers into eight whole rows of the block; the last len % 8 values
// go one by one.
__attribute__((target("avx2"))) void interleave_block_avx2(const float* in, std::size_t len, float* out) {
    static_assert(V == 8, "one register of eight floats a row");
    std::size_t j = 0;
    for (; j + 8 <= len; j += 8) {
        __m256 r[8];
        for (std::size_t s = 0; s < V; ++s) r[s] = _mm256_loadu_ps(in + s * len + j);
        transpose8(r);
        for (std::size_t k = 0; k < 8; ++k) _mm256_storeu_ps(out + (j + k) * V, r[k]);
    }
    for (; j < len; ++j) {
        for (std::size_t s = 0; s < V; ++s) out[j * V + s] = in[s * len + j];
    }
}

void interleave_block(const float* in, std::size_t len, float* out) {
    using Fn = void (*)(const float*, std::size_t, float*);
    static const Fn fn = cpu_has_avx2() ? &interleave_block_avx2 : &interleave_block_scalar;
    fn(in, len, out);
}

}  // namespace qmr
