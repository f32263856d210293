"""bench/cancel_latency.py: how soon velk.segment raises KeyboardInterrupt
after SIGINT. A child process makes a WIDTH x HEIGHT image and segments it;
the parent sends SIGINT DELAY seconds after the child says it starts, for
each delay given, and prints the time from the signal to the exception
(both read on CLOCK_MONOTONIC).
Usage: /usr/bin/python3 bench/cancel_latency.py [WIDTH HEIGHT [DELAY...]]
(default 10000 x 10000, delays 0.5 2 5 8 s)."""
import os
import signal
import subprocess
import sys
import time

CHILD = r"""
import signal, sys, time
import numpy as np
import velk
# A job started in the background ignores SIGINT; Python then installs no
# handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)
w, h = int(sys.argv[1]), int(sys.argv[2])
rows = np.arange(h, dtype=np.uint32)[:, None] // 97
cols = np.arange(w, dtype=np.uint32)[None, :] // 131
band = ((rows + cols) % 5).astype(np.uint8)
image = np.empty((h, w, 3), np.uint8)
noise = np.random.default_rng(1).integers(0, 9, (h, w), dtype=np.uint8)
image[..., 0] = 40 * band + noise
image[..., 1] = 200 - 30 * band + noise
image[..., 2] = 90 + noise
print("start", flush=True)
try:
    velk.segment(image)
    print("finished", time.monotonic(), flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def main():
    w, h = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) > 2 else (10000, 10000)
    delays = [float(d) for d in sys.argv[3:]] or [0.5, 2, 5, 8]
    for delay in delays:
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(w), str(h)],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "start"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        what, when = child.stdout.readline().split()
        child.wait()
        print(f"{w} x {h}: SIGINT {delay:.1f} s after the start: {what} "
              f"{1e3 * (float(when) - sent):.1f} ms after the signal")


if __name__ == "__main__":
    main()
