#define QMR_NUMPY_API_OWNER
#include "frame/numpy_api.h"

#include "frame/errors.h"

namespace qmr::py {

void ensure_numpy() {
    // Only touched with the interpreter lock held; a second import on a race
    // would store the same table again.
    if (PyArray_API != nullptr) return;
    if (_import_array() < 0) throw_python_error();
}

}  // namespace qmr::py
