#!/usr/bin/python3
# examples/compare.py: segments the sample image with velk and with
# scikit-image's felzenszwalb, and saves the two side by side, region
# borders drawn with mark_boundaries, as docs/gallery/compare.png.
"""Compare velk with scikit-image's felzenszwalb on one image.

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
    felz = felzenszwalb(rgb, scale=100, sigma=0.5, min_size=50)
    n_felz = len(set(felz.ravel().tolist()))

    panels = [
        (rgb, "the image"),
        (mark_boundaries(rgb, seg.labels, color=(1, 1, 0)),
         f"velk: {seg.n_regions} regions"),
        (mark_boundaries(rgb, felz, color=(1, 1, 0)),
         f"felzenszwalb (scale 100): {n_felz} regions"),
    ]
    fig, axes = plt.subplots(1, 3, figsize=(10.5, 3.8), dpi=80)
    for ax, (picture, title) in zip(axes, panels):
        ax.imshow(picture)
        ax.set_title(title, fontsize=11)
        ax.set_axis_off()
    fig.tight_layout()
    args.output.parent.mkdir(parents=True, exist_ok=True)
    # A 256-colour palette keeps the picture a third of its full-colour size.
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png")
    picture = Image.open(buffer).convert("RGB")
    picture.quantize(256, method=Image.Quantize.MEDIANCUT).save(args.output, optimize=True)
    print(f"velk: {seg.n_regions} regions, felzenszwalb: {n_felz} regions -> {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
