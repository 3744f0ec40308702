// Quiets a false warning around code that uses AVX-512 intrinsics.
#pragma once

// g++ 12 takes the undefined vectors its AVX-512 intrinsics start from for
// uninitialised reads (fixed in later releases); code using them sits
// between these two.
#if defined(__clang__)
#define QMR_AVX512_WARNINGS_OFF
#define QMR_AVX512_WARNINGS_ON
#else
#define QMR_AVX512_WARNINGS_OFF                                  \
    _Pragma("GCC diagnostic push")                               \
        _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
            _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define QMR_AVX512_WARNINGS_ON _Pragma("GCC diagnostic pop")
#endif
