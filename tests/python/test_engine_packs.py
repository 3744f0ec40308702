"""Pack writes and reads through the Engine class: result dicts, layer
arrays, salience modes, the write buffer, batches, status and counters, and
what survives a reopen."""
import math

import numpy as np
import pytest

import _native
from _native import Engine
from engine_helpers import DIM, layers, plain, vec

PACK_KEYS = ["pack_id", "owner", "score", "tier", "layers", "text"]


def test_a_fresh_engine(engine):
    assert engine.cell_count() == 0
    assert engine.pack_count() == 0
    assert engine.has_vamana() is False
    status = engine.status()
    assert list(status) == [
        "cell_count", "pack_count", "segment_count", "slb_occupancy", "slb_capacity", "vamana_active",
        "pipeline_stages", "governance_entries", "trace_edges", "arena_bytes", "arena_bytes_per_cell",
    ]
    assert status["segment_count"] == 1
    assert status["slb_capacity"] == 4096
    assert status["arena_bytes_per_cell"] == 0
    assert status["vamana_active"] is False
    assert engine.pipeline_stage_count() == status["pipeline_stages"] == 2
    for name in ("flush", "flush_buffer", "refresh"):
        assert getattr(engine, name)() is None


def test_status_and_text_representation_follow_the_writes(tmp_path, rng):
    path = str(tmp_path / "e")
    engine = Engine(path)
    engine.mem_write_pack(1, vec(rng), layers(rng, 2), 10.0)
    assert repr(engine) == f"Engine(path='{path}', cells=3)"
    status = engine.status()
    assert (status["cell_count"], status["pack_count"], status["governance_entries"]) == (3, 1, 1)
    assert status["slb_occupancy"] == 1
    assert status["arena_bytes_per_cell"] == status["arena_bytes"] // 3


def test_segment_size_is_passed_to_the_engine(tmp_path, rng):
    engine = Engine(str(tmp_path / "e"), segment_size=1 << 20, vamana_threshold=None)
    big = [(i, vec(rng, 32768)) for i in range(8)]
    for _ in range(12):
        engine.mem_write_pack(1, vec(rng), big, 10.0)
    assert engine.status()["segment_count"] > 1


def test_result_dicts_and_layer_arrays(engine, rng):
    key = vec(rng)
    written = layers(rng, 3)
    with_text = engine.mem_write_pack(4, key, [written[2], written[0], written[1]], 30.0, "héllo ✓")
    without_text = engine.mem_write_pack(4, vec(rng), written, 30.0)

    got = engine.load_pack_by_id(with_text)
    assert list(got) == PACK_KEYS
    assert (got["pack_id"], got["owner"], got["score"], got["tier"]) == (with_text, 4, 0.0, 0)
    assert got["text"] == "héllo ✓"
    assert engine.load_pack_by_id(without_text)["text"] is None
    assert [list(l) for l in got["layers"]] == [["layer_idx", "data"]] * 3
    assert [l["layer_idx"] for l in got["layers"]] == [0, 1, 2]
    for (idx, data), layer in zip(written, got["layers"]):
        arr = layer["data"]
        assert arr.dtype == np.float32 and arr.ndim == 1 and arr.shape == data.shape
        assert arr.flags.owndata and arr.flags.writeable and arr.flags.c_contiguous
        # Values come back through the 4-bit storage quantizer: close, not equal.
        np.testing.assert_allclose(arr, data, atol=0.5)

    # Arrays are independent of each other and of what is stored.
    first, second = got["layers"][0]["data"], got["layers"][1]["data"]
    before = second.copy()
    first[:] = 1e6
    np.testing.assert_array_equal(second, before)
    again = engine.load_pack_by_id(with_text)["layers"][0]["data"]
    assert not np.any(again == 1e6)
    assert again is not first

    hits = engine.mem_read_pack(key, 2, None)
    assert [h["pack_id"] for h in hits][0] == with_text
    assert all(list(h) == PACK_KEYS and isinstance(h["score"], float) for h in hits)
    assert "rrf_score" not in hits[0]


def test_reads_filter_by_owner_and_reinforce_the_tier(engine, rng):
    key = vec(rng)
    mine = engine.mem_write_pack(1, key, [], 60.0)  # importance 65: Validated
    engine.mem_write_pack(2, key, [], 60.0)
    hits = engine.mem_read_pack(key, 5, 1)
    assert [h["pack_id"] for h in hits] == [mine]
    tiers = [engine.mem_read_pack(key, 1, 1)[0]["tier"] for _ in range(8)]
    assert tiers[0] == 1 and tiers[-1] == 2  # reinforced up to Core
    # An empty query passes the binding's checks; the engine decides.
    assert isinstance(engine.mem_read_pack(np.zeros(0, np.float32), 3, None), list)


def reads_until_core(engine, pack):
    for n in range(1, 40):
        if engine.load_pack_by_id(pack)["tier"] == 2:
            return n
    return None


def expected_reads(salience):
    # importance = min(clamp(salience, 0, 100) + 5, 100); +3 a read; Core at 85.
    importance = min(min(max(salience, 0.0), 100.0) + 5.0, 100.0)
    return max(1, math.ceil((85.0 - importance) / 3.0))


HEADER = [-1e9] + [0.0] * 63


@pytest.mark.parametrize(
    "key, given, mode, derived",
    [
        (HEADER + [3, 4, 0, 0], 0.0, "l2", 62.5),  # norm 5 / 4 values * 50
        (HEADER + [0.5, -3.0], 0.0, "max", 100.0),  # 150 capped
        (HEADER, 20.0, "max", 20.0),  # nothing after the header: the caller's
        (HEADER + [3, 4, 0, 0], 20.0, "explicit", 20.0),
        (HEADER + [3, 4, 0, 0], 20.0, "none", 20.0),
        (HEADER + [3, 4, 0, 0], 20.0, None, 20.0),
        ([9.0] * 64 + [0.3] * 64, 70.0, "max", 15.0),  # a plain key: its last 64 values only
        (HEADER + [0.2, float("nan")], 70.0, "max", 10.0),  # NaN never wins
        (HEADER + [float("nan")], 0.0, "l2", 100.0),  # a NaN product gives the cap
    ],
)
def test_salience_modes_set_the_stored_importance(tmp_path, key, given, mode, derived):
    engine = Engine(str(tmp_path / "e"))
    pack = engine.mem_write_pack(1, np.array(key, np.float32), [], given, None, mode)
    assert reads_until_core(engine, pack) == expected_reads(derived)
    # The same importance after a reopen, rebuilt from what was stored.
    del engine
    engine = Engine(str(tmp_path / "e"))
    assert reads_until_core(engine, pack) == expected_reads(derived)


def test_salience_modes_of_token_matrices(engine):
    pack = engine.mem_write_pack_tokens(1, np.array([[3, 4], [0, 0]], np.float32), [], 0.0, None, "l2")
    assert reads_until_core(engine, pack) == expected_reads(62.5)
    with pytest.raises(ValueError, match='^unknown salience_mode MAX; expected one of "l2", "max", "none"$'):
        engine.mem_write_pack_tokens(1, np.ones((2, 2), np.float32), [], 0.0, None, "MAX")
    # An empty matrix is the engine's refusal; the mode is not even parsed.
    with pytest.raises(RuntimeError) as e:
        engine.mem_write_pack_tokens(1, np.zeros((0, 128), np.float32), [], 0.0, None, "MAX")
    assert str(e.value) == "empty or malformed token matrix: n_tokens=0, dim=128, buffer_len=0"


def test_token_matrices_of_any_layout_store_the_same_key(engine):
    m = np.arange(12, dtype=np.float32).reshape(3, 4)
    a = engine.mem_write_pack_tokens(1, m, [(0, m[0].copy())], 50.0, "c")
    b = engine.mem_write_pack_tokens(1, np.asfortranarray(m), [(0, m[0].copy())], 50.0, "f")
    c = engine.mem_write_pack_tokens(1, m.T.copy().T, [(0, m[0].copy())], 50.0, "t")
    query = np.array(HEADER + m.ravel().tolist(), np.float32)
    query[33] = 4
    hits = engine.mem_read_pack(query, 3, None)
    assert sorted(h["pack_id"] for h in hits) == [a, b, c]
    assert len({h["score"] for h in hits}) == 1


def test_write_buffer(tmp_path, rng):
    path = str(tmp_path / "e")
    engine = Engine.open_with_write_buffer(path, 4)
    ids = [engine.mem_write_pack(1, vec(rng), layers(rng), 10.0) for _ in range(3)]
    assert ids == [ids[0], ids[0] + 1, ids[0] + 2]
    assert engine.pack_count() == 0
    assert engine.mem_write_batch_packs([]) == []  # no engine call: still pending
    assert engine.pack_count() == 0
    engine.flush_buffer()
    assert engine.pack_count() == 3
    for _ in range(3):
        engine.mem_write_pack(1, vec(rng), [], 10.0)
    assert engine.pack_count() == 3
    engine.mem_write_pack(1, vec(rng), [], 10.0)  # the fourth fills the batch
    assert engine.pack_count() == 7
    engine.mem_write_pack(1, vec(rng), [], 10.0)
    del engine  # the pending pack is lost
    assert Engine(path).pack_count() == 7


def test_packs_survive_a_reopen(tmp_path, rng):
    path = str(tmp_path / "e")
    engine = Engine(path)
    key = vec(rng)
    pack = engine.mem_write_pack(5, key, layers(rng), 40.0, "kept")
    before = plain(engine.load_pack_by_id(pack))
    del engine
    engine = Engine(path)
    assert engine.pack_count() == 1
    after = plain(engine.load_pack_by_id(pack))
    assert {k: v for k, v in after.items() if k != "tier"} == {k: v for k, v in before.items() if k != "tier"}
    assert engine.mem_read_pack(key, 1, 5)[0]["pack_id"] == pack


def test_refresh_picks_up_another_engines_writes(tmp_path, rng):
    path = str(tmp_path / "e")
    a, b = Engine(path), Engine(path)
    a.mem_write_pack(1, vec(rng), [], 10.0)
    assert b.pack_count() == 0
    b.refresh()
    assert b.pack_count() == 1


def test_batch_writes(engine, rng):
    packs = [(i, vec(rng), layers(rng), 10.0 * i, None if i % 2 else f"t{i}") for i in range(5)]
    ids = engine.mem_write_batch_packs(packs)
    assert ids == list(range(ids[0], ids[0] + 5))
    assert engine.pack_count() == 5
    assert [engine.load_pack_by_id(i)["text"] for i in ids] == ["t0", None, "t2", None, "t4"]
    with pytest.raises(ValueError) as e:
        engine.mem_write_batch_packs([packs[0], packs[1][:4]])
    assert str(e.value) == "expected tuple of length 5, but got tuple of length 4"
    with pytest.raises(TypeError, match="^argument 'packs': "):
        engine.mem_write_batch_packs([(1.5,) + packs[0][1:]])
    with pytest.raises(RuntimeError, match="not contiguous"):
        engine.mem_write_batch_packs([(1, vec(rng, 64)[::2], [], 1.0, None)])
    assert engine.pack_count() == 5
    assert engine.mem_write_batch_packs(packs[:1]) == [ids[-1] + 1]


def build(engine, seed):
    rng = np.random.default_rng(seed)
    keys = [vec(rng) for _ in range(12)]
    engine.mem_write_batch_packs([(i % 3, k, layers(rng), 10.0 * i, f"p{i}") for i, k in enumerate(keys)])
    return keys


def test_batch_reads_equal_single_reads_on_a_twin_engine(tmp_path):
    batch, single = Engine(str(tmp_path / "a")), Engine(str(tmp_path / "b"))
    keys = build(batch, 3)
    build(single, 3)
    queries = keys[:4] + [keys[5][::-1]]
    ks = [1, 3, 5, 2, 4]
    owners = [None, 0, 1, None, 2]
    got = batch.mem_read_pack_batch(queries, ks, owners)
    expected = [single.mem_read_pack(q.copy(), k, o) for q, k, o in zip(queries, ks, owners)]
    assert [[plain(r) for r in q] for q in got] == [[plain(r) for r in q] for q in expected]


def test_batch_read_argument_forms(engine):
    keys = build(engine, 4)
    matrix = np.stack(keys[:2])
    by_rows = engine.mem_read_pack_batch(matrix, (2, 2), (None, 1))
    assert len(by_rows) == 2 and all(h["owner"] == 1 for h in by_rows[1])
    assert len(engine.mem_read_pack_batch([keys[0]], np.uint8(3), np.int64(0))[0]) <= 3
    # NumPy integer arrays are sequences of ints, although they also offer an
    # integer index for their 0-d form.
    by_arrays = engine.mem_read_pack_batch(matrix, np.array([2, 2]), np.array([1, 1], np.uint64))
    assert [[plain(r) for r in q] for q in by_arrays] == \
        [[plain(r) for r in q] for q in engine.mem_read_pack_batch(matrix, [2, 2], [1, 1])]
    assert len(engine.mem_read_pack_batch([keys[0]], np.array(3), None)[0]) == 3
    # A strided query is copied in order here, while the single read refuses it.
    wide = np.zeros((len(keys[0]), 2), np.float32)
    wide[:, 0] = keys[0]
    strided = wide[:, 0]
    with pytest.raises(RuntimeError, match="^The given array is not contiguous or is misaligned.$"):
        engine.mem_read_pack(strided, 1, None)
    assert plain(engine.mem_read_pack_batch([strided], 1, None)[0][0])["pack_id"] == \
        engine.mem_read_pack(keys[0], 1, None)[0]["pack_id"]


@pytest.mark.parametrize(
    "n, k, owner, text",
    [
        (3, [1, 2], None, "k list length 2 does not match queries length 3"),
        (2, 1, [5], "owner list length 1 does not match queries length 2"),
        (1, "3", None, "k must be an int or a list[int]"),
        (1, -1, None, "k must be an int or a list[int]"),
        (1, 2**64, None, "k must be an int or a list[int]"),
        (1, [1.0], None, "k must be an int or a list[int]"),
        (1, ["1"], None, "k must be an int or a list[int]"),
        (1, object(), None, "k must be an int or a list[int]"),
        (1, 1, "7", "owner must be int | None | list[int | None]"),
        (1, 1, [-1], "owner must be int | None | list[int | None]"),
        (1, 1, -1, "owner must be int | None | list[int | None]"),
        (1, 1, 2.0, "owner must be int | None | list[int | None]"),
        (1, "3", "7", "k must be an int or a list[int]"),  # k is examined first
        (1, np.array(-1), None, "k must be an int or a list[int]"),
        (1, np.array([-1]), None, "k must be an int or a list[int]"),
        (2, np.array([1, 2, 3]), None, "k list length 3 does not match queries length 2"),
        (1, 1, np.array([-1]), "owner must be int | None | list[int | None]"),
    ],
)
def test_batch_read_argument_errors(engine, rng, n, k, owner, text):
    with pytest.raises(ValueError) as e:
        engine.mem_read_pack_batch([vec(rng) for _ in range(n)], k, owner)
    assert str(e.value) == text


def test_batch_read_other_errors(engine, rng):
    # An empty batch returns at once, whatever k and owner are.
    assert engine.mem_read_pack_batch([], "k", "owner") == []
    with pytest.raises(TypeError, match="^argument 'queries': "):
        engine.mem_read_pack_batch("abc", 1, None)
    with pytest.raises(TypeError, match="^argument 'queries': "):
        engine.mem_read_pack_batch([vec(rng), [1.0]], 1, None)


def test_single_read_errors(engine, rng):
    with pytest.raises(OverflowError):
        engine.mem_read_pack(vec(rng), -1, None)
    with pytest.raises(OverflowError):
        engine.load_pack_by_id(-1)
    with pytest.raises(RuntimeError) as e:
        engine.load_pack_by_id(12345)
    assert str(e.value) == "cell not found: 12345"
