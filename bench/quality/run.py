#!/usr/bin/python3
"""bench/quality/run.py: how well velk's regions match a known segmentation,
against scikit-image's felzenszwalb and slic and OpenCV's graph segmentation
and SLIC, each over a sweep of its coarseness setting and, for each peer, a
grid of its second setting (felzenszwalb's and OpenCV's sigma, the SLICs'
compactness). Writes a Markdown report, the raw scores as JSON and a plot
into bench/quality/results/.

  /usr/bin/python3 bench/quality/run.py --velk build/velk [--quick] [--cpu N]

bench/quality/run.sh installs what is missing, builds velk and runs this.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

# One core means one thread: keep OpenMP and BLAS from starting their own.
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402
import tifffile  # noqa: E402
from skimage.metrics import adapted_rand_error, variation_of_information  # noqa: E402
from skimage.segmentation import felzenszwalb, slic  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import images  # noqa: E402
from benchlib import idlest_core  # noqa: E402

try:
    import cv2
    cv2.setNumThreads(1)
    HAVE_GS = hasattr(getattr(getattr(cv2, "ximgproc", None), "segmentation", None),
                      "createGraphSegmentation")
    HAVE_CVSLIC = hasattr(getattr(cv2, "ximgproc", None), "createSuperpixelSLIC")
except ImportError:
    cv2, HAVE_GS, HAVE_CVSLIC = None, False, False


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def geometric(lo, hi, per_octave):
    """lo, lo * 2^(1/per_octave), ... up to hi, each to three significant
    digits (the text velk's -k receives)."""
    steps = int(round(np.log2(hi / lo) * per_octave))
    vals = [lo * 2 ** (k / per_octave) for k in range(steps + 1)]
    return [float("%.3g" % v) if v < 1000 else float(round(v)) for v in vals]


# ---- the methods: each maps (rgb, setting) to a label image ----

class Velk:
    def __init__(self, path, work):
        self.path, self.work = path, work

    def __call__(self, rgb, c, _second=None):
        src = os.path.join(self.work, "in.tif")
        lab = os.path.join(self.work, "labels.tif")
        tifffile.imwrite(src, rgb, photometric="rgb")
        if os.path.exists(lab):
            os.unlink(lab)
        argv = [self.path, "-S", "2", "-k", "%g" % c, "-L", lab, "-s", src,
                os.path.join(self.work, "out.tif")]
        p = subprocess.run(argv, cwd=self.work, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0 or not os.path.exists(lab):
            sys.exit("quality: %s failed with status %d:\n%s%s" % (
                " ".join(argv), p.returncode, p.stdout.decode(errors="replace"),
                p.stderr.decode(errors="replace")))
        labels = tifffile.imread(lab)
        # The label map's promises, checked on every run: the image's shape,
        # 16-bit unsigned or 32-bit signed samples, labels 1..N without a gap.
        if labels.shape != rgb.shape[:2] or labels.dtype not in (np.uint16, np.int32):
            sys.exit("quality: %s holds %s %s, not %s uint16 or int32" % (
                lab, labels.shape, labels.dtype, rgb.shape[:2]))
        present = np.unique(labels)
        if present[0] != 1 or present[-1] != len(present):
            sys.exit("quality: %s: labels are not 1..N without gaps" % lab)
        return labels


def run_felzenszwalb(rgb, scale, sigma=0.8):
    return felzenszwalb(rgb, scale=scale, sigma=sigma, min_size=20)


def run_slic(rgb, n, compactness=10):
    return slic(rgb, n_segments=int(n), compactness=compactness, start_label=1)


def run_cv_graph(rgb, k, sigma=0.5):
    # OpenCV's own minimum region size is 100 pixels, which cannot make the
    # 400 regions of the finest mosaics on 256 x 256: 20 is felzenszwalb's
    # default and velk's small-region size at this width.
    gs = cv2.ximgproc.segmentation.createGraphSegmentation(sigma=sigma, k=float(k), min_size=20)
    return gs.processImage(np.ascontiguousarray(rgb[..., ::-1]))


def run_cv_slic(rgb, size, ruler=10):
    lab = cv2.cvtColor(np.ascontiguousarray(rgb[..., ::-1]), cv2.COLOR_BGR2Lab)
    s = cv2.ximgproc.createSuperpixelSLIC(lab, algorithm=cv2.ximgproc.SLICO, region_size=int(size),
                                          ruler=float(ruler))
    s.iterate(10)
    s.enforceLabelConnectivity(25)
    return s.getLabels()


def methods(velk, quick):
    """(name, setting name, function, sweep, second setting's name, its
    grid) for every method available. Every sweep steps its method's region
    count by about half an octave (an octave with --quick), so that no
    method gets a closer match to the true count, or more tries at the best
    score, from a finer sweep. Each peer's second setting spans a grid of
    octaves around its default (the default included); velk has none (None),
    so the peers get four or five times velk's tries."""
    per = 1 if quick else 2
    out = [("velk", "C", velk, geometric(1 / 32, 16, per), None, [None]),
           ("felzenszwalb", "scale", run_felzenszwalb, geometric(8, 8192, per),
            "sigma", [0.0, 0.4, 0.8, 1.6]),
           ("slic", "n_segments", run_slic, [int(v) for v in geometric(8, 4096, per)],
            "compactness", [1.0, 3.0, 10.0, 30.0, 100.0])]
    if HAVE_GS:
        out.append(("OpenCV graph", "k", run_cv_graph, geometric(8, 8192, per),
                    "sigma", [0.0, 0.5, 1.0, 2.0]))
    if HAVE_CVSLIC:
        # The count goes as 1 / region_size^2: quarter octaves in the size.
        sizes = sorted({int(round(v)) for v in geometric(4, 64, 2 * per)})
        out.append(("OpenCV SLIC", "region_size", run_cv_slic, sizes,
                    "ruler", [2.5, 5.0, 10.0, 20.0, 40.0]))
    return out


def score(truth, seg):
    vi = float(np.sum(variation_of_information(truth, seg)))
    are = float(adapted_rand_error(truth, seg)[0])
    return vi, are


# ---- summaries ----

def matched(records):
    """Per (image, method, second setting): the record whose region count is
    nearest the truth's (in ratio; ties go to the earlier setting), and the
    best VI and ARE over that sweep."""
    by = {}
    for r in records:
        by.setdefault((r["image"], r["method"], r["second"]), []).append(r)
    out = {}
    for key, rs in by.items():
        near = min(rs, key=lambda r: abs(np.log(r["regions"] / r["truth_regions"])))
        out[key] = {"near": near, "best_vi": min(r["vi"] for r in rs),
                    "best_are": min(r["are"] for r in rs)}
    return out


def best_second(mt, image_names, method, seconds, metric="vi"):
    """The second setting whose matched-count score, averaged over
    IMAGE_NAMES, is lowest (the first of equals)."""
    def mean(second):
        return np.mean([mt[(n, method, second)]["near"][metric] for n in image_names])
    return min(seconds, key=mean)


def best_fixed(records, image_names, method):
    """The (setting, second setting) pair, one for every image, whose mean
    VI over IMAGE_NAMES is lowest: the method as a user runs it, with one
    setting for all."""
    wanted = set(image_names)
    by = {}
    for r in records:
        if r["method"] == method and r["image"] in wanted:
            by.setdefault((r["value"], r["second"]), []).append(r["vi"])
    return min(by, key=lambda k: (np.mean(by[k]), str(k)))


def groups(imgs):
    """Row name -> image names: each family at each level, then each family
    over its levels, then everything."""
    rows = []
    for fam in ("voronoi", "rectangles", "textured"):
        for lv, _, _ in images.LEVELS:
            names = [im["name"] for im in imgs if im["family"] == fam and im["level"] == lv]
            if names:
                rows.append(("%s, %s" % (fam, lv), names))
    for fam in ("voronoi", "rectangles", "textured"):
        names = [im["name"] for im in imgs if im["family"] == fam]
        if names:
            rows.append(("%s, all" % fam, names))
    rows.append(("**all images**", [im["name"] for im in imgs]))
    return rows


def table(rows, method_names, cell, best_of):
    """A Markdown table, one column per method; best_of(values) picks the
    winning value of a row, shown in bold."""
    head = "| images | n | " + " | ".join(method_names) + " |\n"
    head += "|---|---|" + "---|" * len(method_names) + "\n"
    body = ""
    for name, names in rows:
        vals = [cell(names, m) for m in method_names]
        win = best_of([v for v in vals if v is not None])
        body += "| %s | %d | " % (name, len(names)) + " | ".join(
            "-" if v is None else ("**%.3f**" % v if v == win else "%.3f" % v) for v in vals) + " |\n"
    return head + body


def plot(records, method_names, families, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, len(families), figsize=(4.2 * len(families), 6.6),
                             sharex=True, squeeze=False)
    colours = {"velk": "#d62728", "felzenszwalb": "#1f77b4", "slic": "#2ca02c",
               "OpenCV graph": "#9467bd", "OpenCV SLIC": "#8c564b"}
    # Bins of a half octave in found / true region count, centred on 1.
    edges = 2.0 ** (np.arange(-6.25, 6.5, 0.5))
    centres = np.sqrt(edges[:-1] * edges[1:])
    for col, fam in enumerate(families):
        rs = [r for r in records if r["family"] == fam]
        n_images = len({r["image"] for r in rs})
        for row, metric in enumerate(("vi", "are")):
            ax = axes[row][col]
            for m in method_names:
                mr = [r for r in rs if r["method"] == m]
                ratio = np.array([r["regions"] / r["truth_regions"] for r in mr])
                val = np.array([r[metric] for r in mr])
                idx = np.digitize(ratio, edges) - 1
                xs, ys = [], []
                for b in range(len(centres)):
                    sel = val[idx == b]
                    # A bin that few images reach is one image's curve, not the method's.
                    if len(sel) >= max(1, -(-n_images // 3)):
                        xs.append(centres[b])
                        ys.append(np.median(sel))
                ax.plot(xs, ys, marker="o", ms=3, color=colours.get(m),
                        lw=2.2 if m == "velk" else 1.2, label=m)
            ax.axvline(1.0, color="0.6", lw=0.8, ls="--")
            ax.set_xscale("log", base=2)
            ax.grid(True, which="major", color="0.9")
            if row == 0:
                ax.set_title("%s (%d images)" % (fam, n_images))
                ax.set_ylabel("variation of information" if col == 0 else "")
            else:
                ax.set_xlabel("regions found / true regions")
                ax.set_ylabel("adapted Rand error" if col == 0 else "")
    axes[0][0].legend(fontsize=8)
    fig.suptitle("Score against region count (median over images; lower is better)", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--velk", required=True, help="the velk executable")
    ap.add_argument("--quick", action="store_true", help="6 images, sweeps in octaves (about half a minute)")
    ap.add_argument("--cpu", type=int, help="the core to run on (default: the idlest)")
    ap.add_argument("--out", help="the results directory (default bench/quality/results, "
                    "or results/quick with --quick)")
    ap.add_argument("--built", default="", help="what was built, for the report")
    a = ap.parse_args()

    cpu = a.cpu if a.cpu is not None else idlest_core()
    os.sched_setaffinity(0, {cpu})  # velk, run as a child, inherits it
    out = a.out or os.path.join(HERE, "results", *(["quick"] if a.quick else []))
    os.makedirs(out, exist_ok=True)
    velk = os.path.abspath(a.velk)
    work = tempfile.mkdtemp(prefix="velk-quality-")
    try:
        imgs = images.test_set(os.path.join(ROOT, "examples", "astronaut.tif"), quick=a.quick)
        ms = methods(Velk(velk, work), a.quick)
        log("quality: %d images, methods %s, on core %d" % (
            len(imgs), ", ".join("%s (%d settings)" % (m[0], len(m[3]) * len(m[5])) for m in ms), cpu))
        records, seconds = [], {m[0]: 0.0 for m in ms}
        t_start = time.perf_counter()
        for i, im in enumerate(imgs):
            for name, setting, fn, sweep, second_name, grid in ms:
                for second in grid:
                    for v in sweep:
                        t0 = time.perf_counter()
                        seg = fn(im["rgb"], v) if second is None else fn(im["rgb"], v, second)
                        seconds[name] += time.perf_counter() - t0
                        vi, are = score(im["truth"], seg)
                        records.append({"image": im["name"], "family": im["family"],
                                        "level": im["level"], "truth_regions": im["regions"],
                                        "method": name, "setting": setting, "value": v,
                                        "second_setting": second_name, "second": second,
                                        "regions": int(len(np.unique(seg))), "vi": vi,
                                        "are": are})
            log("quality: %2d/%d %s" % (i + 1, len(imgs), im["name"]))
        elapsed = time.perf_counter() - t_start
    finally:
        shutil.rmtree(work, ignore_errors=True)

    names = [m[0] for m in ms]
    grids = {m[0]: m[5] for m in ms}
    second_names = {m[0]: m[4] for m in ms}
    mt = matched(records)
    rows = groups(imgs)
    everything = [im["name"] for im in imgs]
    # Each peer's second setting at its best for all images together, the
    # one the main tables use.
    fixed = {m: best_second(mt, everything, m, grids[m]) for m in names}

    def at_fixed(key_fn):
        def cell(image_names, m):
            vals = [key_fn(mt[(n, m, fixed[m])]) for n in image_names]
            return float(np.mean(vals)) if vals else None
        return cell

    def tuned(metric):
        """The second setting tuned to the row's images: each peer at its
        strongest on that family."""
        def cell(image_names, m):
            second = best_second(mt, image_names, m, grids[m], metric)
            return float(np.mean([mt[(n, m, second)]["near"][metric] for n in image_names]))
        return cell

    def oracle(metric):
        """The best score of each image's whole grid, averaged."""
        def cell(image_names, m):
            return float(np.mean([min(mt[(n, m, g)]["best_" + metric] for g in grids[m])
                                  for n in image_names]))
        return cell

    def ratio_cell(image_names, m):
        vals = [mt[(n, m, fixed[m])]["near"]["regions"] / mt[(n, m, fixed[m])]["near"]["truth_regions"]
                for n in image_names]
        return float(np.median(vals)) if vals else None

    pairs = {m: best_fixed(records, everything, m) for m in names}

    def fixed_pair(metric):
        def cell(image_names, m):
            wanted = set(image_names)
            vals = [r[metric] for r in records if r["method"] == m and r["image"] in wanted and
                    (r["value"], r["second"]) == pairs[m]]
            return float(np.mean(vals)) if vals else None
        return cell

    near_vi = table(rows, names, at_fixed(lambda x: x["near"]["vi"]), min)
    near_are = table(rows, names, at_fixed(lambda x: x["near"]["are"]), min)
    tuned_vi = table(rows, names, tuned("vi"), min)
    pair_vi = table(rows, names, fixed_pair("vi"), min)
    pair_are = table(rows, names, fixed_pair("are"), min)
    best_vi = table(rows, names, oracle("vi"), min)
    best_are = table(rows, names, oracle("are"), min)
    # The count ratio has no winner: bold what is nearest 1.
    near_ratio = table(rows, names, ratio_cell, lambda v: min(v, key=lambda x: abs(np.log(x))))

    # The headline: velk against the best peer, image by image, at the
    # matched setting.
    wins = {"vi": 0, "are": 0}
    for im in imgs:
        for metric in ("vi", "are"):
            ours = mt[(im["name"], "velk", None)]["near"][metric]
            peers = [mt[(im["name"], m, fixed[m])]["near"][metric] for m in names if m != "velk"]
            wins[metric] += ours <= min(peers)

    # Where velk loses, said plainly: each row whose best peer, its second
    # setting tuned to that row, beats velk at matched counts.
    losses = []
    vi_tuned = tuned("vi")
    for row, image_names in rows:
        ours = vi_tuned(image_names, "velk")
        for m in names[1:]:
            theirs = vi_tuned(image_names, m)
            if theirs < ours:
                second = best_second(mt, image_names, m, grids[m])
                losses.append(f"{row.strip('*')}: {m} with {second_names[m]} {second:g} "
                              f"({theirs:.3f} against velk's {ours:.3f})")
    families = [f for f in ("voronoi", "rectangles", "textured") if any(im["family"] == f for im in imgs)]
    png = os.path.join(out, "quality.png")
    plot([r for r in records if r["second"] == fixed[r["method"]]], names, families, png)

    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    cmd = "bash bench/quality/run.sh" + (" --quick" if a.quick else "")
    sweeps = "\n".join(
        "- %s: `%s` = %s%s" % (n, st, ", ".join("%g" % v for v in sw),
                               "" if sn is None else "; `%s` = %s (best for all images: %g)" % (
                                   sn, ", ".join("%g" % g for g in gr), fixed[n]))
        for n, st, _, sw, sn, gr in ms)
    fixed_pairs = "\n".join(
        "- %s: `%s` = %g%s" % (n, st, pairs[n][0], "" if sn is None else
                               ", `%s` = %g" % (sn, pairs[n][1]))
        for n, st, _, _, sn, _ in ms)
    missing = []
    if not HAVE_GS:
        missing.append("OpenCV's graph segmentation (cv2.ximgproc.segmentation is missing)")
    if not HAVE_CVSLIC:
        missing.append("OpenCV's SLIC (cv2.ximgproc.createSuperpixelSLIC is missing)")
    def para(text):
        return textwrap.fill(" ".join(text.split()), 96, break_on_hyphens=False)

    head = para(f"""Measured on {when} (the machine's clock) with `{cmd}`{(" on " + a.built) if a.built else ""},
        pinned to core {cpu} ({platform.machine()}, Python {platform.python_version()}, numpy
        {np.__version__}, scikit-image {__import__("skimage").__version__}, OpenCV
        {cv2.__version__ if cv2 else "absent"}). {len(imgs)} images of 256 x 256, {len(records)}
        segmentations scored in {elapsed:.0f} s.{(" Left out: " + "; ".join(missing) + ".") if missing else ""}""")
    timing = para(f"""Segmentation time per image, summed over each grid (velk as a whole process,
        TIFF writing and reading included; the peers as one call in this process):
        {", ".join("%s %.2f s" % (n, seconds[n] / len(imgs)) for n in names)}.""")
    headline = para(f"""Headline: at the setting whose region count is nearest the truth's (each peer's
        second setting at its best for all images), velk has the lowest variation of information
        of all methods on {wins["vi"]} of {len(imgs)} images and the lowest adapted Rand error on
        {wins["are"]} of {len(imgs)}.""")
    where = ("Where velk loses (variation of information at matched counts, each peer's second "
             "setting tuned to the row):\n\n" + "\n".join("- " + x for x in losses)
             if losses else "velk loses on no row, even against each peer tuned to the row.")
    md = f"""# Segmentation quality

{head}

Sweeps:

{sweeps}

{timing}

{headline}

{where}

## At matched region count: variation of information (lower is better)

Each method at the setting of its sweep whose region count is nearest the
truth's (by ratio), each peer's second setting at its best for all images,
averaged over the images of the row; bold marks the best.

{near_vi}
## At matched region count: adapted Rand error (lower is better)

{near_are}
## At matched region count, each peer tuned to the row: variation of information

As above, but each peer's second setting is the best for the row's images:
each peer at its strongest on that family, velk as it is.

{tuned_vi}
## Regions found / true regions at the matched setting (median)

{near_ratio}
## At its best fixed setting: variation of information

Each method with one setting and one second setting for every image, the
pair with the lowest mean over all images, with no count matching: the
method as a user runs it without knowing the truth. The pairs:

{fixed_pairs}

{pair_vi}
## At its best fixed setting: adapted Rand error

{pair_are}
## Best over the grid: variation of information

The lowest score of each image's whole grid, whatever its region count,
averaged: an oracle that knows the truth.

{best_vi}
## Best over the grid: adapted Rand error

{best_are}"""
    with open(os.path.join(out, "quality.md"), "w") as f:
        f.write(md)
    with open(os.path.join(out, "quality.json"), "w") as f:
        json.dump({"when": when, "cpu": cpu, "built": a.built, "quick": a.quick,
                   "seconds": seconds, "fixed_second": fixed,
                   "fixed_pairs": {m: list(p) for m, p in pairs.items()},
                   "losses": losses, "records": records}, f, indent=0)
    if not a.quick and a.out is None:
        shutil.copyfile(png, os.path.join(HERE, "quality.png"))
    print(md)
    log("quality: wrote %s/quality.{md,json,png}" % out)


if __name__ == "__main__":
    main()
