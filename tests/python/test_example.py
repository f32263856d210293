# tests/python/test_example.py: examples/compare.py runs as the README shows
# it, with the module the tests build, and writes its figure: three panels
# whose velk region count is the module's own for the sample image, beside
# felzenszwalb tuned to the same count.
import re
import subprocess

import pytest

import velk
from support import ASTRONAUT, PYTHON, REPO

pytest.importorskip("skimage")
pytest.importorskip("matplotlib")


def test_compare_writes_the_figure(tmp_path):
    out = tmp_path / "gallery" / "compare.png"
    result = subprocess.run([PYTHON, str(REPO / "examples" / "compare.py"), "--output", str(out)],
                            cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    regions = velk.segment(velk.imread(ASTRONAUT)).n_regions
    # The figure compares the two at one region count: felzenszwalb's is
    # tuned to velk's, within the script's 3 %.
    match = re.match(rf"velk: {regions} regions, felzenszwalb: (\d+) regions \(scale ",
                     result.stdout)
    assert match, result.stdout
    assert abs(int(match.group(1)) - regions) <= 0.03 * regions
    from PIL import Image
    with Image.open(out) as picture:
        assert picture.format == "PNG" and picture.mode == "P"
        width, height = picture.size
    assert width > 2 * height > 400
