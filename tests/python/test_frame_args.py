"""The method frame seen through the module functions: binding, conversion
errors with their exact texts, and no reference leaks."""
import inspect
import pathlib
import sys

import numpy as np
import pytest

import _native
from _native import find_chunk_boundary, flat_to_paged, paged_to_flat

F32 = np.zeros(8, dtype=np.float32)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: find_chunk_boundary("a", 1),
         "find_chunk_boundary() missing 1 required positional argument: 'strategy'"),
        (lambda: find_chunk_boundary("a"),
         "find_chunk_boundary() missing 2 required positional arguments: 'max_pos' and 'strategy'"),
        (lambda: find_chunk_boundary(),
         "find_chunk_boundary() missing 3 required positional arguments: 'text', 'max_pos', and 'strategy'"),
        (lambda: find_chunk_boundary("a", 1, "sentence", 4),
         "find_chunk_boundary() takes 3 positional arguments but 4 were given"),
        (lambda: find_chunk_boundary("a", 1, "sentence", size=4),
         "find_chunk_boundary() got an unexpected keyword argument 'size'"),
        (lambda: find_chunk_boundary("a", 1, "sentence", text="b"),
         "find_chunk_boundary() got multiple values for argument 'text'"),
        (lambda: paged_to_flat(F32, F32, seq_len=1, head_dim=1),
         "paged_to_flat() missing 1 required positional argument: 'num_kv_heads'"),
    ],
)
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_keyword_calls_generated_from_the_signatures_bind_like_positional_calls():
    args = {
        "find_chunk_boundary": ("ab. cd", 6, "sentence"),
        "flat_to_paged": (np.arange(8, dtype=np.float32), 1, 2, 4),
        "paged_to_flat": (np.arange(8, dtype=np.float32), np.arange(8, dtype=np.float32), 2, 1, 2),
    }
    for name, positional in args.items():
        fn = getattr(_native, name)
        params = list(inspect.signature(fn).parameters)
        by_keyword = fn(**dict(zip(params, positional)))
        mixed = fn(*positional[:1], **dict(zip(params[1:], positional[1:])))
        expected = fn(*positional)
        for got in (by_keyword, mixed):
            np.testing.assert_equal(got, expected)


class IndexRaises:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


def typeerror_with_cause():
    try:
        raise KeyError("inner")
    except KeyError as inner:
        err = TypeError("bad index")
        err.__cause__ = inner
        return err


@pytest.mark.parametrize(
    "call, exc, text",
    [
        # Integers out of range: OverflowError with the interpreter's text, no argument prefix.
        (lambda: find_chunk_boundary("a", -1, "sentence"), OverflowError, "can't convert negative int to unsigned"),
        (lambda: find_chunk_boundary("a", 2**64, "sentence"), OverflowError, "int too big to convert"),
        (lambda: flat_to_paged(F32, 1, -3, 1), OverflowError, "can't convert negative int to unsigned"),
        # Wrong types: TypeError naming the argument.
        (lambda: find_chunk_boundary("a", 1.0, "sentence"), TypeError,
         "argument 'max_pos': 'float' object cannot be interpreted as an integer"),
        (lambda: find_chunk_boundary("a", "1", "sentence"), TypeError,
         "argument 'max_pos': 'str' object cannot be interpreted as an integer"),
        (lambda: find_chunk_boundary(b"a", 1, "sentence"), TypeError,
         "argument 'text': 'bytes' object is not an instance of 'str'"),
        (lambda: find_chunk_boundary(pathlib.Path("a"), 1, "sentence"), TypeError,
         "argument 'text': 'PosixPath' object is not an instance of 'str'"),
        (lambda: find_chunk_boundary("a", 1, None), TypeError,
         "argument 'strategy': 'NoneType' object is not an instance of 'str'"),
        (lambda: flat_to_paged([1.0, 2.0], 1, 1, 1), TypeError,
         "argument 'flat_kv': 'list' object is not an instance of 'ndarray'"),
        (lambda: flat_to_paged(np.zeros(4), 1, 1, 1), TypeError,
         "argument 'flat_kv': expected a 1-dimensional float32 array, got a 1-dimensional array of dtype float64"),
        (lambda: flat_to_paged(np.zeros((2, 2), np.float32), 1, 1, 1), TypeError,
         "argument 'flat_kv': expected a 1-dimensional float32 array, got a 2-dimensional array of dtype float32"),
        (lambda: flat_to_paged(np.zeros(4, ">f4"), 1, 1, 1), TypeError,
         "argument 'flat_kv': expected a 1-dimensional float32 array, got a 1-dimensional array of dtype >f4"),
        (lambda: flat_to_paged(np.zeros(4, np.int32), 1, 1, 1), TypeError,
         "argument 'flat_kv': expected a 1-dimensional float32 array, got a 1-dimensional array of dtype int32"),
        (lambda: paged_to_flat(F32, "v", 1, 1, 1), TypeError,
         "argument 'v_blocks': 'str' object is not an instance of 'ndarray'"),
        # The first failing argument in parameter order is the one reported.
        (lambda: paged_to_flat(F32, F32, -1, 1.5, 1), OverflowError, "can't convert negative int to unsigned"),
        (lambda: paged_to_flat(F32, F32, 1.5, -1, 1), TypeError,
         "argument 'seq_len': 'float' object cannot be interpreted as an integer"),
        # Other exceptions raised while converting pass through unchanged.
        (lambda: find_chunk_boundary("a", IndexRaises(ValueError("mine")), "sentence"), ValueError, "mine"),
        (lambda: find_chunk_boundary("\ud800", 1, "sentence"), UnicodeEncodeError,
         "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
    ],
)
def test_conversion_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    assert str(e.value) == text


def test_a_wrapped_typeerror_keeps_the_original_cause():
    with pytest.raises(TypeError) as e:
        find_chunk_boundary("a", IndexRaises(typeerror_with_cause()), "sentence")
    assert str(e.value) == "argument 'max_pos': bad index"
    assert isinstance(e.value.__cause__, KeyError)


@pytest.mark.parametrize("max_pos", [np.int64(4), np.uint64(4), True, 4])
def test_integer_indexes_are_accepted(max_pos):
    assert find_chunk_boundary("ab cd", max_pos, "whitespace") == (2 if max_pos == 4 else 1)


def test_subclasses_of_str_and_ndarray_are_accepted():
    class Text(str):
        pass

    class Arr(np.ndarray):
        pass

    assert find_chunk_boundary(Text("ab cd"), 5, Text("whitespace")) == 2
    k, v = flat_to_paged(np.arange(4, dtype=np.float32).view(Arr), 1, 1, 2)
    assert k.tolist() == [0, 1] and v.tolist() == [2, 3]


def test_no_reference_leaks_on_success_or_failure():
    flat = np.arange(16, dtype=np.float32)
    text = "some text. more"
    before = (sys.getrefcount(flat), sys.getrefcount(text))
    for _ in range(1000):
        flat_to_paged(flat, 1, 2, 3)
        paged_to_flat(flat, flat, 2, 2, 2)
        find_chunk_boundary(text, 12, "sentence")
        with pytest.raises(ValueError):
            flat_to_paged(flat, 3, 1, 1)
        with pytest.raises(TypeError):
            paged_to_flat(flat, flat, 1.0, 1, 1)
        with pytest.raises(ValueError):
            find_chunk_boundary(text, 3, "none")
    assert (sys.getrefcount(flat), sys.getrefcount(text)) == before
