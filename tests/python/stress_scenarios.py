"""Concurrency scenarios for Engine objects, each run in a child process by
test_engine_stress.py so that a hang (a deadlock) or a crash fails one test
instead of stopping the run. A scenario raises on any fault it sees; every
wait it makes is bounded."""
import faulthandler
import gc
import os
import sys
import threading
import time

import numpy as np

from _native import Engine
from engine_helpers import layers, vec

JOIN_TIMEOUT = 60.0
# The only errors a call may meet while another thread of the program starts
# or stops maintenance on the same object.
MUTABLY_BORROWED = "Already mutably borrowed"
BORROWED = "Already borrowed"


class SlowFloat:
    """A number whose conversion yields the interpreter lock for a moment,
    so other threads run while the call converting it holds its borrow."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0.0005)
        return self.value


def run_threads(targets):
    """Runs each callable on its own thread; raises the first error any of
    them raised, or when one is still running after the timeout."""
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as e:  # noqa: BLE001 - re-raised below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(t,), daemon=True) for t in targets]
    for t in threads:
        t.start()
    deadline = time.monotonic() + JOIN_TIMEOUT
    for t in threads:
        t.join(timeout=max(0.0, deadline - time.monotonic()))
    if any(t.is_alive() for t in threads):
        faulthandler.dump_traceback(all_threads=True)
        raise AssertionError("a thread hung")
    if errors:
        raise errors[0]


def refused_unless(allowed, call):
    """(True, call()), or (False, None) when it raised RuntimeError with the
    allowed text."""
    try:
        return True, call()
    except RuntimeError as e:
        if str(e) != allowed:
            raise
        return False, None


def while_borrowed(call):
    """Retries call() while other calls on the object refuse it "Already
    borrowed"; fails after the timeout."""
    deadline = time.monotonic() + JOIN_TIMEOUT
    while True:
        done, got = refused_unless(BORROWED, call)
        if done:
            return got
        assert time.monotonic() < deadline, "refused as borrowed for too long"
        time.sleep(0.0002)


def token_key(rng, rows=3, dim=32):
    """An encoded per-token key: the 64-float header, then the rows."""
    header = np.zeros(64, np.float32)
    header[0], header[33] = -1e9, dim
    return np.concatenate([header, vec(rng, rows * dim)])


class OwnerModel:
    """What the engine acknowledged to one worker about its owner's packs."""

    def __init__(self, owner):
        self.owner = owner
        self.live = {}  # pack id -> text
        self.deleted = set()
        self.ids = []

    def written(self, pack_id, text=None):
        self.ids.append(pack_id)
        self.live[pack_id] = text


def expect_state(engine, models):
    ids = [i for m in models for i in m.ids]
    assert len(ids) == len(set(ids)), "a pack id was handed out twice"
    assert engine.pack_count() == sum(len(m.live) for m in models)
    for m in models:
        listed = {row["pack_id"]: row["text"] for row in engine.list_packs(m.owner, fetch_text=True)}
        assert listed == m.live, (m.owner, listed, m.live)
        for pack_id in m.deleted:
            assert not engine.pack_exists(pack_id)


def shared_engine_with_toggling(path):
    """Six workers mix releasing and non-releasing methods on one Engine
    while another thread starts and stops maintenance (1 ms sweeps, 2 ms
    compactions), sometimes with an argument whose conversion yields the
    interpreter lock, and one more keeps calling cheap methods. The workers
    pause together now and then: start_maintenance and stop_maintenance can
    only get in while no call is in progress."""
    engine = Engine(path)
    seed = np.random.default_rng(0)
    shared_keys = [vec(seed) for _ in range(4)]
    models = [OwnerModel(owner) for owner in range(1, 7)]
    pause = threading.Barrier(len(models), timeout=JOIN_TIMEOUT)
    workers_done = threading.Event()
    counts = {"started": 0, "refused": 0, "mutably": 0}

    def worker(model):
        rng = np.random.default_rng(model.owner)
        owner = model.owner
        for i in range(60):
            if i % 10 == 9:
                pause.wait()
                time.sleep(0.005)
            step = i % 10
            attempt = lambda call: refused_unless(MUTABLY_BORROWED, call)  # noqa: E731
            if step == 0:
                text = f"{owner}-{i}"
                done, got = attempt(lambda: engine.mem_write_pack(owner, vec(rng), layers(rng, 2), 50.0, text))
                if done:
                    model.written(got, text)
            elif step == 1:
                _, got = attempt(lambda: engine.mem_write_batch_packs(
                    [(owner, vec(rng), layers(rng, 1), 60.0, None) for _ in range(3)]))
                for pack_id in got or []:
                    model.written(pack_id)
            elif step == 2:
                done, got = attempt(lambda: engine.mem_write_pack_tokens(owner, vec(rng, 96).reshape(3, 32),
                                                                         layers(rng, 1), 70.0))
                if done:
                    model.written(got)
            elif step == 3:
                done, got = attempt(lambda: engine.mem_write_pack_with_auto_link(owner, vec(rng), layers(rng, 1),
                                                                                 55.0, 0.5))
                if done:
                    model.written(got["pack_id"])
            elif step == 4 and len(model.live) > 1:
                first, second = sorted(model.live)[-2:]
                attempt(lambda: engine.add_view_keys(first, [vec(rng), token_key(rng)]))
                if attempt(lambda: engine.add_pack_edge(first, second, i % 4))[0]:
                    done, links = attempt(lambda: engine.pack_links(first))
                    assert not done or second in links
            elif step == 5 and len(model.live) > 2:
                target = sorted(model.live)[1]
                if attempt(lambda: engine.delete_pack(target))[0]:
                    del model.live[target]
                    model.deleted.add(target)
            elif step == 6 and model.live:
                target = sorted(model.live)[-1]
                text = f"renamed {i}"
                if attempt(lambda: engine.set_pack_text(target, text))[0]:
                    model.live[target] = text
                done, got = attempt(lambda: engine.load_pack_by_id(target))
                assert not done or (got["owner"], got["text"]) == (owner, model.live[target])
            elif step == 7:
                attempt(lambda: engine.mem_read_pack(shared_keys[i % 4], 5, None))
                attempt(lambda: engine.mem_read(token_key(rng), 3, None))
                attempt(lambda: engine.mem_read_tokens(vec(rng, 96).reshape(3, 32), 3, owner))
                attempt(lambda: engine.mem_read_multi_layer(shared_keys[:2], 3))
                attempt(lambda: engine.mem_read_pack_with_trace_boost(shared_keys[0], 3, None, 1.0))
                attempt(lambda: engine.mem_read_pack_with_trace_boost_and_follow(shared_keys[1], 3, owner, 1.0))
            elif step == 8:
                attempt(engine.status)
                attempt(lambda: engine.list_packs(owner, fetch_text=False))
                attempt(engine.maintenance_status)
                attempt(engine.is_maintenance_running)
                attempt(lambda: engine.fingerprint_put(owner, owner))
                attempt(lambda: engine.fingerprint_get(owner))
                attempt(lambda: engine.set_refinement_mode(["centered", "whitened", "prf", "none"][owner % 4]))
            elif step == 9:
                if owner == 1:
                    attempt(engine.compact)
                elif owner == 2:
                    attempt(engine.refresh)
                else:
                    attempt(lambda: engine.evict_draft_packs(1.0))
                    attempt(lambda: repr(engine))

    def toggler():
        while not workers_done.is_set():
            sweep = SlowFloat(0.001) if counts["started"] % 2 else 0.001
            while not refused_unless(BORROWED, lambda: engine.start_maintenance(sweep, 0.002, 10.0, 1.0))[0]:
                counts["refused"] += 1
                time.sleep(0.0002)
            counts["started"] += 1
            assert engine.is_maintenance_running() is True
            time.sleep(0.002)
            while_borrowed(engine.stop_maintenance)
            assert engine.is_maintenance_running() is False

    def cheap_calls():
        while not workers_done.is_set():
            for call in (engine.is_maintenance_running, engine.maintenance_status, engine.pack_count):
                if not refused_unless(MUTABLY_BORROWED, call)[0]:
                    counts["mutably"] += 1
            time.sleep(0.0001)

    def workers():
        def one(model):
            try:
                worker(model)
            except BaseException:
                pause.abort()
                raise
        try:
            run_threads([lambda m=m: one(m) for m in models])
        finally:
            workers_done.set()

    run_threads([workers, toggler, cheap_calls])
    assert counts["started"] >= 2, counts
    assert engine.is_maintenance_running() is False
    expect_state(engine, models)
    engine.flush()
    del engine
    gc.collect()
    expect_state(Engine(path), models)


def dropping_the_last_reference_while_maintenance_runs(path):
    """Engines released (by a plain drop, by another thread's last call, or
    by the cyclic collector) while their maintenance thread sweeps and
    compacts every millisecond: the release stops and joins the thread, and
    a reopen sees every pack."""
    rng = np.random.default_rng(1)

    def fill(engine, n):
        return engine.mem_write_batch_packs([(1, vec(rng), layers(rng, 1), 50.0, None) for _ in range(n)])

    for round_ in range(12):
        where = os.path.join(path, f"e{round_}")
        engine = Engine(where)
        written = fill(engine, 20)
        engine.start_maintenance(0.001, 0.001, 10.0, 1.0)
        how = round_ % 3
        if how == 0:
            del engine
        elif how == 1:
            # The worker's reference is the last one: the release, with its
            # join, happens on the worker thread as its last call returns.
            worker_engine = [engine]
            del engine
            query = vec(rng)

            def last_calls():
                e = worker_engine.pop()
                for _ in range(10):
                    e.mem_read_pack(query, 3, None)
                    e.compact()

            run_threads([last_calls])
        else:
            cycle = [engine]
            cycle.append(cycle)
            del engine, cycle
            gc.collect()
        reopened = Engine(where)
        assert reopened.pack_count() == len(written)
        assert sorted(r["pack_id"] for r in reopened.list_packs(fetch_text=False)) == sorted(written)


def several_engines_at_once(path):
    """Four engines on their own directories, each with its own maintenance
    thread, written and read from their own threads while one more thread
    reads all of them."""
    engines = [Engine(os.path.join(path, f"e{n}")) for n in range(4)]
    for e in engines:
        e.start_maintenance(0.001, 0.002, 10.0, 1.0)
    written = [[] for _ in engines]

    def own(n):
        rng = np.random.default_rng(10 + n)
        e = engines[n]
        for i in range(40):
            written[n].append(e.mem_write_pack(n, vec(rng), layers(rng, 2), 50.0))
            written[n].extend(e.mem_write_batch_packs([(n, vec(rng), layers(rng, 1), 60.0, None)] * 2))
            e.mem_read_pack(vec(rng), 4, n)
            if i % 10 == 9:
                e.compact()
                # The thread reading every engine may hold a borrow.
                while_borrowed(e.stop_maintenance)
                while_borrowed(lambda: e.start_maintenance(0.001, 0.002, 10.0, 1.0))

    def across():
        rng = np.random.default_rng(99)
        for _ in range(60):
            for e in engines:
                e.mem_read_pack(vec(rng), 3, None)
                e.status()
                e.maintenance_status()

    run_threads([lambda n=n: own(n) for n in range(len(engines))] + [across])
    for n, e in enumerate(engines):
        assert e.is_maintenance_running()
        deadline = time.monotonic() + JOIN_TIMEOUT
        while e.maintenance_status()["sweep_count"] == 0:
            assert time.monotonic() < deadline, "no sweep"
            time.sleep(0.001)
        e.stop_maintenance()
        assert sorted(r["pack_id"] for r in e.list_packs(n, fetch_text=False)) == sorted(written[n])
    del engines
    gc.collect()


def exit_with_maintenance_running(path):
    """The interpreter ends while an engine, held by a module global and by
    a reference cycle, still runs its maintenance thread."""
    global _kept
    engine = Engine(path)
    rng = np.random.default_rng(2)
    engine.mem_write_batch_packs([(1, vec(rng), layers(rng, 1), 50.0, None) for _ in range(20)])
    engine.start_maintenance(0.0, 0.0, 10.0, 1.0)  # steps back to back
    _kept = [engine]
    _kept.append(_kept)
    time.sleep(0.05)


if __name__ == "__main__":
    faulthandler.dump_traceback_later(JOIN_TIMEOUT * 2, exit=True)
    globals()[sys.argv[1]](sys.argv[2])
