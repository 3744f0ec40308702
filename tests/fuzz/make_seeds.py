"""Writes the seed corpus of the fuzz targets (tests/fuzz/corpus/<target>/)
from a small engine: its files as written, plus a few hand-made variants.

Run from the repository root with the extension on PYTHONPATH:
    PYTHONPATH=build/python /usr/bin/python3 tests/fuzz/make_seeds.py
Existing seeds of the same names are overwritten; other files (regression
inputs) are kept.
"""
import io
import os
import struct
import sys
import tarfile
import tempfile

import numpy as np

import _native

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
DIGEST_PLACEHOLDER = "?" * 64  # the archive target puts the right digest here


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def small_engine(path):
    """An engine with a few of everything: cells, packs, texts, a deletion,
    links, an adapter, a scheduled action and a saved graph."""
    rng = np.random.default_rng(3)
    e = _native.Engine(path, vamana_threshold=4)
    for i in range(5):
        e.mem_write(1 + i % 2, 0, rng.standard_normal(8).astype(np.float32),
                    rng.standard_normal(4).astype(np.float32), 50.0, None)
    packs = [e.mem_write_pack(7, rng.standard_normal(8).astype(np.float32),
                              [(0, rng.standard_normal(4).astype(np.float32))], 40.0, text=f"pack {n}")
             for n in range(3)]
    e.set_pack_text(packs[0], "héllo")
    e.add_pack_link(packs[0], packs[1])
    e.add_pack_edge(packs[1], packs[2], 1)
    e.delete_pack(packs[2])
    e.store_synapsis(5, 7, np.ones(2, np.float32), np.ones(2, np.float32), 0.5, 1, 2)
    e.schedule_evict_draft(1700000000, 7, 0.25)
    e.flush()
    return e


def tar_bytes(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    # Without the padding to a whole tar record: two zero blocks end it.
    body = buf.getvalue().rstrip(b"\0")
    return body + b"\0" * (-len(body) % 512 + 1024)


def with_placeholder(archive):
    """The archive with its manifest's digest swapped for the placeholder."""
    out = []
    with tarfile.open(fileobj=io.BytesIO(archive)) as t:
        for m in t.getmembers():
            data = t.extractfile(m).read() if m.isfile() else b""
            if m.name == "manifest.json":
                text = data.decode()
                start = text.index('"sha256": "') + len('"sha256": "')
                data = (text[:start] + DIGEST_PLACEHOLDER + text[start + 64:]).encode()
            out.append((m.name, data))
    return tar_bytes(out)


def tree(files):
    """The checkpoint target's input: [u8 name len][name][u16 LE len][data]."""
    out = b""
    for name, data in files:
        n = name.encode()
        out += bytes([len(n)]) + n + struct.pack("<H", len(data)) + data
    return out


def main():
    with tempfile.TemporaryDirectory() as tmp:
        d = os.path.join(tmp, "engine")
        e = small_engine(d)
        files = sorted(os.listdir(d))
        segs = [f for f in files if f.startswith("segment_")]
        seg = read(os.path.join(d, segs[0]))
        put("segment", "engine", seg)
        put("segment", "header_only", seg[:8])
        put("segment", "torn_tail", seg[:-5])
        put("text_log", "engine", read(os.path.join(d, "text_store.bin")))
        put("deletion_log", "engine", read(os.path.join(d, "deletion_log.bin")))
        put("deletion_log", "torn_tail", read(os.path.join(d, "deletion_log.bin")) + b"\x01\x02\x03")
        put("adapter_log", "engine", read(os.path.join(d, "synaptic.qmr")))
        put("trace_log", "engine", read(os.path.join(d, "trace.wal")))
        put("schedule_json", "engine", read(os.path.join(d, "scheduled_actions.json")))
        put("schedule_json", "huge_threshold",
            b'{"next_id": 2, "entries": [{"id": 1, "fires_at_unix_nanos": 1,'
            b' "action": {"EvictDraft": {"owner": 3, "threshold": 1e39}}}]}')
        put("schedule_json", "arrays",
            b'[3, [[1, 1700000000000000000, {"EvictDraft": [7, 0.5]}],'
            b' {"id": 2, "fires_at_unix_nanos": 5, "action": {"EvictDraft": {"owner": 1, "threshold": -1e-3}}}]]')
        if os.path.exists(os.path.join(d, "vamana.idx")):
            put("vamana_index", "engine", read(os.path.join(d, "vamana.idx")))
        put("vamana_index", "unset_entry",
            struct.pack("<IIIIQQ", 0x474D4156, 1, 3, 2, 2**64 - 1, 2)
            + struct.pack("<QI", 10, 1) + struct.pack("<Q", 11)
            + struct.pack("<QI", 11, 1) + struct.pack("<Q", 10))

        archive_path = os.path.join(tmp, "snap.tar")
        e.snapshot(archive_path)
        archive = read(archive_path)
        with tarfile.open(archive_path) as t:
            manifest = t.extractfile("manifest.json").read()
        put("snapshot_manifest", "engine", manifest)
        put("snapshot_manifest", "arrays",
            b'["qmr!", 1, "@0", ["q4", "top5avg"], [0, 0], "' + b"0" * 64 + b'"]')
        put("snapshot_archive", "engine", archive)
        put("snapshot_archive", "placeholder", with_placeholder(archive))
        put("snapshot_archive", "nested",
            with_placeholder(tar_bytes([("manifest.json", manifest), ("engine_state/./a//b", b"xyz"),
                                        ("engine_state/c", b"")])))

        small = with_placeholder(tar_bytes([("manifest.json", manifest)]))
        put("checkpoint_list", "labels",
            tree([("a/0001.tar", small), ("a/2.tar", small), ("b/0003.tar", small), ("x.tar", b"")]))
        put("checkpoint_list", "bad_archive", tree([("a/0001.tar", small), ("a/0002.tar", small[:100])]))


if __name__ == "__main__":
    sys.exit(main())
