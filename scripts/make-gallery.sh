#!/usr/bin/env bash
# scripts/make-gallery.sh: remakes the README pictures in docs/gallery/ from
# examples/astronaut.tif: the four output types, a run with the three example
# models, the largest region of a -P 1 export, and the seeds-from-strokes
# workflow (strokes.png, and seeds.png: photograph, strokes, segmentation).
#
# Usage: scripts/make-gallery.sh [PATH-TO-VELK]
# Without a path it uses $VELK, or builds velk in build/ when that has none.
# Needs ImageMagick's convert, and PIL and numpy for Debian's python3.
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
py=/usr/bin/python3
"$py" -c 'import numpy, PIL' 2>/dev/null || {
  echo "make-gallery: $py lacks PIL or numpy" >&2
  exit 1
}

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

# Seeds from strokes. The strokes are drawn without anti-aliasing, so each
# stroke keeps one exact colour; the two suit strokes share theirs and form
# one model.
"$py" - "$out/strokes.png" <<'EOF'
import sys
from PIL import Image, ImageDraw
strokes = Image.new("RGBA", (512, 512), (0, 0, 0, 0))
draw = ImageDraw.Draw(strokes)
for colour, points in [
    ((0, 220, 255), [(170, 60), (220, 30), (280, 60)]),  # hair
    ((0, 220, 80), [(300, 60), (330, 160), (480, 200)]),  # wall
    ((255, 0, 200), [(190, 110), (260, 115)]),  # face
    ((255, 40, 40), [(180, 185), (250, 190)]),  # collar
    ((255, 220, 0), [(40, 300), (70, 380), (60, 470)]),  # suit, left
    ((255, 220, 0), [(320, 300), (340, 330)]),  # suit, right
    ((40, 80, 255), [(330, 450), (420, 390), (470, 420)]),  # helmet
]:
    draw.line(points, fill=colour + (255,), width=9, joint="curve")
strokes.save(sys.argv[1], optimize=True)
EOF
echo "docs/gallery/strokes.png"
# The model files go next to a copy of the photograph, so that the example
# model files beside the original stay as they are.
cp "$input" "$work/astronaut.tif"
models=$("$repo/scripts/velk-seeds" --photo "$work/astronaut.tif" \
  --model-files "$work/astronaut.tif" "$out/strokes.png" | tail -n 1)
# shellcheck disable=SC2086  # "-M N", two words
(cd "$work" && "$velk" $models -S 2 -b 0 -s astronaut.tif seeds.tif >/dev/null) || {
  echo "make-gallery: velk $models -S 2 -b 0 failed" >&2
  exit 1
}
"$py" - "$input" "$out/strokes.png" "$work/seeds.tif" "$out/seeds.png" <<'EOF'
import sys
from PIL import Image
photo_path, strokes_path, segmented_path, out_path = sys.argv[1:]
size, gap = 256, 4
photo = Image.open(photo_path).convert("RGB")
strokes = Image.open(strokes_path).convert("RGBA")
# The strokes over a washed-out photograph, to show where they lie.
washed = Image.blend(photo, Image.new("RGB", photo.size, (255, 255, 255)), 0.6)
washed.paste(strokes, (0, 0), strokes)
segmented = Image.open(segmented_path).convert("RGB")  # drops the undeclared fourth sample
sheet = Image.new("RGB", (3 * size + 2 * gap, size), (255, 255, 255))
for k, panel in enumerate([photo, washed, segmented]):
    sheet.paste(panel.resize((size, size), Image.LANCZOS), (k * (size + gap), 0))
sheet.save(out_path, optimize=True)
EOF
echo "docs/gallery/seeds.png"
