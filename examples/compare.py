#!/usr/bin/python3
# examples/compare.py: segments the sample image with velk and with
# scikit-image's felzenszwalb tuned to the same number of regions, and saves
# the two side by side, region borders drawn with mark_boundaries, as
# docs/gallery/compare.png.
"""Compare velk with scikit-image's felzenszwalb on one image, at one region count.

Run from anywhere, after building velk (the module is taken from the
install, else from this tree's build/python):

    /usr/bin/python3 examples/compare.py [--image IMAGE] [--output PNG]
"""

import argparse
import io
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
from PIL import Image  # noqa: E402
from skimage.segmentation import felzenszwalb, mark_boundaries  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
try:
    import velk
except ImportError:
    sys.path.insert(0, str(REPO / "build" / "python"))
    import velk


def regions(labels):
    return len(set(labels.ravel().tolist()))


def matched_felzenszwalb(rgb, target, sigma=0.5, min_size=50, steps=14):
    """felzenszwalb's labels at the scale whose region count is nearest
    TARGET (fewer regions as the scale grows), found by bisection on the
    scale's logarithm; returns (labels, scale). Comparing two methods at
    different counts would show one's coarseness, not its quality."""
    import math

    low, high = math.log(1.0), math.log(1e5)
    best = None
    for _ in range(steps):
        scale = math.exp((low + high) / 2)
        labels = felzenszwalb(rgb, scale=scale, sigma=sigma, min_size=min_size)
        n = regions(labels)
        if best is None or abs(n - target) < abs(best[2] - target):
            best = (labels, scale, n)
        if n == target:
            break
        if n > target:
            low = math.log(scale)
        else:
            high = math.log(scale)
    return best[0], best[1]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", default=REPO / "examples" / "astronaut.tif", type=Path,
                        help="a colour TIFF (default: the sample image)")
    parser.add_argument("--output", default=REPO / "docs" / "gallery" / "compare.png", type=Path,
                        help="the PNG to write (default: docs/gallery/compare.png)")
    parser.add_argument("--coarseness", default=1.0, type=float, help="velk's coarseness")
    args = parser.parse_args(argv)

    # velk reads the file itself, so these are the pixels the command line
    # segments; felzenszwalb gets the same RGB pixels.
    rgb = velk.imread(args.image)[..., :3]
    seg = velk.segment(rgb, coarseness=args.coarseness)
    felz, scale = matched_felzenszwalb(rgb, seg.n_regions)
    n_felz = regions(felz)

    panels = [
        (rgb, "the image"),
        (mark_boundaries(rgb, seg.labels, color=(1, 1, 0)),
         f"velk: {seg.n_regions} regions"),
        (mark_boundaries(rgb, felz, color=(1, 1, 0)),
         f"felzenszwalb (scale {scale:.0f}): {n_felz} regions"),
    ]
    fig, axes = plt.subplots(1, 3, figsize=(10.5, 3.8), dpi=80)
    for ax, (picture, title) in zip(axes, panels):
        ax.imshow(picture)
        ax.set_title(title, fontsize=11)
        ax.set_axis_off()
    fig.suptitle("at matched region counts: felzenszwalb's scale tuned to velk's count",
                 fontsize=10, y=0.04)
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    args.output.parent.mkdir(parents=True, exist_ok=True)
    # A 256-colour palette keeps the picture a third of its full-colour size.
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png")
    picture = Image.open(buffer).convert("RGB")
    picture.quantize(256, method=Image.Quantize.MEDIANCUT).save(args.output, optimize=True)
    print(f"velk: {seg.n_regions} regions, felzenszwalb: {n_felz} regions at scale {scale:.0f} "
          f"(tuned to velk's count) -> {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
