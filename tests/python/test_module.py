"""The module's surface: attributes in order, constants, functions and their signatures."""
import inspect
import subprocess
import sys

import _native

FUNCTIONS = {
    "find_chunk_boundary": ["text", "max_pos", "strategy"],
    "flat_to_paged": ["flat_kv", "num_kv_heads", "head_dim", "block_size"],
    "paged_to_flat": ["k_blocks", "v_blocks", "seq_len", "num_kv_heads", "head_dim"],
    "flat_to_paged_torch": ["flat_kv", "num_kv_heads", "head_dim", "block_size"],
}


def test_all_lists_the_attributes_in_the_order_they_are_added():
    assert _native.__all__ == [
        "__version__",
        "Engine",
        "ReadResult",
        "CheckpointRepository",
        "ENCODING_HEADER_SIZE",
        "ENCODING_SENTINEL",
        "ENCODING_N_TOKENS_IDX",
        "ENCODING_DIM_IDX",
        "SALIENCE_SCALE",
        "SALIENCE_CAP",
        *FUNCTIONS,
    ]
    for name in _native.__all__:
        assert hasattr(_native, name)
    assert _native.__version__ == "0.7.0"


def test_constants_have_their_types_and_values():
    expected = {
        "ENCODING_HEADER_SIZE": (int, 64),
        "ENCODING_SENTINEL": (float, -1e9),
        "ENCODING_N_TOKENS_IDX": (int, 32),
        "ENCODING_DIM_IDX": (int, 33),
        "SALIENCE_SCALE": (float, 50.0),
        "SALIENCE_CAP": (float, 100.0),
    }
    for name, (kind, value) in expected.items():
        got = getattr(_native, name)
        assert type(got) is kind, name
        assert got == value, name


def test_module_docstring():
    assert _native.__doc__ == "Quillmere - LLM-native database kernel for persistent KV cache memory."


def test_functions_are_builtins_of_the_module_with_text_signatures():
    for name, params in FUNCTIONS.items():
        fn = getattr(_native, name)
        assert inspect.isbuiltin(fn)
        assert fn.__module__ == "_native"
        sig = inspect.signature(fn)
        assert list(sig.parameters) == params
        for p in sig.parameters.values():
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
            assert p.default is inspect.Parameter.empty
        assert fn.__text_signature__ == "(" + ", ".join(params) + ")"
        # The description follows the signature lines.
        assert fn.__doc__ and not fn.__doc__.startswith(name + "(")


def test_import_loads_neither_numpy_nor_torch():
    code = "import sys, _native; print('numpy' in sys.modules, 'torch' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]
