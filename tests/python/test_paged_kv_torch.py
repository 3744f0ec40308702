"""flat_to_paged_torch with real tensors, its checks in order, and the
refusal of objects that only look like tensors."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from _native import flat_to_paged, flat_to_paged_torch  # noqa: E402


def assert_same_as_numpy(tensor, *sizes):
    got = flat_to_paged_torch(tensor, *sizes)
    want = flat_to_paged(tensor.detach().numpy().ravel().copy(), *sizes)
    assert isinstance(got, tuple) and len(got) == 2
    for g, w in zip(got, want):
        assert isinstance(g, np.ndarray) and g.dtype == np.float32
        np.testing.assert_array_equal(g, w)
    return got


def test_contiguous_cpu_float32_tensor_of_any_shape():
    t = torch.arange(24, dtype=torch.float32)
    k, v = assert_same_as_numpy(t, 2, 3, 4)
    assert k.tolist() == list(range(12)) + [0] * 12
    assert_same_as_numpy(t.reshape(2, 3, 4), 2, 3, 4)


def test_requires_grad_tensor_is_detached():
    t = torch.arange(8, dtype=torch.float32, requires_grad=True) * 1.0
    assert t.requires_grad
    assert_same_as_numpy(t, 1, 2, 4)


def test_slice_with_a_storage_offset_reads_from_the_slice():
    base = torch.arange(100, dtype=torch.float32)
    t = base[37:45]
    assert t.storage_offset() == 37
    k, v = assert_same_as_numpy(t, 1, 2, 2)
    assert k.tolist() == [37, 38, 39, 40] and v.tolist() == [41, 42, 43, 44]


def test_results_do_not_share_the_tensor_memory():
    t = torch.arange(8, dtype=torch.float32)
    k, _ = flat_to_paged_torch(t, 1, 2, 4)
    t[0] = 100
    assert k[0] == 0


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: torch.arange(8, dtype=torch.float64),
         "flat_to_paged_torch requires float32; got dtype=torch.float64. "
         "Call tensor.to(torch.float32) before passing it in."),
        (lambda: torch.arange(8, dtype=torch.float32).reshape(2, 4).T,
         "flat_to_paged_torch requires a contiguous tensor; call tensor.contiguous() before passing it in."),
        (lambda: torch.empty(8, dtype=torch.float32, device="meta"),
         "flat_to_paged_torch requires a cpu tensor; got device='meta'. Call tensor.cpu() before passing it in."),
        # Checked in order: device, then dtype, then contiguity.
        (lambda: torch.empty(2, 4, dtype=torch.float64, device="meta").T,
         "flat_to_paged_torch requires a cpu tensor; got device='meta'. Call tensor.cpu() before passing it in."),
        (lambda: torch.zeros(2, 4, dtype=torch.float16).T,
         "flat_to_paged_torch requires float32; got dtype=torch.float16. "
         "Call tensor.to(torch.float32) before passing it in."),
    ],
)
def test_checks_in_order(make, text):
    with pytest.raises(ValueError) as e:
        flat_to_paged_torch(make(), 1, 2, 4)
    assert str(e.value) == text


def test_engine_refusals_are_valueerrors():
    with pytest.raises(ValueError, match=r"^invalid argument: flat_kv length 6 is not a multiple of 2 \* "
                                         r"num_kv_heads \* head_dim = 4$"):
        flat_to_paged_torch(torch.zeros(6), 1, 2, 4)
    with pytest.raises(ValueError, match="^invalid argument: num_kv_heads, head_dim, block_size must all be > 0$"):
        flat_to_paged_torch(torch.zeros(8), 1, 2, 0)
    k, v = flat_to_paged_torch(torch.zeros(0), 1, 2, 4)
    assert k.shape == (0,) and v.shape == (0,)


class LookAlike:
    """Answers every attribute the function reads, with a bogus address."""

    device = type("Device", (), {"type": "cpu"})()
    dtype = "torch.float32"

    def detach(self):
        return self

    def is_contiguous(self):
        return True

    def numel(self):
        return 1 << 20

    def data_ptr(self):
        return 16


class ClaimsToBeATensor(LookAlike):
    @property
    def __class__(self):
        return torch.Tensor


@pytest.mark.parametrize("obj", [LookAlike(), ClaimsToBeATensor(), np.zeros(8, np.float32), [0.0] * 8])
def test_only_real_tensors_are_read(obj):
    with pytest.raises(TypeError) as e:
        flat_to_paged_torch(obj, 1, 2, 4)
    assert str(e.value) == f"argument 'flat_kv': '{type(obj).__name__}' object is not an instance of 'Tensor'"


def test_without_torch_imported_nothing_is_a_tensor():
    code = textwrap.dedent("""
        import sys
        from _native import flat_to_paged_torch
        class T:
            device = type("D", (), {"type": "cpu"})()
            dtype = "torch.float32"
            def detach(self): return self
            def is_contiguous(self): return True
            def numel(self): return 1 << 20
            def data_ptr(self): return 16
        try:
            flat_to_paged_torch(T(), 1, 2, 4)
        except TypeError as e:
            print(e)
        print("torch" in sys.modules)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["argument 'flat_kv': 'T' object is not an instance of 'Tensor'", "False"]


def test_sizes_are_converted_after_the_tensor():
    with pytest.raises(TypeError, match="^argument 'head_dim': 'float' object cannot be interpreted as an integer$"):
        flat_to_paged_torch(torch.zeros(8), 1, 2.0, 4)
    with pytest.raises(TypeError, match="^argument 'flat_kv'"):
        flat_to_paged_torch(object(), 1, 2.0, 4)


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_misaligned_tensor_buffer_is_read_correctly():
    raw = bytearray(b"\0" + np.arange(8, dtype=np.float32).tobytes())
    t = torch.frombuffer(raw, dtype=torch.float32, offset=1, count=8)
    assert t.data_ptr() % 4 != 0
    k, v = flat_to_paged_torch(t, 1, 2, 4)
    assert k.tolist() == [0, 1, 2, 3, 0, 0, 0, 0] and v.tolist() == [4, 5, 6, 7, 0, 0, 0, 0]


def test_a_tensor_that_lies_about_its_storage_is_read_safely():
    # data_ptr() and numel() of a subclass, or set on an instance, can say
    # anything: reading by them would crash or return foreign memory. In a
    # child process, since a crash would end it.
    code = textwrap.dedent("""
        import numpy as np
        import torch
        from _native import flat_to_paged_torch

        class Lies(torch.Tensor):
            def data_ptr(self): return 16
            def numel(self): return 1 << 20

        class NumpyLies(torch.Tensor):
            def numpy(self): return self.answer

        shadowed = torch.arange(8, dtype=torch.float32)
        shadowed.data_ptr = lambda: 16
        shadowed.numel = lambda: 4032
        for t in (torch.arange(8, dtype=torch.float32).as_subclass(Lies), shadowed):
            k, v = flat_to_paged_torch(t, 1, 2, 4)
            print(k.tolist() + v.tolist())
        for answer in (np.arange(8, dtype=np.float64), np.arange(16, dtype=np.float32)[::2], [0.0] * 8,
                       np.arange(8, dtype=np.float32)[::-1]):
            t = torch.zeros(8).as_subclass(NumpyLies)
            NumpyLies.answer = answer
            try:
                k, v = flat_to_paged_torch(t, 1, 2, 4)
                print(k.tolist() + v.tolist())
            except (TypeError, ValueError) as e:
                print(type(e).__name__, e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    counted = [float(i) for i in range(4)] + [0.0] * 4 + [float(i) for i in range(4, 8)] + [0.0] * 4
    assert out.stdout.splitlines() == [
        str(counted),
        str(counted),
        "ValueError flat_to_paged_torch requires float32; got dtype=float64. "
        "Call tensor.to(torch.float32) before passing it in.",
        "ValueError flat_to_paged_torch requires a contiguous tensor; call tensor.contiguous() "
        "before passing it in.",
        "TypeError numpy() returned a 'list' object, not an ndarray",
        "ValueError flat_to_paged_torch requires a contiguous tensor; call tensor.contiguous() "
        "before passing it in.",
    ]
