#!/usr/bin/python3
# bench/python_threads.py: the Python module on 8 images of 4 Mpx, one after
# another and on a thread pool, and the Dask recipe (scripts/velk-dask) on
# the same images as files. Prints the times and the ratios of this one run.
"""Thread speed-up of velk.segment and the time of the Dask recipe.

    taskset -c 4-11 /usr/bin/python3 bench/python_threads.py [--images 8] [--side 2048]

The cores are those the process may run on (taskset); the module is taken
from build/python unless PYTHONPATH says otherwise.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
from PIL import Image

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "build" / "python"))
import velk  # noqa: E402


def photo(side):
    """The sample photograph upscaled to 1024 x 1024 and tiled, each tile
    mirrored against its neighbours, as bench/run.sh makes its photos."""
    src = Image.open(REPO / "examples" / "astronaut.tif").convert("RGB")
    tile = np.asarray(src.resize((1024, 1024), Image.BICUBIC))
    row = np.concatenate([tile, tile[:, ::-1]], axis=1)
    block = np.concatenate([row, row[::-1]], axis=0)
    reps = -(-side // 2048)
    return np.tile(block, (reps, reps, 1))[:side, :side]


def variants(base, count):
    """COUNT different images of one size: shifted, flipped, channels
    swapped, so that no two runs do the same merges."""
    out = []
    for k in range(count):
        image = np.roll(base, 97 * k, axis=1)
        if k % 2:
            image = image[::-1]
        if k % 4 >= 2:
            image = image[..., [2, 0, 1]]
        out.append(np.ascontiguousarray(image))
    return out


def timed(body):
    start = time.perf_counter()
    result = body()
    return time.perf_counter() - start, result


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=8)
    parser.add_argument("--side", type=int, default=2048, help="images of SIDE x SIDE pixels")
    args = parser.parse_args(argv)
    cores = len(os.sched_getaffinity(0))
    images = variants(photo(args.side), args.images)
    mpx = args.side * args.side / 1e6

    # Only the segmentations are timed; their region counts, taken after,
    # must agree.
    velk.segment(images[0][:256, :256])
    t_seq, segs = timed(lambda: [velk.segment(i) for i in images])
    seq = [s.n_regions for s in segs]
    del segs
    with ThreadPoolExecutor(max_workers=args.images) as pool:
        t_thr, segs = timed(lambda: list(pool.map(velk.segment, images)))
    thr = [s.n_regions for s in segs]
    del segs
    assert seq == thr, (seq, thr)

    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for k, image in enumerate(images):
            path = os.path.join(tmp, f"image{k}.tif")
            Image.fromarray(image, "RGB").save(path, format="TIFF", compression=None)
            paths.append(path)

        def files_in_process():
            for k, path in enumerate(paths):
                velk.segment(path).write_labels(os.path.join(tmp, f"seq{k}-labels.tif"))

        t_files, _ = timed(files_in_process)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            filter(None, [str(REPO / "build" / "python"), os.environ.get("PYTHONPATH")])))
        command = ["/usr/bin/python3", str(REPO / "scripts" / "velk-dask"), "--workers",
                   str(min(cores, args.images)), os.path.join(tmp, "out"), *paths]
        t_dask, result = timed(lambda: subprocess.run(command, env=env, capture_output=True,
                                                      text=True))
        if result.returncode != 0:
            sys.exit(result.stderr)
        # The same command on one tiny image: what starting and stopping the
        # cluster costs.
        tiny = os.path.join(tmp, "tiny.tif")
        Image.fromarray(images[0][:64, :64], "RGB").save(tiny, format="TIFF", compression=None)
        t_start, _ = timed(lambda: subprocess.run(command[:4] + [os.path.join(tmp, "t"), tiny],
                                                  env=env, capture_output=True, check=True))
        for k in range(args.images):
            a = Path(tmp, f"seq{k}-labels.tif").read_bytes()
            b = Path(tmp, "out", f"image{k}-labels.tif").read_bytes()
            assert a == b, k

    speedup = t_seq / t_thr
    print(f"velk {velk.__version__}, {args.images} images of {args.side} x {args.side} "
          f"({mpx:.1f} Mpx), {cores} cores, regions {seq}")
    print(f"- velk.segment one after another: {t_seq:.2f} s ({t_seq / args.images:.3f} s an image)")
    print(f"- velk.segment on {args.images} threads: {t_thr:.2f} s")
    print(f"- thread speed-up: {speedup:.2f}, speed-up / cores: {speedup / cores:.2f}")
    print(f"- files, one after another in one process (segment(path), write_labels): "
          f"{t_files:.2f} s")
    print(f"- scripts/velk-dask --workers {min(cores, args.images)}, the whole command "
          f"(cluster start and stop included): {t_dask:.2f} s")
    print(f"- the same command on one 64 x 64 image (start and stop): {t_start:.2f} s")
    print(f"- velk-dask / files one after another: {t_dask / t_files:.2f}; "
          f"velk-dask / threads: {t_dask / t_thr:.2f}; "
          f"velk-dask less start and stop / files one after another: "
          f"{(t_dask - t_start) / t_files:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
