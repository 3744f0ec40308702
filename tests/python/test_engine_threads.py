"""Engine objects across threads and failures: the interpreter lock is
released by the heavy calls only, concurrent calls stay consistent, and a
C++ exception inside an engine call never escapes (a fatal check poisons the
engine)."""
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _frame_probe
import _native
from _native import Engine
from engine_helpers import ids_from_threads, layers, vec
from thread_helpers import ticks_during


def test_fatal_check_inside_an_engine_call_poisons_the_engine(engine, rng):
    key = vec(rng)
    engine.mem_write_pack(1, key, [], 10.0)
    assert _frame_probe.fail_inside_engine(engine, "none") == 1
    with pytest.raises(BaseException) as e:
        try:
            _frame_probe.fail_inside_engine(engine, "fatal")
        except Exception:  # pragma: no cover - it must not be an Exception
            pytest.fail("the internal failure was caught as an Exception")
    assert type(e.value).__name__ == "InternalFailure"
    assert str(e.value) == "probe check failed inside the engine"
    calls = [
        lambda: engine.cell_count(), lambda: engine.status(), lambda: repr(engine), lambda: engine.flush(),
        lambda: engine.refresh(), lambda: engine.mem_read_pack(key, 1, None),
        lambda: engine.mem_write_pack(1, key, [], 10.0), lambda: engine.load_pack_by_id(1),
        lambda: engine.mem_read_pack_batch([key], 1, None), lambda: engine.mem_write_batch_packs([(1, key, [], 1.0, None)]),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as poisoned:
            call()
        assert str(poisoned.value) == "engine lock poisoned"


def test_allocation_failure_inside_an_engine_call_is_memory_error(engine):
    with pytest.raises(MemoryError):
        _frame_probe.fail_inside_engine(engine, "alloc")
    # The operation was cut short with the mutex held: the engine is not
    # trusted afterwards.
    with pytest.raises(RuntimeError, match="^engine lock poisoned$"):
        engine.pack_count()


def test_heavy_calls_release_the_interpreter_lock(tmp_path):
    rng = np.random.default_rng(1)
    path = str(tmp_path / "e")
    engine = Engine(path)
    for _ in range(10):
        engine.mem_write_batch_packs([(1, vec(rng, 256), layers(rng, 4, 256), 10.0, None) for _ in range(500)])
    queries = [vec(rng, 256) for _ in range(2000)]
    old = __import__("sys").getswitchinterval()
    __import__("sys").setswitchinterval(1e-4)
    try:
        # Counts, not rates: while a call holds the lock the counter gets at
        # most the slice before the call enters the engine, however long the
        # call runs; while it releases the lock the counter runs throughout.
        releasing = ticks_during(lambda: engine.mem_read_pack_batch(queries, 10, None))
        holding = ticks_during(lambda: Engine(path))  # opening keeps the lock while it scans
    finally:
        __import__("sys").setswitchinterval(old)
    assert releasing > 10 * max(holding, 10000)


def test_eight_threads_mixing_writes_and_reads(engine):
    rng = np.random.default_rng(2)
    shared_keys = [vec(rng) for _ in range(8)]
    per_thread = 40

    def work(n):
        local = np.random.default_rng(100 + n)
        ids = []
        for i in range(per_thread):
            if i % 4 == 3:
                ids += engine.mem_write_batch_packs([(n, vec(local), layers(local, 1), 10.0, None)] * 2)
            else:
                ids.append(engine.mem_write_pack(n, shared_keys[n], layers(local, 1), 10.0, f"{n}-{i}"))
            engine.mem_read_pack(shared_keys[(n + i) % 8], 3, None)
            engine.mem_read_pack_batch(shared_keys[:2], 2, [n, None])
            engine.status()
        return ids

    ids = ids_from_threads(8, work)
    writes = 8 * (per_thread // 4 * 2 + per_thread * 3 // 4)
    assert len(ids) == len(set(ids)) == writes
    assert engine.pack_count() == writes
    assert engine.cell_count() == 2 * writes


# The methods that wait for the engine mutex (and do their engine work)
# without the interpreter lock; every other engine method keeps it.
RELEASING = {
    "compact", "mem_read", "mem_write", "add_view_keys", "mem_read_pack", "mem_write_pack", "load_pack_by_id",
    "mem_read_tokens", "mem_write_batch", "mem_read_pack_batch", "mem_read_multi_layer", "mem_write_batch_packs",
    "mem_write_pack_tokens", "mem_write_pack_with_auto_link", "mem_read_pack_with_trace_boost",
    "mem_read_pack_with_trace_boost_and_follow",
}
# Methods that work on the maintenance handle and never take the engine mutex.
NOT_LOCKING = {"is_maintenance_running", "maintenance_status"}


def engine_calls(tmp_path):
    """One call per Engine method that locks (or might lock) the engine; a call
    may fail in the engine, but its arguments convert."""
    rng = np.random.default_rng(3)
    key, m = vec(rng), np.ones((2, 4), np.float32)
    lay = layers(rng, 1)
    return {
        "mem_write_pack": lambda e: e.mem_write_pack(1, key, lay, 10.0),
        "mem_write_batch_packs": lambda e: e.mem_write_batch_packs([(1, key, lay, 10.0, None)]),
        "mem_write_pack_tokens": lambda e: e.mem_write_pack_tokens(1, m, lay, 10.0),
        "mem_write": lambda e: e.mem_write(1, 0, key, key, 10.0, None),
        "mem_write_batch": lambda e: e.mem_write_batch([(1, 0, key, key, 10.0, None)]),
        "mem_write_pack_with_auto_link": lambda e: e.mem_write_pack_with_auto_link(1, key, lay, 10.0),
        "add_view_keys": lambda e: e.add_view_keys(1, [key]),
        "view_count": lambda e: e.view_count(1),
        "status": lambda e: e.status(),
        "flush": lambda e: e.flush(),
        "flush_buffer": lambda e: e.flush_buffer(),
        "compact": lambda e: e.compact(),
        "refresh": lambda e: e.refresh(),
        "snapshot": lambda e: e.snapshot(str(tmp_path / "s.tar")),
        "cell_count": lambda e: e.cell_count(),
        "pack_count": lambda e: e.pack_count(),
        "has_vamana": lambda e: e.has_vamana(),
        "pipeline_stage_count": lambda e: e.pipeline_stage_count(),
        "mem_read": lambda e: e.mem_read(key, 2, None),
        "mem_read_tokens": lambda e: e.mem_read_tokens(m, 2, None),
        "mem_read_pack": lambda e: e.mem_read_pack(key, 2, None),
        "load_pack_by_id": lambda e: e.load_pack_by_id(1),
        "mem_read_pack_batch": lambda e: e.mem_read_pack_batch([key], 2, None),
        "mem_read_multi_layer": lambda e: e.mem_read_multi_layer([key], 2),
        "mem_read_pack_with_trace_boost": lambda e: e.mem_read_pack_with_trace_boost(key, 2, None, 1.0),
        "mem_read_pack_with_trace_boost_and_follow":
            lambda e: e.mem_read_pack_with_trace_boost_and_follow(key, 2, None, 1.0),
        "set_refinement_mode": lambda e: e.set_refinement_mode("centered"),
        "refinement_mode": lambda e: e.refinement_mode(),
        "set_token_reweighting": lambda e: e.set_token_reweighting(True),
        "token_reweighting": lambda e: e.token_reweighting(),
        "pack_text": lambda e: e.pack_text(1),
        "list_packs": lambda e: e.list_packs(fetch_text=True),
        "list_packs_metadata": lambda e: e.list_packs_metadata(),
        "list_owners": lambda e: e.list_owners(),
        "owner_exists": lambda e: e.owner_exists(1),
        "pack_exists": lambda e: e.pack_exists(1),
        "pack_importance": lambda e: e.pack_importance(1),
        "delete_pack": lambda e: e.delete_pack(99),
        "delete_owner": lambda e: e.delete_owner(99),
        "set_pack_text": lambda e: e.set_pack_text(1, "t"),
        "set_pack_texts": lambda e: e.set_pack_texts([(1, "t")]),
        "add_pack_edge": lambda e: e.add_pack_edge(1, 1, 0),
        "add_pack_link": lambda e: e.add_pack_link(1, 1),
        "pack_links": lambda e: e.pack_links(1),
        "pack_links_by_type": lambda e: e.pack_links_by_type(1, 0),
        "pack_supports": lambda e: e.pack_supports(1),
        "pack_contradicts": lambda e: e.pack_contradicts(1),
        "trace_ancestors": lambda e: e.trace_ancestors(0),
        "cell_importance": lambda e: e.cell_importance(0),
        "cell_tier": lambda e: e.cell_tier(0),
        "advance_days": lambda e: e.advance_days(0.5),
        "sweep_now": lambda e: e.sweep_now(),
        "evict_draft_packs": lambda e: e.evict_draft_packs(1.0),
        "schedule_evict_draft": lambda e: e.schedule_evict_draft(1.0e10, 1, 1.0),
        "cancel_scheduled": lambda e: e.cancel_scheduled(99),
        "list_scheduled": lambda e: e.list_scheduled(),
        "fire_due_scheduled": lambda e: e.fire_due_scheduled(),
        "is_maintenance_running": lambda e: e.is_maintenance_running(),
        "maintenance_status": lambda e: e.maintenance_status(),
        "set_fingerprint_capacity": lambda e: e.set_fingerprint_capacity(4),
        "fingerprint_get": lambda e: e.fingerprint_get(1),
        "fingerprint_put": lambda e: e.fingerprint_put(1, 1),
        "fingerprint_release": lambda e: e.fingerprint_release(1),
        "fingerprint_len": lambda e: e.fingerprint_len(),
        "store_synapsis": lambda e: e.store_synapsis(1, 1, key[:6], key[:6], 1.0, 2, 3),
        "load_synapsis": lambda e: e.load_synapsis(1),
        "load_embedding_table": lambda e: e.load_embedding_table(m),
        "embedding_table_load_count": lambda e: e.embedding_table_load_count(),
        "set_projection_matrix": lambda e: e.set_projection_matrix(m),
        "compute_retrieval_key": lambda e: e.compute_retrieval_key([1]),
        "__repr__": repr,
        "CheckpointRepository.save": lambda e: _native.CheckpointRepository(str(tmp_path / "cp")).save(e, "l"),
    }


def how_it_waits(engine, call, expect_release):
    """Runs `call(engine)` on another thread while this one keeps the engine
    mutex (interpreter lock released) and tells how the call waited:
    "released" when this thread could run Python code meanwhile, "held" when it
    could not, "never" when the call ended without waiting for the mutex."""
    # A call that keeps the interpreter lock blocks this thread until the
    # hold times out, so that timeout stays short (but longer than the pause
    # below, so that a call releasing the lock against expectation is seen);
    # a releasing call lets this thread end the hold itself, so a long timeout
    # cannot flip its answer.
    timeout_ms = 5000 if expect_release else 50
    held = []
    holder = threading.Thread(target=lambda: held.append(_frame_probe.hold_engine(engine, timeout_ms)))
    holder.start()
    while not _frame_probe.engine_held():
        time.sleep(0.001)
    started, done_at = threading.Event(), []

    def run():
        started.set()
        try:
            call(engine)
        except (RuntimeError, ValueError):
            pass  # an engine refusal, after the wait
        done_at.append(time.monotonic_ns())

    caller = threading.Thread(target=run)
    caller.start()
    started.wait()
    time.sleep(0.025)  # the caller takes the interpreter lock and reaches the mutex
    _frame_probe.release_engine()
    caller.join()
    holder.join()
    released_by_us, unlocked_at = held[0]
    if done_at[0] < unlocked_at:
        return "never"
    return "released" if released_by_us else "held"


def test_exactly_the_heavy_methods_wait_for_the_engine_without_the_interpreter_lock(tmp_path):
    engine = Engine(str(tmp_path / "e"))
    rng = np.random.default_rng(4)
    engine.mem_write_pack(1, vec(rng), layers(rng, 1), 10.0)
    calls = engine_calls(tmp_path)
    instance_methods = {n for n, v in Engine.__dict__.items()
                        if not n.startswith("__") and not isinstance(v, staticmethod)}
    # The maintenance controls borrow the object exclusively and are covered
    # in their own tests; every other method is here.
    assert instance_methods - set(calls) == {"start_maintenance", "stop_maintenance"}
    expected = {name: "released" if name in RELEASING else "never" if name in NOT_LOCKING else "held"
                for name in calls}
    got = {name: how_it_waits(engine, call, name in RELEASING) for name, call in calls.items()}
    assert got == expected


FORK_DURING_A_CALL = r"""
import json, os, signal, sys, threading, time
import numpy as np
import _frame_probe
from _native import Engine

engine = Engine(sys.argv[1])
key = np.ones(8, np.float32)
engine.mem_write_pack(1, key, [], 10.0)
# One thread holds the engine; a read waits for it, borrowing the object.
holder = threading.Thread(target=_frame_probe.hold_engine, args=(engine, 300))
holder.start()
while not _frame_probe.engine_held():
    time.sleep(0.001)
reader = threading.Thread(target=engine.mem_read_pack, args=(key, 1, None))
reader.start()
while True:
    try:
        engine.start_maintenance(3600.0)
        engine.stop_maintenance()
        time.sleep(0.001)
    except RuntimeError as e:
        assert str(e) == "Already borrowed", e
        break
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read_end)
    signal.alarm(60)  # a child left waiting for the engine ends
    pack = engine.mem_write_pack(1, key, [], 10.0)
    seen = {"packs": engine.pack_count(), "stored": engine.pack_exists(pack)}
    try:
        engine.start_maintenance(3600.0)
        seen["maintenance"] = engine.is_maintenance_running()
        engine.stop_maintenance()
    except RuntimeError as e:
        seen["maintenance"] = str(e)
    os.write(write_end, json.dumps(seen).encode())
    os._exit(0)
os.close(write_end)
holder.join()
reader.join()
with os.fdopen(read_end, "rb") as f:
    seen = f.read()
_, status = os.waitpid(pid, 0)
print(json.dumps({"child": json.loads(seen) if seen else None, "status": status}))
"""


def test_a_fork_while_other_threads_are_inside_engine_calls_leaves_the_child_a_usable_engine(tmp_path):
    """The fork waits for the call in flight, so the child does not inherit
    the engine mutex locked by a thread it does not have; and the calls of
    such threads, which never end in the child, do not keep its maintenance
    controls borrowed."""
    args = [sys.executable, "-c", FORK_DURING_A_CALL, str(tmp_path / "e")]
    out = subprocess.run(args, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {"child": {"packs": 2, "stored": True, "maintenance": True}, "status": 0}
