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


# The child writes a label map large enough to take a while; a thread of
# its own sends SIGTERM as soon as the temporary file appears. The process
# must end by SIGTERM with neither the temporary file nor the label map.
TERM_CHILD = r"""
import os, signal, sys, threading
import numpy as np
import velk
directory = sys.argv[1]
rng = np.random.default_rng(5)
seg = velk.segment(rng.integers(0, 256, (1500, 1500, 3), dtype=np.uint8), coarseness=1e-9)
def watch():
    while True:
        if any(name.startswith(".velk-") for name in os.listdir(directory)):
            os.kill(os.getpid(), signal.SIGTERM)
            return
threading.Thread(target=watch, daemon=True).start()
seg.write_labels(os.path.join(directory, "labels.tif"))
print("written")
"""


def test_sigterm_during_write_labels_leaves_no_temporary_file(tmp_path):
    # The signal must land while the file is being written: on a loaded
    # machine the write may end before the watching thread runs, and that
    # attempt proves nothing, so it is made again.
    for attempt in range(5):
        directory = tmp_path / str(attempt)
        directory.mkdir()
        result = subprocess.run([sys.executable, "-c", TERM_CHILD, str(directory)],
                                capture_output=True, text=True, env=os.environ)
        if result.returncode == 0 and result.stdout.strip() == "written":
            continue
        assert result.returncode == -signal.SIGTERM, (result.stdout, result.stderr)
        assert os.listdir(directory) == []
        return
    pytest.fail("the label map was written every time before SIGTERM came")
