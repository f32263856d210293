#!/usr/bin/python3
# examples/compare.py: segments the sample image with velk and with
# scikit-image's felzenszwalb tuned to the same region count, and saves the
# two side by side, region borders drawn with mark_boundaries, as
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
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402
from skimage.segmentation import felzenszwalb, mark_boundaries  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
# Counts within this ratio of velk's count are a match: the peer's count
# moves in steps as its scale does, so an exact match may not exist.
TOLERANCE = 0.03
try:
    import velk
except ImportError:
    sys.path.insert(0, str(REPO / "build" / "python"))
    import velk


def classic_small_region(width, height):
    """velk's classic small-region threshold: its sweep joins regions of at
    most this many pixels, 10 when a side is at most 128, else
    (width // 128) * 10. felzenszwalb's min_size is one more, so that neither
    method keeps a region the other would have had to join."""
    return 10 if min(width, height) <= 128 else (width // 128) * 10


def matched_felzenszwalb(rgb, target, min_size):
    """felzenszwalb's labels whose region count is nearest target, with
    the scale and sigma that gave them. The scale is bisected (in its
    logarithm) until the count is target, at the default sigma 0.8 and then,
    while no count lies within TOLERANCE of target, at other sigmas. The
    count falls as the scale grows, though not strictly, so every count
    tried is kept and the nearest wins."""
    best = None
    for sigma in (0.8, 0.5, 1.2):
        lo, hi = 0.0, 6.0  # log10 of the scale: 1 to a million
        for _ in range(20):
            mid = (lo + hi) / 2
            scale = float("%.4g" % 10 ** mid)
            labels = felzenszwalb(rgb, scale=scale, sigma=sigma, min_size=min_size)
            count = len(np.unique(labels))
            if best is None or abs(np.log(count / target)) < abs(np.log(best[1] / target)):
                best = (labels, count, scale, sigma)
            if count == target:
                return best
            if count > target:
                lo = mid
            else:
                hi = mid
        if abs(best[1] - target) <= TOLERANCE * target:
            break
    return best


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
    height, width = rgb.shape[:2]
    small = classic_small_region(width, height)
    min_size = small + 1
    felz, n_felz, scale, sigma = matched_felzenszwalb(rgb, seg.n_regions, min_size)

    panels = [
        (rgb, "the image"),
        (mark_boundaries(rgb, seg.labels, color=(1, 1, 0)),
         f"velk: {seg.n_regions} regions\n(coarseness {args.coarseness:g}, "
         f"regions of {small} px or less joined)"),
        (mark_boundaries(rgb, felz, color=(1, 1, 0)),
         f"felzenszwalb: {n_felz} regions\n(scale {scale:g}, sigma {sigma:g}, min_size {min_size})"),
    ]
    fig, axes = plt.subplots(1, 3, figsize=(10.5, 4.2), dpi=80)
    for ax, (picture, title) in zip(axes, panels):
        ax.imshow(picture)
        ax.set_title(title, fontsize=10)
        ax.set_axis_off()
    fig.tight_layout()
    args.output.parent.mkdir(parents=True, exist_ok=True)
    # A 256-colour palette keeps the picture a third of its full-colour size.
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png")
    picture = Image.open(buffer).convert("RGB")
    picture.quantize(256, method=Image.Quantize.MEDIANCUT).save(args.output, optimize=True)
    print(f"velk: {seg.n_regions} regions, felzenszwalb: {n_felz} regions "
          f"(scale {scale:g}, sigma {sigma:g}, min_size {min_size}) -> {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
