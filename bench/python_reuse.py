#!/usr/bin/python3
# bench/python_reuse.py: the Python module on 16 images of 4 Mpx in one
# process, through one velk.Segmenter and through velk.segment, each image
# against the first of its round. Prints the medians of this one run.
"""A Segmenter's images after the first against its first, and velk.segment's.

    taskset -c 5 /usr/bin/python3 bench/python_reuse.py [--images 16] [--rounds 3]

Each image is segmented and its labels made (the Segmentation then goes, so
that its run is given back); a round starts with a new Segmenter. The module
is taken from build/python unless PYTHONPATH says otherwise; the photo is
run.sh's, made in bench/.cache when missing.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "build" / "python"))
sys.path.insert(0, str(REPO / "bench"))
import velk  # noqa: E402
from benchlib import photo  # noqa: E402


def round_of(segment, image, count):
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        seg = segment(image)
        seg.labels
        del seg
        times.append(time.perf_counter() - t0)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    image = velk.imread(photo(str(REPO), str(REPO / "bench" / ".cache"), 2048, 2048))
    for name, make in (("velk.Segmenter", lambda: velk.Segmenter().segment),
                       ("velk.segment", lambda: velk.segment)):
        first, rest = [], []
        for _ in range(args.rounds):
            times = round_of(make(), image, args.images)
            first.append(times[0])
            rest += times[1:]
        a, b = statistics.median(first), statistics.median(rest)
        print("| %s | %.3f | %.3f | **%.2f** |" % (name, a, b, b / a))


if __name__ == "__main__":
    main()
