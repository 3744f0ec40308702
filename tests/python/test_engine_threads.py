"""Engine objects across threads and failures: the interpreter lock is
released by the heavy calls only, concurrent calls stay consistent, and a
C++ exception inside an engine call never escapes (a fatal check poisons the
engine)."""
import threading
import time

import numpy as np
import pytest

import _frame_probe
from _native import Engine
from engine_helpers import ids_from_threads, layers, vec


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


def ticks_during(call):
    """How many times a Python counter thread ticks while `call` runs."""
    stop = threading.Event()
    ticks = [0]

    def count():
        while not stop.is_set():
            ticks[0] += 1

    t = threading.Thread(target=count)
    t.start()
    time.sleep(0.05)
    start_ticks = ticks[0]
    call()
    advanced = ticks[0] - start_ticks
    stop.set()
    t.join()
    return advanced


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
