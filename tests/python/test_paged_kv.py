"""flat_to_paged / paged_to_flat against a NumPy reference, their error texts
in check order, input layouts, and the size-overflow refusals."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from _native import flat_to_paged, paged_to_flat


def reference_paged(flat, heads, head_dim, block):
    kv_dim = heads * head_dim
    seq_len = flat.size // (2 * kv_dim)
    blocks = -(-seq_len // block)
    k = np.zeros((blocks * block, kv_dim), np.float32)
    v = np.zeros((blocks * block, kv_dim), np.float32)
    k[:seq_len] = flat[: seq_len * kv_dim].reshape(seq_len, kv_dim)
    v[:seq_len] = flat[seq_len * kv_dim :].reshape(seq_len, kv_dim)
    return k.ravel(), v.ravel()


def test_round_trip_against_numpy_over_random_shapes():
    rng = np.random.default_rng(11)
    for _ in range(300):
        heads, head_dim, block = rng.integers(1, 5), rng.integers(1, 9), rng.integers(1, 10)
        seq_len = int(rng.integers(0, 25))
        flat = rng.standard_normal(2 * seq_len * heads * head_dim).astype(np.float32)
        k, v = flat_to_paged(flat, heads, head_dim, block)
        rk, rv = reference_paged(flat, heads, head_dim, block)
        np.testing.assert_array_equal(k, rk)
        np.testing.assert_array_equal(v, rv)
        np.testing.assert_array_equal(paged_to_flat(k, v, seq_len, heads, head_dim), flat)


def test_spec_example_and_exact_fill():
    k, v = flat_to_paged(np.arange(1, 9, dtype=np.float32), 1, 2, 4)
    assert k.tolist() == [1, 2, 3, 4, 0, 0, 0, 0]
    assert v.tolist() == [5, 6, 7, 8, 0, 0, 0, 0]
    k, v = flat_to_paged(np.arange(16, dtype=np.float32), 2, 2, 2)
    assert k.tolist() == list(range(8)) and v.tolist() == list(range(8, 16))


def test_empty_input_gives_two_empty_float32_arrays():
    k, v = flat_to_paged(np.zeros(0, np.float32), 2, 3, 4)
    for a in (k, v):
        assert a.dtype == np.float32 and a.shape == (0,)
    assert paged_to_flat(k, v, 0, 2, 3).shape == (0,)


def test_results_are_new_writeable_independent_arrays():
    flat = np.arange(8, dtype=np.float32)
    k, v = flat_to_paged(flat, 1, 2, 4)
    assert k.flags.c_contiguous and k.flags.writeable and k.dtype == np.float32
    assert not np.shares_memory(k, flat) and not np.shares_memory(k, v)
    k[:] = -1
    assert flat.tolist() == list(range(8))
    out = paged_to_flat(flat, flat, 2, 1, 2)
    out[0] = 99
    assert flat[0] == 0
    del k, v, flat
    assert out.tolist()[:2] == [99, 1]


def test_any_layout_is_read_in_index_order():
    base = np.arange(64, dtype=np.float32)
    misaligned = np.frombuffer(b"\0" + base.tobytes(), dtype=np.float32, offset=1, count=16)
    for view in (base[::2], base[::-1][:16], base[3::3][:16], misaligned, base.reshape(8, 8).T[0]):
        assert not (view.flags.c_contiguous and view.flags.aligned)
        contiguous = np.ascontiguousarray(view)
        for got, want in zip(flat_to_paged(view, 2, 2, 3), flat_to_paged(contiguous, 2, 2, 3)):
            np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(paged_to_flat(view, view[::-1], 1, 2, 2),
                                      paged_to_flat(contiguous, contiguous[::-1].copy(), 1, 2, 2))


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: flat_to_paged(np.zeros(0, np.float32), 1, 1, 0),
         "num_kv_heads, head_dim, block_size must all be > 0"),
        (lambda: flat_to_paged(np.zeros(6, np.float32), 0, 2, 4),
         "num_kv_heads, head_dim, block_size must all be > 0"),
        (lambda: flat_to_paged(np.zeros(6, np.float32), 1, 0, 4),
         "num_kv_heads, head_dim, block_size must all be > 0"),
        (lambda: flat_to_paged(np.zeros(6, np.float32), 1, 2, 4),
         "flat_kv length 6 is not a multiple of 2 * num_kv_heads * head_dim = 4"),
        (lambda: paged_to_flat(np.zeros(8, np.float32), np.zeros(8, np.float32), 5, 0, 2),
         "num_kv_heads and head_dim must be > 0"),
        (lambda: paged_to_flat(np.zeros(8, np.float32), np.zeros(8, np.float32), 5, 1, 2),
         "seq_len=5 exceeds block buffer capacity (k=8, v=8, kv_dim=2)"),
        (lambda: paged_to_flat(np.zeros(8, np.float32), np.zeros(2, np.float32), 2, 1, 2),
         "seq_len=2 exceeds block buffer capacity (k=8, v=2, kv_dim=2)"),
    ],
)
def test_refusals_are_valueerrors_with_the_engine_text(call, text):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == "invalid argument: " + text


# Each case runs in its own interpreter so that a crash (a division by zero or
# a heap overflow from wrapped size arithmetic) fails the test instead of
# ending the test run.
OVERFLOW_CASES = [
    # 2 * kv_dim wraps to 0: would divide by zero.
    ("flat_to_paged(np.zeros(8, np.float32), 2**32, 2**31, 4)", "ValueError",
     "invalid argument: 2 * num_kv_heads * head_dim = 2 * 4294967296 * 2147483648 does not fit in 64 bits"),
    # 2 * kv_dim wraps to 2: would take 2 floats as a token of a huge kv_dim.
    ("flat_to_paged(np.zeros(2, np.float32), 2**63 + 1, 1, 1)", "ValueError",
     "invalid argument: 2 * num_kv_heads * head_dim = 2 * 9223372036854775809 * 1 does not fit in 64 bits"),
    # The padded size wraps: would allocate a tiny buffer and copy past it.
    ("flat_to_paged(np.zeros(8, np.float32), 1, 4, 2**64 - 1)", "ValueError",
     "invalid argument: padded size of 1 blocks of 18446744073709551615 token slots of 4 floats is too large"),
    # seq_len * kv_dim wraps to 0: would pass the capacity check.
    ("paged_to_flat(np.zeros(8, np.float32), np.zeros(8, np.float32), 2**62, 1, 4)", "ValueError",
     "invalid argument: seq_len=4611686018427387904 exceeds block buffer capacity (k=8, v=8, kv_dim=4)"),
    ("paged_to_flat(np.zeros(8, np.float32), np.zeros(8, np.float32), 1, 2**63, 2)", "ValueError",
     "invalid argument: num_kv_heads * head_dim = 9223372036854775808 * 2 does not fit in 64 bits"),
    # A valid but enormous block (2**46 floats for one token) cannot be allocated.
    ("flat_to_paged(np.zeros(8, np.float32), 1, 4, 2**44)", "MemoryError", ""),
]


@pytest.mark.parametrize("expr, exc, text", OVERFLOW_CASES)
def test_size_overflow_is_refused_not_a_crash(expr, exc, text):
    code = textwrap.dedent(f"""
        import numpy as np
        from _native import flat_to_paged, paged_to_flat
        try:
            {expr}
        except BaseException as e:
            print(type(e).__name__)
            print(e)
        else:
            print("no error")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == [exc, text]
