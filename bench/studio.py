#!/usr/bin/python3
"""bench/studio.py: the studio's round trip, from the end of a stroke to its
result drawn in the browser, at 0.25, 1 and 4 Mpx (the median of 10 strokes
each, in headless Chromium through WebDriver), and the server's memory per
open image. Needs the Release build (build/) and Debian's chromium,
chromium-driver and python3-selenium.

    /usr/bin/python3 bench/studio.py [--strokes 10]
"""
import argparse
import os
import statistics
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "build" / "python"), str(ROOT / "studio"), str(ROOT / "bench"),
                str(ROOT / "tests" / "studio")]

# The studio it starts finds the module and its package the same way.
os.environ["PYTHONPATH"] = os.pathsep.join(sys.path[:2] + [os.environ.get("PYTHONPATH", "")])
os.environ.setdefault("VELK", str(ROOT / "build" / "velk"))

import numpy as np  # noqa: E402

import benchlib  # noqa: E402
from browser import AVAILABLE, browser, idle, paint  # noqa: E402
from conftest import start_studio  # noqa: E402

SIZES = [("0.25 Mpx", 512, 512), ("1 Mpx", 1024, 1024), ("4 Mpx", 2048, 2048)]


def resident(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def measure(image, strokes, work):
    tmpdir = work / ("tmp-" + image.stem)
    tmpdir.mkdir()
    studio = start_studio(image, tmpdir)
    driver = browser(work / ("profile-" + image.stem), work)
    try:
        driver.get(studio.url)
        idle(driver)
        h, w = driver.execute_script("return [document.getElementById('strokes').height,"
                                     "document.getElementById('strokes').width]")
        rng = np.random.default_rng(7)
        for k in range(strokes):
            r, c = int(rng.integers(h // 8, h * 7 // 8)), int(rng.integers(w // 8, w * 7 // 8))
            driver.execute_script(f"document.querySelector('.swatch[data-model=\"{k % 3 + 1}\"]')"
                                  ".click()")
            paint(driver, [(r, c), (r + h // 40, c + w // 30), (r + h // 20, c + w // 25)])
            idle(driver)  # one stroke at a time: each round trip is a stroke's own
        trips = driver.execute_script("return window.studioStats.roundTrips")
        preview = driver.execute_script("return !document.getElementById('preview-note').hidden")
        memory = resident(studio.process.pid)
    finally:
        driver.quit()
        studio.stop()
    return trips, preview, memory


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--strokes", type=int, default=10)
    args = parser.parse_args()
    if not AVAILABLE:
        sys.exit("studio.py: needs chromium, chromium-driver and python3-selenium")
    cache = str(ROOT / "bench" / ".cache")
    os.makedirs(cache, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        tiny = work / "tiny.tif"
        benchlib.save_rgb(str(tiny), np.full((8, 8, 3), 100, np.uint8))
        _, _, base = measure(tiny, 1, work)
        print("| image | round trip, median of %d | min | max | painted on | server RSS | "
              "above an 8 x 8 image |" % args.strokes)
        print("|---|---|---|---|---|---|---|")
        for name, w, h in SIZES:
            path = benchlib.photo(str(ROOT), cache, w, h)
            trips, preview, memory = measure(Path(path), args.strokes, work)
            painted = "a reduced preview" if preview else "the image"
            print(f"| {name} ({w} x {h}) | {statistics.median(trips):.0f} ms | {min(trips):.0f} | "
                  f"{max(trips):.0f} | {painted} | {memory / 2**20:.0f} MiB | "
                  f"{(memory - base) / (w * h):.0f} B/px |")


if __name__ == "__main__":
    main()
