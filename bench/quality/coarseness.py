#!/usr/bin/python3
"""bench/quality/coarseness.py: velk's coarseness sweep on the sample
photograph: the region count for each C (the label map's largest label)
and one gallery row, docs/gallery/coarseness.png, of the -S 2 renderings.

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
COARSENESS = ["0.25", "0.5", "1", "2", "4", "8"]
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
    panels, counts = [], []
    with tempfile.TemporaryDirectory(prefix="velk-coarseness-") as work:
        for c in COARSENESS:
            image, labels = os.path.join(work, "out.tif"), os.path.join(work, "labels.tif")
            subprocess.run([velk, "-S", "2", "-k", c, "-L", labels, "-s", photo, image],
                           cwd=work, check=True, stdout=subprocess.DEVNULL)
            lab = tifffile.imread(labels)
            # Labels are 1..N without a gap: the largest is the count.
            assert len(np.unique(lab)) == lab.max(), c
            counts.append(int(lab.max()))
            # velk's fourth sample is undeclared; PIL takes it as alpha.
            panels.append(Image.open(image).convert("RGB").resize((PANEL, PANEL), Image.LANCZOS))
    f = font()
    sheet = Image.new("RGB", (len(panels) * (PANEL + GAP) - GAP, PANEL + CAPTION), "white")
    draw = ImageDraw.Draw(sheet)
    for k, (panel, c, n) in enumerate(zip(panels, COARSENESS, counts)):
        x = k * (PANEL + GAP)
        sheet.paste(panel, (x, 0))
        text = "-k %s: %d regions" % (c, n)
        w = draw.textlength(text, font=f)
        draw.text((x + (PANEL - w) / 2, PANEL + 3), text, fill="black", font=f)
    # A palette keeps the file small; the renderings hold few colours.
    sheet.quantize(colors=256, method=Image.MEDIANCUT, dither=Image.Dither.NONE).save(out, optimize=True)
    print("| C | " + " | ".join(COARSENESS) + " |")
    print("|---|" + "---|" * len(COARSENESS))
    print("| regions | " + " | ".join(str(n) for n in counts) + " |")
    print("wrote %s" % os.path.relpath(out, ROOT), file=sys.stderr)


if __name__ == "__main__":
    main()
