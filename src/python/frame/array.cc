/*
 * Takes NumPy float32 arrays from Python arguments and copies their values out, and builds new
 * float32 arrays from C++ values. Taking an array only checks its type, dimension count and dtype,
 * and keeps a reference. Each copy function re-checks through arr() before reading. It then reads
 * in one block when the layout allows, and element by element through the strides otherwise.
 * Output arrays either adopt a moved vector, kept alive by a capsule set as the array's base, or
 * copy into memory NumPy allocated.
 */
#include "frame/array.h"

#include <cstring>
#include <string>

#include "frame/convert.h"
#include "frame/errors.h"
#include "frame/numpy_api.h"

namespace qmr::py {

namespace {

bool is_f32_array(PyArrayObject* a, int ndim) {
    // A fresh float32 descriptor is built for each check and released by its Ref when the function
    // returns.
    Ref f32 = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_FLOAT32)));
    if (!f32) throw_python_error();
    return PyArray_NDIM(a) == ndim && PyArray_EquivTypes(PyArray_DESCR(a), reinterpret_cast<PyArray_Descr*>(f32.get()));
}

// The array behind `a`, refused when its shape or dtype changed since it was
// taken.
PyArrayObject* arr(const ArrayRef& a) {
    auto* array = reinterpret_cast<PyArrayObject*>(a.object());
    if (!is_f32_array(array, a.ndim())) {
        raise(PyExc_TypeError, "a float32 array argument changed its shape or dtype during the call");
    }
    return array;
}

ArrayRef take_f32_array(PyObject* obj, int ndim) {
    ensure_numpy();
    if (!PyArray_Check(obj)) raise_wrong_type(obj, "ndarray");
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (!is_f32_array(a, ndim)) {
        // The dtype's str() is only needed for the message; if it fails, that error is raised
        // instead.
        Ref dtype = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
        const char* dtype_text = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
        if (dtype_text == nullptr) throw_python_error();
        raise(PyExc_TypeError, "expected a " + std::to_string(ndim) + "-dimensional float32 array, got a " +
                                   std::to_string(PyArray_NDIM(a)) + "-dimensional array of dtype " + dtype_text);
    }
    return ArrayRef(Ref::borrow(obj), ndim);
}

bool block_readable(PyArrayObject* a) {
    // For a 1-D array, either contiguity flag means the values sit packed in index order, so one
    // block copy reads them correctly.
    return (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)) && PyArray_ISALIGNED(a) &&
           PyArray_DATA(a) != nullptr;
}

// Element by element through the stride (negative or unaligned allowed).
void gather_1d(PyArrayObject* a, std::vector<float>& out) {
    // memcpy reads each float without needing an aligned address, and a negative stride walks
    // backwards from the data pointer, which addresses element 0 (e.g. stride -4 for a reversed
    // view).
    const npy_intp n = PyArray_DIM(a, 0);
    const npy_intp stride = PyArray_STRIDE(a, 0);
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    out.resize(static_cast<std::size_t>(n));
    for (npy_intp i = 0; i < n; ++i) std::memcpy(&out[static_cast<std::size_t>(i)], base + i * stride, sizeof(float));
}

}  // namespace

ArrayRef F32Array::convert(PyObject* obj) { return take_f32_array(obj, 1); }
ArrayRef F32Matrix::convert(PyObject* obj) { return take_f32_array(obj, 2); }

std::vector<float> copy_single_key(const ArrayRef& array, PyObject* error_type) {
    PyArrayObject* a = arr(array);
    const npy_intp n = PyArray_SIZE(a);
    // Emptiness is tested before the layout, so an empty array is accepted whatever its flags or
    // data pointer.
    if (n == 0) return {};
    if (!block_readable(a)) raise(error_type, "The given array is not contiguous or is misaligned.");
    const auto* data = static_cast<const float*>(PyArray_DATA(a));
    return std::vector<float>(data, data + n);
}

std::vector<float> copy_in_index_order(const ArrayRef& array) {
    PyArrayObject* a = arr(array);
    std::vector<float> out;
    // An empty array returns an empty vector before either copy path touches the data pointer.
    if (PyArray_SIZE(a) == 0) return out;
    if (block_readable(a)) {
        const auto* data = static_cast<const float*>(PyArray_DATA(a));
        out.assign(data, data + PyArray_SIZE(a));
    } else {
        gather_1d(a, out);
    }
    return out;
}

Matrix copy_matrix(const ArrayRef& matrix) {
    PyArrayObject* a = arr(matrix);
    Matrix m;
    m.rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
    m.cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
    // A zero dimension returns the shape with no values, before the data pointer is read.
    if (m.rows == 0 || m.cols == 0) return m;
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    // NumPy's C-contiguous flag already ignores the strides of length-1 dimensions.
    if (PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a)) {
        const auto* data = reinterpret_cast<const float*>(base);
        m.values.assign(data, data + m.rows * m.cols);
        return m;
    }
    // Strides are in bytes, and element (r, c) sits at base + r*s0 + c*s1. For example, the
    // transpose of a 3x2 C-ordered float array is 2x3 with s0 = 4 and s1 = 8.
    const npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
    m.values.resize(m.rows * m.cols);
    float* out = m.values.data();
    for (npy_intp r = 0; r < static_cast<npy_intp>(m.rows); ++r)
        for (npy_intp c = 0; c < static_cast<npy_intp>(m.cols); ++c) std::memcpy(out++, base + r * s0 + c * s1, sizeof(float));
    return m;
}

FloatsInOrder::FloatsInOrder(const ArrayRef& array) {
    PyArrayObject* a = arr(array);
    // For an empty array values_ stays an empty span.
    if (PyArray_SIZE(a) == 0) return;
    if (block_readable(a)) {
        // The span points into the array's own buffer, so it holds only while the array is held
        // and unchanged.
        values_ = {static_cast<const float*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_SIZE(a))};
    } else {
        gather_1d(a, gathered_);
        // In the gathered case, values_ views the owned gathered_ storage instead of the array.
        values_ = gathered_;
    }
}

namespace {

void free_vector(PyObject* capsule) {
    // Runs when NumPy releases the array's base capsule and frees the vector whose buffer the
    // array used. The name must match the one given to PyCapsule_New.
    delete static_cast<std::vector<float>*>(PyCapsule_GetPointer(capsule, "qmr.f32_buffer"));
}

}  // namespace

Ref f32_array_from(std::vector<float>&& values) {
    ensure_numpy();
    npy_intp n = static_cast<npy_intp>(values.size());
    // An empty vector gets a zero-length array NumPy allocates, instead of a capsule over a buffer
    // whose data() may be null.
    if (n == 0) {
        Ref empty = Ref::steal(PyArray_SimpleNew(1, &n, NPY_FLOAT32));
        if (!empty) throw_python_error();
        return empty;
    }
    // The vector moves to the heap so its buffer keeps the same address for as long as the array
    // lives.
    auto* owned = new std::vector<float>(std::move(values));
    Ref keeper = Ref::steal(PyCapsule_New(owned, "qmr.f32_buffer", free_vector));
    if (!keeper) {
        // No capsule owns the vector yet, so it has to be deleted here.
        delete owned;
        throw_python_error();
    }
    // If this fails, keeper's Ref releases the capsule, whose destructor frees the vector.
    Ref array = Ref::steal(PyArray_SimpleNewFromData(1, &n, NPY_FLOAT32, owned->data()));
    if (!array) throw_python_error();
    // SetBaseObject steals the keeper's reference even when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), keeper.release()) < 0)
        throw_python_error();
    return array;
}

Ref f32_array_copy(std::span<const float> values) {
    ensure_numpy();
    npy_intp n = static_cast<npy_intp>(values.size());
    // The new array's memory is owned by NumPy and uninitialised; the memcpy below fills it.
    Ref array = Ref::steal(PyArray_SimpleNew(1, &n, NPY_FLOAT32));
    if (!array) throw_python_error();
    if (!values.empty()) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                    values.size() * sizeof(float));
    }
    return array;
}

}  // namespace qmr::py
