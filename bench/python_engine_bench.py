"""Engine throughput and latency as Python callers see them.

Writes packs one at a time and in batches, then reads the top 10 for 1,000
queries, at N = 10,000 and 100,000 stored packs; prints per-call latency
(median and p99) and throughput. The binding's own cost per call (argument
conversion, copies, dict building) is reported apart by reading from an
empty engine, where the engine has nothing to do.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python_engine_bench.py [N ...]
"""
import statistics
import sys
import tempfile
import time

import numpy as np

import _native

KEY_DIM = 128
LAYERS = 2
LAYER_LEN = 128
SINGLE_WRITES = 500  # each one is a synced append: enough for stable figures
BATCH = 1000
QUERIES = 1000
K = 10

rng = np.random.default_rng(11)


def pack_tuple(owner):
    return (owner, rng.standard_normal(KEY_DIM).astype(np.float32),
            [(l, rng.standard_normal(LAYER_LEN).astype(np.float32)) for l in range(LAYERS)], 50.0, None)


def timed(calls):
    """Runs each thunk; returns the per-call seconds."""
    out = []
    for call in calls:
        start = time.perf_counter()
        call()
        out.append(time.perf_counter() - start)
    return out


def report(name, seconds, items_per_call=1):
    us = sorted(s * 1e6 for s in seconds)
    p99 = us[min(len(us) - 1, int(len(us) * 0.99))]
    rate = items_per_call * len(us) / (sum(us) / 1e6)
    print(f"  {name:<38} median {statistics.median(us):10.1f} us   p99 {p99:10.1f} us   {rate:12.0f} /s")


def binding_overhead():
    print("binding overhead (empty engine: conversions, copies, dicts only)")
    with tempfile.TemporaryDirectory() as tmp:
        engine = _native.Engine(f"{tmp}/e")
        q = rng.standard_normal(KEY_DIM).astype(np.float32)
        report("mem_read_pack, k=10", timed([lambda: engine.mem_read_pack(q, K, None)] * 20000))
        report("cell_count", timed([engine.cell_count] * 20000))


def at_size(n):
    print(f"N = {n} packs ({LAYERS} layers of {LAYER_LEN} floats, {KEY_DIM}-float keys)")
    with tempfile.TemporaryDirectory() as tmp:
        engine = _native.Engine(f"{tmp}/e")
        singles = [pack_tuple(i % 16) for i in range(SINGLE_WRITES)]
        report("mem_write_pack", timed([lambda p=p: engine.mem_write_pack(*p) for p in singles]))
        batches = []
        remaining = n - SINGLE_WRITES
        while remaining > 0:
            size = min(BATCH, remaining)
            batches.append([pack_tuple(i % 16) for i in range(size)])
            remaining -= size
        report(f"mem_write_batch_packs ({BATCH} a call)",
               timed([lambda b=b: engine.mem_write_batch_packs(b) for b in batches]), BATCH)
        assert engine.pack_count() == n
        queries = [rng.standard_normal(KEY_DIM).astype(np.float32) for _ in range(QUERIES)]
        report("mem_read_pack, k=10", timed([lambda q=q: engine.mem_read_pack(q, K, None) for q in queries]))
        report("mem_read_pack, k=10, one owner", timed([lambda q=q: engine.mem_read_pack(q, K, 3) for q in queries]))
        ids = [int(i) for i in rng.integers(1, n + 1, size=QUERIES)]
        report("load_pack_by_id (dict, 2 new arrays)", timed([lambda i=i: engine.load_pack_by_id(i) for i in ids]))
        per_call = 100
        groups = [queries[i:i + per_call] for i in range(0, QUERIES, per_call)]
        report(f"mem_read_pack_batch ({per_call} queries a call)",
               timed([lambda g=g: engine.mem_read_pack_batch(g, K, None) for g in groups]), per_call)


if __name__ == "__main__":
    sizes = [int(a) for a in sys.argv[1:]] or [10_000, 100_000]
    binding_overhead()
    for n in sizes:
        at_size(n)
