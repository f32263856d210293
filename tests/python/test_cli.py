# tests/python/test_cli.py: the module against the command line on the same
# image and settings: every rendering and every export, byte for byte, for
# the sample image, for the models example (-M 3 and its three model files
# given as markers) and for files whose Orientation flips the rows.
import numpy as np
import pytest

import velk
from support import ASTRONAUT, model_markers, run_cli, samples, write_rgb_tiff


@pytest.fixture(scope="module")
def astronaut():
    return velk.imread(ASTRONAUT)


@pytest.fixture(scope="module")
def plain(astronaut):
    return velk.segment(astronaut)


@pytest.fixture(scope="module")
def models(astronaut):
    return velk.segment(astronaut, markers=model_markers(ASTRONAUT, 3, astronaut.shape[:2]))


def test_imread_gives_the_pixels_as_read():
    # PIL decodes the LZW file independently: a reader that swapped the
    # channels or flipped the rows would differ; the file has no alpha.
    from PIL import Image
    want = np.asarray(Image.open(ASTRONAUT).convert("RGB"))
    got = velk.imread(ASTRONAUT)
    assert got.shape == (512, 512, 4) and got.dtype == np.uint8
    np.testing.assert_array_equal(got[..., :3], want)
    assert (got[..., 3] == 255).all()


RENDERINGS = [(style, white) for style in range(4) for white in (False, True)]


@pytest.mark.parametrize("style,white", RENDERINGS)
def test_renderings_match(plain, tmp_path, style, white):
    out = run_cli(tmp_path, ASTRONAUT, "-S", style, "-B", int(white))
    np.testing.assert_array_equal(plain.render(style=style, white_borders=white),
                                  samples(out / "out.tif"))


# With models the renderings put the forest back each time: the cases run in
# an order that renders one Segmentation many times, seeds shown or not.
MODEL_RENDERINGS = [(style, white, seeds) for style in range(4) for white in (False, True)
                    for seeds in (True, False)]


@pytest.mark.parametrize("style,white,seeds", MODEL_RENDERINGS)
def test_model_renderings_match(models, tmp_path, style, white, seeds):
    out = run_cli(tmp_path, ASTRONAUT, "-M", 3, "-S", style, "-B", int(white), "-b", int(seeds))
    np.testing.assert_array_equal(
        models.render(style=style, white_borders=white, show_seeds=seeds),
        samples(out / "out.tif"))


@pytest.mark.parametrize("fixture,options,prefix", [
    ("plain", [], "fileRegion"),
    ("models", ["-M", 3], "fileModel"),
])
def test_exports_match(request, tmp_path, fixture, options, prefix):
    seg = request.getfixturevalue(fixture)
    out = run_cli(tmp_path, ASTRONAUT, *options, "-P", 1)
    files = sorted(out.glob(prefix + "*.tif"), key=lambda p: int(p.stem[len(prefix):]))
    assert len(files) == seg.n_exports > 1
    assert [p.stem for p in files] == [f"{prefix}{k}" for k in range(seg.n_exports)]
    for k, path in enumerate(files):
        np.testing.assert_array_equal(seg.export(k), samples(path), err_msg=path.name)


def test_model_count_comes_from_the_markers(plain, models):
    assert (plain.n_models, models.n_models) == (0, 3)


# libtiff's reader flips the rows or columns of a file whose Orientation says
# so, and velk writes its rows in that order: imread must hand the module the
# pixels in the same order, or every rendering comes out mirrored.
@pytest.mark.parametrize("orientation", [None, 1, 2, 3, 4])
def test_orientation_is_read_as_the_command_line_reads_it(astronaut, tmp_path, orientation):
    # A crop of 41 x 30: the renderings' frame and borders leave most of
    # its pixels visible, and no flip maps it onto itself.
    pixels = np.ascontiguousarray(astronaut[180:221, 200:230, :3])
    path = write_rgb_tiff(tmp_path / "in.tif", pixels, orientation)
    out = run_cli(tmp_path, path)
    seg = velk.segment(velk.imread(path))
    np.testing.assert_array_equal(seg.render(), samples(out / "out.tif"))
