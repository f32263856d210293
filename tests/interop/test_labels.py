# tests/interop/test_labels.py: the label map, region table and adjacency
# files (-L, -R, -A), the coarseness (-k) and the marker image (-m), as other
# programs read them. Run by ctest with VELK and MKTIFF in the environment,
# under Debian's /usr/bin/python3 with numpy, PIL, tifffile, OpenCV and
# scikit-image.
import csv
import os
import shutil
import subprocess

import numpy as np
import pytest
import tifffile
from PIL import Image

VELK = os.environ["VELK"]
MKTIFF = os.environ["MKTIFF"]
SAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "astronaut.tif")


def velk(cwd, *args, status=0):
    p = subprocess.run([VELK, *args], cwd=cwd, capture_output=True)
    assert p.returncode == status, (args, p.returncode, p.stderr.decode(errors="replace"))
    return p


def quadrants(tmp_path):
    """24 x 18, four uniform quadrants that never merge (see tests/e2e)."""
    path = tmp_path / "in.tif"
    subprocess.run([MKTIFF, str(path)], check=True)
    return path


def readers():
    import cv2
    import skimage.io

    return {
        "PIL": lambda p: np.array(Image.open(p)),
        "tifffile": tifffile.imread,
        "OpenCV": lambda p: cv2.imread(str(p), cv2.IMREAD_UNCHANGED),
        "scikit-image": lambda p: skimage.io.imread(p, plugin="tifffile"),
    }


# Top-left is met first, then top-right in row 0, then the lower quadrants
# from row 9. Every reader sees the same labels at the same places.
def test_label_map_read_by_every_reader(tmp_path):
    quadrants(tmp_path)
    velk(tmp_path, "-L", "labels.tif", "-s", "in.tif", "out.tif")
    want = {(0, 0): 1, (8, 11): 1, (0, 12): 2, (0, 23): 2, (9, 0): 3, (17, 11): 3,
            (9, 12): 4, (17, 23): 4}
    for name, read in readers().items():
        labels = read(tmp_path / "labels.tif")
        assert labels.shape == (18, 24), name
        assert labels.dtype == np.uint16, name
        for (r, c), label in want.items():
            assert labels[r, c] == label, (name, r, c)
    with tifffile.TiffFile(tmp_path / "labels.tif") as t:
        page = t.pages[0]
        assert page.compression == tifffile.COMPRESSION.ADOBE_DEFLATE
        assert page.samplesperpixel == 1
        assert page.tags["Orientation"].value == 1


# Model 65535 from a 16-bit marker image: the model-less quadrants take
# labels 65536.. and the file becomes 32-bit signed.
def test_large_labels_are_signed_32_bit(tmp_path):
    quadrants(tmp_path)
    markers = np.zeros((18, 24), np.uint16)
    markers[0, 0] = 65535
    tifffile.imwrite(tmp_path / "m.tif", markers)
    velk(tmp_path, "-m", "m.tif", "-L", "labels.tif", "-s", "in.tif", "out.tif")
    for name, read in readers().items():
        labels = read(tmp_path / "labels.tif")
        assert labels.dtype == np.int32, name
        assert labels[0, 0] == 65535 and labels[0, 23] == 65536, name
        assert labels[17, 0] == 65537 and labels[17, 23] == 65538, name


def near_a_change(labels):
    """Pixels within the 5 x 5 block of a pixel whose label differs from a
    4-adjacent one's: where the renderings may paint a border."""
    h, w = labels.shape
    down = labels[:-1, :] != labels[1:, :]
    right = labels[:, :-1] != labels[:, 1:]
    changes = np.zeros((h, w), bool)
    changes[:-1, :] |= down
    changes[1:, :] |= down
    changes[:, :-1] |= right
    changes[:, 1:] |= right
    near = np.zeros((h + 4, w + 4), bool)
    for dr in range(5):
        for dc in range(5):
            near[dr:dr + h, dc:dc + w] |= changes
    return near[2:2 + h, 2:2 + w]


# On the sample photograph: of every two 4-adjacent pixels with different
# labels at least one is black in -S 1, and every black pixel inside the
# frame lies within the 5 x 5 block of a pixel where the labels change.
def test_label_map_agrees_with_the_borders(tmp_path):
    shutil.copy(SAMPLE, tmp_path / "in.tif")
    velk(tmp_path, "-S", "1", "-L", "labels.tif", "-s", "in.tif", "s1.tif")
    labels = tifffile.imread(tmp_path / "labels.tif").astype(np.int64)
    black = tifffile.imread(tmp_path / "s1.tif")[:, :, :3].max(axis=2) == 0
    h, w = labels.shape
    down = labels[:-1, :] != labels[1:, :]
    right = labels[:, :-1] != labels[:, 1:]
    assert np.all(black[:-1, :][down] | black[1:, :][down])
    assert np.all(black[:, :-1][right] | black[:, 1:][right])
    near = near_a_change(labels)
    inside = np.zeros((h, w), bool)
    inside[3:h - 3, 3:w - 3] = True
    assert np.all(near[black & inside])
    assert labels.min() == 1 and len(np.unique(labels)) == labels.max()


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


# The table and the adjacency agree with the label map they came with, and
# the table's means with the colours that -S 2 paints.
def test_table_and_adjacency_match_the_label_map(tmp_path):
    shutil.copy(SAMPLE, tmp_path / "in.tif")
    velk(tmp_path, "-S", "2", "-L", "l.tif", "-R", "r.csv", "-A", "a.csv", "-s", "in.tif", "s2.tif")
    labels = tifffile.imread(tmp_path / "l.tif").astype(np.int64)
    s2 = tifffile.imread(tmp_path / "s2.tif")
    table = read_csv(tmp_path / "r.csv")
    assert [int(r["label"]) for r in table] == list(range(1, labels.max() + 1))
    counts = np.bincount(labels.ravel())
    inside = ~near_a_change(labels)
    inside[:, :3] = inside[:, -3:] = inside[:3, :] = inside[-3:, :] = False
    for row in table:
        k = int(row["label"])
        rr, cc = np.nonzero(labels == k)
        assert int(row["pixels"]) == counts[k]
        assert (int(row["first_row"]), int(row["last_row"])) == (rr.min(), rr.max())
        assert (int(row["first_column"]), int(row["last_column"])) == (cc.min(), cc.max())
        assert row["model"] == "0"
        where = np.nonzero((labels == k) & inside)
        if len(where[0]):
            painted = s2[where[0][0], where[1][0], :3].astype(float)
            means = np.array([float(row["mean_red"]), float(row["mean_green"]),
                              float(row["mean_blue"])])
            assert np.all((means - painted >= -1e-9) & (means - painted < 1.0005)), (k, means)
    pairs = {}
    for a, b in ((labels[:-1, :], labels[1:, :]), (labels[:, :-1], labels[:, 1:])):
        differ = a != b
        lo = np.minimum(a, b)[differ]
        hi = np.maximum(a, b)[differ]
        for key, n in zip(*np.unique(lo * 1_000_000 + hi, return_counts=True)):
            pairs[(key // 1_000_000, key % 1_000_000)] = pairs.get((key // 1_000_000, key % 1_000_000), 0) + n
    got = [(int(r["a"]), int(r["b"]), int(r["pairs"])) for r in read_csv(tmp_path / "a.csv")]
    assert got == [(a, b, n) for (a, b), n in sorted(pairs.items())]


def region_count(tmp_path, *args):
    velk(tmp_path, *args, "-R", "r.csv", "-s", "in.tif", "out.tif")
    return len(read_csv(tmp_path / "r.csv"))


# A coarser setting merges more: strictly fewer regions at each step on the
# sample photograph; -k 1 writes the very bytes of a run without it.
def test_coarseness(tmp_path):
    shutil.copy(SAMPLE, tmp_path / "in.tif")
    counts = [region_count(tmp_path, "-k", k) for k in ("0.25", "1", "4")]
    assert counts[0] > counts[1] > counts[2] >= 1
    velk(tmp_path, "-S", "2", "-s", "in.tif", "plain.tif")
    velk(tmp_path, "-S", "2", "-k", "1.0", "-s", "in.tif", "k1.tif")
    assert (tmp_path / "plain.tif").read_bytes() == (tmp_path / "k1.tif").read_bytes()


@pytest.mark.parametrize("value", ["0", "-1", "abc", "2x", "nan", "inf", "", " 2", "0x10", "1e999",
                                   "1e", "."])
def test_coarseness_refused(tmp_path, value):
    quadrants(tmp_path)
    p = velk(tmp_path, "-k", value, "-s", "in.tif", "out.tif", status=1)
    assert p.stdout.decode().startswith("Usage : ")
    assert b"velk: -k" in p.stderr
    assert not (tmp_path / "out.tif").exists()


# A name too long for its buffer is refused as every other bad value of the
# new options is: naming the option, with the usage line (it was a bare
# line naming neither).
@pytest.mark.parametrize("option,what", [("-L", "label map"), ("-R", "region table"),
                                         ("-A", "adjacency"), ("-m", "marker image")])
def test_long_names_refused(tmp_path, option, what):
    quadrants(tmp_path)
    name = "n" * 256
    p = velk(tmp_path, option, name, "-s", "in.tif", "out.tif", status=1)
    assert p.stderr.decode() == (f"velk: {option} {name}: the {what} file name is 256 characters "
                                 "long; at most 255 are accepted\n")
    assert p.stdout.decode().startswith("Usage : ")
    assert not (tmp_path / "out.tif").exists()
    velk(tmp_path, option, "n" * 255, "-s", "in.tif", "out.tif", status=0 if option != "-m" else 1)


def model_files_to_markers(name, shape, nmodels):
    markers = np.zeros(shape, np.uint8)
    for k in range(1, nmodels + 1):
        with open(f"{name}_modele{k}.txt") as f:
            numbers = [int(t) for t in f.read().split()]
        for r, c in zip(numbers[0::2], numbers[1::2]):
            if r == -1:
                break
            markers[r, c] = k
    return markers


OUTPUTS = ["-S", "2", "-P", "1", "-L", "l.tif", "-R", "r.csv", "-A", "a.csv"]


def written(directory):
    return {p: (directory / p).read_bytes() for p in sorted(os.listdir(directory))
            if p.endswith((".tif", ".csv")) and not p.startswith(("in", "m."))}


# A marker image gives the run that model files listing the same pixels give,
# byte for byte, on the photograph with its three example models and on a
# hand-made mask with an empty model and overlapping files.
@pytest.mark.parametrize("case", ["photograph", "mask"])
def test_markers_equal_model_files(tmp_path, case):
    a, b = tmp_path / "files", tmp_path / "markers"
    a.mkdir()
    b.mkdir()
    if case == "photograph":
        for f in ["astronaut.tif"] + [f"astronaut.tif_modele{k}.txt" for k in (1, 2, 3)]:
            shutil.copy(os.path.join(os.path.dirname(SAMPLE), f), a / f.replace("astronaut", "in"))
        nmodels, shape = 3, (512, 512)
    else:
        quadrants(a)
        (a / "in.tif_modele1.txt").write_text("0\t0\n17\t23\n-1\t-1\n")
        (a / "in.tif_modele2.txt").write_text("-1\t-1\n")  # a model without pixels
        (a / "in.tif_modele3.txt").write_text("17 23\n9 12\n3 3\n-1 -1\n")
        nmodels, shape = 3, (18, 24)
    shutil.copy(a / "in.tif", b / "in.tif")
    markers = model_files_to_markers(str(a / "in.tif"), shape, nmodels)
    Image.fromarray(markers).save(b / "m.tif")
    velk(a, *OUTPUTS, "-M", str(nmodels), "-s", "in.tif", "out.tif")
    velk(b, *OUTPUTS, "-m", "m.tif", "-s", "in.tif", "out.tif")
    want, got = written(a), written(b)
    assert list(want) == list(got)
    for name in want:
        assert want[name] == got[name], name


# A label array as the peers write it (tifffile: int32, uint32, int16; PIL
# and OpenCV: 8 and 16-bit grey PNG) seeds the run as the same markers in
# velk's own 16-bit TIFF do.
@pytest.mark.parametrize("write", [
    lambda p, m: tifffile.imwrite(p, m.astype(np.int32)),
    lambda p, m: tifffile.imwrite(p, m.astype(np.uint32)),
    lambda p, m: tifffile.imwrite(p, m.astype(np.int16), compression="zlib"),
    lambda p, m: Image.fromarray(m.astype(np.uint8)).save(p, format="PNG"),
    lambda p, m: Image.fromarray(m.astype(np.uint16)).save(p, format="PNG"),
], ids=["int32", "uint32", "int16", "png8", "png16"])
def test_markers_of_every_integer_type(tmp_path, write):
    a, b = tmp_path / "want", tmp_path / "got"
    a.mkdir()
    b.mkdir()
    markers = np.zeros((18, 24), np.uint16)
    markers[0:3, 0:4], markers[17, 23], markers[9, 12] = 1, 3, 2
    for d in (a, b):
        quadrants(d)
    tifffile.imwrite(a / "m.tif", markers)
    write(str(b / "m.tif"), markers)
    velk(a, *OUTPUTS, "-m", "m.tif", "-s", "in.tif", "out.tif")
    velk(b, *OUTPUTS, "-m", "m.tif", "-s", "in.tif", "out.tif")
    want, got = written(a), written(b)
    assert list(want) == list(got)
    for name in want:
        assert want[name] == got[name], name


# velk's own label map seeds a run that gives that label map again, byte for
# byte: every pixel is a seed of the model its label names. Past 65,535
# labels the map is 32-bit signed, here forced by a model numbered 70000.
@pytest.mark.parametrize("largest", [3, 70000])
def test_label_map_round_trips_as_markers(tmp_path, largest):
    quadrants(tmp_path)
    markers = np.zeros((18, 24), np.int32)
    markers[2, 2], markers[16, 20] = 1, largest
    tifffile.imwrite(tmp_path / "m.tif", markers)
    velk(tmp_path, "-m", "m.tif", "-L", "first.tif", "-s", "in.tif", "out.tif")
    first = tifffile.imread(tmp_path / "first.tif")
    assert first.dtype == (np.int32 if largest > 65535 else np.uint16)
    velk(tmp_path, "-m", "first.tif", "-L", "second.tif", "-s", "in.tif", "out2.tif")
    assert (tmp_path / "first.tif").read_bytes() == (tmp_path / "second.tif").read_bytes()


@pytest.mark.parametrize("what,make,message", [
    ("another size", lambda p: tifffile.imwrite(p, np.zeros((17, 24), np.uint8)), "17 pixels"),
    ("RGB", lambda p: tifffile.imwrite(p, np.zeros((18, 24, 3), np.uint8)), "one integer sample"),
    ("64-bit", lambda p: tifffile.imwrite(p, np.zeros((18, 24), np.uint64)),
     "not 1 unsigned of 64 bits"),
    ("unsigned beyond a model number",
     lambda p: tifffile.imwrite(p, np.full((18, 24), 2**31, np.uint32)),
     "marker (row 0, column 0) is 2147483648"),
    ("negative", lambda p: tifffile.imwrite(p, np.full((18, 24), -3, np.int32)), "is negative"),
    ("RGB PNG", lambda p: Image.fromarray(np.zeros((18, 24, 3), np.uint8)).save(p, format="PNG"),
     "a PNG marker image is 8- or 16-bit grey, not 8-bit RGB"),
    ("JPEG", lambda p: Image.fromarray(np.zeros((18, 24), np.uint8)).save(p, format="JPEG"),
     "a JPEG image, whose compression changes its values"),
    ("GIF", lambda p: open(p, "wb").write(b"GIF89a\x18\x00\x12\x00\x80\x00\x00"),
     "the marker image is a GIF image; marker images are TIFF or PNG"),
    ("float", lambda p: tifffile.imwrite(p, np.zeros((18, 24), np.float32)),
     "not 1 floating-point of 32 bits"),
    ("rotated", lambda p: tifffile.imwrite(p, np.zeros((18, 24), np.uint8),
                                           extratags=[(274, 3, 1, 6, False)]), "Orientation 6"),
    ("not a TIFF", lambda p: open(p, "w").write("markers"), "cannot open"),
    ("a directory", lambda p: os.mkdir(p),
     "cannot open the marker image: it is a directory, not a regular file"),
])
def test_bad_marker_images_stop_the_run(tmp_path, what, make, message):
    quadrants(tmp_path)
    make(tmp_path / "m.tif")
    p = velk(tmp_path, "-m", "m.tif", "-L", "l.tif", "-s", "in.tif", "out.tif", status=1)
    assert f"velk: m.tif: ".encode() in p.stderr, what
    assert message.encode() in p.stderr, (what, p.stderr)
    assert p.stderr.count(b"m.tif") == 1, (what, p.stderr)  # named once, not in the reason too
    assert not (tmp_path / "out.tif").exists() and not (tmp_path / "l.tif").exists()


def test_markers_and_model_files_together_are_a_usage_error(tmp_path):
    quadrants(tmp_path)
    tifffile.imwrite(tmp_path / "m.tif", np.zeros((18, 24), np.uint8))
    p = velk(tmp_path, "-M", "1", "-m", "m.tif", "-s", "in.tif", "out.tif", status=1)
    assert p.stdout.decode().endswith("Usage : " + VELK + " [option]* -s input.tiff output.tiff\n")
    assert b"velk: -m and -M" in p.stderr
    assert not (tmp_path / "out.tif").exists()


# -L, -R and -A are written after the images: one naming the output, an
# export, another of them, the input or the marker image replaced that file
# with status 0.
# Each is refused before anything is read or written, whatever the spelling
# (./, a link, a path through ..); devices may be named twice.
SHARED_NAMES = [
    ("output", ["-L", "out.tif"], "-L out.tif: names the same file as the output image"),
    ("output by another path", ["-R", "./sub/../out.tif"],
     "-R ./sub/../out.tif: names the same file as the output image"),
    ("map and table", ["-L", "x", "-R", "x"], "-R x: names the same file as -L"),
    ("table and adjacency", ["-R", "x.csv", "-A", "./x.csv"],
     "-A ./x.csv: names the same file as -R"),
    ("a link to the table", ["-R", "x.csv", "-A", "link.csv"],
     "-A link.csv: names the same file as -R"),
    ("input", ["-A", "in.tif"], "-A in.tif: names the same file as the input image"),
    ("marker image", ["-m", "m.tif", "-L", "m.tif"],
     "-L m.tif: names the same file as the marker image"),
    ("marker image as output", ["-m", "out.tif"],
     "-m out.tif: names the same file as the output image"),
    ("an export", ["-P", "1", "-R", "fileRegion14.tif"],
     "-R fileRegion14.tif: names the same file as the export fileRegion14.tif"),
    ("a model group's export", ["-P", "1", "-m", "m.tif", "-A", "./fileModel24.tif"],
     "-A ./fileModel24.tif: names the same file as the export fileModel24.tif"),
]


@pytest.mark.parametrize("args,message", [c[1:] for c in SHARED_NAMES],
                         ids=[c[0] for c in SHARED_NAMES])
def test_one_file_named_twice_is_refused(tmp_path, args, message):
    quadrants(tmp_path)
    (tmp_path / "sub").mkdir()
    tifffile.imwrite(tmp_path / "m.tif", np.zeros((18, 24), np.uint8))
    os.symlink("x.csv", tmp_path / "link.csv")
    before = {p: (tmp_path / p).read_bytes() for p in ("in.tif", "m.tif")}
    p = velk(tmp_path, *args, "-s", "in.tif", "out.tif", status=1)
    assert p.stderr.decode() == f"velk: {message}\n"
    assert p.stdout.decode().endswith("Usage : " + VELK + " [option]* -s input.tiff output.tiff\n")
    assert sorted(os.listdir(tmp_path)) == ["in.tif", "link.csv", "m.tif", "sub"]
    assert before == {p: (tmp_path / p).read_bytes() for p in before}


# The model files are read as the input is, and -L, -R or -A naming one
# replaced it with status 0, however it was spelt.
MODEL_FILE_NAMES = [
    ("the first", ["-L", "in.tif_modele1.txt"], "-L in.tif_modele1.txt", "in.tif_modele1.txt"),
    ("the last by another path", ["-R", "./sub/../in.tif_modele2.txt"],
     "-R ./sub/../in.tif_modele2.txt", "in.tif_modele2.txt"),
    ("a link", ["-A", "link.txt"], "-A link.txt", "in.tif_modele1.txt"),
    ("a hard link", ["-R", "hard.txt"], "-R hard.txt", "in.tif_modele2.txt"),
]


@pytest.mark.parametrize("args,refused,model", [c[1:] for c in MODEL_FILE_NAMES],
                         ids=[c[0] for c in MODEL_FILE_NAMES])
def test_model_files_are_never_replaced(tmp_path, args, refused, model):
    quadrants(tmp_path)
    (tmp_path / "sub").mkdir()
    (tmp_path / "in.tif_modele1.txt").write_text("0\t0\n-1\t-1\n")
    (tmp_path / "in.tif_modele2.txt").write_text("17\t23\n-1\t-1\n")
    os.symlink("in.tif_modele1.txt", tmp_path / "link.txt")
    os.link(tmp_path / "in.tif_modele2.txt", tmp_path / "hard.txt")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    p = velk(tmp_path, "-M", "2", *args, "-s", "in.tif", "out.tif", status=1)
    assert p.stderr.decode() == f"velk: {refused}: names the same file as the model file {model}\n"
    assert before == {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    # A model file the run does not read (-M 1 reads only the first) may be written.
    velk(tmp_path, "-M", "1", "-R", "in.tif_modele2.txt", "-s", "in.tif", "out.tif")
    assert (tmp_path / "in.tif_modele2.txt").read_text().startswith("label,")


def test_devices_may_be_named_twice(tmp_path):
    quadrants(tmp_path)
    velk(tmp_path, "-L", "/dev/null", "-R", "/dev/null", "-A", "/dev/null", "-s", "in.tif",
         "out.tif")
    assert (tmp_path / "out.tif").exists()


# A table, map or adjacency that cannot be written is a failure of the run
# (status 1, a reason naming the file), and the images are still written.
@pytest.mark.parametrize("option", ["-L", "-R", "-A"])
def test_unwritable_outputs_fail_the_run(tmp_path, option):
    quadrants(tmp_path)
    p = velk(tmp_path, option, "no-such-dir/x", "-s", "in.tif", "out.tif", status=1)
    assert b"velk: no-such-dir/x: cannot" in p.stderr, p.stderr
    assert (tmp_path / "out.tif").exists()
    assert not [f for f in os.listdir(tmp_path) if f.startswith(".velk-")]


# The tables are written as the images are: a link writes the file it names
# (created when missing), a replaced file keeps its mode, and a named pipe
# with a reader receives the whole text.
def test_tables_follow_links_keep_modes_and_fill_pipes(tmp_path):
    import stat
    import threading

    quadrants(tmp_path)
    velk(tmp_path, "-R", "plain.csv", "-A", "plain-a.csv", "-s", "in.tif", "out.tif")
    want_r = (tmp_path / "plain.csv").read_bytes()
    want_a = (tmp_path / "plain-a.csv").read_bytes()
    os.symlink("named.csv", tmp_path / "link.csv")  # dangling until velk writes it
    (tmp_path / "kept.csv").write_text("old")
    os.chmod(tmp_path / "kept.csv", 0o600)
    os.mkfifo(tmp_path / "pipe")
    # velk refuses a pipe without a reader, so the reading end is open
    # before velk starts (a non-blocking open needs no writer); the test
    # holds a writing end too, so that the reader sees the end of the text
    # only once velk has ended and that end is closed.
    read_end = os.open(tmp_path / "pipe", os.O_RDONLY | os.O_NONBLOCK)
    held = os.open(tmp_path / "pipe", os.O_WRONLY)
    os.set_blocking(read_end, True)
    got = {}

    def read_all():
        with os.fdopen(read_end, "rb") as f:
            got["a"] = f.read()

    reader = threading.Thread(target=read_all)
    reader.start()
    try:
        velk(tmp_path, "-R", "link.csv", "-A", "pipe", "-s", "in.tif", "out.tif")
    finally:
        os.close(held)
    reader.join(30)
    assert os.path.islink(tmp_path / "link.csv")
    assert (tmp_path / "named.csv").read_bytes() == want_r
    assert got.get("a") == want_a
    velk(tmp_path, "-R", "kept.csv", "-s", "in.tif", "out.tif")
    assert (tmp_path / "kept.csv").read_bytes() == want_r
    assert stat.S_IMODE(os.stat(tmp_path / "kept.csv").st_mode) == 0o600
