#!/usr/bin/env python3
"""tests/interop/mktiff.py: writes the tiny RGB TIFFs the interop tests run
velk on, with nothing but the standard library, so that the batch and
progress tests need none of the readers whose absence the other test skips.

Usage: mktiff.py OUT.tif WIDTH HEIGHT PATTERN [--no-orientation]
PATTERN: flat:R,G,B               every pixel R,G,B
         rows:N:R,G,B:R,G,B       the top N rows in the first colour
         cols:N:R,G,B:R,G,B       the left N columns in the first colour
         quads:C1:C2:C3:C4        top-left, top-right, bottom-left, bottom-right
         noise:SEED               a fixed pseudo-random colour per pixel
"""
import struct
import sys


def colour(text):
    rgb = tuple(int(v) for v in text.split(","))
    assert len(rgb) == 3 and all(0 <= v <= 255 for v in rgb), text
    return rgb


def pixels(width, height, pattern):
    kind, *args = pattern.split(":")
    if kind == "flat":
        c = colour(args[0])
        return lambda r, col: c
    if kind == "rows":
        n, a, b = int(args[0]), colour(args[1]), colour(args[2])
        return lambda r, col: a if r < n else b
    if kind == "cols":
        n, a, b = int(args[0]), colour(args[1]), colour(args[2])
        return lambda r, col: a if col < n else b
    if kind == "quads":
        cs = [colour(a) for a in args]
        return lambda r, col: cs[(2 if r >= height // 2 else 0) + (1 if col >= width // 2 else 0)]
    if kind == "noise":
        state = [int(args[0]) & 0x7FFFFFFF]

        def next_byte():
            state[0] = (state[0] * 1103515245 + 12345) & 0x7FFFFFFF
            return state[0] >> 23

        table = [(next_byte(), next_byte(), next_byte()) for _ in range(width * height)]
        return lambda r, col: table[r * width + col]
    raise SystemExit("mktiff.py: unknown pattern " + pattern)


def main():
    args = [a for a in sys.argv[1:] if a != "--no-orientation"]
    orientation = "--no-orientation" not in sys.argv
    if len(args) != 4:
        raise SystemExit(__doc__)
    out, width, height, pattern = args[0], int(args[1]), int(args[2]), args[3]
    at = pixels(width, height, pattern)
    data = bytes(v for r in range(height) for c in range(width) for v in at(r, c))

    # Little-endian, one strip: header, pixel data, BitsPerSample values, IFD.
    # The IFD must start on a word boundary.
    pad = b"\0" * (len(data) % 2)
    bps_offset = 8 + len(data) + len(pad)
    ifd_offset = bps_offset + 6
    tags = [
        (256, 4, 1, width),
        (257, 4, 1, height),
        (258, 3, 3, bps_offset),
        (259, 3, 1, 1),
        (262, 3, 1, 2),
        (273, 4, 1, 8),
        (277, 3, 1, 3),
        (278, 4, 1, height),
        (279, 4, 1, len(data)),
        (284, 3, 1, 1),
    ]
    if orientation:
        tags.append((274, 3, 1, 1))
    tags.sort()
    ifd = struct.pack("<H", len(tags))
    for tag, kind, count, value in tags:
        packed = struct.pack("<H", value) + b"\0\0" if kind == 3 and count == 1 else struct.pack("<I", value)
        ifd += struct.pack("<HHI", tag, kind, count) + packed
    ifd += struct.pack("<I", 0)
    with open(out, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", ifd_offset) + data + pad + struct.pack("<HHH", 8, 8, 8) + ifd)


main()
