/*
 * Checks that a Python object really is a `torch.Tensor` and reads a CPU float32 tensor's values
 * straight from memory. `tensor_type` and `is_tensor` judge the object by its real type, and never
 * import torch. `CpuFloatTensor`'s constructor detaches the tensor and checks device, dtype and
 * contiguity on the tensor. It then asks for `numpy()` and checks the resulting ndarray again.
 * Finally it sets `values_` to a span over that buffer, or over a realigned copy. `detached_` and
 * `array_` keep the buffer alive for as long as `values_` points into it.
 */
#include "functions/torch_tensor.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "frame/convert.h"
#include "frame/errors.h"
#include "frame/numpy_api.h"

namespace qmr::py {

namespace {

// torch.Tensor when torch is imported, else null (no error).
Ref tensor_type() {
    const Ref name = checked(PyUnicode_FromString("torch"));
    // `PyImport_GetModule` only looks up a module that is already imported. A null result with no
    // error set means torch was never imported, so nothing counts as a tensor.
    Ref torch = Ref::steal(PyImport_GetModule(name.get()));
    if (!torch) {
        if (PyErr_Occurred()) throw_python_error();
        return {};
    }
    Ref type = checked(PyObject_GetAttrString(torch.get(), "Tensor"));
    // If `torch.Tensor` has been replaced by something that is not a type, the result is empty,
    // and `is_tensor` then rejects every object.
    if (!PyType_Check(type.get())) return {};
    return type;
}

bool is_tensor(PyObject* obj) {
    Ref type = tensor_type();
    // `Py_TYPE` gives the object's real type, so an object that only claims `torch.Tensor` as its
    // `__class__` does not pass.
    return type && PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(type.get()));
}

Ref call_method(PyObject* obj, const char* name) { return checked(PyObject_CallMethod(obj, name, nullptr)); }

Ref attr(PyObject* obj, const char* name) { return checked(PyObject_GetAttrString(obj, name)); }

}  // namespace

Ref TorchTensor::convert(PyObject* obj) {
    if (!is_tensor(obj)) raise_wrong_type(obj, "Tensor");
    return Ref::borrow(obj);
}

CpuFloatTensor::CpuFloatTensor(const Ref& tensor) {
    // `detach()` is called through Python and could be overridden, so its result is checked to be
    // a real tensor before any attribute of it is trusted.
    detached_ = call_method(tensor.get(), "detach");
    PyObject* t = detached_.get();
    if (!is_tensor(t)) raise(PyExc_TypeError, "detach() returned a '" + type_name(t) + "' object, not a Tensor");

    // Reads `tensor.device.type`, a string such as "cpu" or "cuda".
    const std::string device = Str::convert(attr(attr(t, "device").get(), "type").get());
    if (device != "cpu") {
        raise(PyExc_ValueError, "flat_to_paged_torch requires a cpu tensor; got device='" + device +
                                    "'. Call tensor.cpu() before passing it in.");
    }
    // The dtype is compared by its `str()` text, which is "torch.float32" for float32.
    const Ref dtype_text = checked(PyObject_Str(attr(t, "dtype").get()));
    const std::string dtype = Str::convert(dtype_text.get());
    if (dtype != "torch.float32") {
        raise(PyExc_ValueError, "flat_to_paged_torch requires float32; got dtype=" + dtype +
                                    ". Call tensor.to(torch.float32) before passing it in.");
    }
    if (!Bool::convert(call_method(t, "is_contiguous").get())) {
        raise(PyExc_ValueError,
              "flat_to_paged_torch requires a contiguous tensor; call tensor.contiguous() before passing it in.");
    }
    // The values come through numpy(), never through data_ptr() and numel():
    // a subclass, or an attribute set on the instance, can make those say
    // anything, while an exact ndarray always describes memory it holds. A
    // lying numpy() can only give other values, which are checked like the
    // tensor's own.
    ensure_numpy();
    array_ = call_method(t, "numpy");
    PyObject* a = array_.get();
    // An ndarray subclass is rejected as well, so that the ndarray's own size and data pointer
    // describe the memory it holds.
    if (!PyArray_CheckExact(a)) {
        raise(PyExc_TypeError, "numpy() returned a '" + type_name(a) + "' object, not an ndarray");
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(a);
    // A byte-swapped float32 array is rejected too, because its bytes could not be read as native
    // floats.
    if (PyArray_TYPE(arr) != NPY_FLOAT32 || !PyArray_ISNOTSWAPPED(arr)) {
        const Ref dtype_repr = checked(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
        raise(PyExc_ValueError, "flat_to_paged_torch requires float32; got dtype=" + Str::convert(dtype_repr.get()) +
                                    ". Call tensor.to(torch.float32) before passing it in.");
    }
    if (!PyArray_IS_C_CONTIGUOUS(arr)) {
        raise(PyExc_ValueError,
              "flat_to_paged_torch requires a contiguous tensor; call tensor.contiguous() before passing it in.");
    }
    const auto numel = static_cast<std::size_t>(PyArray_SIZE(arr));
    // An empty tensor leaves `values_` as an empty span.
    if (numel == 0) return;
    const auto* data = static_cast<const float*>(PyArray_DATA(arr));
    // If the buffer is misaligned, the floats are copied into `realigned_` and the span points at
    // that member. Otherwise the span points into the array's buffer, which `array_` keeps alive.
    if (!PyArray_ISALIGNED(arr)) {
        realigned_.resize(numel);
        std::memcpy(realigned_.data(), data, numel * sizeof(float));
        values_ = realigned_;
    } else {
        values_ = {data, numel};
    }
}

}  // namespace qmr::py
