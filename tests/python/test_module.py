# tests/python/test_module.py: what the module checks before the library sees
# an array, and how it hands arrays over: the documented exceptions for bad
# images, markers and arguments (never a crash), views of every layout giving
# the result of their packed copy, marker dtypes, imread's failures, and one
# Segmentation used from several threads at once.
from concurrent.futures import ThreadPoolExecutor
import os

import numpy as np
import pytest
import tifffile

import velk
from support import ASTRONAUT, model_markers


@pytest.fixture(scope="module")
def crop():
    # 61 x 47 of the sample image: regions of several sizes, and no two
    # layouts of it alike.
    return np.ascontiguousarray(velk.imread(ASTRONAUT)[150:211, 180:227])


def outputs(seg):
    """Everything a Segmentation gives, for comparing two of them."""
    out = {f"render{s}{w}": seg.render(style=s, white_borders=w) for s in range(4)
           for w in (False, True)}
    out.update({f"export{k}": seg.export(k) for k in range(seg.n_exports)})
    out.update(labels=seg.labels, table=seg.table(), adjacency=seg.adjacency())
    return out


def assert_same(a, b):
    oa, ob = outputs(a), outputs(b)
    assert oa.keys() == ob.keys()
    for key in oa:
        np.testing.assert_array_equal(oa[key], ob[key], err_msg=key)


BAD_IMAGES = [
    (np.zeros((0, 5, 3), np.uint8), ValueError, "no pixels"),
    (np.zeros((5, 0, 4), np.uint8), ValueError, "no pixels"),
    (np.zeros((4, 5, 3), np.float64), TypeError, "uint8"),
    (np.zeros((4, 5, 3), np.int8), TypeError, "uint8"),
    (np.zeros((4, 5, 3), np.uint32), TypeError, "with depth=12"),
    (np.zeros((4, 5, 3), np.int16), TypeError, "image.astype(numpy.uint16) with depth=12"),
    (np.zeros((4, 5, 3), bool), TypeError, "uint8"),
    ([[[1, 2, 3]]], TypeError, "uint8"),
    (np.zeros((4, 5, 2), np.uint8), ValueError, "(height, width, 3)"),
    (np.zeros((4, 5, 3, 1), np.uint8), ValueError, "(height, width, 3)"),
    (np.zeros((), np.uint8), ValueError, "(height, width, 3)"),
    (object(), TypeError, "uint8"),
    (None, TypeError, ""),
]


@pytest.mark.parametrize("image,error,text", BAD_IMAGES)
def test_bad_images_raise(image, error, text):
    with pytest.raises(error, match=None) as caught:
        velk.segment(image)
    assert text in str(caught.value)


BAD_MARKERS = [
    (np.zeros((4, 6), np.int32), ValueError, "must be (4, 5)"),
    (np.zeros((5, 4), np.int32), ValueError, "must be (4, 5)"),
    (np.zeros((4, 5, 1), np.int32), ValueError, "must be (4, 5)"),
    (np.zeros(20, np.int32), ValueError, "must be (4, 5)"),
    (np.zeros((4, 5), np.float32), TypeError, "integers"),
    (np.zeros((4, 5), bool), TypeError, "integers"),
    (np.where(np.arange(20).reshape(4, 5) == 13, -1, 0), ValueError,
     "row 2, column 3 is -1"),
    (np.full((4, 5), np.iinfo(np.int8).min, np.int8), ValueError, "is -128"),
    (np.full((4, 5), 2**31, np.int64), ValueError, "32 bits"),
    (np.full((4, 5), 2**64 - 1, np.uint64), ValueError, "32 bits"),
    # The 20 pixels' labels follow the models' in 32 bits: 2**31 - 21 is the
    # largest model number (2**31 - 1 crashed the run).
    (np.full((4, 5), 2**31 - 1, np.int32), ValueError, "at most 2147483627 for this image"),
    (np.full((4, 5), 2**31 - 20, np.uint32), ValueError, "at most 2147483627 for this image"),
]


@pytest.mark.parametrize("markers,error,text", BAD_MARKERS)
def test_bad_markers_raise(markers, error, text):
    with pytest.raises(error) as caught:
        velk.segment(np.zeros((4, 5, 3), np.uint8), markers=markers)
    assert text in str(caught.value)


@pytest.mark.parametrize("coarseness", [0.0, -1.0, float("nan"), float("inf"), -0.0])
def test_bad_coarseness_raises(coarseness):
    with pytest.raises(ValueError, match="coarseness"):
        velk.segment(np.zeros((4, 5, 3), np.uint8), coarseness=coarseness)


@pytest.mark.parametrize("min_size,error", [(-1, ValueError), (2**31, ValueError),
                                            (True, TypeError), (1.0, TypeError),
                                            ("3", TypeError)])
def test_bad_min_size_raises(min_size, error):
    with pytest.raises(error, match="min_size"):
        velk.segment(np.zeros((4, 5, 3), np.uint8), min_size=min_size)


@pytest.mark.parametrize("threads,error", [(0, ValueError), (65, ValueError), (-1, ValueError),
                                           (True, TypeError), (2.0, TypeError), (None, TypeError)])
def test_bad_threads_raise(threads, error):
    with pytest.raises(error, match="threads"):
        velk.segment(np.zeros((4, 5, 3), np.uint8), threads=threads)


def test_threads_give_the_one_thread_result():
    # Large enough that the contrasts and the sort split over the threads;
    # tall and thin, and wide with fewer rows than threads, for the bands of
    # the labels, with model labels in every band.
    image = np.random.default_rng(5).integers(0, 256, (150, 211, 3), dtype=np.uint8)
    photo = velk.imread(ASTRONAUT)
    markers = model_markers(ASTRONAUT, 3, photo.shape[:2])
    jobs = [(image, None), (photo, markers), (image[:, :4], None), (image[:3], None)]
    for picture, seeds in jobs:
        picture = np.ascontiguousarray(picture)
        one = velk.segment(picture, markers=seeds)
        for threads in (2, 3, np.int64(8)):
            seg = velk.segment(picture, markers=seeds, threads=threads)
            assert np.array_equal(seg.labels, one.labels), (picture.shape, threads)
            np.testing.assert_array_equal(seg.table(), one.table())
            np.testing.assert_array_equal(seg.adjacency(), one.adjacency())
            assert np.array_equal(seg.render(style=2), one.render(style=2))


def test_min_size_counts_pixels():
    # 8 x 8, three uniform bands of 8, 16 and 40 pixels so unlike that they
    # never merge. The sweep joins a region of at most min_size pixels that
    # it meets to its left neighbour: the 16-pixel band from 16 on, the
    # 40-pixel one from 40 on, and the first band never, since nothing lies
    # on its left. A NumPy integer is an integer.
    image = np.zeros((8, 8, 3), np.uint8)
    image[:, 1:3] = (0, 255, 0)
    image[:, 3:] = (0, 0, 255)
    sizes = (0, 8, 15, np.int64(16), 39, 40)
    counts = [velk.segment(image, min_size=m).n_regions for m in sizes]
    assert counts == [3, 3, 3, 2, 2, 1]


def test_arguments_are_keywords_and_typed(crop):
    with pytest.raises(TypeError):
        velk.segment(crop, 2.0)  # coarseness is keyword-only
    with pytest.raises(TypeError):
        velk.segment(crop, coarseness="2")
    seg = velk.segment(crop)
    for style in (-1, 4, 100):
        with pytest.raises(ValueError, match="style"):
            seg.render(style=style)
    with pytest.raises(TypeError):
        seg.render(style=1.5)
    for k in (-1, seg.n_exports, 10**6):
        with pytest.raises(IndexError):
            seg.export(k)


# A view handed over as if packed would read the wrong bytes; each layout
# must give exactly what its C-ordered copy gives.
LAYOUTS = {
    "crop of a larger image (row stride above the width)": lambda a: a[3:50, 2:40],
    "flipped columns": lambda a: a[:, ::-1],
    "flipped rows": lambda a: a[::-1],
    "every other column": lambda a: a[:, ::2],
    "Fortran order": np.asfortranarray,
    "channels last of a transposed array": lambda a: a.transpose(1, 0, 2),
    "channels from a planar array": lambda a: np.moveaxis(np.ascontiguousarray(
        np.moveaxis(a, 2, 0)), 0, 2),
    "RGB part of RGBA": lambda a: a[..., :3],
}


@pytest.mark.parametrize("name", LAYOUTS)
def test_views_give_their_packed_copy(crop, name):
    view = LAYOUTS[name](crop)
    packed = np.ascontiguousarray(view)
    assert_same(velk.segment(view), velk.segment(packed))


def test_rgb_is_opaque_rgba(crop):
    assert_same(velk.segment(crop[..., :3]), velk.segment(crop))
    seg = velk.segment(np.ascontiguousarray(crop[..., :3]))
    assert (seg.render()[..., 3] == 255).all()


def test_marker_dtypes_and_empty_markers(crop):
    want = np.zeros(crop.shape[:2], np.int32)
    want[10:14, 5:9], want[40:44, 30:34] = 1, 2
    ref = velk.segment(crop, markers=want)
    assert ref.n_models == 2
    for dtype in (np.int8, np.uint8, np.int16, np.uint16, np.uint32, np.int64, np.uint64,
                  np.dtype(">i4"), np.dtype(">u2")):  # read in any byte order
        assert_same(velk.segment(crop, markers=want.astype(dtype)), ref)
    assert_same(velk.segment(crop, markers=np.asfortranarray(want)), ref)
    # Markers without a seed are no markers at all.
    none = velk.segment(crop, markers=np.zeros(crop.shape[:2], np.uint8))
    assert none.n_models == 0
    assert_same(none, velk.segment(crop))


def test_markers_change_the_result(crop):
    # A seed of its own for two pixels of one flat region keeps them apart
    # from it: the module must hand the markers over, not drop them.
    markers = np.zeros(crop.shape[:2], np.int32)
    markers[30, 20], markers[31, 21] = 1, 2
    a, b = velk.segment(crop, markers=markers), velk.segment(crop)
    assert not np.array_equal(a.render(style=3), b.render(style=3))


def test_coarseness_changes_the_result(crop):
    fine, classic, coarse = (velk.segment(crop, coarseness=c).n_regions for c in (0.2, 1, 50))
    assert fine > classic > coarse


def test_imread_failures(tmp_path):
    (tmp_path / "text.tif").write_text("not a tiff")
    tifffile.imwrite(tmp_path / "grey.tif", np.zeros((4, 5), np.uint8), photometric="minisblack")
    for name in ("missing.tif", "text.tif", "grey.tif"):
        with pytest.raises(OSError, match="velk.imread: .*" + name):
            velk.imread(tmp_path / name)
    with pytest.raises(ValueError, match="null"):
        velk.imread("a\0b.tif")
    with pytest.raises(TypeError):
        velk.imread(3)


class RaisingArray:
    def __array__(self, dtype=None, copy=None):
        raise ZeroDivisionError("the object's own error")


# What NumPy raises while turning the argument into an array reaches the
# caller as itself: a broadcast view too large to copy is a MemoryError (it
# was a RuntimeError naming pybind11's internals), an __array__ that raises
# keeps its error (it was a TypeError hiding it).
def test_conversion_errors_are_the_callers_own(crop):
    huge = np.broadcast_to(np.zeros((1, 1, 3), np.uint8), (1 << 20, 1 << 20, 3))
    with pytest.raises(MemoryError):
        velk.segment(huge[:, ::-1])
    with pytest.raises(ZeroDivisionError, match="own error"):
        velk.segment(RaisingArray())
    with pytest.raises(ZeroDivisionError, match="own error"):
        velk.segment(crop, markers=RaisingArray())


def test_imread_takes_every_path_type():
    ref = velk.imread(ASTRONAUT)
    for path in (str(ASTRONAUT), bytes(ASTRONAUT), ASTRONAUT):
        np.testing.assert_array_equal(velk.imread(path), ref)


def test_segment_from_a_path(tmp_path):
    image = velk.imread(ASTRONAUT)
    markers = model_markers(ASTRONAUT, 3, image.shape[:2])
    assert_same(velk.segment(ASTRONAUT, markers=markers), velk.segment(image, markers=markers))
    with pytest.raises(OSError, match="velk.segment: .*missing.tif"):
        velk.segment(tmp_path / "missing.tif")
    with pytest.raises(ValueError, match="must be \\(512, 512\\)"):
        velk.segment(ASTRONAUT, markers=np.zeros((4, 5), np.int32))


def test_png_and_jpeg_read_as_the_tiff_of_their_samples(crop, tmp_path):
    # The format is the content's: a PNG named .tif reads as a PNG. The
    # JPEG's samples are what PIL's libjpeg decodes, the same library.
    from PIL import Image
    rgb = np.ascontiguousarray(crop[:, :, :3])
    Image.fromarray(rgb).save(tmp_path / "in.png.tif", format="PNG")
    Image.fromarray(rgb).save(tmp_path / "in.jpg", quality=85)
    decoded = np.asarray(Image.open(tmp_path / "in.jpg").convert("RGB"))
    for path, samples in ((tmp_path / "in.png.tif", rgb), (tmp_path / "in.jpg", decoded)):
        tifffile.imwrite(tmp_path / "same.tif", samples, photometric="rgb")
        want = velk.imread(tmp_path / "same.tif")
        np.testing.assert_array_equal(velk.imread(path), want)
        assert_same(velk.segment(path), velk.segment(want))
    (tmp_path / "in.gif").write_bytes(b"GIF89a\x01\x00\x01\x00\x80\x00\x00")
    with pytest.raises(OSError, match="velk.imread: .*in.gif.*a GIF image"):
        velk.imread(tmp_path / "in.gif")


def test_grey_and_sixteen_bit_arrays(crop):
    # Grey is R = G = B; 12-bit data in uint16 reads at depth=12 as its
    # samples scaled by 255 / 4095 (to the nearest) would, and classic
    # (no depth) as (v + 128) // 257.
    grey = np.ascontiguousarray(crop[:, :, 1])
    assert_same(velk.segment(grey), velk.segment(np.stack([grey] * 3, axis=2)))
    deep = (crop[:, :, :3].astype(np.uint16) * 4095 + 127) // 255
    want12 = ((deep.astype(np.int64) * 510 + 4095) // 8190).astype(np.uint8)
    assert_same(velk.segment(deep, depth=12), velk.segment(np.ascontiguousarray(want12)))
    classic = ((deep.astype(np.int64) + 128) // 257).astype(np.uint8)
    assert_same(velk.segment(deep), velk.segment(np.ascontiguousarray(classic)))
    lo, hi = int(deep.min()), int(deep.max())
    ranged = ((deep.astype(np.int64) - lo) * 510 + (hi - lo)) // (2 * (hi - lo))
    assert_same(velk.segment(deep, depth="range"),
                velk.segment(np.ascontiguousarray(ranged.astype(np.uint8))))
    for bad in (8, 17, "Range", True, 12.0):
        with pytest.raises(ValueError, match="depth must be"):
            velk.segment(deep, depth=bad)


def test_imread_reads_at_the_depth_asked(crop, tmp_path):
    # A 16-bit TIFF of 12-bit data: imread's depth is segment's.
    deep = (crop[:, :, :3].astype(np.uint16) * 4095 + 127) // 255
    tifffile.imwrite(tmp_path / "deep.tif", deep, photometric="rgb")
    want12 = ((deep.astype(np.int64) * 510 + 4095) // 8190).astype(np.uint8)
    got = velk.imread(tmp_path / "deep.tif", depth=12)
    np.testing.assert_array_equal(got[:, :, :3], want12)
    classic = ((deep.astype(np.int64) + 128) // 257).astype(np.uint8)
    np.testing.assert_array_equal(velk.imread(tmp_path / "deep.tif")[:, :, :3], classic)
    assert_same(velk.segment(tmp_path / "deep.tif", depth=12), velk.segment(got))


def test_strict_refuses_a_damaged_file(tmp_path, crop):
    # A TIFF cut after part of its strips (tifffile puts the directory
    # first) reads as far as it goes, unless strict; a whole one reads
    # either way.
    path = tmp_path / "cut.tif"
    tifffile.imwrite(path, np.ascontiguousarray(crop[:, :, :3]), photometric="rgb",
                     rowsperstrip=1)
    velk.segment(path, strict=True)
    os.truncate(path, os.path.getsize(path) * 6 // 10)
    assert velk.segment(path).n_regions >= 1
    with pytest.raises(OSError, match="strips or tiles could not be decoded"):
        velk.segment(path, strict=True)


def test_label_map_is_kept_and_read_only(crop):
    seg = velk.segment(crop)
    labels = seg.labels
    assert seg.labels is labels
    with pytest.raises(ValueError):
        labels[0, 0] = 99
    # An array of its own memory may be made writeable again; the map may not.
    with pytest.raises(ValueError, match="WRITEABLE"):
        labels.setflags(write=True)
    assert labels.min() == 1 and labels.max() == seg.n_regions == len(seg.table())
    # Every label from 1 to N, first met in reading order.
    _, first = np.unique(labels.ravel(), return_index=True)
    assert (np.diff(first) > 0).all()


def test_write_labels_failure(crop, tmp_path):
    seg = velk.segment(crop)
    with pytest.raises(OSError, match="write_labels: .*no-such-dir"):
        seg.write_labels(tmp_path / "no-such-dir" / "labels.tif")
    # An empty name was a RuntimeError, unlike every other name not written.
    with pytest.raises(FileNotFoundError, match="write_labels: the file name is empty"):
        seg.write_labels("")


def test_results_are_arrays_the_caller_owns(crop):
    seg = velk.segment(crop)
    first = seg.render()
    first[:] = 7  # writable, and not the run's own memory
    assert not np.array_equal(seg.render(), first)
    assert seg.shape == crop.shape[:2]
    assert "61 x 47" in repr(seg)


# Renderings with models put the forest back first: two threads rendering
# one Segmentation at once would interleave that unless the object keeps
# them apart.
def test_one_segmentation_shared_by_threads():
    image = velk.imread(ASTRONAUT)
    seg = velk.segment(image, markers=model_markers(ASTRONAUT, 3, image.shape[:2]))
    styles = [(s, w, b) for s in range(4) for w in (False, True) for b in (False, True)] * 3
    want = [seg.render(*args) for args in styles]
    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda args: seg.render(*args), styles))
    for args, a, b in zip(styles, want, got):
        np.testing.assert_array_equal(a, b, err_msg=str(args))


def test_docstrings_describe_every_argument():
    for function, names in ((velk.segment, ("image", "coarseness", "markers")),
                            (velk.imread, ("path",)),
                            (velk.Segmentation.render, ("style", "white_borders", "show_seeds")),
                            (velk.Segmentation.export, ("k",))):
        doc = function.__doc__
        assert "Parameters\n" in doc and "Returns\n" in doc, function
        for name in names:
            assert f"\n{name} : " in doc, (function, name)
    # The signatures name Python types, never the module's C++ ones.
    for function in (velk.Segmentation.table, velk.Segmentation.adjacency):
        signature = function.__doc__.splitlines()[0]
        assert signature.endswith("-> numpy.ndarray"), signature


# Memory the run cannot have is a MemoryError with the library's reason, and
# the interpreter goes on: under an address-space limit, in a child.
MEMORY_CHILD = """
import resource, numpy as np, velk
image = np.zeros((4096, 4096, 3), np.uint8)
limit = 600 << 20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    velk.segment(image)
except MemoryError as e:
    print("MemoryError:", e)
print(velk.segment(image[:64, :64]).n_regions)
"""


def test_memory_failure_is_memory_error():
    import subprocess
    import sys
    result = subprocess.run([sys.executable, "-c", MEMORY_CHILD], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first.startswith("MemoryError: velk: loading the image failed: ") and "MiB" in first
    assert second == "1"
