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

// Whether it runs the AVX-512 foundation forms (cpu_has_avx512) and the
// doubleword and quadword instructions (DQ); tested once and cached.
bool cpu_has_avx512_dq();

// Whether it runs the AVX-512 foundation forms (cpu_has_avx512) and the
// 64-bit vector popcount (VPOPCNTDQ); tested once and cached.
bool cpu_has_avx512_popcount();

// Whether the processor runs AVX-512F with the byte dot-product
// instructions (VNNI), and the system keeps the 512-bit registers; tested
// once and cached.
bool cpu_has_avx512_vnni();

// Whether the processor runs the tile instructions with byte dot products
// (AMX-TILE, AMX-INT8), the system saves tile state, and the kernel grants
// this process the tile data; tested (and the grant asked for) once and
// cached. Where any part fails, the tile kernels are not used.
bool cpu_has_amx_int8();

}  // namespace qmr
