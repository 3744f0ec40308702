"""Generated calls against the whole Python surface (surface_cases.py), run
in a child process so that a crash or a hang is a failure, not the end of
the test run. QMR_FUZZ_EXAMPLES sets the examples per entry."""
import os
import pathlib
import subprocess
import sys

CASES = pathlib.Path(__file__).with_name("surface_cases.py")
# Far above what the default budget takes; a hang inside one call is caught
# sooner by the child's own watchdog.
TIMEOUT = 1800


def test_generated_calls_never_crash_hang_or_fail_internally(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONFAULTHANDLER="1")
    cmd = [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", str(CASES)]
    try:
        run = subprocess.run(cmd, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"the generated calls hung:\n{e.stdout}\n{e.stderr}") from None
    report = f"exit {run.returncode}\n{run.stdout[-20000:]}\n{run.stderr[-20000:]}"
    assert run.returncode >= 0, "the child crashed: " + report
    assert run.returncode == 0, report
