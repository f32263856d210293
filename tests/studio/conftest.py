# tests/studio/conftest.py: a studio started as its users start it (the
# velk-studio script, a free port, a TMPDIR of its own), and the command
# line to compare its files with.
import os
import re
import shlex
import signal
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
ASTRONAUT = REPO / "examples" / "astronaut.tif"
VELK = str(Path(os.environ.get("VELK", REPO / "build" / "velk")).resolve())
SCRIPT = REPO / "studio" / "velk-studio"


class Running:
    def __init__(self, process, url, tmpdir):
        self.process = process
        self.url = url
        self.tmpdir = tmpdir
        match = re.match(r"(http://127\.0\.0\.1:(\d+))/\?token=(.+)$", url)
        self.base, self.port, self.token = match.group(1), int(match.group(2)), match.group(3)

    def stop(self):
        """Ctrl-C, as a user stops it; returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout=30)


def start_studio(image, tmpdir, *extra):
    env = dict(os.environ, TMPDIR=str(tmpdir))
    process = subprocess.Popen([sys.executable, str(SCRIPT), str(image), "--port", "0", *extra],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    line = process.stdout.readline()  # the server prints its address once it listens
    match = re.search(r"open (http://\S+)", line)
    if not match:
        process.kill()
        raise AssertionError(f"no address printed: {line!r} {process.stderr.read()!r}")
    return Running(process, match.group(1), tmpdir)


@pytest.fixture
def studio(tmp_path):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    running = start_studio(ASTRONAUT, tmpdir)
    yield running
    status = running.stop()
    assert status == 0, running.process.stderr.read()
    # Stopping leaves no file behind.
    assert list(tmpdir.iterdir()) == []


def run_command(command, image, workdir):
    """Runs the command line the page shows, with the built velk and IMAGE,
    in WORKDIR, where its files land; the studio's own downloads must be
    there under the names it uses."""
    words = shlex.split(command)
    assert words[0] == "velk"
    s = words.index("-s")
    words[0] = VELK
    words[s + 1] = str(image)
    result = subprocess.run(words, cwd=workdir, capture_output=True, text=True)
    assert result.returncode == 0, (words, result.stdout, result.stderr)
    return workdir
