"""The pack catalog through the Engine class: listings, existence and
importance, deletion, texts and view keys."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from _native import Engine
from engine_helpers import layers, vec


def write(engine, rng, owner, salience, text=None):
    return engine.mem_write_pack(owner, vec(rng), layers(rng, 1), salience, text)


def test_list_packs_rows_and_metadata_columns(engine, rng):
    low = write(engine, rng, 1, 10.0, "low")
    high = write(engine, rng, 1, 90.0)
    other = write(engine, rng, 2, 60.0, "other")

    with pytest.raises(TypeError):
        engine.list_packs()
    rows = engine.list_packs(fetch_text=True)
    assert [list(r) for r in rows] == [["pack_id", "owner", "tier", "importance", "text"]] * 3
    assert [(r["pack_id"], r["owner"], r["tier"], r["importance"], r["text"]) for r in rows] == [
        (high, 1, 2, 95.0, None), (other, 2, 1, 65.0, "other"), (low, 1, 0, 15.0, "low")]
    assert all(r["text"] is None for r in engine.list_packs(None, fetch_text=False))
    assert [r["pack_id"] for r in engine.list_packs(1, fetch_text=False)] == [high, low]

    meta = engine.list_packs_metadata(1)
    assert list(meta) == ["pack_ids", "owners", "tiers", "importances"]
    assert meta["pack_ids"].tolist() == [high, low]
    assert meta["owners"].tolist() == [1, 1]
    assert meta["tiers"].tolist() == [2, 0]
    assert meta["importances"].tolist() == [95.0, 15.0]


def test_a_finalizer_calling_the_engine_during_a_listing_does_not_hang(tmp_path):
    # list_packs makes Python objects while it holds the engine mutex; a
    # garbage collection there must not run a finalizer that waits for it.
    code = textwrap.dedent(f"""
        import gc, numpy as np, _native
        e = _native.Engine({str(tmp_path / "e")!r})
        e.mem_write_batch_packs([(1, np.ones(8, np.float32), [], 10.0, None)] * 500)
        seen = []
        class Cycle:
            def __init__(self): self.me = self
            def __del__(self): seen.append(e.pack_count())
        gc.collect()
        gc.set_threshold(1)
        Cycle()
        e.list_packs(fetch_text=True)
        gc.collect()
        print(seen)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert (out.returncode, out.stdout) == (0, "[500]\n"), out.stderr


def test_list_packs_metadata_of_an_empty_engine(engine):
    meta = engine.list_packs_metadata()
    assert [(a.dtype, a.shape) for a in meta.values()] == [
        (np.uint64, (0,)), (np.uint64, (0,)), (np.uint8, (0,)), (np.float32, (0,))]
    assert engine.list_packs(fetch_text=True) == []


def test_existence_importance_and_text_follow_deletion(engine, rng):
    p = write(engine, rng, 1, 50.0, "hello")
    assert engine.pack_exists(p) is True
    assert engine.pack_importance(p) == 55.0
    assert engine.pack_text(p) == "hello"
    assert engine.delete_pack(p) is None
    assert engine.pack_exists(p) is False
    assert engine.pack_importance(p) is None
    assert engine.pack_text(p) is None
    with pytest.raises(RuntimeError, match=f"^cell not found: {p}$"):
        engine.delete_pack(p)
    assert engine.pack_text(12345) is None and engine.pack_importance(12345) is None


def test_a_buffered_pack_exists_once_stored(tmp_path, rng):
    engine = Engine.open_with_write_buffer(str(tmp_path / "e"), 10)
    p = write(engine, rng, 1, 50.0)
    assert engine.pack_exists(p) is False
    engine.flush_buffer()
    assert engine.pack_exists(p) is True


def test_owners_and_owner_deletion(engine, rng):
    for owner in (7, 3, 7, 3, 9):
        write(engine, rng, owner, 50.0)
    assert engine.list_owners() == [3, 7, 9]
    assert engine.owner_exists(7) is True
    assert engine.delete_owner(7) == 2
    assert engine.owner_exists(7) is False
    assert engine.list_owners() == [3, 9]
    assert engine.delete_owner(7) == 0
    assert engine.pack_count() == 3


def test_pack_texts(engine, rng):
    a = write(engine, rng, 1, 50.0)
    b = write(engine, rng, 1, 50.0, "old")
    with pytest.raises(RuntimeError, match="^cell not found: 999$"):
        engine.set_pack_text(999, "x")
    assert engine.pack_text(999) is None
    with pytest.raises(RuntimeError, match="^cell not found: 999$"):
        engine.set_pack_texts([(a, "x"), (999, "y")])
    assert engine.pack_text(a) is None
    with pytest.raises(TypeError, match="^argument 'entries': "):
        engine.set_pack_texts("ab")
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 3$"):
        engine.set_pack_texts([(a, "x", 1)])
    assert engine.set_pack_texts([]) is None
    engine.set_pack_text(b, "new")
    engine.set_pack_texts([(a, "first"), (b, "second")])
    assert (engine.pack_text(a), engine.pack_text(b)) == ("first", "second")


def test_view_keys(engine, rng):
    p = write(engine, rng, 4, 50.0)
    write(engine, rng, 4, 50.0)
    for call in (lambda: engine.view_count(42), lambda: engine.add_view_keys(42, [])):
        with pytest.raises(RuntimeError, match="^pack not found: 42$"):
            call()
    assert engine.view_count(p) == 0
    assert engine.add_view_keys(p, []) == 0
    views = [vec(rng), vec(rng)]
    assert engine.add_view_keys(p, views) == 2
    assert engine.add_view_keys(p, [vec(rng)]) == 1  # this call's keys, not the total
    assert engine.view_count(p) == 3
    hits = engine.mem_read_pack(views[1], 1, None)
    assert [h["pack_id"] for h in hits] == [p]

    strided = np.arange(64, dtype=np.float32)[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        engine.add_view_keys(p, [strided])
    with pytest.raises(TypeError, match="^argument 'view_keys': "):
        engine.add_view_keys(p, [[1.0, 2.0]])
    assert engine.view_count(p) == 3
