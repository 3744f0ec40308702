"""Small builders shared by the Engine tests: fixed-seed keys and layers, and
a runner for calls from several threads."""
import threading

import numpy as np

DIM = 32


def vec(rng, n=DIM):
    return rng.standard_normal(n).astype(np.float32)


def layers(rng, count=2, n=16):
    return [(i, vec(rng, n)) for i in range(count)]


def plain(result):
    """A pack result dict with its arrays turned into lists, for equality."""
    out = dict(result)
    out["layers"] = [{"layer_idx": l["layer_idx"], "data": l["data"].tolist()} for l in result["layers"]]
    return out


def ids_from_threads(count, work, timeout=120):
    """Runs work(n) for n in range(count), each on its own thread, and returns
    the ids they return, all together. Fails when a thread hangs or raises."""
    ids, errors = [], []
    lock = threading.Lock()

    def run(n):
        try:
            got = work(n)
            with lock:
                ids.extend(got)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=timeout)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    assert errors == []
    return ids
