// NumPy float32 arrays in and out. Input arrays are taken as they are (no
// conversion from other dtypes, lists or byte orders) and held by reference
// for the call; their values are copied by one of three rules before any
// engine work, so nothing reads Python memory without the interpreter lock.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "frame/convert.h"
#include "frame/params.h"
#include "frame/ref.h"

namespace qmr::py {

// An input array held (and so kept alive) for the length of a call, with
// the number of dimensions it was taken with.
class ArrayRef {
public:
    ArrayRef(Ref array, int ndim) : ref_(std::move(array)), ndim_(ndim) {}
    PyObject* object() const { return ref_.get(); }
    int ndim() const { return ndim_; }

private:
    Ref ref_;
    int ndim_;
};

// An ndarray (or subclass) with one dimension and a dtype equivalent to
// native float32; anything else is a TypeError.
struct F32Array : Converter<ArrayRef, Kind::Array1D> {
    static type convert(PyObject* obj);
};
// As F32Array with two dimensions.
struct F32Matrix : Converter<ArrayRef, Kind::Array2D> {
    static type convert(PyObject* obj);
};

// A layer list: (u16 layer index, 1-D array) pairs in the caller's order;
// each array is copied by the single-key rule afterwards.
using LayerList = ListOf<TupleOf<U16, F32Array>>;

// Every copy below first checks that the array still has the dimensions and
// the float32 dtype it was taken with: Python code run by a later argument's
// conversion (an __index__ or __float__) can set an array's shape or dtype in
// place, and reading it by the old ones would run past its buffer. A changed
// array is a TypeError.

// Single-key rule: an empty array gives an empty list whatever its flags;
// otherwise it must be C- or Fortran-contiguous, aligned and have data, else
// `error_type` (RuntimeError unless a method says otherwise) "The given array
// is not contiguous or is misaligned."; the values are copied in one block.
std::vector<float> copy_single_key(const ArrayRef& array, PyObject* error_type = PyExc_RuntimeError);

// Key-list rule: the values in logical order whatever the layout (steps,
// negative strides, misaligned buffers); one block when contiguous.
std::vector<float> copy_in_index_order(const ArrayRef& array);

// Matrix rule: rows * cols values row by row in logical order.
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> values;
};
Matrix copy_matrix(const ArrayRef& matrix);

// A 1-D array's values in index order, read in place when the array is
// contiguous and aligned and gathered into owned storage otherwise. Valid
// while the array is held and the interpreter lock is kept.
class FloatsInOrder {
public:
    explicit FloatsInOrder(const ArrayRef& array);
    std::span<const float> values() const { return values_; }

private:
    std::vector<float> gathered_;
    std::span<const float> values_;
};

// A new 1-D float32 array that takes over `values` (no copy); it keeps them
// alive, is C-contiguous and writeable.
Ref f32_array_from(std::vector<float>&& values);

// A new 1-D float32 array holding a copy of `values` in memory NumPy
// allocated, so that it owns its data (`flags.owndata`), C-contiguous and
// writeable.
Ref f32_array_copy(std::span<const float> values);

}  // namespace qmr::py
