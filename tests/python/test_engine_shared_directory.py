"""Engines sharing one directory. Two processes with an Engine each, writing
at the same time: every pack, text, link and cell either was told is stored
is there after a reopen, and no id is handed out twice; a reader's packs
stay readable while another process compacts. And the directory lock is
waited for without the interpreter lock."""
import json
import subprocess
import sys

import numpy as np
import pytest

from _native import Engine

WORKER = r"""
import json, sys
import numpy as np
from _native import Engine

path, owner, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
refresh, compact, segment_size = sys.argv[4] == "1", sys.argv[5] == "1", int(sys.argv[6]) or None
rng = np.random.default_rng(owner)
engine = Engine(path, segment_size)
acked = {"packs": {}, "deleted": [], "cells": [], "links": []}
previous = None
for r in range(rounds):
    if refresh:
        engine.refresh()
    text = f"owner {owner} round {r}"
    key = rng.standard_normal(16).astype(np.float32)
    pack = engine.mem_write_pack(owner, key, [(0, key[:4].copy()), (1, key[4:8].copy())], 50.0, text)
    acked["packs"][str(pack)] = text
    if previous is not None:
        engine.add_pack_link(previous, pack)
        acked["links"].append([previous, pack])
    previous = pack
    acked["cells"].append(engine.mem_write(owner, 3, key, key[:3].copy(), 40.0, None))
    doomed = engine.mem_write_pack(owner, key, [(l, key[:4].copy()) for l in range(6)], 1.0)
    engine.delete_pack(doomed)
    acked["deleted"].append(doomed)
    if compact and r % 5 == 4:
        engine.compact()
print(json.dumps(acked))
"""


def run_workers(path, rounds, refresh, compact):
    # Compaction needs sealed segments: small ones, which both rotate often.
    segment_size = 4096 if compact else 0
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", WORKER, path, str(owner), str(rounds), "1" if refresh else "0",
             "1" if compact and owner == 1 else "0", str(segment_size)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for owner in (1, 2)
    ]
    acked = {}
    for owner, proc in zip((1, 2), procs):
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 0, err
        acked[owner] = json.loads(out)
    return acked


@pytest.mark.parametrize("refresh", [False, True], ids=["no-refresh", "refresh-before-write"])
@pytest.mark.parametrize("compact", [False, True], ids=["one-segment", "small-segments-compaction-between"])
def test_two_processes_keep_every_acknowledged_write(tmp_path, refresh, compact):
    path = str(tmp_path / "e")
    Engine(path)  # both workers find the directory made
    acked = run_workers(path, 30, refresh, compact)

    pack_ids = [int(p) for a in acked.values() for p in a["packs"]] + [p for a in acked.values() for p in a["deleted"]]
    assert len(pack_ids) == len(set(pack_ids)), "a pack id was handed out twice"
    cell_ids = [c for a in acked.values() for c in a["cells"]]
    assert len(cell_ids) == len(set(cell_ids)), "a cell id was handed out twice"

    engine = Engine(path)
    for owner, a in acked.items():
        for pack, text in a["packs"].items():
            loaded = engine.load_pack_by_id(int(pack))
            assert (loaded["owner"], loaded["text"]) == (owner, text)
            assert [l["layer_idx"] for l in loaded["layers"]] == [0, 1]
        for pack in a["deleted"]:
            assert not engine.pack_exists(pack)
        for first, second in a["links"]:
            assert second in engine.pack_links(first)
        for cell in a["cells"]:
            assert engine.cell_importance(cell) == pytest.approx(45.0)
    assert engine.pack_count() == sum(len(a["packs"]) for a in acked.values())


WAITER = r"""
import fcntl, os, sys, threading, time
import numpy as np
from _native import Engine

path = sys.argv[1]
engine = Engine(path)
fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
written = []
key = np.ones(8, dtype=np.float32)
writer = threading.Thread(target=lambda: written.append(engine.mem_write_pack(1, key, [], 50.0)))
writer.start()
time.sleep(0.2)  # lets the writer reach the wait; nothing is timed
assert written == [], "the write went ahead while another holder had the directory locked"
fcntl.flock(fd, fcntl.LOCK_UN)  # needs the interpreter lock the waiting writer must not hold
writer.join()
assert engine.pack_exists(written[0])
print("ok")
"""


def test_a_write_waits_for_the_directory_lock_without_the_interpreter_lock(tmp_path):
    """While another holder keeps the directory locked, a write that releases
    the interpreter lock waits for it without that lock: the waiting
    process's main thread goes on running Python and is the one that lets
    the write through. In a child process, so a write that kept the
    interpreter lock shows as a timeout rather than a hung test run."""
    out = subprocess.run([sys.executable, "-c", WAITER, str(tmp_path / "e")], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


COMPACTOR = r"""
import sys
from _native import Engine

path, doomed = sys.argv[1], [int(p) for p in sys.argv[2].split(",")]
engine = Engine(path, 2048)
for pack in doomed:
    engine.delete_pack(pack)
print(engine.compact()["segments_compacted"])
"""


def test_reads_go_on_while_another_process_compacts_their_segments_away(tmp_path):
    """A reader keeps the packs it knows readable, layers and all, while
    another process deletes packs and compacts their segment files away;
    the reader sees the deletions only once it refreshes."""
    path = str(tmp_path / "e")
    engine = Engine(path, 2048)
    rng = np.random.default_rng(3)
    keys = [rng.standard_normal(16).astype(np.float32) for _ in range(12)]
    packs = [engine.mem_write_pack(1, k, [(0, k[:8].copy()), (1, k[8:].copy())], 50.0) for k in keys]

    def seen():
        layers = {p: [l["data"].tolist() for l in engine.load_pack_by_id(p)["layers"]] for p in packs}
        found = [sorted(r["pack_id"] for r in engine.mem_read_pack(k, 20, 1)) for k in keys]
        return layers, found

    before = seen()
    out = subprocess.run([sys.executable, "-c", COMPACTOR, path, ",".join(map(str, packs[:-3]))],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) > 0
    assert seen() == before
    engine.refresh()
    assert [p for p in packs if engine.pack_exists(p)] == packs[-3:]


FORKED = r"""
import json, os, sys
import numpy as np
from _native import Engine

engine = Engine(sys.argv[1])  # inherited by every child below
children = []
for child in range(4):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        rng = np.random.default_rng(child)
        written = []
        try:
            for i in range(40):
                key = rng.standard_normal(16).astype(np.float32)
                written.append(engine.mem_write_pack(child + 1, key, [(0, key[:4].copy())], 50.0, f"{child} {i}"))
        except Exception as e:
            written.append(repr(e))
        os.write(write_end, json.dumps(written).encode())
        os._exit(0)
    os.close(write_end)
    children.append((pid, read_end))
acked = {}
for child, (pid, read_end) in enumerate(children):
    with os.fdopen(read_end, "rb") as f:
        acked[child] = json.loads(f.read())
    os.waitpid(pid, 0)
print(json.dumps(acked))
"""


def test_forked_processes_writing_through_an_inherited_engine_exclude_each_other(tmp_path):
    """Processes forked after the Engine was made (multiprocessing's default
    on Linux) write through the engine they inherited: each takes the
    directory lock of its own, so every write is stored whole, under an id
    no other took."""
    path = str(tmp_path / "e")
    out = subprocess.run([sys.executable, "-c", FORKED, path], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    acked = {int(c): ids for c, ids in json.loads(out.stdout).items()}
    for ids in acked.values():
        assert all(isinstance(i, int) for i in ids), ids
    all_ids = [i for ids in acked.values() for i in ids]
    assert len(all_ids) == len(set(all_ids)), "a pack id was handed out twice"
    engine = Engine(path)
    for child, ids in acked.items():
        for i, pack in enumerate(ids):
            loaded = engine.load_pack_by_id(pack)
            assert (loaded["owner"], loaded["text"], len(loaded["layers"])) == (child + 1, f"{child} {i}", 1)
    assert engine.pack_count() == len(all_ids)
