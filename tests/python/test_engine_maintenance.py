"""The maintenance controls and compact through the Engine class. Waits
poll the counters with a generous deadline instead of sleeping."""
import gc
import json
import os
import subprocess
import sys
import time

import pytest

from _native import Engine
from engine_helpers import layers, vec

ZERO_STATUS = {"sweep_count": 0, "compaction_count": 0, "total_packs_evicted": 0, "total_bytes_reclaimed": 0,
               "last_sweep_epoch_secs": None, "last_compaction_epoch_secs": None}


def eventually(done, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(0.002)
    return done()


def maintenance_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as f:
            names.append(f.read().strip())
    return names.count("qmr-maintenance")


def test_start_stop_and_status(engine, rng):
    assert engine.maintenance_status() == ZERO_STATUS
    assert engine.is_maintenance_running() is False
    assert engine.stop_maintenance() is None
    weak = engine.mem_write_pack(1, vec(rng), layers(rng, 1), 0.0)

    assert engine.start_maintenance(0.005) is None
    assert engine.is_maintenance_running() is True
    with pytest.raises(RuntimeError, match="^maintenance already running$"):
        engine.start_maintenance()
    assert eventually(lambda: engine.maintenance_status()["sweep_count"] >= 1)
    engine.stop_maintenance()
    assert engine.is_maintenance_running() is False
    assert engine.stop_maintenance() is None
    status = engine.maintenance_status()
    assert list(status) == list(ZERO_STATUS)
    assert status["total_packs_evicted"] == 1
    assert isinstance(status["last_sweep_epoch_secs"], int)
    assert status["last_compaction_epoch_secs"] is None
    assert not engine.pack_exists(weak)

    # A new start begins from zero.
    engine.start_maintenance(3600.0, 3600.0, 15.0, 1.0)
    assert engine.maintenance_status() == ZERO_STATUS
    engine.stop_maintenance()


def test_bad_intervals_are_refused_and_change_nothing(engine):
    for bad in (-1.0, float("nan"), float("inf"), 2.0 ** 64):
        with pytest.raises(ValueError):
            engine.start_maintenance(bad)
        with pytest.raises(ValueError):
            engine.start_maintenance(1.0, bad)
    assert engine.is_maintenance_running() is False
    with pytest.raises(TypeError, match="^argument 'sweep_interval_secs': "):
        engine.start_maintenance(None)
    engine.start_maintenance()
    with pytest.raises(RuntimeError, match="^maintenance already running$"):
        engine.start_maintenance(-1.0)  # the running test comes first
    assert engine.is_maintenance_running() is True
    engine.stop_maintenance()


def test_compaction_runs_in_the_thread_and_on_demand(tmp_path, rng):
    engine = Engine(str(tmp_path / "e"), segment_size=1)  # a segment per pack
    assert engine.compact() == {"segments_compacted": 0, "cells_moved": 0, "bytes_reclaimed": 0}
    gone = engine.mem_write_pack(1, vec(rng), layers(rng, 2), 90.0)
    engine.mem_write_pack(1, vec(rng), layers(rng, 2), 90.0)
    engine.delete_pack(gone)
    engine.start_maintenance(3600.0, 0.005)
    assert eventually(lambda: engine.maintenance_status()["compaction_count"] >= 1)
    engine.stop_maintenance()
    status = engine.maintenance_status()
    assert status["total_bytes_reclaimed"] > 0 and status["sweep_count"] == 0
    assert engine.compact()["segments_compacted"] == 0


class CallsBack:
    """A float whose conversion runs `action` and records what it raised."""

    def __init__(self, action, value):
        self.action, self.value, self.raised = action, value, None

    def __float__(self):
        try:
            self.action()
        except RuntimeError as e:
            self.raised = str(e)
        return self.value


class ListCallsBack(list):
    """An empty list whose iteration runs `action` and records what it raised."""

    def __init__(self, action):
        super().__init__()
        self.action, self.raised = action, None

    def __iter__(self):
        try:
            self.action()
        except RuntimeError as e:
            self.raised = str(e)
        return super().__iter__()


def test_borrow_errors(engine, rng):
    p = engine.mem_write_pack(1, vec(rng), layers(rng, 1), 50.0)
    # Any call in progress (here, converting its arguments) blocks the two
    # exclusive controls.
    for control in (engine.start_maintenance, engine.stop_maintenance):
        during_shared = ListCallsBack(control)
        assert engine.add_view_keys(p, during_shared) == 0
        assert during_shared.raised == "Already borrowed"
    assert engine.is_maintenance_running() is False
    # While start_maintenance runs, every other call is refused.
    during_exclusive = CallsBack(engine.pack_count, 3600.0)
    engine.start_maintenance(during_exclusive)
    assert during_exclusive.raised == "Already mutably borrowed"
    engine.stop_maintenance()


def test_dropping_the_engine_stops_the_thread(tmp_path):
    engine = Engine(str(tmp_path / "e"))
    engine.start_maintenance(0.001)
    assert maintenance_threads() == 1
    del engine
    gc.collect()
    assert maintenance_threads() == 0


FORKED_MAINTENANCE = r"""
import json, os, signal, sys
from _native import Engine
sys.path.insert(0, sys.argv[2])
from test_engine_maintenance import maintenance_threads

engine = Engine(sys.argv[1])
engine.start_maintenance(3600.0, 21600.0)
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read_end)
    signal.alarm(60)  # a child stuck waiting for a thread it does not have ends
    seen = {"running_after_fork": engine.is_maintenance_running()}
    try:
        engine.start_maintenance(3600.0, 21600.0)
    except RuntimeError as e:
        seen["start"] = str(e)
    seen["running_after_start"] = engine.is_maintenance_running()
    seen["threads"] = maintenance_threads()
    engine.stop_maintenance()
    seen["running_after_stop"] = engine.is_maintenance_running()
    del engine
    os.write(write_end, json.dumps(seen).encode())
    os._exit(0)
os.close(write_end)
with os.fdopen(read_end, "rb") as f:
    seen = f.read()
_, status = os.waitpid(pid, 0)
print(json.dumps({"child": json.loads(seen) if seen else None, "status": status,
                  "parent_running": engine.is_maintenance_running()}))
"""


def test_a_forked_child_has_no_maintenance_thread_until_it_starts_one(tmp_path):
    """A process forked while maintenance runs inherits the handle but not
    the thread: it reports none and can start and stop its own, while the
    parent's thread runs on."""
    args = [sys.executable, "-c", FORKED_MAINTENANCE, str(tmp_path / "e"), os.path.dirname(__file__)]
    out = subprocess.run(args, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["status"] == 0
    assert result["child"] == {"running_after_fork": False, "running_after_start": True, "threads": 1,
                               "running_after_stop": False}
    assert result["parent_running"] is True
