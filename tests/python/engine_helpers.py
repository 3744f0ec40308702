"""Small builders shared by the Engine tests: fixed-seed keys and layers."""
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
