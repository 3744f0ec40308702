"""The cell-level API through the Engine class: mem_write, mem_write_batch,
mem_read, mem_read_tokens, the ReadResult class, and the refinement and
reweighting settings."""
import numpy as np
import pytest

import _native
from _native import Engine, ReadResult
from engine_helpers import ids_from_threads, vec

KEY_CELL_LAYER = 65534


def axis(i, n=8, tilt=0.0):
    k = np.zeros(n, np.float32)
    k[i % n] = 1.0
    k[(i + 1) % n] = tilt
    return k / np.float32(np.linalg.norm(k))


def encoded(rows):
    """An encoded per-token key for a 2-D float32 matrix."""
    rows = np.asarray(rows, np.float32)
    header = np.zeros(64, np.float32)
    header[0] = _native.ENCODING_SENTINEL
    header[_native.ENCODING_DIM_IDX] = rows.shape[1]
    return np.concatenate([header, rows.reshape(-1)])


def fields(r):
    return (r.cell_id, r.owner, r.layer, r.score, r.tier, r.importance, r.key(), r.value())


def test_read_result_class_shape(engine):
    assert ReadResult.__module__ == "builtins"
    assert ReadResult.__doc__ == "One retrieval result returned from mem_read."
    assert ReadResult.__bases__ == (object,)
    with pytest.raises(TypeError):
        ReadResult()
    with pytest.raises(TypeError):
        type("Sub", (ReadResult,), {})
    for name in ("cell_id", "owner", "layer", "score", "tier", "importance"):
        assert ReadResult.__dict__[name].__doc__ == ""
    assert ReadResult.key.__doc__ == "Return the key vector as a list of floats."
    assert ReadResult.value.__doc__ == "Return the value vector as a list of floats."

    engine.mem_write(1, 2, axis(0), np.ones(3, np.float32), 50.0, None)
    r = engine.mem_read(axis(0), 1, None)[0]
    for name in ("score", "cell_id", "extra"):
        with pytest.raises(AttributeError):
            setattr(r, name, 1)


def test_write_then_read_a_cell(engine):
    value = np.array([0.5, -1.0, 2.0], np.float32)
    assert engine.mem_write(7, 3, axis(0), value, 90.0, None) == 0
    assert engine.mem_write(8, 4, axis(4), np.array([], np.float32), 10.0, None) == 1
    assert engine.cell_count() == 2
    assert engine.pack_count() == 0

    results = engine.mem_read(axis(0), 5, None)
    assert all(type(r) is ReadResult for r in results)
    first = results[0]
    assert (first.cell_id, first.owner, first.layer, first.tier) == (0, 7, 3, 2)
    assert type(first.cell_id) is int and type(first.score) is float and type(first.importance) is float
    # Salience 90 gives importance 95; the read's reinforcement is included.
    assert first.importance == 98.0
    assert first.key() == pytest.approx(axis(0).tolist(), abs=0.1)
    assert first.value() == pytest.approx(value.tolist(), abs=0.3)
    assert repr(first) == f"ReadResult(cell_id=0, owner=7, score={first.score:.4f}, tier=2)"
    # Pack reads never return cells of the cell-level API.
    assert engine.mem_read_pack(axis(0), 5, None) == []


def test_repr_of_a_score_without_fixed_point_form(engine):
    # Whitened rescoring gives minus infinity to cells without token rows of
    # the statistics dimension.
    engine.mem_write(1, 0, np.array([1, 0, 0, 0], np.float32), np.ones(2, np.float32), 90.0, None)
    engine.set_refinement_mode("whitened")
    r = engine.mem_read_tokens(np.array([[1, 0, 0, 0]], np.float32), 1, None)[0]
    assert r.score == float("-inf")
    assert repr(r) == "ReadResult(cell_id=0, owner=1, score=-inf, tier=2)"


def test_key_and_value_are_fresh_lists(engine):
    engine.mem_write(1, 0, axis(0), np.ones(2, np.float32), 50.0, None)
    r = engine.mem_read(axis(0), 1, None)[0]
    a, b = r.key(), r.key()
    assert a == b and a is not b
    a.append(9.0)
    assert r.key() == b
    v = r.value()
    v.clear()
    assert len(r.value()) == 2


def test_tier_is_the_scored_one_and_importance_the_one_after_the_read(engine):
    # Salience 78: importance 83, Validated.
    engine.mem_write(1, 0, axis(0), np.ones(1, np.float32), 78.0, None)
    r = engine.mem_read(axis(0), 1, None)[0]
    assert (r.tier, r.importance) == (1, 86.0)
    # Core now: the next read reports it, and adds its own step.
    again = engine.mem_read(axis(0), 1, None)[0]
    assert (again.tier, again.importance) == (2, 89.0)
    assert again.score > r.score


def test_a_pack_key_cell_is_a_read_result_without_value(engine):
    pack = engine.mem_write_pack(5, axis(1), [(0, np.ones(4, np.float32))], 50.0)
    results = engine.mem_read(axis(1), 3, None)
    assert len(results) == 1
    assert (results[0].owner, results[0].layer, results[0].value()) == (5, KEY_CELL_LAYER, [])
    assert engine.load_pack_by_id(pack)["owner"] == 5


def test_owner_filters_and_none_reads_all(engine):
    for owner in (1, 2, 2):
        engine.mem_write(owner, 0, axis(0), np.ones(1, np.float32), 50.0, None)
    assert {r.owner for r in engine.mem_read(axis(0), 5, 1)} == {1}
    assert {r.owner for r in engine.mem_read(axis(0), 5, None)} == {1, 2}
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'owner'"):
        engine.mem_read(axis(0), 5)


def test_query_forms(engine, rng):
    rows = np.array([[1, 0, 0, 0], [0, 1, 0, 0]], np.float32)
    engine.mem_write(1, 0, encoded(rows), np.ones(1, np.float32), 50.0, None)
    engine.mem_write(1, 0, encoded(rows[::-1] * 0.5), np.ones(1, np.float32), 50.0, None)
    by_tokens = engine.mem_read_tokens(rows, 2, None)
    assert [r.cell_id for r in by_tokens] == [0, 1]
    # A transposed matrix is read in logical order: the same query.
    transposed = np.ascontiguousarray(rows.T).T
    assert [r.cell_id for r in engine.mem_read_tokens(transposed, 2, None)] == [0, 1]
    assert [r.cell_id for r in engine.mem_read(encoded(rows), 2, None)] == [0, 1]
    # Nothing to read: no rows, no columns, an empty key.
    assert engine.mem_read_tokens(np.zeros((0, 4), np.float32), 2, None) == []
    assert engine.mem_read_tokens(np.zeros((3, 0), np.float32), 2, None) == []
    assert engine.mem_read(np.zeros(0, np.float32), 2, None) == []
    assert engine.mem_read(np.zeros(10, np.float32)[::2][:0], 2, None) == []
    with pytest.raises(RuntimeError, match="^The given array is not contiguous or is misaligned.$"):
        engine.mem_read(vec(rng, 16)[::2], 2, None)
    with pytest.raises(TypeError, match="^argument 'query_tokens': "):
        engine.mem_read_tokens(rows.reshape(-1), 2, None)
    with pytest.raises(TypeError, match="^argument 'query_key': "):
        engine.mem_read(rows, 2, None)
    with pytest.raises(OverflowError):
        engine.mem_read(axis(0), -1, None)


def test_mem_write_parent_edges_and_array_rules(engine, rng):
    first = engine.mem_write(1, 0, axis(0), vec(rng, 4), 50.0, None)
    assert engine.status()["trace_edges"] == 0
    engine.mem_write(1, 0, axis(1), vec(rng, 4), 50.0, first)
    engine.mem_write(1, 0, axis(2), vec(rng, 4), 50.0, parent_cell_id=123456)
    assert engine.status()["trace_edges"] == 2
    by_keyword = engine.mem_write(owner=1, layer=0, key=axis(3), value=vec(rng, 4), salience=50.0,
                                  parent_cell_id=None)
    assert by_keyword == 3
    strided = vec(rng, 16)[::2]
    with pytest.raises(RuntimeError, match="^The given array is not contiguous or is misaligned.$"):
        engine.mem_write(1, 0, strided, vec(rng, 4), 50.0, None)
    with pytest.raises(RuntimeError, match="^The given array is not contiguous or is misaligned.$"):
        engine.mem_write(1, 0, axis(0), strided, 50.0, None)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        engine.mem_write(1, 65536, axis(0), vec(rng, 4), 50.0, None)
    with pytest.raises(TypeError, match="^argument 'parent_cell_id': "):
        engine.mem_write(1, 0, axis(0), vec(rng, 4), 50.0, 1.5)
    assert engine.cell_count() == 4


def test_mem_write_batch(engine, rng):
    assert engine.mem_write_batch([]) == []
    ids = engine.mem_write_batch([
        (1, 0, axis(0), vec(rng, 4), 50.0, None),
        (2, 1, axis(1), vec(rng, 4), 90.0, 0, "ignored", 7),
        (3, 2, axis(2), np.zeros(0, np.float32), 10.0, 1),
    ])
    assert ids == [0, 1, 2]
    assert engine.status()["trace_edges"] == 2
    assert [r.owner for r in engine.mem_read(axis(1), 1, None)] == [2]


@pytest.mark.parametrize(
    "bad, exc, text",
    [
        ((1, 0, "KEY", "VALUE", 50.0), IndexError, "tuple index out of range"),
        ([1, 0, "KEY", "VALUE", 50.0, None], TypeError, "'list' object is not an instance of 'tuple'"),
        ((-1, 0, "KEY", "VALUE", 50.0, None), OverflowError, None),
        (("1", 0, "KEY", "VALUE", 50.0, None), TypeError, None),
        ((1, 70000, "KEY", "VALUE", 50.0, None), OverflowError, "out of range integral type conversion attempted"),
        ((1, 0, "KEY", [1.0], 50.0, None), TypeError, None),
        ((1, 0, "KEY", "VALUE", 50.0, -3), OverflowError, None),
        ((1, 0, "STRIDED", "VALUE", 50.0, None), RuntimeError, "The given array is not contiguous or is misaligned."),
    ],
)
def test_mem_write_batch_refuses_a_bad_request_before_writing_anything(engine, rng, bad, exc, text):
    key, value = axis(0), vec(rng, 4)
    subst = {"KEY": key, "VALUE": value, "STRIDED": vec(rng, 16)[::2]}
    bad = type(bad)(subst.get(x, x) if isinstance(x, str) else x for x in bad)
    good = (1, 0, key, value, 50.0, None)
    with pytest.raises(exc) as e:
        engine.mem_write_batch([good, bad, good])
    if text is not None:
        assert str(e.value) == text
    # Errors inside a request name no argument.
    assert not str(e.value).startswith("argument '")
    assert engine.cell_count() == 0
    with pytest.raises(TypeError, match="^argument 'requests': "):
        engine.mem_write_batch("abc")


def test_refinement_and_reweighting_settings(engine):
    assert engine.refinement_mode() == "none"
    assert engine.token_reweighting() is False
    for mode, name in [("zca", "whitened"), ("mean_centered", "centered"), ("prf", "prf"), ("whitened", "whitened"),
                       ("none", "none"), ("centered", "centered")]:
        assert engine.set_refinement_mode(mode) is None
        assert engine.refinement_mode() == name
    engine.set_refinement_mode("latent_prf", alpha=0.5, k_prime=0)
    assert engine.refinement_mode() == "prf"
    for bad in ("ZCA", " prf", ""):
        with pytest.raises(RuntimeError) as e:
            engine.set_refinement_mode(bad)
        assert str(e.value) == f"unknown refinement mode '{bad}' (expected 'none', 'centered', 'prf', or 'whitened')"
        assert engine.refinement_mode() == "prf"
    # Ignored parameters are still converted.
    with pytest.raises(TypeError, match="^argument 'alpha': "):
        engine.set_refinement_mode("centered", alpha="x")
    with pytest.raises(OverflowError):
        engine.set_refinement_mode("prf", k_prime=-1)
    with pytest.raises(TypeError, match="^argument 'mode': "):
        engine.set_refinement_mode(b"none")
    assert engine.refinement_mode() == "prf"

    assert engine.set_token_reweighting(True) is None
    assert engine.token_reweighting() is True
    engine.set_token_reweighting(np.bool_(False))
    assert engine.token_reweighting() is False
    with pytest.raises(TypeError, match="^argument 'enabled': "):
        engine.set_token_reweighting(1)


def test_refined_reads_and_the_reweighting_switch_change_nothing_else(tmp_path):
    rng = np.random.default_rng(3)
    keys = [encoded(rng.standard_normal((3, 8)).astype(np.float32)) for _ in range(12)]
    a, b = Engine(str(tmp_path / "a")), Engine(str(tmp_path / "b"))
    for e in (a, b):
        e.mem_write_batch([(1, 0, k, np.ones(2, np.float32), 50.0, None) for k in keys])
    b.set_token_reweighting(True)
    for mode in ("none", "centered", "whitened", "prf"):
        a.set_refinement_mode(mode)
        b.set_refinement_mode(mode)
        for q in keys[:3]:
            ra, rb = a.mem_read(q, 4, None), b.mem_read(q, 4, None)
            assert [fields(r) for r in ra] == [fields(r) for r in rb]
            assert 0 < len(ra) <= 4
    # A new open starts again from "none" and False.
    del b
    reopened = Engine(str(tmp_path / "b"))
    assert (reopened.refinement_mode(), reopened.token_reweighting()) == ("none", False)


def test_threads_writing_and_reading_cells(engine):
    def work(n):
        local = np.random.default_rng(50 + n)
        ids = []
        for i in range(30):
            if i % 3 == 0:
                ids += engine.mem_write_batch([(n, 0, vec(local, 8), vec(local, 4), 50.0, None)] * 2)
            else:
                ids.append(engine.mem_write(n, 0, vec(local, 8), vec(local, 4), 50.0, i))
            for r in engine.mem_read(vec(local, 8), 3, n):
                assert r.owner == n
        return ids

    ids = ids_from_threads(6, work)
    assert len(ids) == len(set(ids)) == engine.cell_count() == 6 * 40
