"""LoRA adapters stored per owner in half precision."""
import math

import numpy as np
import pytest

from _native import Engine


def test_signatures():
    assert Engine.store_synapsis.__text_signature__ == (
        "($self, id, owner, lora_a, lora_b, scale, rank, d_model, last_used=None, quality=None)")
    assert Engine.load_synapsis.__text_signature__ == "($self, owner)"


def test_round_trip_in_half_precision(tmp_path):
    path = str(tmp_path / "engine")
    a = np.array([0.1, -2.5, 65504, 1e-8, 3.0, 70000], np.float32)
    b = np.arange(6, dtype=np.float32) / 3
    e = Engine(path)
    e.store_synapsis(7, 1, a, b, 0.1, 2, 3, last_used=123, quality=0.75)
    e.store_synapsis(8, 2, b, a, 70000.0, 2, 3)
    e.store_synapsis(7, 1, b, b, 1.0, 2, 3)
    del e
    e = Engine(path)  # the adapters are durable
    got = e.load_synapsis(1)
    assert [x["id"] for x in got] == [7, 7]
    first = got[0]
    assert list(first) == ["id", "owner", "rank", "d_model", "scale", "last_used", "quality", "lora_a", "lora_b"]
    assert (first["owner"], first["rank"], first["d_model"], first["last_used"]) == (1, 2, 3, 123)
    assert first["scale"] == 0.0999755859375 and first["quality"] == 0.75
    for name, values in [("lora_a", a), ("lora_b", b)]:
        arr = first[name]
        assert arr.dtype == np.float32 and arr.shape == (6,)
        with np.errstate(over="ignore"):
            assert arr.tolist() == values.astype(np.float16).astype(np.float32).tolist()
    assert first["lora_a"][0] == np.float32(0.0999755859375)
    assert math.isinf(first["lora_a"][5])
    second = e.load_synapsis(2)[0]
    assert math.isinf(second["scale"]) and second["scale"] > 0
    assert (second["last_used"], second["quality"]) == (0, 0.0)
    assert e.load_synapsis(3) == []


def test_rank_zero_stores_empty_matrices(engine):
    empty = np.zeros(0, np.float32)
    engine.store_synapsis(1, 4, empty, empty[::-1], 1.0, 0, 1024)
    [got] = engine.load_synapsis(4)
    assert got["rank"] == 0 and got["lora_a"].shape == (0,) and got["lora_b"].shape == (0,)


@pytest.mark.parametrize(
    "a_len, b_len, rank, d_model, exc, text",
    [
        (5, 6, 2, 3, ValueError, "lora_a length 5 != rank(2) * d_model(3) = 6"),
        (6, 7, 2, 3, ValueError, "lora_b length 7 != rank(2) * d_model(3) = 6"),
        (0, 0, 65536, 65536, ValueError, "lora_a length 0 != rank(65536) * d_model(65536) = 4294967296"),
        (6, 6, 1 << 32, 3, OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_wrong_lengths_store_nothing(engine, a_len, b_len, rank, d_model, exc, text):
    with pytest.raises(exc) as e:
        engine.store_synapsis(1, 1, np.ones(a_len, np.float32), np.ones(b_len, np.float32), 1.0, rank, d_model)
    assert str(e.value) == text
    assert engine.load_synapsis(1) == []


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda e, x: e.store_synapsis(1, 1, np.ones(12, np.float32)[::2], x, 1.0, 2, 3), RuntimeError,
         "The given array is not contiguous or is misaligned."),
        (lambda e, x: e.store_synapsis(1, 1, x, x.astype(np.float64), 1.0, 2, 3), TypeError, "argument 'lora_b'"),
        (lambda e, x: e.store_synapsis(1, 1, x, x, 1.0, 2, 3, quality="q"), TypeError, ""),
        (lambda e, x: e.store_synapsis(-1, 1, x, x, 1.0, 2, 3), OverflowError, ""),
        (lambda e, x: e.load_synapsis(owner=1.0), TypeError, "argument 'owner'"),
    ],
)
def test_argument_errors(engine, call, exc, text):
    with pytest.raises(exc) as e:
        call(engine, np.ones(6, np.float32))
    assert str(e.value).startswith(text)
    assert engine.load_synapsis(1) == []


def test_a_failing_store_is_a_runtime_error(tmp_path):
    import os
    e = Engine(str(tmp_path / "engine"))
    os.remove(tmp_path / "engine" / "synaptic.qmr")
    x = np.ones(6, np.float32)
    with pytest.raises(RuntimeError) as err:
        e.store_synapsis(1, 1, x, x, 1.0, 2, 3)
    assert str(err.value).startswith("storage I/O error: ")
