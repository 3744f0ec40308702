"""Governance, sweeps, evictions and scheduled actions through the Engine
class."""
import math

import pytest

from engine_helpers import layers, vec


def write(engine, rng, owner, salience):
    return engine.mem_write_pack(owner, vec(rng), layers(rng, 1), salience)


def test_cell_governance_and_advancing_days(engine, rng):
    assert engine.cell_tier(0) is None and engine.cell_importance(0) is None
    write(engine, rng, 1, 95.0)  # key cell 0, importance 100
    assert (engine.cell_tier(0), engine.cell_importance(0)) == (2, 100.0)
    engine.advance_days(-3.0)  # back without decay
    engine.advance_days(3.0)   # and forward to age 0 again, crossing no new day
    assert engine.cell_importance(0) == 100.0
    assert engine.advance_days(0.5) is None
    assert engine.cell_importance(0) == 100.0
    engine.advance_days(0.5)  # crosses the first whole day
    assert engine.cell_importance(0) == pytest.approx(99.5)


def test_sweeps_and_evictions(engine, rng):
    weak = write(engine, rng, 1, 5.0)    # 10, Draft
    draft = write(engine, rng, 2, 8.0)   # 13, Draft
    kept = write(engine, rng, 2, 70.0)   # 75, Validated
    with pytest.raises(TypeError, match="^argument 'hours': "):
        engine.sweep_now(None)
    assert engine.evict_draft_packs(10.0, None) == 0    # 10 is not below 10
    assert engine.evict_draft_packs(12.0, owner=2) == 0  # owner 2's Draft is at 13
    assert engine.sweep_now(-5.0, 11.0) == 1            # no ageing; evicts the 10
    assert not engine.pack_exists(weak)
    assert engine.cell_tier(0) is None and engine.cell_importance(0) is None  # its key cell
    assert engine.sweep_now() == 1                       # defaults: 0 hours, 15.0
    assert not engine.pack_exists(draft)
    assert engine.sweep_now(24.0 * 20, 90.0) == 0       # Validated survives any threshold
    assert engine.pack_exists(kept)


def test_scheduled_actions(engine, rng):
    p = write(engine, rng, 3, 0.0)
    for bad in (-1.0, math.nan, math.inf, 2.0 ** 63):
        with pytest.raises(ValueError):
            engine.schedule_evict_draft(bad, 3, 15.0)
    assert engine.list_scheduled() == []
    first = engine.schedule_evict_draft(4e9, 3, 15.0)  # far in the future
    assert first == 1
    assert engine.schedule_evict_draft(1.5, 3, 15.0) == 2
    assert engine.schedule_evict_draft(4e9, 9, 7.0) == 3
    listed = engine.list_scheduled()
    assert [e["id"] for e in listed] == [2, 1, 3]
    assert listed[0] == {"id": 2, "fires_at_unix_secs": 1.5,
                         "action": {"type": "evict_draft", "owner": 3, "threshold": 15.0}}
    assert engine.fire_due_scheduled() == 1
    assert not engine.pack_exists(p)
    assert engine.cancel_scheduled(3) is True
    assert engine.cancel_scheduled(3) is False
    assert engine.cancel_scheduled(2) is False  # fired and removed
    assert [e["id"] for e in engine.list_scheduled()] == [1]
    assert engine.fire_due_scheduled() == 0
