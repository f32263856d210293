"""bench/benchlib.py: what the benchmark scripts share (run.sh, models.sh
and quality/run.py): the choice of the core to pin the measured processes
to, and the photographs they measure, made once into the cache."""
import os
import time


def idlest_cores(n):
    """The n allowed cores with the most idle time over one second, idlest
    first."""
    a = _idle()
    time.sleep(1.0)
    b = _idle()
    allowed = os.sched_getaffinity(0)
    ranked = sorted((c for c in b if c in allowed and c in a), key=lambda c: a[c] - b[c])
    return ranked[:n]


def _idle():
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            name = line.split()[0]
            if name.startswith("cpu") and name != "cpu":
                v = [int(x) for x in line.split()[1:]]
                out[int(name[3:])] = v[3] + v[4]
    return out


def idlest_core():
    """The allowed core with the most idle time over one second."""
    return idlest_cores(1)[0]


def save_rgb(path, arr):
    """Writes an (H, W, 3) uint8 array as an uncompressed RGB TIFF, whole or
    not at all."""
    from PIL import Image
    tmp = path + ".part"
    Image.fromarray(arr, "RGB").save(tmp, format="TIFF", compression=None)
    os.replace(tmp, path)


def photo(root, cache, w, h):
    """The sample photograph upscaled twice (1024 x 1024) and tiled, each
    tile mirrored against its neighbours so the texture has no seams; made
    once as cache/photo-WxH.tif, which every script reads."""
    import numpy as np
    from PIL import Image
    path = os.path.join(cache, "photo-%dx%d.tif" % (w, h))
    if not os.path.exists(path):
        src = Image.open(os.path.join(root, "examples", "astronaut.tif")).convert("RGB")
        tile = np.asarray(src.resize((1024, 1024), Image.BICUBIC))
        row = np.concatenate([tile, tile[:, ::-1]], axis=1)
        block = np.concatenate([row, row[::-1]], axis=0)  # 2048 x 2048, seamless when repeated
        reps_y, reps_x = -(-h // 2048), -(-w // 2048)
        big = np.tile(block, (reps_y, reps_x, 1))[:h, :w]
        save_rgb(path, np.ascontiguousarray(big))
    return path
