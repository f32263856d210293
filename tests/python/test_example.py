# tests/python/test_example.py: examples/compare.py runs as the README shows
# it, with the module the tests build, and writes its figure: three panels
# whose velk region count is the module's own for the sample image, and
# felzenszwalb's the same within a twentieth.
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
    assert result.stdout.startswith(f"velk: {regions} regions, felzenszwalb: ")
    # At matched counts: felzenszwalb's scale tuned to velk's (its fixed
    # scale 100 gave 585 regions beside velk's 77).
    peer = int(result.stdout.split("felzenszwalb: ")[1].split()[0])
    assert abs(peer - regions) <= 1 + regions // 20, result.stdout
    assert "(tuned to velk's count)" in result.stdout
    from PIL import Image
    with Image.open(out) as picture:
        assert picture.format == "PNG" and picture.mode == "P"
        width, height = picture.size
    assert width > 2 * height > 400
