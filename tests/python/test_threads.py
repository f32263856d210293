# tests/python/test_threads.py: eight images segmented on eight threads at
# once give, image by image, what the same calls give one after another. The
# random-colour rendering draws from each run's own generator and the
# model renderings move the forest's lagging copies, so any state shared
# between runs, or a buffer reused across calls, shows up here.
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import velk
from support import ASTRONAUT, model_markers


def jobs():
    image = velk.imread(ASTRONAUT)
    markers = model_markers(ASTRONAUT, 3, image.shape[:2])
    variants = [
        (image, None, 1.0),
        (image, markers, 1.0),
        (image[::-1], None, 1.0),
        (image[:, ::-1], markers[:, ::-1], 1.0),
        (image[..., [2, 0, 1, 3]], None, 1.0),
        (np.rot90(image), None, 2.0),
        (image[40:460, 30:500, :3], markers[40:460, 30:500], 0.5),
        ((image // 2 + 60).astype(np.uint8), None, 1.0),
    ]
    return [(np.ascontiguousarray(i), m, c) for i, m, c in variants]


def run(job):
    image, markers, coarseness = job
    seg = velk.segment(image, coarseness=coarseness, markers=markers)
    out = [seg.render(style=s, white_borders=w) for s in range(4) for w in (False, True)]
    out += [seg.export(k) for k in range(seg.n_exports)]
    out += [seg.labels, seg.table(), seg.adjacency()]
    return out


def test_threads_give_the_sequential_results():
    work = jobs()
    sequential = [run(job) for job in work]
    with ThreadPoolExecutor(max_workers=8) as pool:
        threaded = list(pool.map(run, work))
    for n, (want, got) in enumerate(zip(sequential, threaded)):
        assert len(want) == len(got), n
        for k, (a, b) in enumerate(zip(want, got)):
            np.testing.assert_array_equal(a, b, err_msg=f"image {n}, output {k}")
