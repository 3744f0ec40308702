// NumPy's C API, reached through the capsule NumPy publishes. It is loaded
// on first use (`ensure_numpy`), not when the module is imported, so that
// importing the module touches no file and needs no NumPy until an array is
// handled. Include this header instead of NumPy's own.
#pragma once

#include "frame/ref.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL qmr_native_PyArray_API
#ifndef QMR_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace qmr::py {

// Loads the NumPy C API once; raises ImportError (and unwinds) if NumPy
// cannot be imported. Called with the interpreter lock held.
void ensure_numpy();

}  // namespace qmr::py
