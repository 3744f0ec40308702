"""The Engine class as Python sees it: its shape, signatures, argument
binding and conversion errors, and that a call failing before the engine is
locked changes nothing."""
import inspect
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _native
from _native import Engine
from engine_helpers import layers, plain, vec

# Every method built so far with its parameters, in signature order.
METHODS = {
    "mem_write_pack": ["owner", "retrieval_key", "layer_payloads", "salience", "text", "salience_mode"],
    "mem_write_batch_packs": ["packs"],
    "mem_write_pack_tokens": ["owner", "token_matrix", "layer_payloads", "salience", "text", "salience_mode"],
    "mem_write": ["owner", "layer", "key", "value", "salience", "parent_cell_id"],
    "mem_write_batch": ["requests"],
    "open_with_write_buffer": ["path", "max_batch_size", "max_idle_ms"],
    "status": [],
    "flush": [],
    "flush_buffer": [],
    "refresh": [],
    "cell_count": [],
    "pack_count": [],
    "has_vamana": [],
    "pipeline_stage_count": [],
    "mem_read_pack": ["query_key", "k", "owner"],
    "load_pack_by_id": ["pack_id"],
    "mem_read_pack_batch": ["queries", "k", "owner"],
    "mem_read": ["query_key", "k", "owner"],
    "mem_read_tokens": ["query_tokens", "k", "owner"],
    "set_refinement_mode": ["mode", "alpha", "beta", "k_prime"],
    "refinement_mode": [],
    "set_token_reweighting": ["enabled"],
    "token_reweighting": [],
}
DEFAULTS = {"text": None, "salience_mode": None, "max_idle_ms": 0, "alpha": None, "beta": None, "k_prime": None}


def test_class_shape():
    assert Engine.__module__ == "builtins"
    assert Engine.__name__ == "Engine"
    assert Engine.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (Engine,), {})
    assert not hasattr(Engine, "__dict__") or "__dict__" not in Engine.__dict__
    assert "__weakref__" not in dir(Engine)
    with pytest.raises(TypeError):
        Engine.extra = 1
    assert "several Python threads" in Engine.__doc__


def test_instances_take_no_new_attributes_nor_weak_references(engine):
    import weakref
    with pytest.raises(AttributeError):
        engine.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(engine)


def test_signatures():
    sig = inspect.signature(Engine)
    assert list(sig.parameters) == ["path", "segment_size", "vamana_threshold"]
    assert [p.default for p in sig.parameters.values()] == [inspect.Parameter.empty, None, None]
    for name, params in METHODS.items():
        method = getattr(Engine, name)
        got = inspect.signature(method)
        names = list(got.parameters)
        if name == "open_with_write_buffer":
            assert isinstance(Engine.__dict__[name], staticmethod)
        else:
            assert names[0] == "self", name
            names = names[1:]
        assert names == params, name
        for p in got.parameters.values():
            if p.name in DEFAULTS:
                assert p.default == DEFAULTS[p.name], (name, p.name)
            elif p.name != "self":
                assert p.default is inspect.Parameter.empty, (name, p.name)
        assert method.__text_signature__.startswith("($self" if names != list(got.parameters) else "(")
        assert method.__doc__ and not method.__doc__.startswith(name + "("), name


# The text signature of every method of the class, in the class's order:
# parameter names and order, defaults and keyword-only parameters.
TEXT_SIGNATURES = [
    ("mem_write_pack", "($self, owner, retrieval_key, layer_payloads, salience, text=None, salience_mode=None)"),
    ("mem_write_batch_packs", "($self, packs)"),
    ("mem_write_pack_tokens", "($self, owner, token_matrix, layer_payloads, salience, text=None, salience_mode=None)"),
    ("mem_write", "($self, owner, layer, key, value, salience, parent_cell_id)"),
    ("mem_write_batch", "($self, requests)"),
    ("mem_write_pack_with_auto_link",
     "($self, owner, retrieval_key, layer_payloads, salience, auto_link_threshold=None, text=None)"),
    ("add_view_keys", "($self, pack_id, view_keys)"),
    ("view_count", "($self, pack_id)"),
    ("open_with_write_buffer", "(path, max_batch_size, max_idle_ms=0)"),
    ("restore_from", "(in_path, target_dir)"),
    ("status", "($self)"),
    ("flush", "($self)"),
    ("flush_buffer", "($self)"),
    ("compact", "($self)"),
    ("refresh", "($self)"),
    ("snapshot", "($self, out_path)"),
    ("cell_count", "($self)"),
    ("pack_count", "($self)"),
    ("has_vamana", "($self)"),
    ("pipeline_stage_count", "($self)"),
    ("mem_read", "($self, query_key, k, owner)"),
    ("mem_read_tokens", "($self, query_tokens, k, owner)"),
    ("mem_read_pack", "($self, query_key, k, owner)"),
    ("load_pack_by_id", "($self, pack_id)"),
    ("mem_read_pack_batch", "($self, queries, k, owner)"),
    ("mem_read_multi_layer", "($self, query_keys, k, owner=None, rrf_k=60)"),
    ("mem_read_pack_with_trace_boost", "($self, query_key, k, owner, boost_factor)"),
    ("mem_read_pack_with_trace_boost_and_follow", "($self, query_key, k, owner, boost_factor)"),
    ("set_refinement_mode", "($self, mode, alpha=None, beta=None, k_prime=None)"),
    ("refinement_mode", "($self)"),
    ("set_token_reweighting", "($self, enabled)"),
    ("token_reweighting", "($self)"),
    ("pack_text", "($self, pack_id)"),
    ("list_packs", "($self, owner=None, *, fetch_text)"),
    ("list_packs_metadata", "($self, owner=None)"),
    ("list_owners", "($self)"),
    ("owner_exists", "($self, owner)"),
    ("pack_exists", "($self, pack_id)"),
    ("pack_importance", "($self, pack_id)"),
    ("delete_pack", "($self, pack_id)"),
    ("delete_owner", "($self, owner)"),
    ("set_pack_text", "($self, pack_id, text)"),
    ("set_pack_texts", "($self, entries)"),
    ("add_pack_edge", "($self, pack_id_1, pack_id_2, edge_type)"),
    ("add_pack_link", "($self, pack_id_1, pack_id_2)"),
    ("pack_links", "($self, pack_id)"),
    ("pack_links_by_type", "($self, pack_id, edge_type)"),
    ("pack_supports", "($self, pack_id)"),
    ("pack_contradicts", "($self, pack_id)"),
    ("trace_ancestors", "($self, cell_id)"),
    ("cell_importance", "($self, cell_id)"),
    ("cell_tier", "($self, cell_id)"),
    ("advance_days", "($self, days)"),
    ("sweep_now", "($self, hours=0.0, eviction_threshold=15.0)"),
    ("evict_draft_packs", "($self, importance_threshold, owner=None)"),
    ("schedule_evict_draft", "($self, fires_at_unix_secs, owner, threshold)"),
    ("cancel_scheduled", "($self, id)"),
    ("list_scheduled", "($self)"),
    ("fire_due_scheduled", "($self)"),
    ("start_maintenance",
     "($self, sweep_interval_secs=3600.0, compaction_interval_secs=21600.0, eviction_threshold=15.0, "
     "hours_per_tick=1.0)"),
    ("stop_maintenance", "($self)"),
    ("is_maintenance_running", "($self)"),
    ("maintenance_status", "($self)"),
    ("set_fingerprint_capacity", "($self, capacity)"),
    ("fingerprint_get", "($self, fingerprint)"),
    ("fingerprint_put", "($self, fingerprint, pack_id)"),
    ("fingerprint_release", "($self, fingerprint)"),
    ("fingerprint_len", "($self)"),
    ("store_synapsis",
     "($self, id, owner, lora_a, lora_b, scale, rank, d_model, last_used=None, quality=None)"),
    ("load_synapsis", "($self, owner)"),
    ("load_embedding_table", "($self, weights)"),
    ("embedding_table_load_count", "($self)"),
    ("set_projection_matrix", "($self, matrix)"),
    ("compute_retrieval_key", "($self, token_ids, strategy='last_token')"),
]


def test_every_method_has_its_text_signature():
    methods = [n for n, v in Engine.__dict__.items() if not n.startswith("__")]
    assert methods == [name for name, _ in TEXT_SIGNATURES]
    assert len(methods) == 74
    for name, text in TEXT_SIGNATURES:
        method = getattr(Engine, name)
        assert method.__text_signature__ == text, name
        assert isinstance(Engine.__dict__[name], staticmethod) == (not text.startswith("($self")), name
        inspect.signature(method)  # the interpreter reads it


def test_keyword_calls_generated_from_the_signatures_bind_like_positional_calls(tmp_path, rng):
    key = vec(rng)
    sample = {
        "owner": 3, "retrieval_key": key, "layer_payloads": layers(rng), "salience": 40.0, "text": "t",
        "salience_mode": "max", "packs": [(3, key, layers(rng), 20.0, None)],
        "token_matrix": np.ones((2, 4), np.float32), "query_key": key, "k": 2, "pack_id": 1,
        "queries": [key, key], "max_batch_size": 2, "max_idle_ms": 5,
        "layer": 4, "key": key, "value": key[:3], "parent_cell_id": 0,
        "requests": [(3, 1, key, key[:2], 30.0, 0)], "query_tokens": np.ones((2, 4), np.float32),
        "mode": "prf", "alpha": 0.5, "beta": 0.25, "k_prime": 2, "enabled": True,
    }
    # Two engines built and called alike, one by position and one by keyword.
    for i, name in enumerate(METHODS):
        a = Engine(str(tmp_path / f"a{i}"))
        b = Engine(str(tmp_path / f"b{i}"))
        a.mem_write_pack(3, key, [], 50.0)
        b.mem_write_pack(3, key, [], 50.0)
        params = METHODS[name]
        if name == "open_with_write_buffer":
            by_position = Engine.open_with_write_buffer(str(tmp_path / f"w{i}"), 2, 5)
            by_keyword = Engine.open_with_write_buffer(path=str(tmp_path / f"x{i}"), max_batch_size=2, max_idle_ms=5)
            assert by_position.pack_count() == by_keyword.pack_count() == 0
            continue
        values = [sample[p] for p in params]
        expected = getattr(a, name)(*values)
        got = getattr(b, name)(**dict(zip(params, values)))
        if name == "load_pack_by_id":
            expected, got = plain(expected), plain(got)
        elif name.startswith("mem_read_pack"):
            flat = (lambda r: [plain(x) for x in r]) if name == "mem_read_pack" else (
                lambda r: [[plain(x) for x in q] for q in r])
            expected, got = flat(expected), flat(got)
        elif name in ("mem_read", "mem_read_tokens"):
            expected, got = [repr(r) for r in expected], [repr(r) for r in got]
        assert got == expected, name
    Engine(path=str(tmp_path / "kw"), segment_size=1 << 20, vamana_threshold=5)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda e, k: e.mem_read_pack(k, 3),
         "Engine.mem_read_pack() missing 1 required positional argument: 'owner'"),
        (lambda e, k: e.mem_write_pack(1, k),
         "Engine.mem_write_pack() missing 2 required positional arguments: 'layer_payloads' and 'salience'"),
        (lambda e, k: e.cell_count(1), "Engine.cell_count() takes 0 positional arguments but 1 was given"),
        (lambda e, k: e.mem_write_pack(1, k, [], 1.0, None, None, 7),
         "Engine.mem_write_pack() takes from 4 to 6 positional arguments but 7 were given"),
        (lambda e, k: e.load_pack_by_id(pack=1), "Engine.load_pack_by_id() got an unexpected keyword argument 'pack'"),
        (lambda e, k: e.mem_read_pack(k, 1, None, query_key=k),
         "Engine.mem_read_pack() got multiple values for argument 'query_key'"),
        (lambda e, k: Engine(), "Engine() missing 1 required positional argument: 'path'"),
        (lambda e, k: Engine.open_with_write_buffer("x"),
         "Engine.open_with_write_buffer() missing 1 required positional argument: 'max_batch_size'"),
    ],
)
def test_binding_errors(engine, rng, call, text):
    with pytest.raises(TypeError) as e:
        call(engine, vec(rng))
    assert str(e.value) == text


def test_receiver_is_checked():
    with pytest.raises(TypeError) as e:
        Engine.cell_count(object())
    assert "Engine" in str(e.value) and "'object'" in str(e.value)


class IndexRaises:
    def __index__(self):
        raise ValueError("from __index__")


STRIDED = np.zeros(64, np.float32)[::2]
OK = np.zeros(8, np.float32)


def write_pack_with(**changes):
    args = {"owner": 1, "retrieval_key": OK, "layer_payloads": [(0, OK)], "salience": 10.0}
    args.update(changes)
    return args


@pytest.mark.parametrize(
    "changes, exc, text",
    [
        ({"owner": -1}, OverflowError, None),
        ({"owner": 1.0}, TypeError, "argument 'owner': "),
        ({"layer_payloads": [(65536, OK)]}, OverflowError, "out of range integral type conversion attempted"),
        ({"retrieval_key": OK.astype(np.float64)}, TypeError, "argument 'retrieval_key': "),
        ({"retrieval_key": [0.0, 1.0]}, TypeError, "argument 'retrieval_key': "),
        ({"retrieval_key": np.zeros((2, 4), np.float32)}, TypeError, "argument 'retrieval_key': "),
        ({"retrieval_key": OK.astype(">f4")}, TypeError, "argument 'retrieval_key': "),
        ({"retrieval_key": STRIDED}, RuntimeError, "The given array is not contiguous or is misaligned."),
        ({"layer_payloads": [(0, STRIDED)]}, RuntimeError, "The given array is not contiguous or is misaligned."),
        ({"layer_payloads": "ab"}, TypeError, "argument 'layer_payloads': "),
        ({"layer_payloads": [(0, OK, 1)]}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ({"owner": IndexRaises()}, ValueError, "from __index__"),
        ({"salience": "high"}, TypeError, "argument 'salience': "),
        ({"text": b"bytes"}, TypeError, "argument 'text': "),
        ({"salience_mode": "L2"}, ValueError, 'unknown salience_mode L2; expected one of "l2", "max", "none"'),
    ],
)
def test_conversion_errors_leave_the_engine_untouched(engine, changes, exc, text):
    first = engine.mem_write_pack(**write_pack_with())
    cells = engine.cell_count()
    with pytest.raises(exc) as e:
        engine.mem_write_pack(**write_pack_with(**changes))
    message = str(e.value)
    if text is None:
        assert not message.startswith("argument")
    elif text.endswith(": "):
        assert message.startswith(text)
    else:
        assert message == text
    # No id was consumed and nothing was stored.
    assert engine.cell_count() == cells
    assert engine.mem_write_pack(**write_pack_with()) == first + 1


class Reshapes:
    """A number whose conversion changes an array's shape or dtype in place,
    after that array was taken and before it is copied."""

    def __init__(self, array, **change):
        self.array, self.change = array, change

    def __index__(self):
        for name, value in self.change.items():
            setattr(self.array, name, value)
        return 2

    __float__ = lambda self: float(self.__index__())  # noqa: E731


@pytest.mark.parametrize(
    "call",
    [
        # Read as a 2-D matrix after becoming 1-D, or as float32 after
        # becoming float16, the arrays would be read past their buffers.
        lambda e, m, v: e.mem_write_pack_tokens(1, m, [], Reshapes(m, shape=(8,))),
        lambda e, m, v: e.mem_read_tokens(m, Reshapes(m, shape=(8,)), None),
        lambda e, m, v: e.mem_write_pack(1, v, [], Reshapes(v, dtype=np.float16)),
        lambda e, m, v: e.mem_write_pack(1, OK, [(0, v)], Reshapes(v, dtype=np.float16)),
        lambda e, m, v: e.mem_read_pack_batch([v], Reshapes(v, dtype=np.float16), None),
        lambda e, m, v: _native.flat_to_paged(v, Reshapes(v, dtype=np.float16), 1, 1),
    ],
)
def test_an_array_changed_by_a_later_conversion_is_refused(engine, call):
    engine.mem_write_pack(**write_pack_with())
    cells = engine.cell_count()
    with pytest.raises(TypeError, match="^a float32 array argument changed its shape or dtype during the call$"):
        call(engine, np.ones((2, 4), np.float32), np.ones(8, np.float32))
    assert engine.cell_count() == cells


class LyingLen:
    """A sequence whose __len__ claims far more items than it yields."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 1 << 62

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "call, want",
    [
        (lambda e, p: e.mem_read_pack_batch(LyingLen([OK]), 1, None)[0][0]["pack_id"], 1),
        (lambda e, p: e.mem_read_pack_batch([OK], LyingLen([1]), LyingLen([None]))[0][0]["pack_id"], 1),
        (lambda e, p: e.mem_read_multi_layer(LyingLen([OK]), 1, None)[0]["pack_id"], 1),
        (lambda e, p: e.mem_write_batch(LyingLen([])), []),
        (lambda e, p: e.mem_write_batch_packs(LyingLen([(1, OK, LyingLen([(0, OK)]), 1.0, None)])), [2]),
        (lambda e, p: e.mem_write_pack(1, OK, LyingLen([]), 1.0), 2),
        (lambda e, p: e.add_view_keys(p, LyingLen([OK])), 1),
        (lambda e, p: e.set_pack_texts(LyingLen([(p, "t")])), None),
    ],
    ids=["queries", "k-and-owner", "keys", "cells", "packs-and-layers", "layers", "view-keys", "texts"],
)
def test_a_list_length_is_only_a_hint(engine, call, want):
    pack = engine.mem_write_pack(**write_pack_with())
    assert call(engine, pack) == want


def test_a_sequence_changed_by_a_conversion_is_read_from_a_copy(tmp_path):
    # Converting one item of the k or owner list shrinks that list: the
    # items after it must still be the ones the call was given. In a child
    # process, since reading freed memory may crash it.
    code = f"""
import numpy as np
from _native import Engine
e = Engine({str(tmp_path / "engine")!r})
key = np.ones(8, np.float32)
e.mem_write_pack(1, key, [], 1.0)
for target in ("k", "owner"):
    values = []
    class Shrinks:
        def __index__(self):
            values.clear()
            [bytearray(64) for _ in range(1000)]  # reuse the freed memory
            return 1
    values.extend([Shrinks()] + [int(str(1 + i % 2)) for i in range(63)])
    k, owner = (values, None) if target == "k" else (2, values)
    got = e.mem_read_pack_batch([key] * 64, k, owner)
    print(target, len(got), sum(len(r) for r in got))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    # Every k is 1 or 2 (one pack to find); owner 1 (the first item and 32
    # of the others) finds the pack, owner 2 does not.
    assert out.stdout.splitlines() == ["k 64 64", "owner 64 33"]


@pytest.mark.parametrize(
    "value",
    [np.int64(5), True, np.uint8(2)],
)
def test_integer_like_values_are_accepted(engine, value):
    pack = engine.mem_write_pack(**write_pack_with(owner=value))
    assert engine.load_pack_by_id(pack)["owner"] == int(value)


def test_empty_strided_arrays_are_empty_keys(engine):
    empty_strided = np.zeros(8, np.float32)[::2][:0]
    pack = engine.mem_write_pack(**write_pack_with(layer_payloads=[(0, empty_strided)]))
    assert engine.load_pack_by_id(pack)["layers"][0]["data"].size == 0


def test_paths_are_str_without_nul(tmp_path):
    for bad in (pathlib.Path(tmp_path), str(tmp_path).encode()):
        with pytest.raises(TypeError, match="^argument 'path': "):
            Engine(bad)
        with pytest.raises(TypeError, match="^argument 'path': "):
            Engine.open_with_write_buffer(bad, 4)
    # A NUL would cut the path at the system call and open another
    # directory: refused before anything is opened.
    cut = tmp_path / "a"
    for make in (lambda p: Engine(p), lambda p: Engine.open_with_write_buffer(p, 4)):
        with pytest.raises(ValueError, match="embedded null character in path"):
            make(str(cut) + "\0b")
        assert not cut.exists()


def test_open_failures_are_runtime_errors(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(RuntimeError, match="^storage I/O error: "):
        Engine(str(blocker / "engine"))


def test_none_is_refused_where_a_default_value_is_given(tmp_path):
    with pytest.raises(TypeError, match="^argument 'max_idle_ms': "):
        Engine.open_with_write_buffer(str(tmp_path), 4, None)


def test_shared_borrows_nest_in_reentrant_conversions(engine):
    seen = []

    class Owner:
        def __index__(self):
            # A call on the same object while its conversion runs.
            seen.append(engine.cell_count())
            return 9

    class Salience:
        def __float__(self):
            seen.append(engine.mem_write_pack(1, OK, [], 5.0))
            return 50.0

    outer = engine.mem_write_pack(Owner(), OK, [], Salience())
    assert seen == [0, 1]
    assert outer == 2
    assert engine.load_pack_by_id(outer)["owner"] == 9


def test_no_reference_leaks(engine, rng):
    key = vec(rng)
    layer = vec(rng)
    payloads = [(0, layer)]
    text = "a text " * 3
    packs = [(1, key, payloads, 10.0, text)]
    cell = (1, 0, key, layer, 10.0, None)
    cells = [cell, cell]
    tokens = np.ones((2, 4), np.float32)
    held = [key, layer, payloads, text, packs, cell, cells, tokens]
    before = [sys.getrefcount(o) for o in held]
    for _ in range(200):
        engine.mem_write_pack(1, key, payloads, 10.0, text)
        engine.mem_write_batch_packs(packs)
        engine.mem_read_pack(key, 3, None)
        engine.mem_read_pack_batch([key, key], [1, 2], None)
        with pytest.raises(TypeError):
            engine.mem_write_pack(1.5, key, payloads, 10.0, text)
        with pytest.raises(ValueError):
            engine.mem_write_pack(1, key, payloads, 10.0, text, "bad")
        with pytest.raises(ValueError):
            engine.mem_read_pack_batch([key], [1, 2], None)
        with pytest.raises(RuntimeError):
            engine.load_pack_by_id(10**9)
        engine.mem_write(1, 0, key, layer, 10.0, 3)
        engine.mem_write_batch(cells)
        engine.mem_read(key, 3, None)
        engine.mem_read_tokens(tokens, 3, 1)
        with pytest.raises(IndexError):
            engine.mem_write_batch([cell, cell[:5]])
        with pytest.raises(TypeError):
            engine.mem_write_batch([cell, (1, 0, key, [1.0], 10.0, None)])
    assert [sys.getrefcount(o) for o in held] == before
