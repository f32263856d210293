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
import tifffile

import velk
from support import ASTRONAUT, PYTHON, REPO, run_cli, samples, write_rgb_tiff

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
    # The failure and the summary, nothing of Dask's.
    assert result.stderr.count("\n") == 2
    assert result.stderr.endswith(f"\nvelk-dask: {len(names) + 1} images: {len(names)} done, "
                                  "1 failed (broken.tif)\n")
    assert len(result.stdout.splitlines()) == len(names)
    assert not (tmp_path / "out" / "broken-labels.tif").exists()
    assert_like_the_command_line(root, names, tmp_path / "out", tmp_path)


def test_strict_refuses_a_damaged_image(folder, tmp_path):
    # Cut after part of its strips (tifffile puts the directory first): read
    # as far as it goes, unless --strict, which fails that image alone.
    root, names = folder
    path = tmp_path / "cut.tif"
    tifffile.imwrite(path, np.zeros((18, 24, 3), np.uint8), photometric="rgb", rowsperstrip=1)
    os.truncate(path, os.path.getsize(path) * 6 // 10)
    loose = velk_dask("--workers", 1, "loose", "cut.tif", cwd=tmp_path)
    assert loose.returncode == 0, loose.stderr
    strict = velk_dask("--workers", 1, "--strict", "strict", "cut.tif", root / names[0],
                       cwd=tmp_path)
    assert strict.returncode == 1, strict.stderr
    assert "strips or tiles could not be decoded" in strict.stderr
    assert not (tmp_path / "strict" / "cut-labels.tif").exists()


@pytest.mark.parametrize("args,message", [
    (["out", "face.tif", "sub/desk.tif", "x/face.tif"], "no such file"),
    (["out", "face.tif", "face.tif"], "would both write"),
    (["--workers", "0", "out", "face.tif"], "--workers"),
    (["--coarseness", "0", "out", "face.tif"], "--coarseness"),
    (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1", "out", "face.tif"], "not allowed"),
    (["--outputs", "labels,regions", "out", "face.tif"], "--outputs: 'labels,regions'"),
    (["--outputs", "", "out", "face.tif"], "--outputs: ''"),
    (["--style", "4", "out", "face.tif"], "--style: '4'"),
])
def test_usage_errors_write_nothing(folder, args, message):
    root, _ = folder
    result = velk_dask(*args, cwd=root)
    assert result.returncode == 2 and message in result.stderr, result.stderr
    assert not (root / "out").exists()


def test_outputs_are_the_command_lines_files(folder, tmp_path):
    # Every output, laid out as velk-batch lays out its runs, against -L, -R,
    # -A and -S 2 of the command line; a failed image among them writes
    # nothing and the others go on.
    root, names = folder
    (tmp_path / "broken.tif").write_text("not a tiff")
    result = velk_dask("--workers", 2, "--outputs", "image,labels,table,adjacency", "--style", 2,
                       "out", *[root / n for n in names], "broken.tif", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (f"velk-dask: {len(names) + 1} images: "
                                              f"{len(names)} done, 1 failed (broken.tif)")
    assert [line.split(":")[0] for line in result.stdout.splitlines()] == [
        str(root / n) for n in names]
    from PIL import Image
    out = tmp_path / "out"
    for name in names:
        stem = os.path.splitext(os.path.basename(name))[0]
        ref = run_cli(tmp_path / "ref" / stem, root / name, "-S", 2, "-L", "labels.tif", "-R",
                      "regions.csv", "-A", "adjacency.csv")
        got = out / stem
        assert sorted(p.name for p in got.iterdir()) == sorted(
            f"{stem}{suffix}" for suffix in (".tif", "-labels.tif", "-regions.csv",
                                             "-adjacency.csv"))
        for mine, theirs in (("-labels.tif", "labels.tif"), ("-regions.csv", "regions.csv"),
                             ("-adjacency.csv", "adjacency.csv")):
            assert (got / f"{stem}{mine}").read_bytes() == (ref / theirs).read_bytes(), (name, mine)
        # The samples as stored and the Orientation tag of velk's image.
        np.testing.assert_array_equal(samples(got / f"{stem}.tif"), samples(ref / "out.tif"))
        with Image.open(got / f"{stem}.tif") as mine, Image.open(ref / "out.tif") as theirs:
            assert mine.mode == "RGBA"
            assert mine.tag_v2.get(274, 1) == theirs.tag_v2.get(274, 1), name
    assert sorted(p.name for p in out.iterdir()) == sorted(
        os.path.splitext(os.path.basename(n))[0] for n in names)


def test_progress_bar_on_a_terminal(folder, tmp_path):
    # Standard error a terminal: a bar that reaches every image, and each
    # image's line on stdout as it finishes.
    import pty
    import threading

    root, names = folder
    master, slave = pty.openpty()
    received = []
    reader = threading.Thread(target=lambda: received.append(read_all(master)))
    reader.start()
    env = dict(os.environ, DASK_TEMPORARY_DIRECTORY=str(tmp_path))
    try:
        result = subprocess.run([PYTHON, str(SCRIPT), "--workers", "2", "--as-finished",
                                 str(tmp_path / "out"), *names], cwd=root, stdout=subprocess.PIPE, stderr=slave, text=True,
                                env=env)
    finally:
        os.close(slave)
        reader.join()
        os.close(master)
    assert result.returncode == 0
    assert sorted(line.split(":")[0] for line in result.stdout.splitlines()) == sorted(names)
    terminal = received[0].decode(errors="replace")
    assert f"{len(names)}/{len(names)}" in terminal, terminal
    assert terminal.rstrip().endswith(f"velk-dask: {len(names)} images: {len(names)} done, "
                                      "0 failed"), terminal


def read_all(fd):
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: the terminal's last writer closed it
            return data
        if not chunk:
            return data
        data += chunk
