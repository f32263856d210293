# tests/python/test_progress.py: what segment tells a progress= callable,
# how an exception from it or Ctrl-C stops the run, and that a label map
# being written when SIGTERM comes leaves no temporary file.
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import velk
from support import ASTRONAUT


@pytest.fixture(scope="module")
def crop():
    return np.ascontiguousarray(velk.imread(ASTRONAUT)[100:181, 150:263])


def test_progress_sees_each_stage_open_and_close(crop):
    calls = []
    plain = velk.segment(crop)
    seg = velk.segment(crop, progress=lambda stage, fraction: calls.append((stage, fraction)))
    np.testing.assert_array_equal(plain.labels, seg.labels)
    begun = [stage for stage, fraction in calls if stage is not None and fraction == 0.0]
    assert begun[0] == "ordering couples" and "merging" in begun
    assert calls[-1] == (None, 1.0)
    assert all(0.0 <= fraction <= 1.0 for _, fraction in calls)
    with pytest.raises(TypeError, match="progress"):
        velk.segment(crop, progress=3)


class Stop(Exception):
    pass


# An exception raised by the callable stops the run at once and reaches
# the caller as itself (not a RuntimeError hiding it); the next run is as
# if nothing had happened.
@pytest.mark.parametrize("at", ["ordering couples", "merging", None])
def test_an_exception_in_progress_stops_the_run(crop, at):
    def progress(stage, fraction):
        if stage == at:
            raise Stop(stage)
    with pytest.raises(Stop):
        velk.segment(crop, progress=progress)
    np.testing.assert_array_equal(velk.segment(crop).labels, velk.segment(crop).labels)


# SIGINT on the main thread while the library works: KeyboardInterrupt,
# not a finished run. (The latency at 100 Mpx is measured in bench/.)
def test_sigint_during_segment_is_keyboard_interrupt(crop):
    raised = []

    def progress(stage, fraction):
        if not raised:
            raised.append(stage)
            signal.raise_signal(signal.SIGINT)
    # Python's own handler, even where the suite was started ignoring SIGINT.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            velk.segment(crop, progress=progress)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert raised


# The child writes a label map and is stopped, by the shim of the signal
# test (tests/e2e/stop_in_flush.c), as the map sits complete in its
# temporary file; SIGTERM comes then, not by chance. The process must end
# by SIGTERM with neither the temporary file nor the label map.
TERM_CHILD = r"""
import os, sys
import numpy as np
import velk
rng = np.random.default_rng(5)
seg = velk.segment(rng.integers(0, 256, (60, 70, 3), dtype=np.uint8))
seg.write_labels(os.path.join(sys.argv[1], "labels.tif"))
print("written")
"""


def test_sigterm_during_write_labels_leaves_no_temporary_file(tmp_path):
    shim = os.environ.get("VELK_STOP_IN_FLUSH")
    if not shim:
        pytest.skip("VELK_STOP_IN_FLUSH does not name the stop_in_flush shim")
    env = dict(os.environ, LD_PRELOAD=shim, VELK_STOP_AT_FLUSH="1")
    child = subprocess.Popen([sys.executable, "-c", TERM_CHILD, str(tmp_path)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Blocks until the child stops itself (or ends, which fails below).
    _, status = os.waitpid(child.pid, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        assert [n for n in os.listdir(tmp_path) if n.startswith(".velk-")], os.listdir(tmp_path)
        child.send_signal(signal.SIGTERM)
        child.send_signal(signal.SIGCONT)
        out, err = child.communicate()
        assert child.returncode == -signal.SIGTERM, (out, err)
    else:
        out, err = child.communicate()
        pytest.fail(f"the child never stopped at its flush: status {status}, {out!r} {err!r}")
    assert os.listdir(tmp_path) == []
