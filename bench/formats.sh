#!/usr/bin/env bash
# bench/formats.sh: velk's loading of a 24 Mpx photograph from JPEG and PNG,
# in one run, against loading the same pixels from TIFF and against
# decoding alone with the same library (bench/floor/floor_decode, the
# floor); and the peak memory of whole runs (-S 0) on each, as the extra
# bytes per pixel over the TIFF run. Builds velk with stage times and the
# floors in build-bench/formats; the inputs go to bench/.cache.
#
#   bash bench/formats.sh [--reps N] [--cpu N]
#
# The load stage is velk's "loading" stage time (its VELK_STAGE_TIMES line):
# the file decoded into the grid's pixel words, up to the making of the
# region records from them ("region grid", the same work whatever the
# format, shown apart). Memory is first-touched
# (each run a fresh process); times are the fastest of N runs, pinned to
# one core. Compare only the ratios of one run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$root/bench/lib.sh"

reps=3
cpu=
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "formats.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

dir=$build/formats
mkdir -p "$cache" "$dir"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_BENCH=ON -DVELK_BUILD_TESTS=OFF \
  -DVELK_BUILD_PYTHON=OFF -DVELK_STAGE_TIMES=ON >/dev/null
cmake --build "$dir" --target velk floor_decode -j6 >"$dir/build.log" 2>&1 || {
  cat "$dir/build.log" >&2
  exit 1
}

"$python" - "$root" "$cache" "$dir/velk" "$dir/bench/floor/floor_decode" "$reps" "$cpu" <<'PYTHON'
import os, re, resource, subprocess, sys, tempfile

root, cache, velk, floor, reps, cpu = sys.argv[1:]
reps = int(reps)
sys.path.insert(0, os.path.join(root, "bench"))
from benchlib import idlest_core, photo  # noqa: E402
from PIL import Image

cpu = cpu or str(idlest_core())
pin = ["taskset", "-c", cpu]
w, h = 6000, 4000
tif = photo(root, cache, w, h)
inputs = {"TIFF": tif}
for fmt, ext, opts in (("PNG", "png", {}), ("JPEG", "jpg", {"quality": 90})):
    path = os.path.join(cache, "photo-%dx%d.%s" % (w, h, ext))
    if not os.path.exists(path):
        Image.open(tif).convert("RGB").save(path + ".part", format=fmt, **opts)
        os.replace(path + ".part", path)
    inputs[fmt] = path


def velk_run(path, work):
    """The loading stage's seconds and the run's peak RSS in bytes."""
    code = ("import resource, subprocess, sys; "
            "p = subprocess.run(sys.argv[1:], capture_output=True, text=True); "
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); "
            "print(p.stderr); sys.exit(p.returncode)")
    out = subprocess.run([sys.executable, "-c", code] + pin +
                         [velk, "-S", "0", "-s", path, os.path.join(work, "out.tif")],
                         capture_output=True, text=True, check=True, cwd=work).stdout
    rss = int(out.split("\n", 1)[0]) * 1024
    load = float(re.search(r"velk-stage loading\s+([0-9.]+) s", out).group(1))
    grid = float(re.search(r"velk-stage region grid\s+([0-9.]+) s", out).group(1))
    return load, rss, grid


rows = {}
with tempfile.TemporaryDirectory() as work:
    for fmt, path in inputs.items():
        runs = [velk_run(path, work) for _ in range(reps)]
        rows[fmt] = (min(r[0] for r in runs), max(r[1] for r in runs), min(r[2] for r in runs))
    floors = {}
    for fmt in ("PNG", "JPEG"):
        out = subprocess.run(pin + [floor, inputs[fmt], str(reps)], capture_output=True, text=True,
                             check=True).stdout
        floors[fmt] = float(out.split()[-1])

px = w * h
tiff_load, tiff_rss, _ = rows["TIFF"]
lines = ["| 24 Mpx (6000 x 4000), core %s, fastest of %d | load s | decode floor s | "
         "load / floor (target <= 1.15) | load / TIFF load | region grid s | peak MB | "
         "peak - TIFF, B/px (target <= 1) |" % (cpu, reps),
         "|---|---|---|---|---|---|---|---|"]
for fmt in ("TIFF", "PNG", "JPEG"):
    load, rss, grid = rows[fmt]
    floor_s = floors.get(fmt)
    lines.append("| %s | %.3f | %s | %s | %.2f | %.3f | %.0f | %s |" % (
        fmt, load, "%.3f" % floor_s if floor_s else "-",
        "%.2f" % (load / floor_s) if floor_s else "-", load / tiff_load, grid, rss / 1e6,
        "%+.2f" % ((rss - tiff_rss) / px) if fmt != "TIFF" else "-"))
text = "\n".join(lines)
print(text)
with open(os.path.join(cache, "results-formats.md"), "w") as f:
    f.write(text + "\n")
PYTHON
