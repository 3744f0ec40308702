// Reading the values of a torch tensor through its Python attributes only.
#pragma once

#include <span>
#include <vector>

#include "frame/convert.h"
#include "frame/params.h"
#include "frame/ref.h"

namespace qmr::py {

// An instance of `torch.Tensor` (or a subclass) by its real type, not by
// what its `__class__` claims: if `torch` has not been imported, nothing can
// be a tensor. A look-alike object would make us read arbitrary memory.
struct TorchTensor : Converter<Ref, Kind::Object> {
    static type convert(PyObject* obj);
};

// The values of a CPU, float32, contiguous tensor in memory order, read in
// place from its buffer (copied only when the buffer is misaligned). Holds
// the detached tensor and its NumPy view, so the buffer stays valid while
// this object lives and the interpreter lock is kept. The checks run in this
// order and raise ValueError: device, then dtype, then contiguity.
class CpuFloatTensor {
public:
    explicit CpuFloatTensor(const Ref& tensor);
    std::span<const float> values() const { return values_; }

private:
    Ref detached_;
    Ref array_;
    std::vector<float> realigned_;
    std::span<const float> values_;
};

}  // namespace qmr::py
