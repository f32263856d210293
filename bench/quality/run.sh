#!/usr/bin/env bash
# bench/quality/run.sh: the segmentation-quality benchmark in one command.
# Installs what is missing (as root), builds velk in build-quality, then runs
# run.py, which writes bench/quality/results/quality.{md,json,png} and, on a
# full run, bench/quality/quality.png.
#
#   bash bench/quality/run.sh [--quick] [--cpu N | --jobs N] [--velk PATH]
#
# --quick   6 images, sweeps in octaves, 3 second settings: a smoke run of
#           about a minute, its results in bench/quality/results/quick/
# --cpu N   the core to run on (default: the idlest over one second)
# --jobs N  segment N images at once, each job on one of the N idlest cores
# --velk P  score this velk instead of building the working tree
#
# A full run is 38 images of 256 x 256, each method over a grid of 7 second
# settings: about 25 minutes on one core, 4 with --jobs 8.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/bench/lib.sh"
build="$root/build-quality"

args=()
velk=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) args+=(--quick); shift ;;
    --cpu) args+=(--cpu "$2"); shift 2 ;;
    --jobs) args+=(--jobs "$2"); shift 2 ;;
    --velk) velk=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

# ---- setup: the peers and the tools of run.py, from Debian ----
need=()
for pair in numpy:python3-numpy scipy:python3-scipy skimage:python3-skimage cv2:python3-opencv \
            matplotlib:python3-matplotlib tifffile:python3-tifffile PIL:python3-pil; do
  "$python" -c "import ${pair%%:*}" 2>/dev/null || need+=("${pair#*:}")
done
bench_install run.sh "${need[@]}"
# Debian's OpenCV may come without the contrib modules; run.py then leaves
# OpenCV's graph segmentation and SLIC out and says so in its report.
"$python" -c 'import cv2; cv2.ximgproc.segmentation.createGraphSegmentation' 2>/dev/null ||
  echo "run.sh: this OpenCV has no cv2.ximgproc: its graph segmentation and SLIC are left out" >&2

# ---- build: always, so that the sources as they are now are scored ----
built=
if [ -z "$velk" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF >/dev/null 2>&1
  fi
  if ! cmake --build "$build" --target velk -j6 >"$build/quality-build.log" 2>&1; then
    cat "$build/quality-build.log" >&2
    exit 1
  fi
  velk="$build/velk"
  built="the working tree at $(git -C "$root" rev-parse --short HEAD)"
  # Only changes to what velk is built from make its results another velk's.
  git -C "$root" diff --quiet HEAD -- CMakeLists.txt driver include rgbtiff velkproc ||
    built="$built (with changes)"
fi
[ -x "$velk" ] || { echo "run.sh: no velk at $velk" >&2; exit 1; }

exec "$python" "$here/run.py" --velk "$velk" --built "$built" "${args[@]}"
