# tests/python/test_dask.py: scripts/velk-dask, the distributed batch, against
# single runs of the command line: on a LocalCluster of two worker processes
# on this machine (the test's own, given with --scheduler, and the script's,
# with --workers 2), every label map must be the file that velk -L writes
# for the same image, byte for byte. A task that lost the Orientation, the
# coarseness or the image's path, or a failure that went unreported, shows
# up here.
import logging
import os
import socket
import subprocess

import numpy as np
import pytest

import velk
from support import ASTRONAUT, PYTHON, REPO, run_cli, write_rgb_tiff

pytest.importorskip("distributed")
from distributed import Client, LocalCluster  # noqa: E402

SCRIPT = REPO / "scripts" / "velk-dask"


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """Six small images of different sizes and orientations, one in a
    subdirectory."""
    root = tmp_path_factory.mktemp("images")
    (root / "sub").mkdir()
    image = velk.imread(ASTRONAUT)[..., :3]
    crops = {
        "face.tif": (image[60:150, 170:260], None),
        "suit.tif": (image[300:420, 40:150], 1),
        "flag.tif": (image[10:70, 380:500], 3),
        "hand.tif": (image[380:471, 280:341], 2),
        "sub/desk.tif": (image[430:512, 0:200], 4),
        "sub/wide.tif": (image[200:241, 0:512], 1),
    }
    for name, (pixels, orientation) in crops.items():
        write_rgb_tiff(root / name, np.ascontiguousarray(pixels), orientation)
    return root, sorted(crops)


# Runs velk-dask with the scheduler's default HTTP port (8787, written into
# the library) moved to $VELK_TEST_DEFAULT_PORT, so that a test can hold
# that port without taking a fixed one from the rest of the machine.
MOVED_DEFAULT_PORT = """
import os, runpy, sys
import distributed.node
start = distributed.node.ServerNode.start_http_server
moved = int(os.environ["VELK_TEST_DEFAULT_PORT"])
def start_http_server(self, routes, dashboard_address, default_port=0, **kwargs):
    default_port = moved if default_port == 8787 else default_port
    return start(self, routes, dashboard_address, default_port, **kwargs)
distributed.node.ServerNode.start_http_server = start_http_server
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def velk_dask(*args, cwd, default_port=None):
    """Runs scripts/velk-dask. Its workers keep their scratch directories
    under cwd, not in a dask-worker-space in /tmp that every run on the
    machine shares and purges."""
    env = dict(os.environ, DASK_TEMPORARY_DIRECTORY=str(cwd))
    command = [PYTHON, str(SCRIPT)]
    if default_port is not None:
        env["VELK_TEST_DEFAULT_PORT"] = str(default_port)
        command = [PYTHON, "-c", MOVED_DEFAULT_PORT, str(SCRIPT)]
    return subprocess.run([*command, *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          env=env)


def assert_like_the_command_line(root, names, out, tmp_path, *options):
    for name in names:
        stem = os.path.splitext(os.path.basename(name))[0]
        ref = run_cli(tmp_path / "ref" / stem, root / name, *options, "-L", "labels.tif")
        got = out / f"{stem}-labels.tif"
        assert got.read_bytes() == (ref / "labels.tif").read_bytes(), name


def test_on_a_cluster_of_two_workers(folder, tmp_path):
    root, names = folder
    (tmp_path / "dask").mkdir()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None,
                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                      local_directory=str(tmp_path / "dask"),
                      silence_logs=logging.ERROR) as cluster:
        result = velk_dask("--scheduler", cluster.scheduler_address, "--coarseness", 2,
                           tmp_path / "out", *names, cwd=root)
        with Client(cluster) as client:
            assert len(client.scheduler_info()["workers"]) == 2
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == names
    assert all(line.endswith(" regions") for line in lines)
    assert_like_the_command_line(root, names, tmp_path / "out", tmp_path, "-k", 2)


def test_local_workers_and_a_failed_image(folder, tmp_path):
    root, names = folder
    (tmp_path / "broken.tif").write_text("not a tiff")
    # Dask's default HTTP port taken, as by a dashboard of the user's own:
    # stderr must still hold velk-dask's line alone.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        result = velk_dask("--workers", 2, "out", *[root / n for n in names], "broken.tif",
                           cwd=tmp_path, default_port=taken.getsockname()[1])
    assert result.returncode == 1
    assert result.stderr.startswith("velk-dask: broken.tif: ") and "broken.tif" in result.stderr
    assert result.stderr.count("\n") == 1
    assert len(result.stdout.splitlines()) == len(names)
    assert not (tmp_path / "out" / "broken-labels.tif").exists()
    assert_like_the_command_line(root, names, tmp_path / "out", tmp_path)


@pytest.mark.parametrize("args,message", [
    (["out", "face.tif", "sub/desk.tif", "x/face.tif"], "no such file"),
    (["out", "face.tif", "face.tif"], "would both write"),
    (["--workers", "0", "out", "face.tif"], "--workers"),
    (["--coarseness", "0", "out", "face.tif"], "--coarseness"),
    (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1", "out", "face.tif"], "not allowed"),
])
def test_usage_errors_write_nothing(folder, args, message):
    root, _ = folder
    result = velk_dask(*args, cwd=root)
    assert result.returncode == 2 and message in result.stderr, result.stderr
    assert not (root / "out").exists()
