"""The parts of the method frame that no module function reaches yet, driven
through the test-only `_frame_probe` module: every argument kind, defaults
and keyword-only parameters, the copy rules, the receiver check and borrow
state, the interpreter-lock release and the mapping of C++ exceptions."""
import inspect

import numpy as np
import pytest

import _frame_probe as probe
from thread_helpers import ticks_during

BASE = dict(u8=1, u16=2, u32=3, i64=-4, d=0.5, f=1.5, b=True, opt=None, tag="t")


def scalars(**changes):
    return probe.scalars(**{**BASE, **changes})


def test_signature_line_shows_defaults_and_keyword_only_parameters():
    assert probe.scalars.__text_signature__ == "(u8, u16, u32, i64, d, f, b, opt, maybe=None, *, tag, count=7)"
    sig = inspect.signature(probe.scalars)
    assert sig.parameters["tag"].kind is inspect.Parameter.KEYWORD_ONLY
    assert sig.parameters["count"].default == 7
    assert inspect.signature(probe.Probe.shared).parameters.keys() == {"self", "callback"}


def test_defaults_and_optional_parameters():
    assert scalars() == (1, 2, 3, -4, 0.5, 1.5, True, None, None, "t", 7)
    assert scalars(opt=5, maybe=6, count=8)[7:] == (5, 6, "t", 8)
    assert probe.scalars(1, 2, 3, 4, 5, 6, False, 7, 8, tag="x")[6:] == (False, 7, 8, "x", 7)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: probe.scalars(1, 2, 3, 4, 5, 6, True, None, None, 0, tag="t"),
         "scalars() takes from 8 to 9 positional arguments but 10 were given"),
        (lambda: probe.scalars(1, 2, 3, 4, 5, 6, True, None),
         "scalars() missing 1 required keyword argument: 'tag'"),
        (lambda: probe.scalars(1, 2, 3, 4, 5, 6, True, tag="t"),
         "scalars() missing 1 required positional argument: 'opt'"),
        (lambda: probe.scalars(1, 2, 3, 4, 5, 6, True, None, "t"),
         "scalars() missing 1 required keyword argument: 'tag'"),
        (lambda: probe.Probe().shared(), "Probe.shared() missing 1 required positional argument: 'callback'"),
    ],
)
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


NARROW = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "changes, exc, text",
    [
        (dict(u8=256), OverflowError, NARROW),
        (dict(u8=-1), OverflowError, NARROW),
        (dict(u16=65536), OverflowError, NARROW),
        (dict(u32=2**32), OverflowError, NARROW),
        (dict(u32=2**63), OverflowError, "int too big to convert"),
        (dict(i64=2**63), OverflowError, "int too big to convert"),
        (dict(u16=1.0), TypeError, "argument 'u16': 'float' object cannot be interpreted as an integer"),
        (dict(d="x"), TypeError, "argument 'd': must be real number, not str"),
        (dict(f=None), TypeError, "argument 'f': must be real number, not NoneType"),
        (dict(b=1), TypeError, "argument 'b': 'int' object is not an instance of 'bool'"),
        (dict(count=None), TypeError, "argument 'count': 'NoneType' object cannot be interpreted as an integer"),
        (dict(maybe=-1), OverflowError, "can't convert negative int to unsigned"),
    ],
)
def test_scalar_conversion_errors(changes, exc, text):
    with pytest.raises(exc) as e:
        scalars(**changes)
    assert type(e.value) is exc and str(e.value) == text


def test_scalar_conversions():
    assert scalars(u8=np.uint8(255), u16=True, u32=np.int64(2**32 - 1))[:3] == (255, 1, 2**32 - 1)
    assert scalars(i64=-(2**63))[3] == -(2**63)
    assert scalars(d=3, b=np.bool_(False))[4:7:2] == (3.0, False)
    # float32 narrowing: nearest value, and infinities beyond the range.
    assert scalars(f=0.1)[5] == float(np.float32(0.1))
    assert scalars(f=1e39)[5] == float("inf") and scalars(f=-1e300)[5] == float("-inf")
    assert scalars(f=3.4028235e38)[5] == float(np.finfo(np.float32).max)

    class Floaty:
        def __float__(self):
            return 2.25

    assert scalars(d=Floaty(), f=Floaty())[4:6] == (2.25, 2.25)


def f32(values):
    return np.asarray(values, dtype=np.float32)


def test_layer_lists():
    a, b = f32([1, 2]), f32([3])
    assert probe.layers([(5, a), (0, b), (5, f32([]))]) == [(5, [1.0, 2.0]), (0, [3.0]), (5, [])]
    assert probe.layers(((1, a),)) == [(1, [1.0, 2.0])]
    # An empty array is accepted whatever its flags.
    assert probe.layers([(1, np.arange(10, dtype=np.float32)[::2][:0])]) == [(1, [])]


@pytest.mark.parametrize(
    "value, exc, text",
    [
        ([(1, f32([1]), 2)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([[1, f32([1])]], TypeError, "argument 'layer_payloads': 'list' object is not an instance of 'tuple'"),
        ("ab", TypeError, "argument 'layer_payloads': 'str' object cannot be converted to a list"),
        (5, TypeError, "argument 'layer_payloads': 'int' object is not an instance of 'Sequence'"),
        ([(65536, f32([1]))], OverflowError, NARROW),
        ([(1, [1.0])], TypeError, "argument 'layer_payloads': 'list' object is not an instance of 'ndarray'"),
        ([(1, np.arange(8, dtype=np.float32)[::2])], RuntimeError, "The given array is not contiguous or is misaligned."),
    ],
)
def test_layer_list_errors(value, exc, text):
    with pytest.raises(exc) as e:
        probe.layers(value)
    assert type(e.value) is exc and str(e.value) == text


def test_key_list_rule_reads_any_layout_in_order():
    base = np.arange(12, dtype=np.float32)
    misaligned = np.frombuffer(b"\0" + base.tobytes(), dtype=np.float32, offset=1)
    keys = [base[::3], base[::-2], misaligned[2:5], base[:0], base[4:6]]
    assert probe.key_list(keys) == [k.tolist() for k in keys]
    assert probe.key_list(np.arange(6, dtype=np.float32).reshape(2, 3)) == [[0, 1, 2], [3, 4, 5]]


def test_matrix_rule_copies_row_by_row_in_logical_order():
    m = np.arange(12, dtype=np.float32).reshape(3, 4)
    for view in (m, np.asfortranarray(m), m.T, m[::-1, ::2], m[:, 1:2], m[1:2, :]):
        rows, cols, values = probe.matrix(view)
        assert (rows, cols) == view.shape and values == view.ravel().tolist()
    assert probe.matrix(np.zeros((0, 128), np.float32)) == (0, 128, [])
    assert probe.matrix(np.zeros((3, 0), np.float32)) == (3, 0, [])
    with pytest.raises(TypeError, match="^argument 'm': expected a 2-dimensional float32 array, got a 1-dim"):
        probe.matrix(np.zeros(3, np.float32))


def test_receiver_is_checked():
    with pytest.raises(TypeError):
        probe.Probe.shared(object(), lambda: None)


def test_borrows():
    p = probe.Probe()
    # Shared borrows nest; an exclusive one needs the object free.
    assert p.shared(lambda: p.shared(lambda: 5)) == 5
    assert p.exclusive(lambda: 6) == 6
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.shared(lambda: p.exclusive(lambda: None))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.exclusive(lambda: p.shared(lambda: None))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.exclusive(lambda: p.exclusive(lambda: None))
    # Borrows end with their call, also when it raised.
    with pytest.raises(KeyError):
        p.exclusive(lambda: {}[1])
    assert p.exclusive(lambda: 7) == 7
    # Another object has its own state.
    q = probe.Probe()
    assert p.exclusive(lambda: q.exclusive(lambda: 8)) == 8


@pytest.mark.parametrize(
    "fail, exc, text",
    [
        ("fatal", probe.InternalFailure, "probe check failed"),
        ("other", probe.InternalFailure, "probe runtime error"),
        ("alloc", MemoryError, ""),
    ],
)
def test_cpp_exceptions_become_python_exceptions_with_the_lock_taken_back(fail, exc, text):
    with pytest.raises(exc) as e:
        probe.sleep_without_gil(1, fail)
    assert str(e.value) == text
    # The interpreter works on: the lock was taken back while unwinding.
    assert sum(range(10)) == 45


def test_internal_failure_is_not_an_exception():
    assert issubclass(probe.InternalFailure, BaseException)
    assert not issubclass(probe.InternalFailure, Exception)
    with pytest.raises(probe.InternalFailure):
        try:
            probe.sleep_without_gil(0, "fatal")
        except Exception:  # must not catch it
            pass


def test_other_threads_run_only_while_the_lock_is_released():
    released = ticks_during(lambda: probe.sleep_without_gil(300))
    held = ticks_during(lambda: probe.sleep_with_gil(300))
    assert released > 1000
    assert held < released / 10
