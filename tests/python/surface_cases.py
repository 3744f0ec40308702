"""Generated calls to every public entry of _native: Engine methods (static
ones included), ReadResult, CheckpointRepository and the module functions.

Run by test_fuzz_surface.py in a child process, so a crash or a hang fails
the suite instead of killing the runner. Each example calls one entry with
arguments drawn per parameter name: mostly of the right kind (with NaN and
infinities, huge and negative integers, odd dtypes, shapes, strides and byte
orders), sometimes anything at all, including objects whose __index__,
__float__ or __len__ raise or lie. Whatever the call answers, it must be a
return or an ordinary exception: never InternalFailure or MemoryError. The
engine must still answer afterwards.

QMR_FUZZ_EXAMPLES sets the examples per entry (default 8).
"""
import faulthandler
import inspect
import math
import os
import sys
import tempfile

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _native

EXAMPLES = int(os.environ.get("QMR_FUZZ_EXAMPLES", "8"))
# Seconds one example may take before the child dumps its stacks and exits.
HANG_SECONDS = 120

SETTINGS = settings(max_examples=EXAMPLES, deadline=None, database=None, print_blob=True,
                    suppress_health_check=list(HealthCheck))

DIM = 8


# --- hostile objects --------------------------------------------------------

class IndexRaises:
    def __index__(self):
        raise ValueError("index refused")


class IndexHuge:
    def __index__(self):
        return 2**70


class FloatRaises:
    def __float__(self):
        raise ValueError("float refused")


class FloatNan:
    def __float__(self):
        return math.nan


class LenRaises:
    """A sequence whose length cannot be taken."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        raise RuntimeError("len refused")

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


class LenLies:
    """A sequence whose length is off by a few from its items."""

    def __init__(self, items, extra):
        self.items = list(items)
        self.extra = extra

    def __len__(self):
        return max(0, len(self.items) + self.extra)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


class LenHuge(LenLies):
    def __len__(self):
        return 2**62


class GetItemRaises(list):
    def __getitem__(self, i):
        raise KeyError("item refused")


class Mutator:
    """An int and float that, when converted, changes the list it sits in."""

    def __init__(self, value, victim, how):
        self.value, self.victim, self.how = value, victim, how

    def _mutate(self):
        if self.how == "clear":
            self.victim.clear()
        elif self.how == "grow":
            self.victim.extend([1] * 64)
        else:
            del self.victim[:1]

    def __index__(self):
        self._mutate()
        return self.value

    def __float__(self):
        self._mutate()
        return float(self.value)


def lying_tensor_type(torch, ptr, count):
    """A torch.Tensor subclass whose data_ptr() and numel() say ptr and count."""

    class Lies(torch.Tensor):
        def data_ptr(self):
            return ptr

        def numel(self):
            return count

    return Lies


class ArrayRaises:
    def __array__(self, *args, **kwargs):
        raise RuntimeError("array refused")


# --- value strategies -------------------------------------------------------

BOUNDARY_INTS = [0, 1, 2, 3, -1, -2, 7, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63,
                 2**64 - 1, 2**64, -(2**63), -(2**63) - 1, 10**30, -(10**30)]
SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 100.0, 101.0, 1e-45, 1.4e-45, 5e-324, 3.4028235e38, 3.5e38, 1e39,
                  -1e39, 1e308, math.inf, -math.inf, math.nan]

ints = st.one_of(
    st.integers(-3, 40),
    st.sampled_from(BOUNDARY_INTS),
    st.integers(),
    st.sampled_from(BOUNDARY_INTS).map(lambda v: np.int64(v) if -(2**63) <= v < 2**63 else v),
    st.sampled_from([np.uint8(200), np.int8(-3), np.uint64(2**64 - 1), np.int32(5), True, False]),
    st.just(IndexRaises()),
    st.just(IndexHuge()),
)
floats = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from(SPECIAL_FLOATS),
    st.floats(width=32).map(np.float32),
    st.sampled_from([np.float16(65504.0), np.float64(math.nan), 3, -7, 2**70, True]),
    st.just(FloatRaises()),
    st.just(FloatNan()),
)
element_floats = st.floats(allow_nan=True, allow_infinity=True, width=32)
texts = st.one_of(st.text(max_size=40), st.sampled_from(["", "\0", "\ud800", "é" * 30, "a.b. c", "x" * 300]))
bools = st.one_of(st.booleans(), st.sampled_from([0, 1, 2, None, np.bool_(True), "yes"]))

DTYPES = [np.float32, np.dtype(">f4"), np.float64, np.float16, np.int32, np.uint8, np.bool_, np.complex64, np.int64]


def plain_vector(n=DIM):
    return hnp.arrays(np.float32, n, elements=element_floats)


@st.composite
def arrays(draw, max_dims=3):
    """Arrays of many dtypes, shapes and layouts, mostly float32."""
    dtype = draw(st.one_of(st.just(np.dtype(np.float32)), st.sampled_from(DTYPES).map(np.dtype)))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=max_dims, min_side=0, max_side=9))
    if dtype.kind == "f":
        elements = st.floats(allow_nan=True, allow_infinity=True, width=min(64, dtype.itemsize * 8))
    else:
        elements = None
    a = draw(hnp.arrays(dtype, shape, elements=elements))
    layout = draw(st.sampled_from(["plain", "strided", "transposed", "readonly", "fortran", "reversed"]))
    if layout == "strided" and a.ndim >= 1:
        a = np.repeat(a, 2, axis=0)[::2]
    elif layout == "transposed":
        a = a.T
    elif layout == "readonly":
        a.flags.writeable = False
    elif layout == "fortran":
        a = np.asfortranarray(a)
    elif layout == "reversed" and a.ndim >= 1:
        a = a[::-1]
    return a


vectors = st.one_of(plain_vector(), plain_vector(4), plain_vector(0), plain_vector(96), arrays(max_dims=1),
                    arrays(max_dims=2))
matrices = st.one_of(hnp.arrays(np.float32, st.tuples(st.integers(0, 6), st.just(DIM)), elements=element_floats),
                     hnp.arrays(np.float32, st.tuples(st.integers(0, 4), st.integers(0, 40)),
                                elements=element_floats),
                     arrays(max_dims=3))


def anything(depth=1):
    base = [st.none(), ints, floats, texts, st.binary(max_size=16), arrays(), st.just(ArrayRaises()),
            st.just(object()), st.sampled_from([{}, {"a": 1}, set(), frozenset([1])])]
    if depth > 0:
        inner = anything(depth - 1)
        base.append(st.lists(inner, max_size=4))
        base.append(st.lists(inner, max_size=4).map(tuple))
    return st.one_of(base)


@st.composite
def sequences(draw, item):
    """A list of items, or the same items in an unusual container."""
    items = draw(st.lists(item, max_size=5))
    kind = draw(st.sampled_from(["list", "tuple", "len_raises", "len_lies", "len_huge", "getitem_raises",
                                 "generator", "mutating"]))
    if kind == "tuple":
        return tuple(items)
    if kind == "len_raises":
        return LenRaises(items)
    if kind == "len_lies":
        return LenLies(items, draw(st.integers(-3, 3)))
    if kind == "len_huge":
        return LenHuge(items, 0)
    if kind == "getitem_raises":
        return GetItemRaises(items)
    if kind == "generator":
        return (x for x in items)
    if kind == "mutating":
        # Items converted as integers or floats change the list while it is
        # walked: it grows, shrinks or empties.
        out = list(items)
        if out:
            at = draw(st.integers(0, len(out) - 1))
            out[at] = Mutator(draw(st.integers(0, 5)), out, draw(st.sampled_from(["grow", "clear", "drop"])))
        return out
    return items


def layer_payloads():
    pair = st.one_of(st.tuples(st.integers(-1, 3), vectors), st.tuples(ints, vectors),
                     st.lists(anything(0), max_size=3).map(tuple))
    return sequences(pair)


class Pool:
    """What the engine holds, for drawing ids that exist."""

    def __init__(self):
        self.packs, self.cells, self.scheduled = [1], [1], [1]


POOL = Pool()


def ids(kind):
    return st.one_of(st.deferred(lambda: st.sampled_from(getattr(POOL, kind))), ints)


def paths(tmp):
    names = st.text(alphabet="ab./\0é", max_size=8)
    return st.one_of(names.map(lambda n: os.path.join(tmp, n)),
                     st.sampled_from([tmp, os.path.join(tmp, "engine"), os.path.join(tmp, "x", "y", "z.tar"),
                                      os.path.join(tmp, "snap.tar"), "", "\0"]),
                     st.none(), ints)


def strategy_for(name, tmp):
    """The arguments drawn for a parameter of this name."""
    if name in ("pack_id", "pack_id_1", "pack_id_2"):
        return ids("packs")
    if name in ("cell_id", "parent_cell_id"):
        return st.one_of(st.none(), ids("cells"))
    if name == "id":
        return ids("scheduled")
    if name in ("owner",):
        return st.one_of(st.none(), st.integers(0, 3), ints, sequences(st.one_of(st.none(), ints)))
    if name == "k":
        return st.one_of(st.integers(0, 12), ints, sequences(ints))
    if name in ("layer", "capacity", "max_batch_size", "max_idle_ms", "rank", "d_model", "last_used", "edge_type",
                "k_prime", "rrf_k", "max_pos", "num_kv_heads", "head_dim", "block_size", "seq_len",
                "fires_at_unix_secs", "fingerprint"):
        return st.one_of(st.integers(0, 9), ints)
    if name in ("salience", "threshold", "importance_threshold", "boost_factor", "alpha", "beta", "scale",
                "quality", "eviction_threshold", "hours", "hours_per_tick", "sweep_interval_secs",
                "compaction_interval_secs", "auto_link_threshold", "days"):
        return st.one_of(st.floats(0, 100), floats, st.none())
    if name in ("enabled", "fetch_text"):
        return bools
    if name == "text":
        return st.one_of(st.none(), texts)
    if name == "salience_mode":
        return st.one_of(st.none(), st.sampled_from(["l2", "max", "none", "L2", ""]), texts)
    if name == "strategy":
        return st.sampled_from(["last_token", "mean_pool", "projected", "sentence", "word", "paragraph",
                                "nonsense", ""])
    if name == "mode":
        return st.one_of(st.sampled_from(["centered", "whitened", "prf", "none"]), texts)
    if name == "label":
        return st.one_of(st.sampled_from(["a", "b", ".", "..", "a/b", "", "\0"]), texts)
    if name in ("path", "out_path", "in_path", "target_dir", "root"):
        return paths(tmp)
    if name in ("key", "value", "query_key", "retrieval_key", "lora_a", "lora_b"):
        return vectors
    if name in ("weights", "matrix", "token_matrix", "query_tokens", "flat_kv", "k_blocks", "v_blocks"):
        return matrices
    if name in ("layer_payloads",):
        return layer_payloads()
    if name in ("query_keys", "view_keys"):
        return st.one_of(sequences(vectors), matrices)
    if name == "queries":
        return st.one_of(sequences(vectors), matrices)
    if name == "token_ids":
        return st.one_of(sequences(ints), arrays(max_dims=1))
    if name == "entries":
        return sequences(st.one_of(st.tuples(ids("packs"), texts), anything(0)))
    if name == "requests":
        request = st.tuples(st.integers(0, 3), st.integers(0, 3), vectors, vectors, floats,
                            st.one_of(st.none(), ids("cells")))
        return sequences(st.one_of(request, st.lists(anything(0), max_size=8).map(tuple)))
    if name == "packs":
        pack = st.tuples(st.integers(0, 3), vectors, layer_payloads(), floats, st.one_of(st.none(), texts))
        return sequences(st.one_of(pack, st.lists(anything(0), max_size=6).map(tuple)))
    if name == "engine":
        return st.deferred(lambda: st.one_of(st.just(ENGINE_BOX[0]), anything(0)))
    if name == "text_input":
        return texts
    return anything()


def draw_call(data, fn, tmp):
    """Positional and keyword arguments for fn, mostly by parameter name."""
    sig = inspect.signature(fn)
    params = [p for p in sig.parameters.values() if p.name != "self"]
    args, kwargs = [], {}
    for p in params:
        if p.default is not inspect.Parameter.empty and data.draw(st.booleans(), label=f"omit {p.name}"):
            continue
        if data.draw(st.integers(0, 9), label=f"wild {p.name}") == 0:
            value = data.draw(anything(), label=p.name)
        else:
            value = data.draw(strategy_for(p.name, tmp), label=p.name)
        if p.kind is inspect.Parameter.KEYWORD_ONLY or (kwargs or data.draw(st.integers(0, 5)) == 0):
            kwargs[p.name] = value
        else:
            args.append(value)
    arity = data.draw(st.integers(0, 19), label="arity")
    if arity == 0:
        args.append(data.draw(anything(0)))
    elif arity == 1 and args:
        args.pop()
    elif arity == 2:
        kwargs["bogus"] = 1
    return args, kwargs


def acceptable(exc):
    """An ordinary failure of a call: anything but an internal failure, a
    failed allocation or a SystemError."""
    return isinstance(exc, Exception) and not isinstance(exc, (MemoryError, SystemError))


def call_checked(fn, args, kwargs):
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    try:
        return fn(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001 - judged below
        if not acceptable(exc):
            raise AssertionError(f"{fn.__name__} raised {type(exc).__name__}: {exc}") from exc
        return exc
    finally:
        faulthandler.cancel_dump_traceback_later()


# --- the engine under test ----------------------------------------------------

TMP = tempfile.mkdtemp(prefix="qmr-surface-")
ENGINE_BOX = [None]
ENGINE_PATH = [None]


def fresh_engine():
    path = tempfile.mkdtemp(dir=TMP)
    e = _native.Engine(os.path.join(path, "engine"))
    rng = np.random.default_rng(5)
    POOL.packs = [e.mem_write_pack(o, rng.standard_normal(DIM).astype(np.float32),
                                   [(0, rng.standard_normal(4).astype(np.float32))], 50.0, text=f"t{o}")
                  for o in (1, 2, 1)]
    POOL.cells = [e.mem_write(1, 0, rng.standard_normal(DIM).astype(np.float32),
                              rng.standard_normal(4).astype(np.float32), 40.0, None) for _ in range(3)]
    POOL.scheduled = [e.schedule_evict_draft(2000000000, 1, 0.5)]
    ENGINE_BOX[0] = e
    ENGINE_PATH[0] = os.path.join(path, "engine")
    return e


def engine():
    if ENGINE_BOX[0] is None:
        fresh_engine()
    return ENGINE_BOX[0]


def still_answers(e):
    assert isinstance(e.pack_count(), int)
    assert isinstance(e.cell_count(), int)
    e.stop_maintenance()
    q = np.ones(DIM, np.float32)
    e.mem_read(q, 2, None)
    e.mem_read_pack(q, 2, None)


def public(cls):
    return sorted(n for n in dir(cls) if not n.startswith("_"))


ENGINE_METHODS = [n for n in public(_native.Engine) if callable(getattr(_native.Engine, n))]
STATIC_METHODS = [n for n in ENGINE_METHODS
                  if "$self" not in (getattr(_native.Engine, n).__text_signature__ or "$self")]
FUNCTIONS = [n for n in public(_native) if callable(getattr(_native, n)) and not isinstance(getattr(_native, n), type)]


@pytest.mark.parametrize("name", ENGINE_METHODS)
@SETTINGS
@given(data=st.data())
def test_engine_method(name, data):
    e = engine()
    fn = getattr(e, name) if name not in STATIC_METHODS else getattr(_native.Engine, name)
    args, kwargs = draw_call(data, getattr(_native.Engine, name), TMP)
    got = call_checked(fn, args, kwargs)
    if isinstance(got, _native.Engine):
        still_answers(got)
    still_answers(e)


@pytest.mark.parametrize("name", FUNCTIONS)
@SETTINGS
@given(data=st.data())
def test_module_function(name, data):
    fn = getattr(_native, name)
    args, kwargs = draw_call(data, fn, TMP)
    if name == "find_chunk_boundary" and args and data.draw(st.booleans()):
        args[0] = data.draw(texts)
    if name == "flat_to_paged_torch" and args:
        torch = pytest.importorskip("torch")
        a = args[0]
        if isinstance(a, np.ndarray) and a.dtype.isnative and a.dtype.kind in "fiub" and data.draw(st.booleans()):
            t = torch.from_numpy(np.array(a))
            if data.draw(st.booleans()):
                t = t.as_subclass(lying_tensor_type(torch, data.draw(st.sampled_from([16, 0, 2**40])),
                                                    data.draw(st.sampled_from([0, 1, 4032, 2**40]))))
            args[0] = t
    call_checked(fn, args, kwargs)


@SETTINGS
@given(data=st.data())
def test_read_results(data):
    e = engine()
    q = data.draw(vectors)
    got = call_checked(e.mem_read, [q, data.draw(st.integers(0, 8)), data.draw(st.sampled_from([None, 1, 2]))], {})
    if isinstance(got, Exception):
        return
    for r in got:
        for attr in ("cell_id", "importance", "layer", "owner", "score", "tier"):
            getattr(r, attr)
        r.key()
        r.value()
        call_checked(r.key, [data.draw(anything(0))], {})
    call_checked(_native.ReadResult, data.draw(st.lists(anything(0), max_size=3)), {})
    still_answers(e)


@pytest.mark.parametrize("name", ["__init__"] + public(_native.CheckpointRepository))
@SETTINGS
@given(data=st.data())
def test_checkpoint_repository(name, data):
    e = engine()
    root = data.draw(st.one_of(st.just(os.path.join(TMP, "checkpoints")), paths(TMP)))
    repo = call_checked(_native.CheckpointRepository, [root], {})
    if isinstance(repo, Exception) or name == "__init__":
        return
    if name != "save" and data.draw(st.booleans()):
        call_checked(repo.save, [e, data.draw(st.sampled_from(["a", "b"]))], {})
    fn = getattr(repo, name)
    args, kwargs = draw_call(data, getattr(_native.CheckpointRepository, name), TMP)
    got = call_checked(fn, args, kwargs)
    if isinstance(got, _native.Engine):
        still_answers(got)
    still_answers(e)


def test_engine_reopens_after_everything():
    """Whatever the calls above left in the directory opens again."""
    e = engine()
    e.flush()
    still_answers(_native.Engine(ENGINE_PATH[0]))


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
