#!/usr/bin/python3
"""bench/quality/coarseness.py: velk's coarseness sweep on the sample
photograph: the region count for each C (the label map's largest label)
and the gallery picture docs/gallery/coarseness.png of the -S 2 renderings,
one row with the classic small-region sweep, one with the sweep turned down
to regions of at most 10 pixels (-z 10), where small C gives superpixels.

  /usr/bin/python3 bench/quality/coarseness.py build/velk
"""

import os
import subprocess
import sys
import tempfile

import numpy as np
import tifffile
from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# (the -z argument, None for the classic sweep; the C of each panel)
ROWS = [(None, ["0.25", "0.5", "1", "2", "4", "8"]),
        ("10", ["0.1", "0.03", "0.01", "0.003", "0.001", "0.0001"])]
PANEL, GAP, CAPTION = 168, 4, 18


def font():
    """matplotlib's DejaVu Sans when there is one; PIL's bitmap font else."""
    try:
        import matplotlib
        return ImageFont.truetype(os.path.join(matplotlib.get_data_path(), "fonts", "ttf",
                                               "DejaVuSans.ttf"), 12)
    except (ImportError, OSError):
        return ImageFont.load_default()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    velk = os.path.abspath(sys.argv[1])
    photo = os.path.join(ROOT, "examples", "astronaut.tif")
    out = os.path.join(ROOT, "docs", "gallery", "coarseness.png")
    rows = []  # per row: (min size, C values, panels, counts)
    with tempfile.TemporaryDirectory(prefix="velk-coarseness-") as work:
        for min_size, coarseness in ROWS:
            panels, counts = [], []
            for c in coarseness:
                image, labels = os.path.join(work, "out.tif"), os.path.join(work, "labels.tif")
                sweep = ["-z", min_size] if min_size is not None else []
                subprocess.run([velk, "-S", "2", "-k", c, *sweep, "-L", labels, "-s", photo, image],
                               cwd=work, check=True, stdout=subprocess.DEVNULL)
                lab = tifffile.imread(labels)
                # Labels are 1..N without a gap: the largest is the count.
                assert len(np.unique(lab)) == lab.max(), c
                counts.append(int(lab.max()))
                # velk's fourth sample is undeclared; PIL takes it as alpha.
                panels.append(Image.open(image).convert("RGB").resize((PANEL, PANEL), Image.LANCZOS))
            rows.append((min_size, coarseness, panels, counts))
    f = font()
    columns = max(len(row[2]) for row in rows)
    sheet = Image.new("RGB", (columns * (PANEL + GAP) - GAP,
                              len(rows) * (PANEL + CAPTION + GAP) - GAP), "white")
    draw = ImageDraw.Draw(sheet)
    for r, (min_size, coarseness, panels, counts) in enumerate(rows):
        y = r * (PANEL + CAPTION + GAP)
        for k, (panel, c, n) in enumerate(zip(panels, coarseness, counts)):
            x = k * (PANEL + GAP)
            sheet.paste(panel, (x, y))
            text = "-k %s%s: %d regions" % (c, " -z " + min_size if min_size else "", n)
            w = draw.textlength(text, font=f)
            draw.text((x + (PANEL - w) / 2, y + PANEL + 3), text, fill="black", font=f)
    # A palette keeps the file small; the renderings hold few colours.
    sheet.quantize(colors=256, method=Image.MEDIANCUT, dither=Image.Dither.NONE).save(out, optimize=True)
    for min_size, coarseness, _, counts in rows:
        print("| C%s | " % (", -z " + min_size if min_size else "") + " | ".join(coarseness) + " |")
        print("|---|" + "---|" * len(coarseness))
        print("| regions | " + " | ".join(str(n) for n in counts) + " |")
        print()
    print("wrote %s" % os.path.relpath(out, ROOT), file=sys.stderr)


if __name__ == "__main__":
    main()
