# tests/python/support.py: what the module's tests share: where the repo,
# the sample image and the built command line are, one command-line run in a
# directory of its own, and velk's images read back as stored.
import os
import subprocess
from pathlib import Path

import numpy as np
import tifffile

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
ASTRONAUT = EXAMPLES / "astronaut.tif"
VELK = str(Path(os.environ.get("VELK", REPO / "build" / "velk")).resolve())
PYTHON = "/usr/bin/python3"


def run_cli(workdir, image, *options, output="out.tif"):
    """Runs velk OPTIONS -s IMAGE OUTPUT in WORKDIR (created), where the
    exports land too; returns WORKDIR as a Path. Fails on a non-zero status."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    args = [VELK, *map(str, options), "-s", str(image), output]
    result = subprocess.run(args, cwd=workdir, capture_output=True, text=True)
    assert result.returncode == 0, (args, result.stdout, result.stderr)
    return workdir


def samples(path):
    """A TIFF's samples as stored, rows in file order (no Orientation
    applied): what velk wrote, byte for byte."""
    with tifffile.TiffFile(path) as tif:
        return tif.pages[0].asarray()


def model_markers(image, count, shape):
    """The marker array that the model files IMAGE_modele1.txt ..
    IMAGE_modele<count>.txt describe: pairs of row and column up to -1 -1,
    a pixel listed in several files keeping the highest number."""
    markers = np.zeros(shape, np.int32)
    for k in range(1, count + 1):
        words = Path(f"{image}_modele{k}.txt").read_text().split()
        pairs = np.array(words, dtype=np.int64).reshape(-1, 2)
        assert tuple(pairs[-1]) == (-1, -1)
        for row, col in pairs[:-1]:
            markers[row, col] = k
    return markers


def write_rgb_tiff(path, pixels, orientation=None):
    """An uncompressed RGB TIFF of PIXELS (H, W, 3), rows stored in array
    order, with an Orientation tag when ORIENTATION is given."""
    extratags = [] if orientation is None else [(274, "H", 1, orientation, True)]
    tifffile.imwrite(path, pixels, photometric="rgb", extratags=extratags)
    return path
