"""The fused multi-key read, the trace-boosted reads and the auto-linking
pack write through the Engine class: signatures, argument checks in their
order, result dicts and the links they follow or make."""
import inspect

import numpy as np
import pytest

from _native import Engine
from engine_helpers import DIM, plain, vec

METHODS = {
    "mem_read_multi_layer": (["query_keys", "k", "owner", "rrf_k"], {"owner": None, "rrf_k": 60}),
    "mem_read_pack_with_trace_boost": (["query_key", "k", "owner", "boost_factor"], {}),
    "mem_read_pack_with_trace_boost_and_follow": (["query_key", "k", "owner", "boost_factor"], {}),
    "mem_write_pack_with_auto_link": (
        ["owner", "retrieval_key", "layer_payloads", "salience", "auto_link_threshold", "text"],
        {"auto_link_threshold": None, "text": None},
    ),
}
FUSED_KEYS = ["pack_id", "owner", "score", "rrf_score", "tier", "layers", "text"]
PACK_KEYS = ["pack_id", "owner", "score", "tier", "layers", "text"]


def test_signatures():
    for name, (params, defaults) in METHODS.items():
        sig = inspect.signature(getattr(Engine, name))
        assert list(sig.parameters) == ["self"] + params, name
        for p in params:
            assert sig.parameters[p].default == defaults.get(p, inspect.Parameter.empty), (name, p)


def axis(i, scale=1.0, tilt=0.0):
    k = np.zeros(DIM, np.float32)
    k[i] = scale
    k[i + 1] = tilt
    return k


@pytest.fixture
def five(engine):
    """Five Draft packs (salience 0) along axis 0, best first."""
    return [engine.mem_write_pack(1, axis(0, tilt=0.2 * i), [(1, axis(2)), (0, axis(3))], 0.0, f"p{i}")
            for i in range(5)]


def test_multi_layer_read_with_one_key_keeps_the_read_order(engine, five):
    expected = [plain(r) for r in engine.mem_read_pack(axis(0), 4, None)][:2]
    got = engine.mem_read_multi_layer([axis(0)], 2)
    assert [list(r) for r in got] == [FUSED_KEYS, FUSED_KEYS]
    assert [r["rrf_score"] for r in got] == [1 / 61, 1 / 62]
    for r in got:
        del r["rrf_score"]
    assert [plain(r) for r in got] == expected
    assert [r["layers"][0]["layer_idx"] for r in got] == [0, 0]
    assert engine.mem_read_multi_layer(query_keys=[axis(0)], k=1, owner=1, rrf_k=0)[0]["rrf_score"] == 1.0
    assert engine.mem_read_multi_layer([axis(0)], 1, 2) == []


def test_multi_layer_read_fuses_across_keys(engine):
    both = engine.mem_write_pack(1, axis(0) + axis(2), [], 0.0)
    first = engine.mem_write_pack(1, axis(0, scale=0.5), [], 0.0)
    got = engine.mem_read_multi_layer([axis(0), axis(2)], 2)
    assert [r["pack_id"] for r in got] == [both, first]
    assert [r["rrf_score"] for r in got] == [2 / 61, 2 / 62]


def test_multi_layer_read_takes_keys_of_any_layout(engine, five):
    wide = np.zeros(2 * DIM, np.float32)
    wide[::2] = axis(0)
    strided = wide[::2]
    assert not strided.flags.c_contiguous
    assert [plain(r) for r in engine.mem_read_multi_layer([strided], 3)] == [
        plain(r) for r in engine.mem_read_multi_layer([axis(0)], 3)]
    with pytest.raises(RuntimeError, match="^The given array is not contiguous or is misaligned.$"):
        engine.mem_read_pack_with_trace_boost(strided, 3, None, 0.0)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda e: e.mem_read_multi_layer([], 5), None, None),
        (lambda e: e.mem_read_multi_layer([], -1), OverflowError, None),
        (lambda e: e.mem_read_multi_layer([axis(0)], 1, None, -1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda e: e.mem_read_multi_layer([], 1, None, 2**32), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda e: e.mem_read_multi_layer([], 1, None, 2**64), OverflowError, None),
        (lambda e: e.mem_read_multi_layer([], 1, None, None), TypeError, None),
        (lambda e: e.mem_read_multi_layer("abc", 1), TypeError, "argument 'query_keys'"),
        (lambda e: e.mem_read_multi_layer([axis(0).astype(np.float64)], 1), TypeError, "argument 'query_keys'"),
        (lambda e: e.mem_read_pack_with_trace_boost(axis(0), 1, boost_factor=0.5), TypeError,
         "Engine.mem_read_pack_with_trace_boost() missing 1 required positional argument: 'owner'"),
        (lambda e: e.mem_read_pack_with_trace_boost_and_follow(axis(0), 1, -1, 0.5), OverflowError, None),
        (lambda e: e.mem_read_pack_with_trace_boost_and_follow(axis(0), 1, None, "x"), TypeError,
         "argument 'boost_factor'"),
    ],
)
def test_argument_checks(engine, five, call, error, text):
    before = engine.status()
    if error is None:
        assert call(engine) == []
    else:
        with pytest.raises(error) as e:
            call(engine)
        if text is not None:
            assert str(e.value).startswith(text)
    assert engine.status() == before


def test_trace_boost_raises_linked_packs_and_follow_appends_links(engine, five):
    other = engine.mem_write_pack(2, axis(5), [(0, axis(6))], 0.0)
    plain_order = [r["pack_id"] for r in engine.mem_read_pack(axis(0), 3, None)]
    got = engine.mem_read_pack_with_trace_boost(axis(0), 3, None, 0.0)
    assert [list(r) for r in got] == [PACK_KEYS] * 3
    assert [r["pack_id"] for r in got] == plain_order

    engine.add_pack_link(five[3], other)
    engine.add_pack_link(five[3], five[4])
    before = {r["pack_id"]: r["score"] for r in engine.mem_read_pack_with_trace_boost(axis(0), 5, 1, 0.0)}
    boosted = engine.mem_read_pack_with_trace_boost(query_key=axis(0), k=5, owner=1, boost_factor=0.5)
    assert {r["pack_id"]: r["score"] for r in boosted}[five[3]] == 2 * before[five[3]]

    followed = engine.mem_read_pack_with_trace_boost_and_follow(axis(0), 1, 1, 100.0)
    assert [r["pack_id"] for r in followed] == [five[3], five[4], other]
    assert [r["score"] for r in followed[1:]] == [0.0, 0.0]
    assert followed[2]["owner"] == 2
    assert followed[2]["layers"][0]["data"].tolist() == axis(6).tolist()


def test_auto_link_write(engine, rng):
    # Draft packs score |key|^2 / sqrt(DIM): 40 reaches the default 250, 35 does not.
    first = engine.mem_write_pack_with_auto_link(1, axis(0, 40.0), [(0, vec(rng, 4))], 0.0)
    assert list(first) == ["pack_id", "linked_pack_ids"]
    assert first == {"pack_id": 1, "linked_pack_ids": []}
    linked = engine.mem_write_pack_with_auto_link(1, axis(0, 40.0), [], 0.0, None, "t")
    assert linked == {"pack_id": 2, "linked_pack_ids": [1]}
    assert engine.pack_links_by_type(1, 1) == [2]

    low = engine.mem_write_pack_with_auto_link(2, axis(3, 35.0), [], 0.0)
    lower = engine.mem_write_pack_with_auto_link(2, axis(3, 35.0), [], 0.0)
    assert lower["linked_pack_ids"] == []
    given = engine.mem_write_pack_with_auto_link(2, axis(3, 35.0), [], 0.0, auto_link_threshold=200.0)
    assert given["linked_pack_ids"] in ([low["pack_id"]], [lower["pack_id"]])
    # Another owner's match is never linked.
    assert engine.mem_write_pack_with_auto_link(3, axis(0, 40.0), [], 0.0, 0.0)["linked_pack_ids"] == []
