// Processor features the SIMD kernels choose between, tested once.
#pragma once

namespace qmr {

// Whether the processor runs AVX2; tested once and cached.
bool cpu_has_avx2();

}  // namespace qmr
