# tests/scripts/test_velk_seeds.py: scripts/velk-seeds run as a user runs it,
# on stroke images made here pixel by pixel, and its model files read by the
# built velk ($VELK, else build/velk). conftest.py skips the run without PIL.
import os
import stat
import subprocess
from pathlib import Path

import pytest
from PIL import Image

REPO = Path(__file__).resolve().parents[2]
SEEDS = REPO / "scripts" / "velk-seeds"
VELK = str(Path(os.environ.get("VELK", REPO / "build" / "velk")).resolve())

WHITE, BLACK = (255, 255, 255), (0, 0, 0)
RED, GREEN, BLUE = (255, 0, 0), (0, 255, 0), (0, 0, 255)


def paint(path, width, height, pixels, canvas=WHITE, mode="RGB"):
    """Writes an image of WIDTH x HEIGHT filled with CANVAS, with PIXELS
    {(row, col): colour} painted on it."""
    image = Image.new(mode, (width, height), canvas)
    for (row, col), colour in pixels.items():
        image.putpixel((col, row), colour)
    image.save(path)
    return path


def run_seeds(*args, cwd):
    return subprocess.run([str(SEEDS), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True)


def marker_rows(path):
    """The marker image as a list of rows, the first row stored first."""
    image = Image.open(path)
    width, height = image.size
    values = list(image.getdata())
    return [values[r * width:(r + 1) * width] for r in range(height)]


def grid(width, height, seeds):
    """Expected marker rows: SEEDS {(row, col): model}, 0 elsewhere."""
    return [[seeds.get((r, c), 0) for c in range(width)] for r in range(height)]


def assert_refused(result, message):
    assert result.returncode == 1, result
    assert result.stdout == ""
    assert result.stderr.count("\n") == 1 and result.stderr.endswith("\n"), result.stderr
    assert result.stderr.startswith("velk-seeds: "), result.stderr
    assert message in result.stderr


# 5 wide, 3 high. In reading order red comes first (row 0), then blue, then
# green; by column blue would come first, and by colour value blue, green,
# red. Red's two pixels lie on the first and last rows: rows counted from the
# bottom would swap them.
BASIC = {(0, 3): RED, (1, 0): BLUE, (2, 4): RED, (2, 1): GREEN}
BASIC_TABLE = ("model 1: #ff0000, 2 pixels, first at row 0, column 3\n"
               "model 2: #0000ff, 1 pixel, first at row 1, column 0\n"
               "model 3: #00ff00, 1 pixel, first at row 2, column 1\n"
               "-M 3\n")


def test_numbering_follows_reading_order_and_markers_hold_it(tmp_path):
    paint(tmp_path / "s.png", 5, 3, BASIC)
    result = run_seeds("s.png", "m.tif", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == BASIC_TABLE
    assert result.stderr == ""
    assert marker_rows(tmp_path / "m.tif") == grid(5, 3, {(0, 3): 1, (1, 0): 2, (2, 4): 1,
                                                          (2, 1): 3})
    # What a marker reader relies on: one 8-bit sample per pixel, rows as
    # stored, a compression every libtiff has.
    image = Image.open(tmp_path / "m.tif")
    assert image.format == "TIFF" and image.mode == "L" and image.size == (5, 3)
    tags = image.tag_v2
    assert tags[258] in (8, (8,))
    assert tags.get(277, 1) == 1
    assert tags[262] == 1
    assert tags.get(274, 1) == 1
    assert tags[259] in (1, 8, 32946)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.tif", "s.png"]


def test_model_files_byte_for_byte(tmp_path):
    paint(tmp_path / "s.png", 5, 3, BASIC)
    result = run_seeds("--model-files", "photo.tif", "s.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == BASIC_TABLE
    # Pixels in reading order within each file, row before column.
    expected = {"photo.tif_modele1.txt": b"0\t3\n2\t4\n-1\t-1\n",
                "photo.tif_modele2.txt": b"1\t0\n-1\t-1\n",
                "photo.tif_modele3.txt": b"2\t1\n-1\t-1\n"}
    for name, data in expected.items():
        assert (tmp_path / name).read_bytes() == data, name
    # No marker image was asked for, and no fourth model exists.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([*expected, "s.png"])


def test_model_files_keep_reading_order_within_a_model(tmp_path):
    # A 9 x 7 checkerboard of two colours: each file lists its pixels row by
    # row, left to right, however the pixels of the two models interleave.
    board = {(r, c): RED if (r + c) % 2 == 0 else BLUE for r in range(7) for c in range(9)}
    paint(tmp_path / "s.png", 9, 7, board)
    result = run_seeds("--model-files", "p", "s.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    for k, parity in ((1, 0), (2, 1)):
        lines = [f"{r}\t{c}\n" for r in range(7) for c in range(9) if (r + c) % 2 == parity]
        assert (tmp_path / f"p_modele{k}.txt").read_text() == "".join(lines) + "-1\t-1\n"


# (name, width, height, canvas, mode, pixels, options, expected seeds, table)
BACKGROUNDS = [
    # Alpha 0 is background whatever its colour; any other alpha is a stroke of
    # its red, green and blue. Opaque white is background by default.
    ("transparent", 4, 3, (0, 0, 0, 0), "RGBA",
     {(0, 0): (255, 0, 0, 0), (0, 1): (255, 255, 255, 255), (1, 2): (255, 0, 0, 255),
      (2, 3): (255, 0, 0, 128)}, [], {(1, 2): 1, (2, 3): 1}, ["#ff0000, 2 pixels"]),
    # --background replaces white: white becomes a model.
    ("black", 3, 5, BLACK, "RGB", {(0, 2): RED, (4, 0): WHITE}, ["--background", "black"],
     {(0, 2): 1, (4, 0): 2}, ["#ff0000", "#ffffff"]),
    # Repeated, each adds a colour; a colour one step off is a stroke.
    ("several", 3, 1, BLACK, "RGB", {(0, 0): (10, 20, 30), (0, 1): (10, 20, 31)},
     ["--background", "black", "--background", "10,20,30"], {(0, 1): 1}, ["#0a141f"]),
    ("hex", 2, 1, BLUE, "RGB", {(0, 1): RED}, ["--background", "#0000ff"], {(0, 1): 1},
     ["#ff0000"]),
    # none: every opaque pixel seeds, white included.
    ("none", 2, 1, WHITE, "RGB", {(0, 1): RED}, ["--background", "none"],
     {(0, 0): 1, (0, 1): 2}, ["#ffffff", "#ff0000"]),
    # A palette image with a transparent index, as drawing programs save
    # strokes: the transparent pixels are background.
    ("palette", 3, 2, 0, "P", {(1, 1): 1, (0, 2): 2}, [], {(0, 2): 1, (1, 1): 2},
     ["#0000ff", "#ff0000"]),
]


@pytest.mark.parametrize("case", BACKGROUNDS, ids=[c[0] for c in BACKGROUNDS])
def test_background(tmp_path, case):
    name, width, height, canvas, mode, pixels, options, seeds, table = case
    path = tmp_path / "s.png"
    if mode == "P":
        image = Image.new("P", (width, height), canvas)
        image.putpalette([0, 0, 0, 255, 0, 0, 0, 0, 255] + [0] * 759)
        for (row, col), index in pixels.items():
            image.putpixel((col, row), index)
        image.save(path, transparency=0)
    else:
        paint(path, width, height, pixels, canvas, mode)
    result = run_seeds(*options, "s.png", "m.tif", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == len(table) + 1
    for k, (line, colour) in enumerate(zip(lines, table), start=1):
        assert line.startswith(f"model {k}: {colour}"), line
    assert lines[-1] == f"-M {len(table)}"
    assert marker_rows(tmp_path / "m.tif") == grid(width, height, seeds)


# 7 wide, 3 high: A once (first in reading order), B twice, C three times.
A, B, C = (200, 0, 0), (0, 200, 0), (0, 0, 200)
FEW = {(0, 0): A, (0, 4): B, (2, 6): B, (1, 1): C, (1, 2): C, (2, 0): C}


@pytest.mark.parametrize("minimum, seeds, out", [
    ("1", {(0, 0): 1, (0, 4): 2, (2, 6): 2, (1, 1): 3, (1, 2): 3, (2, 0): 3},
     "model 1: #c80000, 1 pixel, first at row 0, column 0\n"
     "model 2: #00c800, 2 pixels, first at row 0, column 4\n"
     "model 3: #0000c8, 3 pixels, first at row 1, column 1\n-M 3\n"),
    # The ignored colour takes no number: B is model 1, not 2.
    ("2", {(0, 4): 1, (2, 6): 1, (1, 1): 2, (1, 2): 2, (2, 0): 2},
     "model 1: #00c800, 2 pixels, first at row 0, column 4\n"
     "model 2: #0000c8, 3 pixels, first at row 1, column 1\n"
     "ignored: 1 colour of fewer than 2 pixels, 1 pixel in all\n-M 2\n"),
    # Exactly N pixels are enough.
    ("3", {(1, 1): 1, (1, 2): 1, (2, 0): 1},
     "model 1: #0000c8, 3 pixels, first at row 1, column 1\n"
     "ignored: 2 colours of fewer than 3 pixels, 3 pixels in all\n-M 1\n"),
])
def test_min_pixels_ignores_small_colours(tmp_path, minimum, seeds, out):
    paint(tmp_path / "s.png", 7, 3, FEW)
    result = run_seeds("--min-pixels", minimum, "--model-files", "p", "s.png", "m.tif",
                       cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == out
    assert marker_rows(tmp_path / "m.tif") == grid(7, 3, seeds)
    models = max(seeds.values())
    assert not (tmp_path / f"p_modele{models + 1}.txt").exists()


def distinct_colours(width, height, white_at=None):
    """Every pixel a colour of its own, never white, except at WHITE_AT."""
    image = Image.new("RGB", (width, height))
    image.putdata([(0, i >> 8, i & 255) for i in range(width * height)])
    if white_at is not None:
        image.putpixel(white_at, WHITE)
    return image


@pytest.mark.parametrize("width, height, bits", [(17, 15, 8), (16, 16, 16), (20, 15, 16)])
def test_sample_size_follows_the_largest_model(tmp_path, width, height, bits):
    # 255 models still fit 8 bits; 256 do not.
    distinct_colours(width, height).save(tmp_path / "s.png")
    result = run_seeds("s.png", "m.tif", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(f"\n-M {width * height}\n")
    image = Image.open(tmp_path / "m.tif")
    assert image.tag_v2[258] in (bits, (bits,))
    assert marker_rows(tmp_path / "m.tif") == [
        [r * width + c + 1 for c in range(width)] for r in range(height)]


def test_at_most_65535_models(tmp_path):
    distinct_colours(256, 256).save(tmp_path / "all.png")
    assert_refused(run_seeds("all.png", "m.tif", cwd=tmp_path),
                   "65536 stroke colours, more than the 65535 models")
    assert not (tmp_path / "m.tif").exists()
    # One pixel white leaves 65535: the last one, at the bottom right, is 65535.
    distinct_colours(256, 256, white_at=(0, 0)).save(tmp_path / "most.png")
    result = run_seeds("most.png", "m.tif", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("\n-M 65535\n")
    rows = marker_rows(tmp_path / "m.tif")
    assert (rows[0][0], rows[0][1], rows[255][255]) == (0, 1, 65535)


def test_photo_of_the_same_size_is_accepted(tmp_path):
    paint(tmp_path / "s.png", 5, 3, BASIC)
    Image.new("RGB", (5, 3), (90, 90, 90)).save(tmp_path / "photo.tif")
    result = run_seeds("--photo", "photo.tif", "s.png", "m.tif", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == BASIC_TABLE


def png16(path, rows, colour):
    """A 16-bit PNG of ROWS (lists of samples, or of (r, g, b) when COLOUR),
    which PIL cannot write."""
    import struct
    import zlib

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))

    raw = b"".join(b"\0" + b"".join(struct.pack(">" + "H" * (3 if colour else 1),
                                               *(v if colour else (v,))) for v in row)
                   for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 16, 2 if colour else 0, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                     chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def write_error_fixtures(d):
    paint(d / "s.png", 5, 3, BASIC)
    paint(d / "white.png", 4, 3, {})
    Image.new("RGBA", (3, 2), (255, 0, 0, 0)).save(d / "clear.png")
    paint(d / "few.png", 7, 3, FEW)
    # 3 x 5: the same number of pixels as the 5 x 3 strokes, in the other shape.
    Image.new("RGB", (3, 5), (90, 90, 90)).save(d / "tall.tif")
    paint(d / "tall.png", 3, 5, {(1, 1): RED})
    (d / "text.png").write_text("not an image\n")
    data = (d / "s.png").read_bytes()
    (d / "cut.png").write_bytes(data[:len(data) // 2])
    exif = Image.Exif()
    exif[0x0112] = 6
    Image.open(d / "s.png").save(d / "rotated.png", exif=exif)
    # PIL clipped these to 8 bits: three grey strokes of 300, 600 and 1000
    # became white background, and two reds one apart by their low byte
    # one model.
    png16(d / "grey16.png", [[0, 300, 0], [600, 0, 1000]], colour=False)
    png16(d / "rgb16.png", [[(65535, 0, 0), (65280, 0, 0), (0, 0, 0)]], colour=True)


ERRORS = [
    ("missing", ["none.png", "m.tif"], "none.png: cannot read the strokes: No such file"),
    ("not an image", ["text.png", "m.tif"], "text.png: cannot read the strokes"),
    ("cut short", ["cut.png", "m.tif"], "cut.png: cannot read the strokes"),
    ("rotated", ["rotated.png", "m.tif"], "rotated.png: Orientation 6: "),
    ("size mismatch", ["--photo", "tall.tif", "s.png", "m.tif"],
     "s.png is 5 x 3 pixels, but the photograph tall.tif is 3 x 5"),
    ("photo missing", ["--photo", "none.tif", "s.png", "m.tif"],
     "none.tif: cannot read the photograph"),
    ("all white", ["white.png", "m.tif"], "no strokes: every pixel is background"),
    ("all transparent", ["clear.png", "m.tif"], "no strokes: every pixel is background"),
    ("all too small", ["--min-pixels", "4", "few.png", "m.tif"],
     "no strokes: each of the 3 colours has fewer than 4 pixels"),
    ("nothing to write", ["s.png"], "nothing to write"),
    ("min-pixels 0", ["--min-pixels", "0", "s.png", "m.tif"], "--min-pixels: '0'"),
    ("min-pixels text", ["--min-pixels", "2x", "s.png", "m.tif"], "--min-pixels: '2x'"),
    ("bad colour", ["--background", "nocolour", "s.png", "m.tif"], "'nocolour' is not a colour"),
    ("colour out of range", ["--background", "1,2,256", "s.png", "m.tif"], "'1,2,256'"),
    ("unknown option", ["--tolerence", "3", "s.png", "m.tif"], "--tolerence"),
    ("tolerance negative", ["--tolerance", "-1", "s.png", "m.tif"], "--tolerance: '-1' is not a distance"),
    ("tolerance text", ["--tolerance", "near", "s.png", "m.tif"], "--tolerance: 'near'"),
    ("tolerance beyond every colour", ["--tolerance", "443", "s.png", "m.tif"], "'443'"),
    ("palette 0", ["--palette", "0", "s.png", "m.tif"], "--palette: '0' is not a whole number"),
    ("palette too large", ["--palette", "65536", "s.png", "m.tif"], "--palette: '65536'"),
    ("no directory", ["--model-files", "nodir/p", "s.png"], "nodir/p_modele1.txt: cannot write"),
    # The marker image was written before the model files failed.
    ("no directory, with markers", ["--model-files", "nodir/p", "s.png", "m.tif"],
     "nodir/p_modele1.txt: cannot write"),
    # Each replaced a file it had read, or wrote one file twice, with status 0.
    ("markers over the strokes", ["s.png", "./s.png"], "./s.png: names the same file as the strokes"),
    ("markers over the photograph", ["--photo", "tall.tif", "tall.png", "tall.tif"],
     "tall.tif: names the same file as the photograph"),
    ("markers over a model file", ["--model-files", "p", "s.png", "p_modele2.txt"],
     "p_modele2.txt: names the same file as p_modele2.txt"),
    ("16-bit grey", ["grey16.png", "m.tif"], "grey16.png: 16-bit samples: "),
    ("16-bit colour", ["--background", "none", "rgb16.png", "m.tif"],
     "rgb16.png: 16-bit samples: "),
]


@pytest.mark.parametrize("args, message", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_errors_are_one_line_and_write_nothing(tmp_path, args, message):
    write_error_fixtures(tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    assert_refused(run_seeds(*args, cwd=tmp_path), message)
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_help_states_the_numbering_order(tmp_path):
    result = run_seeds("--help", cwd=tmp_path)
    assert result.returncode == 0
    text = " ".join(result.stdout.split())
    assert "numbered 1, 2, ... by first appearance" in text
    assert "top row down, each row from left to right" in text


def test_velk_reads_the_model_files(tmp_path):
    # 7 wide, 5 high: a seed at row 1, column 6 read as column 1, row 6 would
    # fall outside the image, and velk would refuse the file.
    photo = Image.new("RGB", (7, 5), (200, 60, 40))
    for r in range(5):
        for c in range(4, 7):
            photo.putpixel((c, r), (30, 50, 210))
    photo.save(tmp_path / "photo.tif")
    paint(tmp_path / "strokes.png", 7, 5, {(1, 5): GREEN, (1, 6): GREEN, (3, 0): RED,
                                           (4, 0): RED, (4, 1): RED})
    result = run_seeds("--photo", "photo.tif", "--model-files", "photo.tif", "strokes.png",
                       cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    option = result.stdout.splitlines()[-1]
    assert option == "-M 2"
    velk = subprocess.run([VELK, *option.split(), "-s", "photo.tif", "out.tif"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert velk.returncode == 0, velk.stdout + velk.stderr
    assert "velk:" not in velk.stderr
    assert Image.open(tmp_path / "out.tif").size == (7, 5)


def snapshot(d):
    """Every name in D with what it is: a regular file's bytes, else its kind."""
    out = {}
    for p in sorted(d.iterdir()):
        if p.is_symlink():
            out[p.name] = ("link", os.readlink(p))
        elif p.is_file():
            out[p.name] = p.read_bytes()
        else:
            out[p.name] = "fifo" if stat.S_ISFIFO(p.stat().st_mode) else "directory"
    return out


# (name, the odd file made, arguments, message). Each wrote the marker image
# and p_modele1.txt before it failed with status 1, or, for a pipe, waited
# forever for a process to read it.
ALL_OR_NONE = [
    ("a model file is a directory", lambda d: (d / "p_modele2.txt").mkdir(),
     ["--model-files", "p", "s.png", "m.tif"], "p_modele2.txt: cannot write: Is a directory"),
    ("a model file links to /dev/full", lambda d: (d / "p_modele2.txt").symlink_to("/dev/full"),
     ["--model-files", "p", "s.png", "m.tif"],
     "p_modele2.txt: cannot write: No space left on device"),
    ("the markers are a pipe no process reads", lambda d: os.mkfifo(d / "m.tif"),
     ["--model-files", "p", "s.png", "m.tif"], "m.tif: cannot write: no process reads the pipe"),
    ("a model file is a pipe no process reads", lambda d: os.mkfifo(d / "p_modele3.txt"),
     ["--model-files", "p", "s.png", "m.tif"],
     "p_modele3.txt: cannot write: no process reads the pipe"),
]


@pytest.mark.parametrize("make, args, message", [c[1:] for c in ALL_OR_NONE],
                         ids=[c[0] for c in ALL_OR_NONE])
def test_a_failed_output_writes_none_of_them(tmp_path, make, args, message):
    paint(tmp_path / "s.png", 5, 3, BASIC)
    (tmp_path / "p_modele1.txt").write_bytes(b"kept\n")  # replaced on success only
    make(tmp_path)
    before = snapshot(tmp_path)
    # A hang shows as the timeout's exception, not as a test that never ends.
    result = subprocess.run([str(SEEDS), *args], cwd=tmp_path, capture_output=True, text=True,
                            timeout=120)
    assert_refused(result, message)
    assert snapshot(tmp_path) == before


def test_a_pipe_with_a_reader_gets_the_markers(tmp_path):
    paint(tmp_path / "s.png", 5, 3, BASIC)
    run_seeds("s.png", "want.tif", cwd=tmp_path)
    os.mkfifo(tmp_path / "m.tif")
    # Held open before the run, so that a reader exists when it opens the
    # pipe; the marker image is far smaller than the pipe's buffer.
    reader = os.open(tmp_path / "m.tif", os.O_RDONLY | os.O_NONBLOCK)
    try:
        result = run_seeds("--model-files", "p", "s.png", "m.tif", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        got = b""
        while chunk := os.read(reader, 65536):
            got += chunk
    finally:
        os.close(reader)
    assert got == (tmp_path / "want.tif").read_bytes()
    assert (tmp_path / "p_modele3.txt").read_bytes() == b"2\t1\n-1\t-1\n"


def load_seeds():
    """scripts/velk-seeds as a module, for the one failure no file system
    here can make: a rename that fails after another has been done."""
    import importlib.machinery
    import importlib.util

    loader = importlib.machinery.SourceFileLoader("velk_seeds", str(SEEDS))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def test_a_failed_rename_puts_back_what_the_others_did(tmp_path, monkeypatch):
    seeds = load_seeds()
    (tmp_path / "old.txt").write_bytes(b"old\n")
    real_replace, calls = os.replace, []

    def replace(src, dst):
        calls.append(dst)
        if len(calls) == 3:  # the third output's rename
            raise OSError(5, "Input/output error")
        real_replace(src, dst)

    monkeypatch.setattr(seeds.os, "replace", replace)
    outputs = [(str(tmp_path / "old.txt"), b"new\n"), (str(tmp_path / "made.txt"), b"made\n"),
               (str(tmp_path / "third.txt"), b"third\n")]
    with pytest.raises(seeds.Refusal, match="third.txt: cannot write: Input/output error"):
        seeds.write_files(outputs)
    assert snapshot(tmp_path) == {"old.txt": b"old\n"}


# 8 wide, 3 high, for the tolerance and the palette. Red R and blue B, three
# pixels each, with a near colour one pixel each (r, b: within 6); a
# near-white w (7 from white); P, a blend half-way from red to white; g, one
# green pixel.
R, r, B, b = (200, 0, 0), (196, 4, 0), (0, 0, 200), (0, 3, 197)
w, P, g = (251, 252, 250), (227, 127, 127), (0, 200, 0)
NEAR = {(0, 0): R, (0, 1): R, (0, 2): R, (0, 3): r, (0, 5): B, (0, 6): B, (0, 7): b,
        (1, 0): P, (1, 1): w, (1, 7): B, (2, 0): g}
JOINED = "joined: 2 colours within 8 of a stroke colour, 2 pixels in all\n"
NEAR_WHITE = "background: 1 colour within 8 of the background, 1 pixel in all\n"
BLEND = "ignored: 1 colour between two others (blends) farther than 8 from each, 1 pixel in all\n"
RED4 = "model 1: #c80000, 4 pixels, first at row 0, column 0\n"
BLUE4 = "model 2: #0000c8, 4 pixels, first at row 0, column 5\n"
# Both 4 pixels: r and b joined them.
SEEDS4 = {(0, 0): 1, (0, 1): 1, (0, 2): 1, (0, 3): 1, (0, 5): 2, (0, 6): 2, (0, 7): 2, (1, 7): 2}

TOLERANCE = [
    # Each near colour joins its stroke colour, w is background, the blend
    # seeds nothing, and g, far from all, is a stroke colour of its own.
    ("tolerance", NEAR, 8, 3, ["--tolerance", "8"],
     {**SEEDS4, (2, 0): 3},
     RED4 + BLUE4 + "model 3: #00c800, 1 pixel, first at row 2, column 0\n" + JOINED +
     NEAR_WHITE + BLEND + "-M 3\n"),
    ("tolerance and min-pixels", NEAR, 8, 3, ["--tolerance", "8", "--min-pixels", "2"], SEEDS4,
     RED4 + BLUE4 + JOINED + NEAR_WHITE + BLEND +
     "ignored: 1 colour of fewer than 2 pixels, 1 pixel in all\n-M 2\n"),
    # The two most used colours, of three pixels each (red first: it comes
    # first), and nothing else.
    ("palette", NEAR, 8, 3, ["--palette", "2"],
     {(0, 0): 1, (0, 1): 1, (0, 2): 1, (0, 5): 2, (0, 6): 2, (1, 7): 2},
     "model 1: #c80000, 3 pixels, first at row 0, column 0\n"
     "model 2: #0000c8, 3 pixels, first at row 0, column 5\n"
     "ignored: 5 colours outside the palette of 2, 5 pixels in all\n-M 2\n"),
    ("palette and tolerance", NEAR, 8, 3, ["--palette", "2", "--tolerance", "8"], SEEDS4,
     RED4 + BLUE4 + JOINED + NEAR_WHITE + BLEND +
     "ignored: 1 colour outside the palette of 2, 1 pixel in all\n-M 2\n"),
    # x (the last pixel) lies within 30 of both stroke colours and joins the
    # nearer, red (20 off), although dark red, the more used, was chosen
    # first (30 off).
    ("nearest", {(0, 0): R, (0, 1): R, **{(0, c): (160, 30, 0) for c in range(2, 6)},
                 (0, 6): (184, 12, 0)}, 7, 1, ["--tolerance", "30"],
     {(0, 0): 1, (0, 1): 1, (0, 2): 2, (0, 3): 2, (0, 4): 2, (0, 5): 2, (0, 6): 1},
     "model 1: #c80000, 3 pixels, first at row 0, column 0\n"
     "model 2: #a01e00, 4 pixels, first at row 0, column 2\n"
     "joined: 1 colour within 30 of a stroke colour, 1 pixel in all\n-M 2\n"),
]


@pytest.mark.parametrize("pixels, width, height, options, seeds, out",
                         [c[1:] for c in TOLERANCE], ids=[c[0] for c in TOLERANCE])
def test_tolerance_and_palette(tmp_path, pixels, width, height, options, seeds, out):
    paint(tmp_path / "s.png", width, height, pixels)
    result = run_seeds(*options, "s.png", "m.tif", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == out
    assert result.stderr == ""
    assert marker_rows(tmp_path / "m.tif") == grid(width, height, seeds)


# Four strokes 12 pixels wide on white, as a user paints them. (r, g, b),
# each a stroke of its own.
STROKES = [(220, 30, 30), (30, 160, 40), (40, 60, 200), (240, 200, 20)]


def painted_strokes():
    from PIL import ImageDraw

    image = Image.new("RGB", (200, 150), WHITE)
    draw = ImageDraw.Draw(image)
    draw.line([(10, 10), (120, 30)], fill=STROKES[0], width=12)
    draw.line([(10, 120), (180, 130)], fill=STROKES[1], width=12)
    draw.ellipse([(140, 10), (180, 50)], fill=STROKES[2])
    draw.line([(30, 70), (150, 80)], fill=STROKES[3], width=10)
    return image


def test_strokes_saved_as_jpeg(tmp_path):
    painted = painted_strokes()
    painted.save(tmp_path / "strokes.jpg", quality=85)
    # Taken as exact colours: thousands of models, and a warning that says
    # why and what to give.
    plain = run_seeds("strokes.jpg", "m.tif", cwd=tmp_path)
    assert plain.returncode == 0, plain.stderr
    assert int(plain.stdout.splitlines()[-1].split()[1]) > 1000
    assert plain.stderr.startswith("velk-seeds: warning: strokes.jpg: ")
    assert "--tolerance D" in plain.stderr and plain.stderr.count("\n") == 1
    # With a tolerance: one model per stroke, and every seed on a pixel
    # painted in its stroke's colour, none on the white or on another.
    result = run_seeds("--tolerance", "60", "strokes.jpg", "m.tif", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout.splitlines()[-1] == "-M 4"
    import numpy as np

    truth = np.asarray(painted)
    markers = np.asarray(Image.open(tmp_path / "m.tif"))
    found = []
    for k in range(1, 5):
        under = {tuple(c) for c in truth[markers == k]}
        assert len(under) == 1 and under <= set(STROKES), (k, under)
        found.append(under.pop())
        assert (markers == k).sum() > 500
    assert sorted(found) == sorted(STROKES)


def test_exact_strokes_give_no_warning(tmp_path):
    painted_strokes().save(tmp_path / "strokes.png")
    result = run_seeds("strokes.png", "m.tif", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.splitlines()[-1] == "-M 4"


def test_the_readme_jpeg(tmp_path):
    # The README's example: the gallery's strokes flattened on white and
    # saved as JPEG give, with --tolerance 40, the six models of the PNG, in
    # its order, each seed under the PNG's stroke of that model.
    import numpy as np

    strokes = REPO / "docs" / "gallery" / "strokes.png"
    layer = Image.open(strokes).convert("RGBA")
    flat = Image.new("RGBA", layer.size, "white")
    flat.alpha_composite(layer)
    flat.convert("RGB").save(tmp_path / "strokes.jpg", quality=85)
    exact = run_seeds(strokes, "png.tif", cwd=tmp_path)
    result = run_seeds("--tolerance", "40", "strokes.jpg", "jpg.tif", cwd=tmp_path)
    assert exact.returncode == 0 and result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == exact.stdout.splitlines()[-1] == "-M 6"
    png = np.asarray(Image.open(tmp_path / "png.tif"))
    jpg = np.asarray(Image.open(tmp_path / "jpg.tif"))
    for k in range(1, 7):
        assert set(np.unique(png[jpg == k])) == {k}, k
        assert (jpg == k).sum() > 0.5 * (png == k).sum(), k
