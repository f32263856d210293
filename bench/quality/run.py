#!/usr/bin/python3
"""bench/quality/run.py: how well velk's regions match a known segmentation,
against scikit-image's felzenszwalb and slic and OpenCV's graph segmentation
and SLIC, each over a grid of two settings: the one that sets its region
count, and a second one (smoothing, compactness, small-region size) tuned
the same way for every method. Writes a Markdown report, the raw scores as
JSON and a plot into bench/quality/results/.

  /usr/bin/python3 bench/quality/run.py --velk build/velk [--quick] [--cpu N] [--jobs N]

bench/quality/run.sh installs what is missing, builds velk and runs this.
"""

import argparse
import datetime
import itertools
import json
import multiprocessing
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
from benchlib import idlest_cores  # noqa: E402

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


# ---- the methods: each maps (rgb, first setting, second setting) to a label image ----

class Velk:
    def __init__(self, path, work):
        self.path, self.work = path, work

    def __call__(self, rgb, c, z):
        src = os.path.join(self.work, "in.tif")
        lab = os.path.join(self.work, "labels.tif")
        tifffile.imwrite(src, rgb, photometric="rgb")
        if os.path.exists(lab):
            os.unlink(lab)
        argv = [self.path, "-S", "2", "-k", "%g" % c, "-z", "%d" % z, "-L", lab, "-s", src,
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


def run_felzenszwalb(rgb, scale, sigma):
    return felzenszwalb(rgb, scale=scale, sigma=sigma, min_size=20)


def run_slic(rgb, n, compactness):
    return slic(rgb, n_segments=int(n), compactness=compactness, start_label=1)


def run_cv_graph(rgb, k, sigma):
    # OpenCV's own minimum region size is 100 pixels, which cannot make the
    # 400 regions of the finest mosaics on 256 x 256: 20 is felzenszwalb's
    # default and velk's small-region size at this width.
    gs = cv2.ximgproc.segmentation.createGraphSegmentation(sigma=sigma, k=float(k), min_size=20)
    return gs.processImage(np.ascontiguousarray(rgb[..., ::-1]))


def run_cv_slic(rgb, size, ruler):
    # SLICO adapts its compactness region by region and ignores the ruler,
    # so ruler 0 stands for SLICO and the others for plain SLIC with that
    # ruler: the second setting is the compactness, adaptive or fixed.
    lab = cv2.cvtColor(np.ascontiguousarray(rgb[..., ::-1]), cv2.COLOR_BGR2Lab)
    if ruler == 0:
        s = cv2.ximgproc.createSuperpixelSLIC(lab, algorithm=cv2.ximgproc.SLICO,
                                              region_size=int(size))
    else:
        s = cv2.ximgproc.createSuperpixelSLIC(lab, algorithm=cv2.ximgproc.SLIC,
                                              region_size=int(size), ruler=float(ruler))
    s.iterate(10)
    s.enforceLabelConnectivity(25)
    return s.getLabels()


def methods(velk, quick):
    """(name, first setting, function, first sweep, second setting, second
    grid, the second's default) for every method available.
    The first sweep sets the region count and steps it by about half an
    octave (an octave with --quick), so that no method gets a closer match
    to the true count, or more tries at the best score, from a finer sweep.
    Every second grid has seven values in octaves, from an eighth of the
    default to 8 times it, the lowest replaced by 0 where 0 means something
    (no smoothing, no small-region sweep, OpenCV's adaptive SLICO); --quick
    keeps the second, fourth and sixth, and the default."""
    per = 1 if quick else 2

    def second(grid, default):
        return sorted(set(grid[1::2]) | {default}) if quick else grid

    out = [("velk", "C", velk, geometric(1 / 32, 16, per),
            "z", second([0, 5, 10, 20, 40, 80, 160], 20), 20),
           ("felzenszwalb", "scale", run_felzenszwalb, geometric(8, 8192, per),
            "sigma", second([0, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4], 0.8), 0.8),
           ("slic", "n_segments", run_slic, [int(v) for v in geometric(8, 4096, per)],
            "compactness", second([1.25, 2.5, 5, 10, 20, 40, 80], 10), 10)]
    if HAVE_GS:
        out.append(("OpenCV graph", "k", run_cv_graph, geometric(8, 8192, per),
                    "sigma", second([0, 0.125, 0.25, 0.5, 1, 2, 4], 0.5), 0.5))
    if HAVE_CVSLIC:
        # The count goes as 1 / region_size^2: quarter octaves in the size.
        sizes = sorted({int(round(v)) for v in geometric(4, 64, 2 * per)})
        out.append(("OpenCV SLIC", "region_size", run_cv_slic, sizes,
                    "ruler", second([0, 2.5, 5, 10, 20, 40, 80], 0), 0))
    return out


def score(truth, seg):
    vi = float(np.sum(variation_of_information(truth, seg)))
    are = float(adapted_rand_error(truth, seg)[0])
    return vi, are


# ---- the workers: one image at a time, each worker on a core of its own ----

WORKER = {}


def start_worker(cores, velk_path, work_root, quick):
    """Pins this worker to a core nobody else took (velk, run as a child,
    inherits it) and gives it a directory of its own for velk's files."""
    core = cores.get()
    os.sched_setaffinity(0, {core})
    work = tempfile.mkdtemp(prefix="worker-%d-" % core, dir=work_root)
    WORKER.update(core=core, methods=methods(Velk(velk_path, work), quick))


def segment_image(im):
    """Every method at every pair of settings on one image: the records and
    the seconds each method took."""
    records, seconds = [], {}
    for name, first, fn, sweep, second, grid, _ in WORKER["methods"]:
        seconds[name] = 0.0
        for v2, v1 in itertools.product(grid, sweep):
            t0 = time.perf_counter()
            seg = fn(im["rgb"], v1, v2)
            seconds[name] += time.perf_counter() - t0
            vi, are = score(im["truth"], seg)
            records.append({"image": im["name"], "family": im["family"],
                            "level": im["level"], "truth_regions": im["regions"],
                            "method": name, "setting": first, "value": v1,
                            "second": second, "value2": v2,
                            "regions": int(len(np.unique(seg))), "vi": vi, "are": are})
    return im["name"], WORKER["core"], records, seconds


# ---- summaries ----

def index(records):
    """(image, method) -> second value -> the records of that second value,
    in sweep order."""
    by = {}
    for r in records:
        by.setdefault((r["image"], r["method"]), {}).setdefault(r["value2"], []).append(r)
    return by


def nearest(rs):
    """The record whose region count is nearest the truth's, in ratio;
    ties go to the earlier setting of the sweep."""
    return min(rs, key=lambda r: abs(np.log(r["regions"] / r["truth_regions"])))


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


def table(rows, method_names, cell, best_of=min):
    """A Markdown table, one column per method. cell(names, m) gives a
    value and a note (or None); best_of(values) picks the winning value of
    a row, shown in bold."""
    head = "| images | n | " + " | ".join(method_names) + " |\n"
    head += "|---|---|" + "---|" * len(method_names) + "\n"
    body = ""
    for name, names in rows:
        cells = [cell(names, m) for m in method_names]
        vals = [c[0] for c in cells if c is not None]
        win = best_of(vals) if vals else None

        def text(c):
            if c is None:
                return "-"
            t = "%.3f" % c[0]
            t = "**%s**" % t if c[0] == win else t
            return t + (" (%s)" % c[1] if c[1] else "")
        body += "| %s | %d | " % (name, len(names)) + " | ".join(text(c) for c in cells) + " |\n"
    return head + body


def plot(records, method_names, chosen, families, path):
    """Score against region count, each method at the second setting
    chosen for the family (its best mean VI at matched count)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, len(families), figsize=(4.2 * len(families), 6.8),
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
                second, v2 = chosen[(fam, m)]
                mr = [r for r in rs if r["method"] == m and r["value2"] == v2]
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
                        lw=2.2 if m == "velk" else 1.2, label="%s, %s %g" % (m, second, v2))
            ax.axvline(1.0, color="0.6", lw=0.8, ls="--")
            ax.set_xscale("log", base=2)
            ax.grid(True, which="major", color="0.9")
            if row == 0:
                ax.set_title("%s (%d images)" % (fam, n_images))
                ax.set_ylabel("variation of information" if col == 0 else "")
                ax.legend(fontsize=7)
            else:
                ax.set_xlabel("regions found / true regions")
                ax.set_ylabel("adapted Rand error" if col == 0 else "")
    fig.suptitle("Score against region count, each method at its best second setting for the "
                 "family (median over images; lower is better)", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--velk", required=True, help="the velk executable")
    ap.add_argument("--quick", action="store_true",
                    help="6 images, sweeps in octaves, 3 second settings (about a minute)")
    ap.add_argument("--cpu", type=int, help="the core to run on with one job (default: the idlest)")
    ap.add_argument("--jobs", type=int, default=1,
                    help="images segmented at once, each job pinned to one of the idlest cores")
    ap.add_argument("--out", help="the results directory (default bench/quality/results, "
                    "or results/quick with --quick)")
    ap.add_argument("--built", default="", help="what was built, for the report")
    a = ap.parse_args()
    if a.jobs < 1 or (a.cpu is not None and a.jobs != 1):
        ap.error("--jobs takes 1 or more, and --cpu goes with one job only")

    cores = [a.cpu] if a.cpu is not None else idlest_cores(a.jobs)
    out = a.out or os.path.join(HERE, "results", *(["quick"] if a.quick else []))
    os.makedirs(out, exist_ok=True)
    velk = os.path.abspath(a.velk)
    work_root = tempfile.mkdtemp(prefix="velk-quality-")
    ms = methods(None, a.quick)
    imgs = images.test_set(os.path.join(ROOT, "examples", "astronaut.tif"), quick=a.quick)
    log("quality: %d images, methods %s, on core%s %s" % (
        len(imgs), ", ".join("%s (%d x %d settings)" % (m[0], len(m[3]), len(m[5])) for m in ms),
        "s" if len(cores) > 1 else "", ", ".join(map(str, cores))))
    records, seconds = [], {m[0]: 0.0 for m in ms}
    t_start = time.perf_counter()
    try:
        ctx = multiprocessing.get_context("fork")
        queue = ctx.Queue()
        for c in cores:
            queue.put(c)
        with ctx.Pool(len(cores), initializer=start_worker,
                      initargs=(queue, velk, work_root, a.quick)) as pool:
            for i, (name, core, rs, secs) in enumerate(pool.imap(segment_image, imgs)):
                records += rs
                for m, t in secs.items():
                    seconds[m] += t
                log("quality: %2d/%d %s (core %d)" % (i + 1, len(imgs), name, core))
    finally:
        shutil.rmtree(work_root, ignore_errors=True)
    elapsed = time.perf_counter() - t_start

    names = [m[0] for m in ms]
    second_name = {m[0]: m[4] for m in ms}
    defaults = {m[0]: m[6] for m in ms}
    by = index(records)
    rows = groups(imgs)

    def label(m, v2):
        if m == "OpenCV SLIC" and v2 == 0:
            return "SLICO"
        return "%s %g" % (second_name[m], v2)

    def mean_near(image_names, m, v2, metric):
        return float(np.mean([nearest(by[(n, m)][v2])[metric] for n in image_names]))

    def at_default(metric):
        return lambda image_names, m: (mean_near(image_names, m, defaults[m], metric), None)

    def tuned_second(image_names, m, metric):
        """The second setting whose mean score at matched count is lowest
        over these images, and that score."""
        grid = sorted(by[(image_names[0], m)])
        return min(((mean_near(image_names, m, v2, metric), v2) for v2 in grid),
                   key=lambda x: x[0])

    def at_tuned(metric):
        def cell(image_names, m):
            val, v2 = tuned_second(image_names, m, metric)
            return val, label(m, v2)
        return cell

    def scores_by_pair(image_names, m, metric):
        """(first value, second value) -> the scores of these images at it."""
        per_setting = {}
        for n in image_names:
            for v2, rs in by[(n, m)].items():
                for r in rs:
                    per_setting.setdefault((r["value"], v2), []).append(r[metric])
        return per_setting

    def pair_label(m, pair):
        return "%s %g, %s" % (by[(everything[0], m)][pair[1]][0]["setting"], pair[0],
                              label(m, pair[1]))

    def fixed(metric):
        """The one pair of settings with the lowest mean score over these
        images, whatever region count it gives each."""
        def cell(image_names, m):
            pair, vals = min(scores_by_pair(image_names, m, metric).items(),
                             key=lambda kv: np.mean(kv[1]))
            return float(np.mean(vals)), pair_label(m, pair)
        return cell

    # The views with one choice for the whole set, as a user who cannot
    # tune to the family would have: the second setting at matched count,
    # or the pair of settings, that does best over all the images.
    everything = [im["name"] for im in imgs]
    global_second = {(m, metric): tuned_second(everything, m, metric)[1]
                     for m in names for metric in ("vi", "are")}
    global_pair = {(m, metric): min(scores_by_pair(everything, m, metric).items(),
                                    key=lambda kv: np.mean(kv[1]))[0]
                   for m in names for metric in ("vi", "are")}

    def at_global_second(metric):
        def cell(image_names, m):
            v2 = global_second[(m, metric)]
            return mean_near(image_names, m, v2, metric), None
        return cell

    def at_global_pair(metric):
        def cell(image_names, m):
            v1, v2 = global_pair[(m, metric)]
            return float(np.mean([r[metric] for n in image_names for r in by[(n, m)][v2]
                                  if r["value"] == v1])), None
        return cell

    def oracle(metric):
        def cell(image_names, m):
            return float(np.mean([min(r[metric] for rs in by[(n, m)].values() for r in rs)
                                  for n in image_names])), None
        return cell

    def ratio_tuned(image_names, m):
        _, v2 = tuned_second(image_names, m, "vi")
        return float(np.median([nearest(by[(n, m)][v2])["regions"] / nearest(by[(n, m)][v2])
                                ["truth_regions"] for n in image_names])), label(m, v2)

    tables = {}
    for metric in ("vi", "are"):
        tables[("default", metric)] = table(rows, names, at_default(metric))
        tables[("tuned", metric)] = table(rows, names, at_tuned(metric))
        tables[("fixed", metric)] = table(rows, names, fixed(metric))
        tables[("oracle", metric)] = table(rows, names, oracle(metric))
        tables[("global second", metric)] = table(rows, names, at_global_second(metric))
        tables[("global pair", metric)] = table(rows, names, at_global_pair(metric))

    def by_both(m, choice, show):
        vi, are = show(m, choice[(m, "vi")]), show(m, choice[(m, "are")])
        return vi if vi == are else "%s (by the Rand error: %s)" % (vi, are)
    chosen_once = "\n".join("- %s: at matched count %s; fixed %s" % (
        m, by_both(m, global_second, label), by_both(m, global_pair, pair_label)) for m in names)
    # The count ratio has no winner: bold what is nearest 1.
    near_ratio = table(rows, names, ratio_tuned, lambda v: min(v, key=lambda x: abs(np.log(x))))

    # The headline: velk against the best peer, image by image, at matched
    # count, each method at the second setting best for the image's family.
    families = [f for f in ("voronoi", "rectangles", "textured")
                if any(im["family"] == f for im in imgs)]
    chosen, wins = {}, {"vi": 0, "are": 0}
    for fam in families:
        fam_names = [im["name"] for im in imgs if im["family"] == fam]
        for metric in ("vi", "are"):
            pick = {m: tuned_second(fam_names, m, metric)[1] for m in names}
            if metric == "vi":
                chosen.update({(fam, m): (second_name[m], v2) for m, v2 in pick.items()})
            for n in fam_names:
                ours = nearest(by[(n, "velk")][pick["velk"]])[metric]
                peers = [nearest(by[(n, m)][pick[m]])[metric] for m in names if m != "velk"]
                wins[metric] += ours <= min(peers)

    # Where velk loses, found rather than written: every row of the tuned
    # and fixed tables in which a peer scores lower than velk.
    losses = []
    for kind, make, what in (("tuned", at_tuned, "at matched count, second setting tuned"),
                             ("global second", at_global_second,
                              "at matched count, one second setting for all images"),
                             ("fixed", fixed, "at the best fixed setting"),
                             ("global pair", at_global_pair, "at one fixed setting for all images")):
        for metric, mname in (("vi", "VI"), ("are", "ARE")):
            for row, image_names in rows:
                vals = {m: make(metric)(image_names, m) for m in names}
                best = min((m for m in names if m != "velk"), key=lambda m: vals[m][0])
                if vals[best][0] < vals["velk"][0]:
                    def setting(m):
                        return " (%s)" % vals[m][1] if vals[m][1] else ""
                    losses.append("- %s, %s, %s: velk %.4f%s, %s %.4f%s" % (
                        row.strip("*"), what, mname, vals["velk"][0], setting("velk"), best,
                        vals[best][0], setting(best)))

    png = os.path.join(out, "quality.png")
    plot(records, names, chosen, families, png)

    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    cmd = "bash bench/quality/run.sh" + (" --quick" if a.quick else "") + (
        " --jobs %d" % a.jobs if a.jobs > 1 else "")
    sweeps = "\n".join("- %s: `%s` = %s; `%s` = %s (default %s)" % (
        n, f, ", ".join("%g" % v for v in sw), sn, ", ".join(
            "SLICO" if n == "OpenCV SLIC" and v == 0 else "%g" % v for v in g),
        "SLICO" if n == "OpenCV SLIC" and d == 0 else "%g" % d)
        for n, f, _, sw, sn, g, d in ms)
    missing = []
    if not HAVE_GS:
        missing.append("OpenCV's graph segmentation (cv2.ximgproc.segmentation is missing)")
    if not HAVE_CVSLIC:
        missing.append("OpenCV's SLIC (cv2.ximgproc.createSuperpixelSLIC is missing)")

    def para(text):
        return textwrap.fill(" ".join(text.split()), 96, break_on_hyphens=False)

    head = para(f"""Measured on {when} (the machine's clock) with `{cmd}`{(" on " + a.built) if a.built else ""},
        each job pinned to a core of its own (core{"s" if len(cores) > 1 else ""}
        {", ".join(map(str, cores))}; {platform.machine()}, Python {platform.python_version()}, numpy
        {np.__version__}, scikit-image {__import__("skimage").__version__}, OpenCV
        {cv2.__version__ if cv2 else "absent"}). {len(imgs)} images of 256 x 256, {len(records)}
        segmentations scored in {elapsed:.0f} s.{(" Left out: " + "; ".join(missing) + ".") if missing else ""}""")
    timing = para(f"""Segmentation time per image, summed over each grid (velk as a whole process,
        TIFF writing and reading included; the peers as one call in their process; cores shared
        with other work, so a rough guide):
        {", ".join("%s %.2f s" % (n, seconds[n] / len(imgs)) for n in names)}.""")
    headline = para(f"""Headline: at the setting whose region count is nearest the truth's, each
        method's second setting the best for the image's family, velk has the lowest variation of
        information of all methods on {wins["vi"]} of {len(imgs)} images and the lowest adapted
        Rand error on {wins["are"]} of {len(imgs)}.""")
    lose_text = "\n".join(losses) if losses else "- nowhere in these tables."
    md = f"""# Segmentation quality

{head}

Every method runs over a grid of two settings: the first sets its region count, the second
(velk's small-region size `-z`, the smoothing of felzenszwalb and OpenCV's graph segmentation,
the compactness of both SLICs) runs over seven values in octaves around its default for every
method alike. Grids:

{sweeps}

{timing}

{headline}

## Where velk loses

Every row below in which a peer scores lower than velk, velk's setting and the best peer's in
brackets:

{lose_text}

## At matched region count, second setting tuned: variation of information (lower is better)

For each image, the setting of the first sweep whose region count is nearest the truth's (by
ratio), at each value of the second setting; then, row by row, the second value with the
lowest mean over the row's images (in brackets). Bold marks the best.

{tables[("tuned", "vi")]}
## At matched region count, second setting tuned: adapted Rand error

{tables[("tuned", "are")]}
## Regions found / true regions at those settings (median; the second setting of the VI table)

{near_ratio}
## At the best fixed setting: variation of information

One pair of settings for all the row's images, the pair with the lowest mean score (in
brackets), as a user who sets a method once would; the images' true counts differ, so this
also scores how well one setting carries over.

{tables[("fixed", "vi")]}
## At the best fixed setting: adapted Rand error

{tables[("fixed", "are")]}
## At matched region count, one second setting for all images: variation of information

As the tuned tables, but each method's second setting is the one with the lowest mean over all
the images, the same for every row; and, last, one fixed pair of settings for all images. The
choices, each made by the measure of its table:

{chosen_once}

{tables[("global second", "vi")]}
## At matched region count, one second setting for all images: adapted Rand error

{tables[("global second", "are")]}
## At one fixed setting for all images: variation of information

{tables[("global pair", "vi")]}
## At one fixed setting for all images: adapted Rand error

{tables[("global pair", "are")]}
## At matched region count, second setting at its default: variation of information

{tables[("default", "vi")]}
## At matched region count, second setting at its default: adapted Rand error

{tables[("default", "are")]}
## Best over the grid: variation of information

The lowest score of each image's grid, whatever its region count, averaged.

{tables[("oracle", "vi")]}
## Best over the grid: adapted Rand error

{tables[("oracle", "are")]}"""
    with open(os.path.join(out, "quality.md"), "w") as f:
        f.write(md)
    with open(os.path.join(out, "quality.json"), "w") as f:
        json.dump({"when": when, "cores": cores, "built": a.built, "quick": a.quick,
                   "seconds": seconds, "records": records}, f, indent=0)
    if not a.quick and a.out is None:
        shutil.copyfile(png, os.path.join(HERE, "quality.png"))
    print(md)
    log("quality: wrote %s/quality.{md,json,png}" % out)


if __name__ == "__main__":
    main()
