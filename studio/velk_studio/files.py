"""velk_studio.files: the files the studio hands out, made in memory.

The marker image and the model files are what `velk -m` and `velk -M` read,
so the command line shown on the page reproduces the studio's result; the
mask and the cut-out are plain PNG files. Everything here is deterministic:
the same inputs give the same bytes.
"""

import io
import struct
import zipfile
import zlib

import numpy as np


def marker_tiff(markers):
    """An uncompressed one-channel TIFF of MARKERS (H, W): 8-bit samples when
    every value fits, else 16-bit; rows as stored, no Orientation tag. The
    layout velk -m reads."""
    markers = np.asarray(markers)
    if markers.ndim != 2 or markers.size == 0:
        raise ValueError("markers must be a non-empty (H, W) array")
    if markers.min() < 0 or markers.max() > 65535:
        raise ValueError("marker values must lie in 0..65535")
    height, width = markers.shape
    dtype = np.dtype("<u1") if markers.max() <= 255 else np.dtype("<u2")
    data = np.ascontiguousarray(markers, dtype=dtype).tobytes()
    if len(data) + 4096 >= 2**32:
        raise ValueError("the marker image is too large for a classic TIFF")
    # Header, then the one strip, then the directory: the strip's offset is
    # known before the directory is written.
    strip_offset = 8
    ifd_offset = strip_offset + len(data)
    ifd_offset += ifd_offset & 1  # directories start on a word boundary
    short, long_ = 3, 4
    tags = [
        (256, long_, width),  # ImageWidth
        (257, long_, height),  # ImageLength
        (258, short, dtype.itemsize * 8),  # BitsPerSample
        (259, short, 1),  # Compression: none
        (262, short, 1),  # PhotometricInterpretation: MinIsBlack
        (273, long_, strip_offset),  # StripOffsets
        (277, short, 1),  # SamplesPerPixel
        (278, long_, height),  # RowsPerStrip
        (279, long_, len(data)),  # StripByteCounts
        (284, short, 1),  # PlanarConfiguration: contiguous
        (339, short, 1),  # SampleFormat: unsigned
    ]
    out = io.BytesIO()
    out.write(b"II*\x00" + struct.pack("<I", ifd_offset))
    out.write(data)
    if out.tell() < ifd_offset:
        out.write(b"\x00")
    out.write(struct.pack("<H", len(tags)))
    for tag, kind, value in tags:
        if kind == short:
            out.write(struct.pack("<HHIHH", tag, kind, 1, value, 0))
        else:
            out.write(struct.pack("<HHII", tag, kind, 1, value))
    out.write(struct.pack("<I", 0))
    return out.getvalue()


def model_files(markers, image_name):
    """The model files IMAGE_modele1.txt .. IMAGE_modeleN.txt for MARKERS,
    N the largest value, as a zip archive (fixed dates, so the same markers
    give the same bytes). Each lists its seeds row by row, a tab between row
    and column, and ends with -1 -1; a model without seeds gets a file with
    the terminator alone."""
    markers = np.asarray(markers)
    count = int(markers.max()) if markers.size else 0
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for k in range(1, count + 1):
            rows, cols = np.nonzero(markers == k)
            lines = [f"{r}\t{c}\n" for r, c in zip(rows.tolist(), cols.tolist())]
            text = "".join(lines) + "-1\t-1\n"
            info = zipfile.ZipInfo(f"{image_name}_modele{k}.txt", date_time=(2000, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, text)
    return out.getvalue()


def _chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload +
            struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))


def png(pixels, level=6):
    """A PNG of PIXELS: (H, W) uint8 grey or (H, W, 4) uint8 RGBA."""
    pixels = np.ascontiguousarray(pixels, dtype=np.uint8)
    if pixels.ndim == 2:
        colour_type, channels = 0, 1
    elif pixels.ndim == 3 and pixels.shape[2] == 4:
        colour_type, channels = 6, 4
    else:
        raise ValueError("png takes (H, W) grey or (H, W, 4) RGBA pixels")
    height, width = pixels.shape[:2]
    rows = np.zeros((height, 1 + width * channels), np.uint8)  # filter byte 0: none
    rows[:, 1:] = pixels.reshape(height, width * channels)
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) +
            _chunk(b"IDAT", zlib.compress(rows.tobytes(), level)) + _chunk(b"IEND", b""))
