"""Engine objects under concurrent use: many threads on one object while
maintenance is started and stopped, objects released while their
maintenance thread runs, several objects at once, and the interpreter ending
with maintenance running. Each scenario (stress_scenarios.py) runs in a
child process, so a deadlock fails its test by the timeout and a crash by
the exit status, instead of stopping the whole run."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT = 180


@pytest.mark.parametrize("scenario", [
    "shared_engine_with_toggling",
    "dropping_the_last_reference_while_maintenance_runs",
    "several_engines_at_once",
    "exit_with_maintenance_running",
])
def test_scenario_ends_cleanly(tmp_path, scenario):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, env.get("PYTHONPATH")) if p)
    try:
        done = subprocess.run([sys.executable, os.path.join(HERE, "stress_scenarios.py"), scenario, str(tmp_path)],
                              env=env, capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"{scenario} hung\n{e.stderr}")
    assert done.returncode == 0, f"{scenario} ended with {done.returncode}\n{done.stdout}\n{done.stderr}"
    assert done.stderr == ""
