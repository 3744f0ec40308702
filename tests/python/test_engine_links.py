"""Pack links, trace ancestry and the fingerprint cache through the Engine
class: signatures, edge-type checks made before the engine is locked, links
listed from both sides, and the cache's least-recently-used order."""
import inspect

import numpy as np
import pytest

from _native import Engine
from engine_helpers import vec

METHODS = {
    "add_pack_edge": ["pack_id_1", "pack_id_2", "edge_type"],
    "add_pack_link": ["pack_id_1", "pack_id_2"],
    "pack_links": ["pack_id"],
    "pack_links_by_type": ["pack_id", "edge_type"],
    "pack_supports": ["pack_id"],
    "pack_contradicts": ["pack_id"],
    "trace_ancestors": ["cell_id"],
    "set_fingerprint_capacity": ["capacity"],
    "fingerprint_get": ["fingerprint"],
    "fingerprint_put": ["fingerprint", "pack_id"],
    "fingerprint_release": ["fingerprint"],
    "fingerprint_len": [],
}
LONG = "Invalid edge_type {}. Valid: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports"


def test_signatures():
    for name, params in METHODS.items():
        sig = inspect.signature(getattr(Engine, name))
        assert list(sig.parameters) == ["self"] + params, name
        assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values()), name


@pytest.fixture
def packs(engine, rng):
    """Three packs without layers: ids 1, 2, 3 with key cells 0, 1, 2."""
    return [engine.mem_write_pack(1, vec(rng), [], 50.0) for _ in range(3)]


def edges(engine):
    return engine.status()["trace_edges"]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda e: e.add_pack_edge(1, 2, 4), RuntimeError, LONG.format(4)),
        (lambda e: e.add_pack_edge(1, 2, 255), RuntimeError, LONG.format(255)),
        (lambda e: e.pack_links_by_type(1, 4), RuntimeError, "Invalid edge_type 4"),
        (lambda e: e.add_pack_edge(1, 2, 256), OverflowError, "out of range integral type conversion attempted"),
        (lambda e: e.pack_links_by_type(1, 256), OverflowError, "out of range integral type conversion attempted"),
        (lambda e: e.add_pack_edge(1, 2, -1), OverflowError, "out of range integral type conversion attempted"),
        (lambda e: e.add_pack_edge(99, 2, 1), RuntimeError, "cell not found: 99"),
        (lambda e: e.add_pack_link(1, 98), RuntimeError, "cell not found: 98"),
        (lambda e: e.add_pack_link(97, 96), RuntimeError, "cell not found: 97"),
    ],
)
def test_refused_links_write_nothing(engine, packs, call, error, text):
    with pytest.raises(error) as e:
        call(engine)
    assert str(e.value) == text
    assert edges(engine) == 0
    assert engine.pack_links(1) == []


def test_links_are_listed_from_both_sides_by_type(engine, packs):
    a, b, c = packs
    assert engine.add_pack_edge(a, b, 3) is None
    assert engine.pack_supports(a) == [b]
    assert engine.pack_supports(b) == [a]
    assert engine.pack_contradicts(a) == engine.pack_contradicts(b) == []
    assert engine.pack_links(a) == [b]
    engine.add_pack_edge(pack_id_1=c, pack_id_2=a, edge_type=2)
    assert sorted(engine.pack_links(a)) == [b, c]
    assert engine.pack_contradicts(c) == [a]
    assert engine.pack_links_by_type(a, 2) == [c]
    assert engine.pack_links_by_type(pack_id=a, edge_type=0) == []
    assert engine.pack_links(12345) == []
    # The same link again stores two more edges and is still listed once.
    engine.add_pack_edge(a, b, 3)
    assert edges(engine) == 6
    assert engine.pack_supports(a) == [b]


def test_a_pack_linked_to_itself_lists_nothing(engine, packs):
    engine.add_pack_link(packs[0], packs[0])
    assert edges(engine) == 2
    assert engine.pack_links(packs[0]) == []
    engine.add_pack_link(packs[0], packs[1])
    assert engine.pack_links_by_type(packs[1], 1) == [packs[0]]


def test_links_survive_a_reopen(tmp_path, rng):
    path = str(tmp_path / "e")
    engine = Engine(path)
    a, b = (engine.mem_write_pack(1, vec(rng), [(0, vec(rng, 4))], 50.0) for _ in range(2))
    engine.add_pack_link(a, b)
    del engine
    engine = Engine(path)
    assert engine.pack_links_by_type(a, 1) == [b]
    assert engine.pack_links(b) == [a]


def test_trace_ancestors_follow_caused_by_edges(engine, packs):
    a, b, c = packs  # key cells 0, 1, 2
    assert engine.trace_ancestors(0) == []
    engine.add_pack_edge(a, b, 0)  # 0 -> 1 and 1 -> 0
    engine.add_pack_edge(b, c, 1)  # not CausedBy
    assert sorted(engine.trace_ancestors(0)) == [0, 1]
    assert engine.trace_ancestors(cell_id=2) == []


def test_fingerprint_cache(engine):
    # Unsized: puts are ignored.
    engine.fingerprint_put(1, 10)
    assert engine.fingerprint_get(1) is None
    assert engine.fingerprint_len() == 0

    assert engine.set_fingerprint_capacity(2) is None
    engine.fingerprint_put(1, 10)
    engine.fingerprint_put(2, 20)
    assert engine.fingerprint_get(1) == 10
    engine.fingerprint_put(3, 30)  # drops 2, the least recently used
    assert engine.fingerprint_get(2) is None
    assert (engine.fingerprint_get(1), engine.fingerprint_get(3)) == (10, 30)
    assert engine.fingerprint_len() == 2

    engine.fingerprint_put(fingerprint=3, pack_id=2**64 - 1)  # replaces, pack ids are not checked
    assert engine.fingerprint_len() == 2
    assert engine.fingerprint_get(3) == 2**64 - 1
    engine.fingerprint_release(99)
    assert engine.fingerprint_len() == 2

    engine.set_fingerprint_capacity(3)
    engine.fingerprint_put(4, 40)
    engine.fingerprint_get(1)
    engine.set_fingerprint_capacity(1)  # keeps only the most recently used
    assert engine.fingerprint_len() == 1
    assert engine.fingerprint_get(1) == 10

    engine.fingerprint_release(1)
    assert engine.fingerprint_len() == 0
    engine.fingerprint_put(1, 10)
    engine.set_fingerprint_capacity(0)
    assert engine.fingerprint_len() == 0
    engine.fingerprint_put(1, 10)
    assert engine.fingerprint_get(1) is None
    with pytest.raises(OverflowError):
        engine.set_fingerprint_capacity(-1)
    with pytest.raises(TypeError, match="argument 'fingerprint'"):
        engine.fingerprint_get(1.0)
