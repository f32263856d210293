#!/usr/bin/env bash
# scripts/make-gallery.sh: remakes the README pictures in docs/gallery/ from
# examples/astronaut.tif: the four output types, a run with the three example
# models, and the largest region of a -P 1 export.
#
# Usage: scripts/make-gallery.sh [PATH-TO-VELK]
# Without a path it uses $VELK, or builds velk in build/ when that has none.
# Needs ImageMagick's convert.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
velk=${1:-${VELK:-}}
if [[ -z $velk ]]; then
  velk=$repo/build/velk
  if [[ ! -x $velk ]]; then
    cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$repo/build" --target velk -j"$(nproc)" >/dev/null
  fi
fi
velk=$(cd "$(dirname "$velk")" && pwd)/$(basename "$velk")
[[ -x $velk ]] || { echo "make-gallery: no velk at $velk" >&2; exit 1; }
command -v convert >/dev/null || { echo "make-gallery: ImageMagick's convert is missing" >&2; exit 1; }

# velk reads the model files next to its input: the input goes by absolute
# path so that the exports can land in a scratch directory.
input=$repo/examples/astronaut.tif
out=$repo/docs/gallery
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

run() {  # run NAME VELK-OPTIONS...: velk's output in $work/NAME.tif, its stdout discarded
  local name=$1
  shift
  (cd "$work" && "$velk" "$@" -s "$input" "$name.tif" >/dev/null) || {
    echo "make-gallery: velk $* failed" >&2
    exit 1
  }
}

# velk's files carry an undeclared fourth sample: convert says so on stderr
# on every read, and drops it here with -alpha off.
to_png() {  # to_png TIFF NAME
  convert "$1" -alpha off -resize 256x -strip "$out/$2.png" 2>/dev/null
  echo "docs/gallery/$2.png"
}

for s in 0 1 2 3; do
  run "S$s" -S "$s"
  to_png "$work/S$s.tif" "S$s"
done
run models -M 3
to_png "$work/models.tif" models
# The largest region of the plain run is the orange suit: fileRegion0.tif.
run region -P 1
to_png "$work/fileRegion0.tif" region
