// Processor features the SIMD kernels choose between, tested once.
#pragma once

namespace qmr {

// Whether the processor runs AVX2; tested once and cached.
bool cpu_has_avx2();
// Whether it has the popcnt instruction; tested once and cached.
bool cpu_has_popcnt();
// Whether it runs the AVX-512 foundation with its byte/word and 128/256-bit
// forms (F, BW, VL); tested once and cached.
bool cpu_has_avx512();

// Whether the processor runs AVX-512F with the byte dot-product
// instructions (VNNI), and the system keeps the 512-bit registers; tested
// once and cached.
bool cpu_has_avx512_vnni();

}  // namespace qmr
