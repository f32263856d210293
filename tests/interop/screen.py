#!/usr/bin/env python3
"""tests/interop/screen.py: what a terminal shows after it has been sent the
bytes of a transcript, for the few controls velk's progress display uses:
carriage return, line feed and erase to the end of the line (ESC [ K).

Usage: screen.py TRANSCRIPT
Prints the finished lines, each with its line feed, then the line the cursor
is on, without one, when anything is left on it. Any other control sequence
is an error: the progress display would be sending something new.
"""
import sys

data = open(sys.argv[1], "rb").read().decode("latin-1")
out, line, col, i = [], [], 0, 0
while i < len(data):
    ch = data[i]
    if data.startswith("\x1b[K", i):
        del line[col:]
        i += 3
        continue
    if ch == "\x1b":
        sys.exit("screen.py: an unknown control sequence at byte %d: %r" % (i, data[i : i + 8]))
    if ch == "\r":
        col = 0
    elif ch == "\n":
        out.append("".join(line) + "\n")
        line, col = [], 0
    else:
        line[len(line) : col] = " " * (col - len(line))
        line[col : col + 1] = ch
        col += 1
    i += 1
sys.stdout.write("".join(out) + "".join(line))
