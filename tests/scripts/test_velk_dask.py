# tests/scripts/test_velk_dask.py: scripts/velk-dask's refusals, which come
# before any cluster is started: an OUTDIR it cannot make, and a label map
# that would be written over one of the images. The batch itself runs in
# tests/python/test_dask.py, where the module is built.
import subprocess
import sys
from pathlib import Path

import pytest

DASK = Path(__file__).resolve().parents[2] / "scripts" / "velk-dask"

pytest.importorskip("distributed")


def run_dask(*args, cwd):
    return subprocess.run([sys.executable, str(DASK), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True)


# Each failed as it should not: a Python traceback for the directory, and
# for the image a run with status 0 whose task read the image while another
# replaced it with its label map.
REFUSALS = [
    ("OUTDIR is a file", ["afile", "a.tif"], 1, "velk-dask: afile: cannot make the directory: "),
    ("OUTDIR under a file", ["afile/out", "a.tif"], 1,
     "velk-dask: afile/out: cannot make the directory: "),
    ("a label map over an image", ["out", "out/b-labels.tif", "b.tif"], 2,
     "velk-dask: out/b-labels.tif: the label map of "),
    # With --outputs, each image's files go to OUTDIR/<stem>/.
    ("an image over its input", ["--outputs", "labels,image", "out", "out/b/b.tif"], 2,
     "velk-dask: out/b/b.tif: the segmentation image of "),
]


@pytest.mark.parametrize("args,status,message", [c[1:] for c in REFUSALS],
                         ids=[c[0] for c in REFUSALS])
def test_refusals_are_one_line(tmp_path, args, status, message):
    (tmp_path / "afile").write_text("")
    (tmp_path / "out" / "b").mkdir(parents=True)
    for name in ("a.tif", "b.tif", "out/b-labels.tif", "out/b/b.tif"):
        (tmp_path / name).write_bytes(b"II*\0")  # never read: refused first
    result = run_dask(*args, cwd=tmp_path)
    assert result.returncode == status, result.stderr
    assert result.stderr.startswith(message), result.stderr
    assert result.stderr.count("\n") == 1
    assert (tmp_path / "out/b-labels.tif").read_bytes() == b"II*\0"
    assert (tmp_path / "out/b/b.tif").read_bytes() == b"II*\0"
