#!/usr/bin/env bash
# bench/models.sh: velk with models against the same image without models,
# both timed as whole processes in one run on one pinned core. Makes its own
# photographs, checkerboards and model files in bench/.cache/models, prints
# one table row per case and keeps the table in bench/.cache/models-*.md.
#
#   bash bench/models.sh [--cases LIST] [--cpu N] [--reps N] [--timeout S]
#                        [--rev R | --velk PATH]
#
# --cases  comma-separated case names (default: all), from
#          seeds300 mask7 masks3 masks24 seeds300x24 mask7x24
#          checker512 checker1024 checker2048
# --cpu N  the core every measured process is pinned to (default: the core
#          that was idlest over one second before the run)
# --reps N runs per measurement, the minimum wall time kept (default 3)
# --timeout S  stop a velk run after S seconds and show "> S" (default: none)
# --rev R  measure the committed revision R (exported into bench/.cache and
#          built there) instead of the working tree in build-bench
# --velk PATH  measure this velk binary; nothing is built
#
# Absolute times on a shared machine move by up to three times between runs;
# compare only the ratios of one run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$root/bench/lib.sh"  # also sets build, cache and python

cases=seeds300,mask7,masks3,masks24,seeds300x24,mask7x24,checker512,checker1024,checker2048
cpu=
reps=3
timeout=0
rev=
velk=
while [ $# -gt 0 ]; do
  case "$1" in
    --cases) cases=$2; shift 2 ;;
    --cases=*) cases=${1#*=}; shift ;;
    --cpu) cpu=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --rev) rev=$2; shift 2 ;;
    --velk) velk=$2; shift 2 ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "models.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

need=()
"$python" -c 'import numpy, PIL' 2>/dev/null || need+=(python3-numpy python3-pil)
command -v taskset >/dev/null || need+=(util-linux)
[ -x /usr/bin/time ] || need+=(time)
bench_install models.sh "${need[@]}"

mkdir -p "$cache"
if [ -n "$velk" ]; then
  built="binary $velk"
else
  bench_source "$root" "$cache" "$rev"
  # As run.sh: the whole process is timed as it ships, without stage times.
  bench_build_velk "$src" "$build"
  velk="$build/velk"
  built="${sha:-working tree $(git -C "$root" rev-parse --short HEAD)+}"
fi
[ -x "$velk" ] || { echo "models.sh: no velk at $velk" >&2; exit 1; }

exec "$python" - "$root" "$cache" "$velk" "$cases" "$cpu" "$reps" "$timeout" "$built" <<'PYTHON'
import datetime, os, shutil, subprocess, sys, tempfile, time

import numpy as np
from PIL import Image

root, cache, velk, cases, cpu, reps, timeout, built = sys.argv[1:]
sys.path.insert(0, os.path.join(root, "bench"))
from benchlib import idlest_core, save_rgb  # noqa: E402
from benchlib import photo as benchlib_photo  # noqa: E402
reps, timeout = int(reps), float(timeout)
wanted = [c for c in cases.split(",") if c]
work_root = os.path.join(cache, "models")
os.makedirs(work_root, exist_ok=True)


def log(*a):
    print(*a, file=sys.stderr, flush=True)


if not cpu:
    cpu = str(idlest_core())
PIN = ["taskset", "-c", cpu]


# ---- inputs ----

def photo(w, h):
    return benchlib_photo(root, cache, w, h)


def checkerboard(side):
    """Squares of one pixel, black where row + column is even."""
    path = os.path.join(cache, "checker-%d.tif" % side)
    if not os.path.exists(path):
        r, c = np.indices((side, side))
        v = np.where((r + c) % 2 == 0, 0, 255).astype(np.uint8)
        save_rgb(path, np.ascontiguousarray(np.repeat(v[:, :, None], 3, axis=2)))
    return path


def disc(h, w, cy, cx, fraction):
    """A disc of about fraction of the image's pixels, centred at (cy, cx)."""
    radius = np.sqrt(fraction * w * h / np.pi)
    y, x = np.ogrid[:h, :w]
    return (y - cy) ** 2 + (x - cx) ** 2 <= radius * radius


def write_model(path, mask):
    """One model file: the rows (from the top) and columns of the mask's
    pixels, in reading order, and the -1 -1 terminator."""
    rows, cols = np.nonzero(mask)
    with open(path + ".part", "w") as f:
        f.write("".join("%d\t%d\n" % rc for rc in zip(rows.tolist(), cols.tolist())))
        f.write("-1\t-1\n")
    os.replace(path + ".part", path)


def case_input(name, image, masks):
    """A directory of the case's own: a link to the image and its model
    files, named as velk looks for them (INPUT_modeleK.txt)."""
    d = os.path.join(work_root, name)
    link = os.path.join(d, os.path.basename(image))
    done = os.path.join(d, ".done")
    if not os.path.exists(done):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        os.symlink(image, link)
        for k, mask in enumerate(masks(), start=1):
            write_model("%s_modele%d.txt" % (link, k), mask)
        open(done, "w").close()
    return link


def seeds300(w=2048, h=2048):
    rng = np.random.default_rng(300)
    mask = np.zeros((h, w), bool)
    while mask.sum() < 300:
        mask[rng.integers(0, h), rng.integers(0, w)] = True
    return [mask]


def mask7():
    return [disc(2048, 2048, 760, 900, 0.07)]


def masks3():
    return [disc(2048, 2048, cy, cx, 0.03) for cy, cx in ((500, 520), (1050, 1540), (1560, 560))]


def masks24():
    return [disc(4000, 6000, 2000, cx, 0.10) for cx in (1500, 4500)]


def checker_masks(side):
    def make():
        r, c = np.indices((side, side))
        return [(r + c) % 2 == 0]
    return make


CASES = {
    # name: (image, masks, -M, extra options, what)
    "seeds300": (lambda: photo(2048, 2048), seeds300, 1, [], "photo 2048x2048, 300 seeds"),
    "mask7": (lambda: photo(2048, 2048), mask7, 1, [], "photo 2048x2048, one 7% disc"),
    "masks3": (lambda: photo(2048, 2048), masks3, 3, [], "photo 2048x2048, three 3% discs"),
    "masks24": (lambda: photo(6000, 4000), masks24, 2, [], "photo 6000x4000, two 10% discs"),
    "seeds300x24": (lambda: photo(6000, 4000), lambda: seeds300(6000, 4000), 1, [],
                    "photo 6000x4000, 300 seeds"),
    "mask7x24": (lambda: photo(6000, 4000), lambda: [disc(4000, 6000, 1500, 2600, 0.07)], 1, [],
                 "photo 6000x4000, one 7% disc"),
}
for side in (512, 1024, 2048):
    CASES["checker%d" % side] = (lambda s=side: checkerboard(s), checker_masks(side), 1, ["-b", "0"],
                                 "checkerboard %dx%d, every black pixel a seed, -b 0" % (side, side))
for c in wanted:
    if c not in CASES:
        sys.exit("models.sh: no case %s; the cases are %s" % (c, ",".join(CASES)))


# ---- measuring ----

def run_velk(argv, cwd):
    """velk to its end under /usr/bin/time, which forks it from a small
    process (a child forked from here would inherit this script's peak RSS)."""
    report = os.path.join(cwd, ".time")
    t0 = time.perf_counter()
    # A session of its own, so that a run past the timeout is stopped with
    # the time process around it.
    p = subprocess.Popen(PIN + ["/usr/bin/time", "-o", report, "-f", "%x %U %S %M"] + argv,
                         cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, start_new_session=True)
    try:
        _, err = p.communicate(timeout=timeout or None)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        p.communicate()
        return None, 0, ""
    wall = time.perf_counter() - t0
    with open(report) as f:
        fields = f.read().split()[-4:]
    return {"wall": wall, "user": float(fields[1]), "rss": int(fields[3]) * 1024}, int(fields[0]), \
        err.decode(errors="replace")


def measure(image, options):
    best = None
    for _ in range(reps):
        work = tempfile.mkdtemp(prefix="velk-models-")
        try:
            r, rc, err = run_velk([velk, "-S", "2"] + options + ["-s", image, "out.tif"], work)
            if r is None:
                return None
            if rc != 0 or not os.path.exists(os.path.join(work, "out.tif")):
                sys.exit("models.sh: velk %s failed (%d): %s" % (" ".join(options), rc, err))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        # The fastest run's times, the largest peak of all.
        rss = max(best["rss"], r["rss"]) if best else r["rss"]
        if best is None or r["wall"] < best["wall"]:
            best = r
        best["rss"] = rss
    return best


rows = []
for name in wanted:
    make_image, masks, nmodels, extra, what = CASES[name]
    image = make_image()
    link = case_input(name, image, masks)
    w, h = Image.open(image).size
    seeds = 0
    for k in range(1, nmodels + 1):
        with open("%s_modele%d.txt" % (link, k)) as f:
            seeds += sum(1 for _ in f) - 1
    log("measuring %s ..." % name)
    plain = measure(link, extra)
    models = measure(link, ["-M", str(nmodels)] + extra)
    rows.append((name, what, w * h, seeds, nmodels, plain, models))

# What any run holds whatever its image (the program, its libraries, the
# TIFF library's buffers): the peak of a 4 x 4 image.
tiny = os.path.join(cache, "tiny-4x4.tif")
if not os.path.exists(tiny):
    save_rgb(tiny, np.zeros((4, 4, 3), np.uint8))
base = measure(tiny, [])["rss"]

head = ("| case | input | seeds | without models s | with models s | ratio | ns/px with models "
        "| peak MiB with models | peak / (64 B/px + 48 B/seed) | the same less the 4 x 4 peak "
        "| peak MiB without models | B/px more with models |")
lines = [head, "|" + "---|" * (head.count("|") - 1)]
for name, what, px, seeds, k, plain, models in rows:
    budget = 64 * px + 48 * seeds
    if models is None:
        lines.append("| %s | %s | %d | %.3f | > %.0f | > %.0f | - | - | - | - | %.0f | - |" % (
            name, what, seeds, plain["wall"], timeout, timeout / plain["wall"],
            plain["rss"] / 1048576.0))
        continue
    lines.append("| %s | %s | %d | %.3f | %.3f | %.2f | %.0f | %.0f | %.2f | %.2f | %.0f | %.1f |" % (
        name, what, seeds, plain["wall"], models["wall"], models["wall"] / plain["wall"],
        models["wall"] / px * 1e9, models["rss"] / 1048576.0, models["rss"] / budget,
        (models["rss"] - base) / budget, plain["rss"] / 1048576.0,
        (models["rss"] - plain["rss"]) / px))
notes = ["velk's peak on a 4 x 4 image (what every run holds): %.1f MiB" % (base / 1048576.0)]
by = {r[0]: r for r in rows if r[6] is not None}
if "checker512" in by and "checker2048" in by:
    a, b = by["checker512"], by["checker2048"]
    notes.append("checkerboards with models: cost per pixel at 2048 / at 512 = %.2g" % (
        (b[6]["wall"] / b[2]) / (a[6]["wall"] / a[2])))

stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
header = ["velk %s, %s; pinned to core %s; min of %d run(s); -S 2, whole process in a temp dir"
          % (built, stamp, cpu, reps), ""]
text = "\n".join(header + lines + [""] + ["- " + n for n in notes]) + "\n"
print(text)
out = os.path.join(cache, "models-%s.md" % datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
with open(out, "w") as f:
    f.write(text)
log("written: %s" % out)
PYTHON
