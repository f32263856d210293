# tests/python/test_cli.py: the module against the command line on the same
# image and settings: every rendering and every export byte for byte, the
# label map, the region table and the adjacency, for the sample image, for
# the models example (-M 3, its three model files given as markers), for a
# marker image (-m), for coarseness (-k) and for files whose Orientation
# flips the rows.
import numpy as np
import pytest

import velk
import tifffile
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
    out = run_cli(tmp_path, path, "-L", "labels.tif")
    for seg in (velk.segment(velk.imread(path)), velk.segment(path)):
        np.testing.assert_array_equal(seg.render(), samples(out / "out.tif"))
        np.testing.assert_array_equal(seg.labels, samples(out / "labels.tif"))
    seg.write_labels(tmp_path / "mine.tif")  # from the path: the tag kept
    assert (tmp_path / "mine.tif").read_bytes() == (out / "labels.tif").read_bytes()


def table_csv(table):
    """The region table as velk -R prints it."""
    lines = ["label,pixels,mean_red,mean_green,mean_blue,first_row,last_row,first_column,"
             "last_column,model"]
    for r in table:
        lines.append(f"{r['label']},{r['pixels']},{r['mean_red']:.3f},{r['mean_green']:.3f},"
                     f"{r['mean_blue']:.3f},{r['first_row']},{r['last_row']},"
                     f"{r['first_column']},{r['last_column']},{r['model']}")
    return "\n".join(lines) + "\n"


def adjacency_csv(adjacency):
    return "a,b,pairs\n" + "".join(f"{e['a']},{e['b']},{e['pairs']}\n" for e in adjacency)


def assert_data_match(seg, out):
    """The label map, table and adjacency of SEG against the files of a run
    with -L labels.tif -R regions.csv -A adjacency.csv in OUT."""
    written = samples(out / "labels.tif")
    assert written.dtype == (np.uint16 if seg.labels.max() <= 65535 else np.int32)
    np.testing.assert_array_equal(seg.labels, written)
    assert seg.labels.dtype == np.int32 and seg.labels.shape == seg.shape
    table = seg.table()
    assert table_csv(table) == (out / "regions.csv").read_text()
    assert adjacency_csv(seg.adjacency()) == (out / "adjacency.csv").read_text()
    assert seg.n_regions == len(table) > 1


DATA = ["-L", "labels.tif", "-R", "regions.csv", "-A", "adjacency.csv"]


@pytest.mark.parametrize("fixture,options", [("plain", []), ("models", ["-M", 3])])
def test_labels_table_and_adjacency_match(request, tmp_path, fixture, options):
    seg = request.getfixturevalue(fixture)
    assert_data_match(seg, run_cli(tmp_path, ASTRONAUT, *options, *DATA))


def test_table_columns_and_labels_agree(models):
    # The table's columns are those of -R, in its order; its counts and
    # boxes are those of the label map it describes.
    table, labels = models.table(), models.labels
    assert table.dtype.names == ("label", "pixels", "mean_red", "mean_green", "mean_blue",
                                 "first_row", "last_row", "first_column", "last_column",
                                 "model")
    assert list(table["label"][:3]) == [1, 2, 3] and list(table["model"][:3]) == [1, 2, 3]
    assert (table["model"][3:] == 0).all()
    counts = np.bincount(labels.ravel())
    np.testing.assert_array_equal(table["pixels"], counts[table["label"]])
    for r in table[::7]:
        rows, cols = np.nonzero(labels == r["label"])
        assert (rows.min(), rows.max(), cols.min(), cols.max()) == (
            r["first_row"], r["last_row"], r["first_column"], r["last_column"])


@pytest.mark.parametrize("coarseness", [0.25, 0.5, 1.0, 2.0, 8.0])
def test_coarseness_matches_k(astronaut, tmp_path, coarseness):
    seg = velk.segment(astronaut, coarseness=coarseness)
    out = run_cli(tmp_path, ASTRONAUT, "-k", coarseness, "-S", 2, *DATA)
    assert_data_match(seg, out)
    np.testing.assert_array_equal(seg.render(style=2), samples(out / "out.tif"))


# min_size is -z: the classic threshold when None, no sweep at 0, and sizes
# on either side of the classic 40 of a 512-wide image, with models too
# (the sweep's model path).
@pytest.mark.parametrize("min_size,coarseness,with_models",
                         [(None, 1.0, False), (0, 1.0, False), (10, 0.1, False),
                          (200, 1.0, False), (0, 1.0, True), (200, 1.0, True)])
def test_min_size_matches_z(astronaut, tmp_path, min_size, coarseness, with_models):
    markers = model_markers(ASTRONAUT, 3, astronaut.shape[:2]) if with_models else None
    seg = velk.segment(astronaut, coarseness=coarseness, markers=markers, min_size=min_size)
    sweep = ["-z", min_size] if min_size is not None else []
    models = ["-M", 3] if with_models else []
    out = run_cli(tmp_path, ASTRONAUT, "-k", coarseness, *sweep, *models, "-S", 2, *DATA)
    assert_data_match(seg, out)
    np.testing.assert_array_equal(seg.render(style=2), samples(out / "out.tif"))


def test_marker_image_matches_m(astronaut, tmp_path):
    # Seeds of five models at scattered pixels, one model seeding two far
    # apart places, and model 4 left without pixels.
    markers = np.zeros(astronaut.shape[:2], np.uint8)
    markers[60:64, 100:104] = 1
    markers[300, 90], markers[420, 70] = 2, 2
    markers[200:203, 250:260] = 3
    markers[480, 480] = 5
    tifffile.imwrite(tmp_path / "markers.tif", markers, photometric="minisblack")
    seg = velk.segment(astronaut, markers=markers)
    assert seg.n_models == 5
    for style in range(4):
        out = run_cli(tmp_path / f"S{style}", ASTRONAUT, "-m", tmp_path / "markers.tif",
                      "-S", style, *DATA)
        np.testing.assert_array_equal(seg.render(style=style), samples(out / "out.tif"))
    assert_data_match(seg, out)
    assert 4 not in seg.labels and seg.n_regions == seg.labels.max() - 1


@pytest.mark.parametrize("source", ["path", "array"])
def test_write_labels_is_l(astronaut, tmp_path, source):
    # From a path the run keeps the file's Orientation, and the file is -L's
    # byte for byte; from an array there is no Orientation to keep.
    out = run_cli(tmp_path / "cli", ASTRONAUT, "-L", "labels.tif")
    seg = velk.segment(ASTRONAUT if source == "path" else astronaut)
    seg.write_labels(tmp_path / "mine.tif")
    if source == "path":
        assert (tmp_path / "mine.tif").read_bytes() == (out / "labels.tif").read_bytes()
    else:
        with tifffile.TiffFile(tmp_path / "mine.tif") as tif:
            assert "Orientation" not in tif.pages[0].tags
        np.testing.assert_array_equal(samples(tmp_path / "mine.tif"), samples(out / "labels.tif"))
