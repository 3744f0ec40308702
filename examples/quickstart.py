"""Quillmere quickstart: an agent memory made of KV-cache packs.

Opens an engine in a temporary directory, stores packs for two agents,
reads the best matches back for a query, shows scores and tiers changing as
a memory is used, then reopens the directory to show the packs persisted.
Run with the built module on the path: PYTHONPATH=build/python.
"""
import tempfile

import numpy as np

import _native

TIERS = {0: "Draft", 1: "Validated", 2: "Core"}
KEY_DIM = 64  # retrieval key size
LAYER_LEN = 256  # floats of K/V data per layer in this toy model
ALICE, BOB = 1, 2

rng = np.random.default_rng(2024)


def key_near(base, noise=0.3):
    return (base + noise * rng.standard_normal(KEY_DIM)).astype(np.float32)


def kv_layers(n_layers=4):
    return [(layer, rng.standard_normal(LAYER_LEN).astype(np.float32)) for layer in range(n_layers)]


def show(hits):
    for h in hits:
        layers = ", ".join(f"L{l['layer_idx']}:{l['data'].size}" for l in h["layers"])
        print(f"    pack {h['pack_id']:>2}  owner {h['owner']}  score {h['score']:8.3f}  "
              f"tier {TIERS[h['tier']]:<9}  layers [{layers}]  text {h['text']!r}")


with tempfile.TemporaryDirectory() as tmp:
    path = f"{tmp}/memory"
    engine = _native.Engine(path)
    print(f"Opened {engine!r}")

    # Two topics, each a direction in key space; memories about a topic get
    # retrieval keys near its direction.
    cooking = rng.standard_normal(KEY_DIM).astype(np.float32)
    travel = rng.standard_normal(KEY_DIM).astype(np.float32)

    print("\nWriting memories for Alice (one at a time) and Bob (in one batch)...")
    alice_notes = [
        (cooking, "Alice likes her risotto with saffron", 40.0),
        (cooking, "Alice burnt the bread last Sunday", 20.0),
        (travel, "Alice is planning a trip to Lisbon", 70.0),
    ]
    for topic, text, salience in alice_notes:
        pack = engine.mem_write_pack(ALICE, key_near(topic), kv_layers(), salience, text)
        print(f"  pack {pack}: {text!r} (salience {salience})")
    bob_ids = engine.mem_write_batch_packs([
        (BOB, key_near(cooking), kv_layers(), 50.0, "Bob is allergic to peanuts"),
        (BOB, key_near(travel), kv_layers(), 30.0, "Bob prefers night trains"),
    ])
    print(f"  packs {bob_ids}: Bob's two memories, stored with one sync")
    s = engine.status()
    print(f"  now {s['pack_count']} packs in {s['cell_count']} cells, {s['arena_bytes']} bytes on disk")

    query = key_near(cooking, noise=0.1)
    print("\nAlice asks about cooking: top 2 of her packs")
    show(engine.mem_read_pack(query, 2, ALICE))
    print("The same query across all owners: top 3")
    show(engine.mem_read_pack(query, 3, None))

    print("\nAlice keeps coming back to the Lisbon trip; each read reinforces it:")
    trip_query = key_near(travel, noise=0.1)
    for _ in range(6):
        best = engine.mem_read_pack(trip_query, 1, ALICE)[0]
        print(f"    read -> pack {best['pack_id']} score {best['score']:.3f} tier {TIERS[best['tier']]}")

    print("\nBoth agents at once (one engine call for the batch):")
    for owner, hits in zip((ALICE, BOB), engine.mem_read_pack_batch([query, trip_query], 1, [ALICE, BOB])):
        print(f"  owner {owner}:")
        show(hits)

    layer0 = engine.load_pack_by_id(bob_ids[0])["layers"][0]["data"]
    print(f"\nPack {bob_ids[0]} layer 0 comes back as a {layer0.dtype} array of {layer0.size} values "
          f"(stored 4-bit quantized): first values {[f'{v:.2f}' for v in layer0[:4]]}")

    print("\nClosing and reopening the directory...")
    del engine
    engine = _native.Engine(path)
    print(f"Reopened {engine!r} with {engine.pack_count()} packs")
    print("(reinforcement from reads lives in memory; a reopen starts again from the stored importance)")
    show(engine.mem_read_pack(query, 2, ALICE))
    print("\nDone.")
