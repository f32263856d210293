#!/usr/bin/env bash
# bench/run.sh: velk timed as a whole process against two peer segmenters
# (OpenCV graph segmentation, scikit-image felzenszwalb) on the same images,
# and against floor programs (bench/floor) that do the least work of each
# part of a run. Makes its inputs in bench/.cache, builds velk and the
# floors in build-bench (and velk with stage times in build-bench/stage-times),
# prints one table row per image and a floor table per photo size, and writes
# both to bench/.cache/results-*.md.
#
#   bash bench/run.sh [--sizes 1,4,12,24] [--quick] [--no-peers] [--all]
#                     [--cpu N] [--reps N] [--threads 1,2,4,8] [--cpus LIST]
#                     [--idle SECONDS]
#
# --sizes   photo sizes in Mpx, from 1 4 12 24 (default: all four)
# --quick   a smoke run: the 1 Mpx photo only, no peers, no stripes
# --no-peers  velk only
# --all     also run felzenszwalb above 4 Mpx (it takes minutes there)
# --cpu N   the core every measured process is pinned to (default: the core
#           that was idlest over one second before the run)
# --reps N  runs per measurement, the minimum wall time kept (default 3)
# --threads the thread counts (-j) of the threads table, 1 first (default
#           1,2,4,8; --quick: 1,8); each count's runs are interleaved
# --cpus L  the cores the threads table's runs are pinned to, the first N
#           for -j N (default: the idlest cores over one second)
# --idle S  the pause before each run of the idle table (default 60; 0 leaves
#           the table out; --quick: 0): every thread count, whole process
#           and stages, one run each after S seconds in which the benchmark
#           runs nothing, so that memory freed before it may have gone back
#           to the host and the run's first touches fault again
# --rev R   measure the committed revision R (exported into bench/.cache and
#           built there) instead of the working tree in build-bench
#
# Absolute times on a shared machine move by up to three times between runs;
# compare only the ratios of one run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$root/bench/lib.sh"  # also sets build, cache and python

sizes=1,4,12,24
quick=0
peers=1
all=0
cpu=
reps=3
rev=
threads=
cpus=
idle=
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes=$2; shift 2 ;;
    --sizes=*) sizes=${1#*=}; shift ;;
    --quick) quick=1; shift ;;
    --no-peers) peers=0; shift ;;
    --all) all=1; shift ;;
    --cpu) cpu=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --rev) rev=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    -h|--help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ "$quick" = 1 ]; then
  sizes=1
  peers=0
  threads=${threads:-1,8}
  idle=${idle:-0}
fi
threads=${threads:-1,2,4,8}
idle=${idle:-60}

# ---- setup: the peers' packages, installed when missing and we are root ----
need=()
"$python" -c 'import numpy, PIL' 2>/dev/null || need+=(python3-numpy python3-pil)
if [ "$peers" = 1 ]; then
  "$python" -c 'import cv2' 2>/dev/null || need+=(python3-opencv)
  "$python" -c 'import skimage' 2>/dev/null || need+=(python3-skimage)
fi
command -v taskset >/dev/null || need+=(util-linux)
[ -x /usr/bin/time ] || need+=(time)
bench_install run.sh "${need[@]}"

# ---- build: always rebuild, so that the current sources are measured ----
mkdir -p "$cache"
bench_source "$root" "$cache" "$rev"
# The whole-process rows time velk as it ships, without the stage lines.
bench_build_velk "$src" "$build"
velk="$build/velk"
[ -x "$velk" ] || { echo "run.sh: no velk at $velk" >&2; exit 1; }

# The stage times come from a second build of the same sources, which prints
# them on stderr. The floor programs are always the working tree's: they are
# the yardstick, the same for every revision measured.
stages="$build/stage-times"
if [ ! -f "$stages/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$stages" -DCMAKE_BUILD_TYPE=Release -DVELK_STAGE_TIMES=ON \
    -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF >/dev/null 2>&1
fi
floors="$root/build-bench"
if [ "$floors" != "$build" ] && [ ! -f "$floors/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$floors" -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_BENCH=ON \
    -DVELK_BUILD_TESTS=OFF -DVELK_STAGE_TIMES=OFF >/dev/null 2>&1
fi
floor_targets=(floor_tiff floor_write floor_touch floor_count floor_merge reuse)
if ! { cmake --build "$stages" --target velk -j6 && \
       cmake --build "$floors" --target "${floor_targets[@]}" -j6; } >"$build/bench-build-floors.log" 2>&1; then
  cat "$build/bench-build-floors.log" >&2
  exit 1
fi
velk_stages="$stages/velk"
floor_bin="$floors/bench/floor"

built="${sha:-working tree $(git -C "$root" rev-parse --short HEAD)+}"
exec "$python" - "$root" "$cache" "$velk" "$sizes" "$quick" "$peers" "$all" "$cpu" "$reps" "$built" \
  "$velk_stages" "$floor_bin" "$threads" "$cpus" "$idle" <<'PYTHON'
import datetime, json, os, platform, shutil, subprocess, sys, tempfile, time

import numpy as np
from PIL import Image

root, cache, velk, sizes, quick, peers, run_all, cpu, reps, built, velk_stages, floor_bin, \
    thread_counts, cpus, idle = sys.argv[1:]
idle = float(idle)
sys.path.insert(0, os.path.join(root, "bench"))
from benchlib import idlest_core, idlest_cores, save_rgb  # noqa: E402
from benchlib import photo as benchlib_photo  # noqa: E402
quick, peers, run_all, reps = quick == "1", peers == "1", run_all == "1", int(reps)
sizes = [int(s) for s in sizes.split(",") if s]
DIMS = {1: (1024, 1024), 4: (2048, 2048), 12: (4096, 3072), 24: (6000, 4000)}
for s in sizes:
    if s not in DIMS:
        sys.exit("run.sh: size %d is not one of %s" % (s, sorted(DIMS)))


if not cpu:
    cpu = str(idlest_core())
PIN = ["taskset", "-c", cpu]
thread_counts = [int(t) for t in thread_counts.split(",") if t]
if not thread_counts or thread_counts[0] != 1:
    sys.exit("run.sh: --threads must start with 1, the run the others are set against")
cpus = [int(c) for c in cpus.split(",") if c] if cpus else idlest_cores(max(thread_counts))
if len(cpus) < max(thread_counts):
    sys.exit("run.sh: %d cores for up to %d threads" % (len(cpus), max(thread_counts)))


def pin_threads(n):
    """taskset for a run of n threads: the first n cores of the list."""
    return ["taskset", "-c", ",".join(str(c) for c in cpus[:n])]
FELZ_MAX_PX = 4 * 1024 * 1024 + 1


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# ---- inputs ----

def photo(mpx):
    return benchlib_photo(root, cache, *DIMS[mpx])


def velk_horizontal_keys(grid):
    """velk's contrast of every horizontal couple, in couple order (grid row
    0 is the bottom image row): a 3 x 3 difference inside the image, the
    plain largest channel difference on the image's edge."""
    g = grid.astype(np.int32)
    H, W, _ = g.shape
    plain = np.abs(g[:, 1:] - g[:, :-1]).max(axis=2)
    col = g[:-2] + 2 * g[1:-1] + g[2:]               # rows 1..H-2, per column
    inner = (np.abs(col[:, 3:] - col[:, :-3]) // 4).max(axis=2)  # couples j = 1..W-3
    keys = plain.copy()
    keys[1:-1, 1:W - 2] = inner
    return keys


def stripes(rising):
    """2048 x 2048 vertical stripes: columns alternate between two greys
    whose difference grows by row, so the horizontal couples' keys rise
    along the couple array (rising) or fall along it (the same image
    upside down)."""
    side = 2048
    name = "stripes-%s-%dx%d.tif" % ("rising" if rising else "falling", side, side)
    path = os.path.join(cache, name)
    if not os.path.exists(path):
        d = (255 * np.arange(side, dtype=np.int64)) // (side - 1)  # by grid row
        lo = 127 - d // 2
        hi = lo + d
        grid = np.where((np.arange(side) & 1)[None, :] == 1, hi[:, None], lo[:, None])
        grid = np.repeat(grid[:, :, None], 3, axis=2).astype(np.uint8)
        keys = velk_horizontal_keys(grid)
        row_min, row_max = keys.min(axis=1), keys.max(axis=1)
        # Every key of a row at least every key of the rows before it.
        ok = np.all(row_min[1:] >= np.maximum.accumulate(row_max)[:-1])
        if not ok or row_max[-1] < 250:
            sys.exit("run.sh: the stripes' keys do not rise along the couples")
        if not rising:
            grid = grid[::-1]
        save_rgb(path, np.ascontiguousarray(grid[::-1]))  # file row 0 is the top
    return path


# ---- measuring ----

def run_velk(argv, cwd, pin=PIN):
    """Runs velk to its end under /usr/bin/time, which forks it from a small
    process: a child's peak RSS counts what it inherited before exec, and
    this script is large. Wall seconds from here, user and system seconds
    and the peak from time."""
    report = os.path.join(cwd, ".time")
    t0 = time.perf_counter()
    p = subprocess.run(pin + ["/usr/bin/time", "-o", report, "-f", "%x %U %S %M"] + argv, cwd=cwd,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    wall = time.perf_counter() - t0
    with open(report) as f:
        fields = f.read().split()[-4:]
    rc, user, system, rss_kib = int(fields[0]), float(fields[1]), float(fields[2]), int(fields[3])
    return {"wall": wall, "user": user, "sys": system, "rss": rss_kib * 1024}, rc, \
        p.stderr.decode(errors="replace")


def measure_velk(image, extra, rendering="2", pin=PIN, runs=None):
    best = None
    for _ in range(reps if runs is None else runs):
        work = tempfile.mkdtemp(prefix="velk-bench-")
        try:
            r, rc, err = run_velk([velk, "-S", rendering] + extra + ["-s", image, "out.tif"], work,
                                  pin)
            if rc != 0 or not os.path.exists(os.path.join(work, "out.tif")):
                sys.exit("run.sh: velk %s failed (%d): %s" % (" ".join(extra), rc, err))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if best is None:
            best = r
        else:  # the fastest run's times, the largest peak seen
            rss = max(best["rss"], r["rss"])
            if r["wall"] < best["wall"]:
                best = r
            best["rss"] = rss
    return best


def stage_times(image, args, pin=PIN, runs=None):
    """Each stage's shortest time over the runs of the stage-times build,
    by the names velk prints on its velk-stage lines, in its order."""
    best, order = {}, []
    for _ in range(reps if runs is None else runs):
        work = tempfile.mkdtemp(prefix="velk-bench-")
        try:
            p = subprocess.run(pin + [velk_stages] + args + ["-s", image, "out.tif"], cwd=work,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
            if p.returncode != 0:
                sys.exit("run.sh: velk (stage times) %s failed (%d): %s" % (
                    " ".join(args), p.returncode, p.stderr.decode(errors="replace")))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        for line in p.stderr.decode(errors="replace").splitlines():
            f = line.split()  # velk-stage NAME... SECONDS s
            if len(f) >= 4 and f[0] == "velk-stage" and f[-1] == "s":
                name, t = " ".join(f[1:-2]), float(f[-2])
                if name not in best:
                    order.append(name)
                best[name] = min(best.get(name, t), t)
    return {"order": order, "best": best}


# The segmentation as data: the label map, the region table, the adjacency.
LABEL_FILES = ["-L", "l.tif", "-R", "r.csv", "-A", "a.csv"]
LABEL_RATIO = 1.15  # -S 2 -L -R -A against -S 2, whole process
LABEL_BYTES = 8     # peak bytes per pixel that the three may add to -S 2's


# Bytes per pixel that velk holds and touches once: the records (32), the
# colours (4) and the couples (2 a pixel, a byte key and a 32-bit position).
TOUCH_BYTES = 46
EXPORTS = 15  # the images that -P 1 writes besides the output


def run_floor(argv):
    p = subprocess.run(PIN + argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("run.sh: %s failed (%d): %s" % (os.path.basename(argv[0]), p.returncode,
                                                  p.stderr.strip()[-400:]))
    out = {}
    for line in p.stdout.splitlines():
        f = line.split()
        if len(f) == 3 and f[0] == "floor":
            out[f[1]] = float(f[2])
    return out


def measure_floors(image, w, h):
    """The floor programs on one image, each pinned like velk and repeated
    reps times inside its own process (the fastest kept)."""
    prog = lambda name: os.path.join(floor_bin, name)
    work = tempfile.mkdtemp(prefix="velk-floor-")
    try:
        f = {}
        f.update(run_floor([prog("floor_tiff"), image, os.path.join(work, "out.tif"), str(reps)]))
        f.update(run_floor([prog("floor_write"), work, str(w), str(h), str(EXPORTS), str(reps)]))
        f.update(run_floor([prog("floor_touch"), str(w), str(h), str(TOUCH_BYTES), str(reps)]))
        f.update(run_floor([prog("floor_count"), image, str(reps)]))
        f.update(run_floor([prog("floor_merge"), image, str(reps)]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    f["s2"] = f["tiff_read"] + f["tiff_write"] + f["first_touch"] + f["count_pass"] + \
        f["merge_reach"]
    f["p1"] = f["s2"] + f["export_write"]
    return f


PEER = r'''
import json, os, sys, time
import numpy as np
from PIL import Image
which, path, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

rgb = np.ascontiguousarray(np.asarray(Image.open(path).convert("RGB")))
if which == "opencv":
    import cv2
    cv2.setNumThreads(1)
    seg = cv2.ximgproc.segmentation.createGraphSegmentation()  # sigma 0.5, k 300, min size 100
    bgr = np.ascontiguousarray(rgb[:, :, ::-1])
    call = lambda: seg.processImage(bgr)
else:
    from skimage.segmentation import felzenszwalb
    call = lambda: felzenszwalb(rgb)  # scale 1, sigma 0.8, min size 20
best, grow = None, 0
for _ in range(reps):
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak (VmHWM) to the current RSS
    c0, t0 = time.process_time(), time.perf_counter()
    labels = call()
    t1, c1 = time.perf_counter(), time.process_time()
    grow = max(grow, status("VmHWM") - before)
    regions = int(len(np.unique(labels)))
    del labels
    if best is None or t1 - t0 < best[0]:
        best = (t1 - t0, c1 - c0)
print(json.dumps({"wall": best[0], "cpu": best[1], "mem": grow, "regions": regions,
                  "peak": status("VmHWM")}))
'''


def measure_peer(which, image):
    p = subprocess.run(PIN + [sys.executable, "-c", PEER, which, image, str(reps)],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if p.returncode != 0:
        log("run.sh: %s failed: %s" % (which, p.stderr.strip()[-400:]))
        return None
    return json.loads(p.stdout.strip().splitlines()[-1])


def peer_available():
    p = subprocess.run([sys.executable, "-c",
                        "import cv2; cv2.ximgproc.segmentation.createGraphSegmentation"],
                       capture_output=True)
    return p.returncode == 0


# ---- the run ----

images = [("photo", photo(s)) for s in sizes]
if not quick:
    images += [("stripes rising", stripes(True)), ("stripes falling", stripes(False))]
have_opencv = peers and peer_available()
if peers and not have_opencv:
    log("run.sh: cv2.ximgproc is missing from this OpenCV; the OpenCV column stays empty")

rows = []
for kind, image in images:
    w, h = Image.open(image).size
    px = w * h
    log("measuring %s %dx%d ..." % (kind, w, h))
    row = {"kind": kind, "w": w, "h": h, "px": px,
           "velk": measure_velk(image, []), "velk_p": measure_velk(image, ["-P", "1"])}
    if have_opencv:
        row["opencv"] = measure_peer("opencv", image)
    if peers and (px <= FELZ_MAX_PX or run_all):
        row["felz"] = measure_peer("felzenszwalb", image)
    rows.append(row)

# The floors, velk's stages and the other renderings, per photo size.
floor_rows = []
for r in rows:
    if r["kind"] != "photo":
        continue
    image = photo(next(s for s in sizes if DIMS[s] == (r["w"], r["h"])))
    log("floors and stages %dx%d ..." % (r["w"], r["h"]))
    floor_rows.append({
        "w": r["w"], "h": r["h"], "px": r["px"], "velk": r["velk"], "velk_p": r["velk_p"],
        "velk_s3": measure_velk(image, [], rendering="3"),
        "stages": stage_times(image, ["-S", "2"]),
        "stages_s3": stage_times(image, ["-S", "3"]),
        "stages_p": stage_times(image, ["-S", "2", "-P", "1"]),
        "velk_l": measure_velk(image, LABEL_FILES),
        "stages_l": stage_times(image, ["-S", "2"] + LABEL_FILES),
        "floor": measure_floors(image, r["w"], r["h"])})


def keep_best(best, got):
    """Folds one run's figures into the best so far: the faster run of each
    whole-process measurement, each stage's shortest time."""
    for key, v in got.items():
        if key.startswith("stages"):
            b = best.setdefault(key, {"order": [], "best": {}})
            for name in v["order"]:
                if name not in b["best"]:
                    b["order"].append(name)
                b["best"][name] = min(b["best"].get(name, v["best"][name]), v["best"][name])
        elif key not in best or v["wall"] < best[key]["wall"]:
            best[key] = v


# The thread counts, per photo size: the whole process and its stages at each
# -j on the first N cores of the list, the counts interleaved run by run so
# that the machine's load falls alike on all of them.
thread_rows = []
for r in floor_rows:
    image = photo(next(s for s in sizes if DIMS[s] == (r["w"], r["h"])))
    log("threads %s at %dx%d ..." % (",".join(map(str, thread_counts)), r["w"], r["h"]))
    by = {n: {} for n in thread_counts}
    for _ in range(reps):
        for n in thread_counts:
            pin, j = pin_threads(n), ["-j", str(n)]
            keep_best(by[n], {
                "velk": measure_velk(image, j, pin=pin, runs=1),
                "velk_p": measure_velk(image, ["-P", "1"] + j, pin=pin, runs=1),
                "stages": stage_times(image, ["-S", "2"] + j, pin=pin, runs=1),
                "stages_p": stage_times(image, ["-S", "2", "-P", "1"] + j, pin=pin, runs=1),
                "stages_l": stage_times(image, ["-S", "2"] + LABEL_FILES + j, pin=pin,
                                        runs=1)})
    thread_rows.append({"w": r["w"], "h": r["h"], "px": r["px"], "by": by})


def idle_run(image, n):
    """One -S 2 run of the stage-times build on n threads after the idle
    pause: its wall, user and system seconds (under /usr/bin/time, as
    run_velk) and its stages, from the same process."""
    time.sleep(idle)
    work = tempfile.mkdtemp(prefix="velk-bench-")
    try:
        r, rc, err = run_velk([velk_stages, "-S", "2", "-j", str(n), "-s", image, "out.tif"], work,
                              pin_threads(n))
        if rc != 0:
            sys.exit("run.sh: velk (stage times, after a pause) -j %d failed (%d): %s" % (n, rc, err))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    order, best = [], {}
    for line in err.splitlines():
        f = line.split()
        if len(f) >= 4 and f[0] == "velk-stage" and f[-1] == "s":
            name = " ".join(f[1:-2])
            order.append(name)
            best[name] = float(f[-2])
    r["stages"] = {"order": order, "best": best}
    return r


# After an idle pause: every count once per size, each run after `idle`
# seconds in which this script runs nothing. Warm runs reuse pages the
# kernel and the host have just handed back; these show what a run pays
# when they are gone, and how much of that the threads' first touches
# share out.
idle_rows = []
if idle > 0:
    for r in floor_rows:
        image = photo(next(s for s in sizes if DIMS[s] == (r["w"], r["h"])))
        log("after %g s pauses, threads %s at %dx%d ..." % (
            idle, ",".join(map(str, thread_counts)), r["w"], r["h"]))
        idle_rows.append({"w": r["w"], "h": r["h"], "px": r["px"],
                          "by": {n: idle_run(image, n) for n in thread_counts}})


def thread_table(trs):
    """One column per photo size; each row a -j N run against the -j 1 run
    of the same build, whole process or stage by stage."""
    def row(label, cells, target=""):
        return "| %s | %s | %s |" % (label, " | ".join(cells), target)

    def ratio(x, y):
        return "%.2f" % (x / y) if x is not None and y else "-"

    head = "| -j N / -j 1 | %s | target |" % " | ".join(
        "%dx%d (%.1f Mpx)" % (r["w"], r["h"], r["px"] / 1e6) for r in trs)
    out = [head, "|" + "---|" * (len(trs) + 2)]
    out.append(row("-S 2, whole process, -j 1, s", ["%.3f" % r["by"][1]["velk"]["wall"] for r in trs]))
    for key, name, goal in (("velk", "-S 2", {4: 0.5, 24: 0.40}), ("velk_p", "-S 2 -P 1", {24: 0.40})):
        for n in thread_counts[1:]:
            cells = []
            for r in trs:
                x = r["by"][n][key]["wall"] / r["by"][1][key]["wall"]
                g = goal.get(round(r["px"] / 1e6)) if n == 8 else None
                cells.append("%.2f %s" % (x, "\u2713" if x <= g else "\u2717") if g else "%.2f" % x)
            target = ", ".join("<= %.2f at %d Mpx" % (v, k) for k, v in goal.items()) if n == 8 else ""
            out.append(row("**%s, whole process, -j %d**" % (name, n), cells, target))
    for key, what in (("stages", "-S 2"), ("stages_p", "-S 2 -P 1"), ("stages_l", "-L -R -A")):
        names = []
        for r in trs:
            names += [m for m in r["by"][1][key]["order"] if m not in names]
        if key == "stages_p":
            names = [m for m in names if m == "exporting"]
        if key == "stages_l":
            names = [m for m in names if m in ("label map", "region table", "adjacency")]
        for m in names:
            for n in thread_counts[1:]:
                out.append(row("&nbsp; stage: %s (%s), -j %d" % (m, what, n), [
                    ratio(r["by"][n][key]["best"].get(m), r["by"][1][key]["best"].get(m))
                    for r in trs]))
    return out


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def mib(b):
    return b / 1048576.0


def cell(x, fmt):
    return fmt % x if x is not None else "-"


head = ("| image | size | velk wall s | velk user s | velk peak MiB | velk ns/px | velk B/px "
        "| velk -P 1 wall s | velk -P 1 peak MiB | OpenCV s | OpenCV MiB | felzenszwalb s "
        "| felzenszwalb MiB | velk / OpenCV |")
lines = [head, "|" + "---|" * (head.count("|") - 1)]
for r in rows:
    v, vp, o, f = r["velk"], r["velk_p"], r.get("opencv"), r.get("felz")
    lines.append("| %s | %dx%d (%.1f Mpx) | %.3f | %.3f | %.0f | %.0f | %.1f | %.3f | %.0f "
                 "| %s | %s | %s | %s | %s |" % (
                     r["kind"], r["w"], r["h"], r["px"] / 1e6, v["wall"], v["user"],
                     mib(v["rss"]), v["wall"] / r["px"] * 1e9, v["rss"] / r["px"],
                     vp["wall"], mib(vp["rss"]),
                     cell(o and o["wall"], "%.3f"), cell(o and mib(o["mem"]), "%.0f"),
                     cell(f and f["wall"], "%.3f"), cell(f and mib(f["mem"]), "%.0f"),
                     cell(o and v["wall"] / o["wall"], "%.2f")))

notes = []
photos = [r for r in rows if r["kind"] == "photo"]
if len(photos) >= 2 and photos[0]["px"] < photos[-1]["px"]:
    a, b = photos[0], photos[-1]
    def per_px(r, key, field="wall"):
        return r[key][field] / r["px"] if r.get(key) else None
    for key, name in (("velk", "velk -S 2"), ("velk_p", "velk -S 2 -P 1"), ("opencv", "OpenCV"),
                      ("felz", "felzenszwalb")):
        x, y = per_px(a, key), per_px(b, key)
        if x and y:
            notes.append("%s: cost per pixel at %.0f Mpx / at %.0f Mpx = %.2f" % (
                name, b["px"] / 1e6, a["px"] / 1e6, y / x))
    notes.append("velk -S 2: peak bytes per pixel at %.0f Mpx / at %.0f Mpx = %.2f" % (
        b["px"] / 1e6, a["px"] / 1e6, (b["velk"]["rss"] / b["px"]) / (a["velk"]["rss"] / a["px"])))
ref = [r for r in photos if r["px"] == 2048 * 2048]
for r in rows:
    if r["kind"].startswith("stripes") and ref:
        notes.append("%s 2048x2048 / photo 2048x2048, velk -S 2 wall: %.2f" % (
            r["kind"], r["velk"]["wall"] / ref[0]["velk"]["wall"]))
for r in rows:
    for key in ("opencv", "felz"):
        if r.get(key):
            notes.append("%s %dx%d %s: %d regions, cpu %.3f s, process RSS peak during the call %.0f MiB" % (
                r["kind"], r["w"], r["h"], "OpenCV" if key == "opencv" else "felzenszwalb",
                r[key]["regions"], r[key]["cpu"], mib(r[key]["peak"])))


def floor_table(frs):
    """One column per photo size; each row a stage, a floor or a ratio. A
    row with a target marks every figure that meets it with a check and
    every other with a cross."""
    def mark(x, ok):
        return "%s %s" % (x, "\u2713" if ok else "\u2717")

    def row(label, cells, target=""):
        return "| %s | %s | %s |" % (label, " | ".join(cells), target)

    def secs(x):
        return "%.3f" % x if x is not None else "-"

    def stage(r, key, name):
        return r[key]["best"].get(name)

    head = "| per photo size | %s | target |" % " | ".join(
        "%dx%d (%.1f Mpx)" % (r["w"], r["h"], r["px"] / 1e6) for r in frs)
    out = [head, "|" + "---|" * (len(frs) + 2)]
    names = []
    for r in frs:
        names += [n for n in r["stages"]["order"] if n not in names]
    fl = lambda key: [secs(r["floor"][key]) for r in frs]
    out.append(row("velk -S 2, whole process, s", [secs(r["velk"]["wall"]) for r in frs]))
    for n in names:
        out.append(row("&nbsp; stage: %s, s" % n, [secs(stage(r, "stages", n)) for r in frs]))
    out.append(row("floor (a) TIFF read, s", fl("tiff_read")))
    out.append(row("floor (a) TIFF write, s", fl("tiff_write")))
    out.append(row("floor (c) first touch, %d B/px, s" % TOUCH_BYTES, fl("first_touch")))
    out.append(row("floor (d) counting pass over the keys, s", fl("count_pass")))
    out.append(row("floor (e) merging pass's record reads, s", fl("merge_reach")))
    merging = [stage(r, "stages", "merging") for r in frs]
    out.append(row("**stage: merging / floor (e)**", [
        mark("%.2f" % (m / r["floor"]["merge_reach"]), m <= 2 * r["floor"]["merge_reach"])
        if m is not None else "-" for m, r in zip(merging, frs)], "<= 2"))
    out.append(row("floor of -S 2: (a) + (c) + (d) + (e), s", fl("s2")))
    out.append(row("**-S 2 / its floor**", [
        mark("%.2f" % (r["velk"]["wall"] / r["floor"]["s2"]),
             r["velk"]["wall"] <= 1.6 * r["floor"]["s2"]) for r in frs], "<= 1.6"))
    out.append(row("velk -S 3, whole process, s", [secs(r["velk_s3"]["wall"]) for r in frs]))
    out.append(row("&nbsp; stage: rendering (-S 3), s",
                   [secs(stage(r, "stages_s3", "rendering")) for r in frs]))
    out.append(row("**-S 3 / -S 2**", [
        mark("%.2f" % (r["velk_s3"]["wall"] / r["velk"]["wall"]),
             r["velk_s3"]["wall"] <= 1.1 * r["velk"]["wall"]) for r in frs], "<= 1.1"))
    out.append(row("velk -S 2 -P 1, whole process, s", [secs(r["velk_p"]["wall"]) for r in frs]))
    out.append(row("&nbsp; stage: exporting (-P 1), s",
                   [secs(stage(r, "stages_p", "exporting")) for r in frs]))
    out.append(row("floor (b) %d exports' bytes written, s" % EXPORTS, fl("export_write")))
    out.append(row("floor of -S 2 -P 1: (a) to (e), s", fl("p1")))
    out.append(row("-S 2 -P 1 / its floor",
                   ["%.2f" % (r["velk_p"]["wall"] / r["floor"]["p1"]) for r in frs]))
    out.append(row("**-S 2 -P 1 / -S 2**", [
        mark("%.2f" % (r["velk_p"]["wall"] / r["velk"]["wall"]),
             r["velk_p"]["wall"] <= 1.25 * r["velk"]["wall"]) for r in frs], "<= 1.25"))
    out.append(row("velk -S 2 -L -R -A, whole process, s", [secs(r["velk_l"]["wall"]) for r in frs]))
    for n in ("label map", "region table", "adjacency"):
        out.append(row("&nbsp; stage: %s (-L -R -A), s" % n, [secs(stage(r, "stages_l", n)) for r in frs]))
    out.append(row("**-S 2 -L -R -A / -S 2**", [
        mark("%.2f" % (r["velk_l"]["wall"] / r["velk"]["wall"]),
             r["velk_l"]["wall"] <= LABEL_RATIO * r["velk"]["wall"]) for r in frs],
        "<= %.2f" % LABEL_RATIO))
    out.append(row("**peak B/px, -S 2 -L -R -A over -S 2**", [
        mark("%+.1f" % ((r["velk_l"]["rss"] - r["velk"]["rss"]) / r["px"]),
             r["velk_l"]["rss"] - r["velk"]["rss"] <= LABEL_BYTES * r["px"]) for r in frs],
        "<= +%d" % LABEL_BYTES))
    for key, name in (("velk", "-S 2"), ("velk_s3", "-S 3"), ("velk_p", "-S 2 -P 1")):
        out.append(row("**peak B/px, %s**" % name, [
            mark("%.1f" % (r[key]["rss"] / r["px"]), r[key]["rss"] <= 48 * r["px"])
            for r in frs], "<= 48"))
    base = frs[0]
    for key, name in (("velk", "-S 2"), ("velk_s3", "-S 3"), ("velk_p", "-S 2 -P 1")):
        cells = []
        for r in frs:
            x = (r[key]["wall"] / r["px"]) / (base[key]["wall"] / base["px"])
            # the target is the cost at 24 Mpx against 1 Mpx
            judged = base["px"] == 1024 * 1024 and r["px"] == 6000 * 4000
            cells.append(mark("%.2f" % x, x <= 1.2) if judged else "%.2f" % x)
        out.append(row("**cost per pixel / at %.0f Mpx, %s**" % (base["px"] / 1e6, name), cells,
                       "<= 1.2 at 24 Mpx"))
    return out


thread_lines = []
if thread_rows and len(thread_counts) > 1:
    thread_lines = ["", "Threads: each -j N run against the -j 1 run of the same build, warm (each "
                    "figure the fastest of %d runs, the counts interleaved), -j N pinned to the "
                    "first N of cores %s; the stage-times build for the stages." % (
                        reps, ",".join(map(str, cpus))), ""] + thread_table(thread_rows)

def idle_table(irs, trs):
    """One column per photo size: the runs after a pause, against -j 1
    after a pause, and each against the same count warm."""
    def row(label, cells):
        return "| %s | %s |" % (label, " | ".join(cells))

    warm = {(t["w"], t["h"]): t["by"] for t in trs}
    head = "| after an idle pause | %s |" % " | ".join(
        "%dx%d (%.1f Mpx)" % (r["w"], r["h"], r["px"] / 1e6) for r in irs)
    out = [head, "|" + "---|" * (len(irs) + 1)]
    out.append(row("-S 2, whole process, -j 1, s", ["%.3f" % r["by"][1]["wall"] for r in irs]))
    out.append(row("&nbsp; of it system time, -j 1, s", ["%.3f" % r["by"][1]["sys"] for r in irs]))
    for n in thread_counts[1:]:
        out.append(row("**-S 2, whole process, -j %d / -j 1, both after a pause**" % n,
                       ["%.2f" % (r["by"][n]["wall"] / r["by"][1]["wall"]) for r in irs]))
    for n in thread_counts:
        cells = []
        for r in irs:
            w = warm.get((r["w"], r["h"]))
            cells.append("%.2f" % (r["by"][n]["wall"] / w[n]["velk"]["wall"]) if w else "-")
        out.append(row("-S 2, whole process, -j %d: after a pause / warm" % n, cells))
    names = []
    for r in irs:
        names += [m for m in r["by"][1]["stages"]["order"] if m not in names]
    for m in names:
        out.append(row("&nbsp; stage: %s, -j 1 after a pause, s" % m, [
            "%.3f" % r["by"][1]["stages"]["best"][m] if m in r["by"][1]["stages"]["best"] else "-"
            for r in irs]))
        for n in thread_counts[1:]:
            cells = []
            for r in irs:
                a, b = r["by"][n]["stages"]["best"].get(m), r["by"][1]["stages"]["best"].get(m)
                cells.append("%.2f" % (a / b) if a is not None and b else "-")
            out.append(row("&nbsp; stage: %s, -j %d / -j 1 after a pause" % (m, n), cells))
    return out


idle_lines = []
if idle_rows:
    idle_lines = ["", "After an idle pause: each figure one run of the stage-times build, started "
                  "%g s after anything else this benchmark ran (other users of the machine may "
                  "not have paused), -j N pinned as in the threads table; warm figures from the "
                  "threads table." % idle, ""] + idle_table(idle_rows, thread_rows)

floor_lines = []
if floor_rows:
    floor_lines = ["", "Floors: velk's stage times (stage-times build, each stage's fastest of "
                   "%d runs) beside the floor programs' (fastest of %d in one process each), "
                   "pinned to core %s; whole-process figures from the table above." % (
                       reps, reps, cpu), ""] + floor_table(floor_rows)

stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
header = ["velk %s, %s; %d cores (nproc), %s; pinned to core %s; min of %d runs" % (
    built, stamp, os.cpu_count(), cpu_model(), cpu, reps),
    "velk: whole process, -S 2, in a temp dir; peers: the segmentation call only, "
    "memory = peak RSS during the call minus RSS before it", ""]
# The 16-image reuse rows: one run kept across 16 images of the 4 Mpx photo
# against its first image, and a new run per image, in one process, with
# huge pages as the system gives them and without (as after an idle pause).
# The program links the working tree's library, so --rev leaves them out.
reuse_lines = []
reuse_bin = os.path.join(os.path.dirname(floor_bin), "reuse")
if not built.startswith("working tree") or not os.path.exists(reuse_bin):
    pass
elif 4 in sizes or quick:
    image = photo(4 if 4 in sizes else 1)
    reuse_lines = ["", "A run reused for 16 images in one process (`bench/reuse`, medians of 3 "
                   "rounds, pinned to core %s):" % cpu]
    for mode in ([], ["nohuge"]):
        got = subprocess.run(["taskset", "-c", str(cpu), reuse_bin, image, "16", "3"] + mode,
                             capture_output=True, text=True)
        if got.returncode != 0:
            sys.exit("reuse failed: %s" % got.stderr)
        reuse_lines += [""] + got.stdout.rstrip("\n").split("\n")

text = "\n".join(header + lines + [""] + ["- " + n for n in notes] + floor_lines +
                 thread_lines + idle_lines + reuse_lines) + "\n"
print(text)
out = os.path.join(cache, "results-%s.md" % datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
with open(out, "w") as f:
    f.write(text)
with open(out[:-3] + ".json", "w") as f:
    json.dump(rows, f, indent=1)
if floor_rows:
    with open(out[:-3] + "-floors.json", "w") as f:
        json.dump(floor_rows, f, indent=1)
if thread_rows:
    with open(out[:-3] + "-threads.json", "w") as f:
        json.dump(thread_rows, f, indent=1)
if idle_rows:
    with open(out[:-3] + "-idle.json", "w") as f:
        json.dump(idle_rows, f, indent=1)
log("written: %s" % out)
PYTHON
