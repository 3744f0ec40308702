"""The graph stage seen from Python."""
import numpy as np

from _native import Engine


def test_a_batch_reaching_the_threshold_adds_the_graph_stage(tmp_path, rng):
    path = str(tmp_path / "engine")
    e = Engine(path, vamana_threshold=3)
    keys = [rng.standard_normal(16).astype(np.float32) for _ in range(3)]
    e.mem_write_pack(1, keys[0], [], 50.0)
    e.mem_write_pack(1, keys[1], [], 50.0)
    assert not e.has_vamana()
    e.mem_write_batch_packs([(1, keys[2], [], 50.0, None)])
    assert e.has_vamana() and e.status()["vamana_active"] and e.pipeline_stage_count() == 3
    assert [r["pack_id"] for r in e.mem_read_pack(keys[1], 1, None)] == [2]
    del e
    # Reopened at or above the threshold, the stage is back.
    e = Engine(path, vamana_threshold=3)
    assert e.has_vamana() and e.status()["pipeline_stages"] == 3
    assert [r["pack_id"] for r in e.mem_read_pack(keys[2], 1, 1)] == [3]
