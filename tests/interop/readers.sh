# tests/interop/readers.sh: other programs read velk's files. PIL, ImageMagick
# and libtiff's tiffinfo each open a segmentation image and an export without
# an error (the warning about the undeclared fourth sample is expected) and
# see the right size and the right red, green and blue at chosen pixels. A
# reader that is not installed is skipped with a message; the others still run.
# Usage: bash readers.sh VELK MKTIFF
source "$(dirname "$0")/lib.sh"

# Expected pixels are "row col R G B", row 0 at the top, worked out by hand.
# -S 0 keeps the input's colour away from borders and the frame, which is
# three pixels deep at the top, left and right and one at the bottom; an
# export shows its region as read, white elsewhere and a one-pixel black
# frame. A = 200,40,40  B = 40,60,220  C = 30,200,30  D = 250,250,180.
#
# halves: 15 x 21, the top 13 rows A, the rest B, so the A region is the
# larger one and comes first in the export. Top against bottom catches a
# flipped image.
# quads: 16 x 20, A B over C D, no Orientation tag. Left against right and
# width against height catch a mirrored or transposed image.
cases=(
  "halves.tif|15 21|5 7 200 40 40|17 7 40 60 220|0 0 0 0 0|20 14 0 0 0|10 1 0 0 0"
  "fileRegion0.tif|15 21|5 7 200 40 40|17 7 255 255 255|0 0 0 0 0|20 14 0 0 0|10 1 200 40 40"
  "fileRegion1.tif|15 21|5 7 255 255 255|17 7 40 60 220|19 13 40 60 220|20 7 0 0 0"
  "quads.tif|16 20|5 4 200 40 40|5 12 40 60 220|15 4 30 200 30|15 12 250 250 180|19 4 0 0 0"
  "quads-deflate.tif|16 20|5 4 200 40 40|5 12 40 60 220|15 4 30 200 30|15 12 250 250 180|19 4 0 0 0"
)
orientation=(yes yes yes no no)  # the halves input has Orientation 1, quads has none
scheme=(None None None None AdobeDeflate)  # -C deflate for the last

cd "$work" || exit 1
mktiff in-halves.tif -size 15x21 -pattern rows:13:200,40,40:40,60,220
mktiff in-quads.tif -size 16x20 -pattern quads:200,40,40:40,60,220:30,200,30:250,250,180 \
  -orientation 0
"$VELK" -S 0 -P 1 -s in-halves.tif halves.tif >/dev/null || fail "velk -S 0 -P 1 on halves: status $?"
"$VELK" -S 0 -s in-quads.tif quads.tif >/dev/null || fail "velk -S 0 on quads: status $?"
"$VELK" -S 0 -C deflate -s in-quads.tif quads-deflate.tif >/dev/null ||
  fail "velk -S 0 -C deflate on quads: status $?"

have_identify=$(command -v identify)
have_tiffinfo=$(command -v tiffinfo)
[[ -n $pil_python ]] || skip "PIL: no python3 with PIL here"
[[ -n $have_identify ]] || skip "ImageMagick: identify is not installed"
[[ -n $have_tiffinfo ]] || skip "tiffinfo: libtiff-tools is not installed"

# only_warnings TOOL ERRFILE: a reader's stderr may warn, never report an error.
only_warnings() {
  local bad
  bad=$(grep -iv 'warning' "$2")
  [[ -z $bad ]] || fail "$1: stderr holds more than warnings: $bad"
}

# check_pixels TOOL FILE "row col R G B" GOT...: GOT are "R G B" in the same order.
check_pixels() {
  local tool=$1 file=$2 n=$3
  shift 3
  local -a want=("${@:1:n}") got=("${@:n+1}")
  local k
  for ((k = 0; k < n; k++)); do
    local -a w=(${want[k]})
    [[ ${got[k]:-} == "${w[2]} ${w[3]} ${w[4]}" ]] ||
      fail "$tool: $file at row ${w[0]}, column ${w[1]}: read '${got[k]:-nothing}', velk wrote '${w[2]} ${w[3]} ${w[4]}'"
  done
}

for ((t = 0; t < ${#cases[@]}; t++)); do
  IFS='|' read -r file size rest <<<"${cases[t]}"
  IFS='|' read -ra pixels <<<"$rest"
  read -r width height <<<"$size"
  [[ -f $file ]] || { fail "velk wrote no $file"; continue; }

  # PIL takes the fourth sample for alpha, as the file leaves it undeclared.
  if [[ -n $pil_python ]]; then
    got=$("$pil_python" - "$file" "${pixels[@]}" 2>"$work/pil.err" <<'EOF'
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
print(im.size[0], im.size[1], im.mode)
for p in sys.argv[2:]:
    r, c = (int(v) for v in p.split()[:2])
    print(*im.getpixel((c, r))[:3])
EOF
    )
    status=$?
    if [[ $status -ne 0 ]]; then
      fail "PIL cannot read $file: $(cat "$work/pil.err")"
    else
      mapfile -t lines <<<"$got"
      [[ ${lines[0]} == "$width $height RGBA" ]] ||
        fail "PIL: $file is '${lines[0]}', velk wrote $width x $height with 4 samples"
      check_pixels PIL "$file" ${#pixels[@]} "${pixels[@]}" "${lines[@]:1}"
    fi
  fi

  # ImageMagick: identify for the size, its fx for the pixels.
  if [[ -n $have_identify ]]; then
    format='%w %h'
    for p in "${pixels[@]}"; do
      read -r r c _ <<<"$p"
      format+="\n%[fx:int(255*p{$c,$r}.r+0.5)] %[fx:int(255*p{$c,$r}.g+0.5)] %[fx:int(255*p{$c,$r}.b+0.5)]"
    done
    if got=$(identify -format "$format" "$file" 2>"$work/im.err"); then
      only_warnings identify "$work/im.err"
      mapfile -t lines <<<"$got"
      [[ ${lines[0]} == "$width $height" ]] || fail "identify: $file is '${lines[0]}', velk wrote $width x $height"
      check_pixels identify "$file" ${#pixels[@]} "${pixels[@]}" "${lines[@]:1}"
    else
      fail "identify cannot read $file: $(cat "$work/im.err")"
    fi
  fi

  # tiffinfo: the tags as libtiff reads them, and the raw samples (-d dumps
  # the strips as hex bytes, red, green, blue, alpha per pixel).
  if [[ -n $have_tiffinfo ]]; then
    if tiffinfo -d "$file" >"$work/ti.out" 2>"$work/ti.err"; then
      only_warnings tiffinfo "$work/ti.err"
      for tag in "Image Width: $width Image Length: $height" "Bits/Sample: 8" "Samples/Pixel: 4" \
        "Compression Scheme: ${scheme[t]}" "Photometric Interpretation: RGB color" "Artist: Vandrel"; do
        grep -qF "  $tag" "$work/ti.out" || fail "tiffinfo: $file lacks '$tag'"
      done
      if [[ ${orientation[t]} == yes ]]; then
        grep -qF "Orientation: row 0 top, col 0 lhs" "$work/ti.out" || fail "tiffinfo: $file lacks the input's Orientation"
      else
        grep -q "Orientation" "$work/ti.out" && fail "tiffinfo: $file has an Orientation the input did not have"
      fi
      wanted=()
      for p in "${pixels[@]}"; do
        read -r r c _ <<<"$p"
        wanted+=($(((r * width + c) * 4)))
      done
      mapfile -t lines < <(awk -v want="${wanted[*]}" '
        function hex(t) { return 16 * (index("0123456789abcdef", substr(t, 1, 1)) - 1) + \
                                 index("0123456789abcdef", substr(t, 2, 1)) - 1 }
        BEGIN { n = split(want, w, " ") }
        /^Strip / { data = 1; next }
        data { for (f = 1; f <= NF; f++) bytes[k++] = hex(tolower($f)) }
        END { for (i = 1; i <= n; i++) print bytes[w[i]], bytes[w[i] + 1], bytes[w[i] + 2] }
      ' "$work/ti.out")
      check_pixels tiffinfo "$file" ${#pixels[@]} "${pixels[@]}" "${lines[@]}"
    else
      fail "tiffinfo cannot read $file: $(cat "$work/ti.err")"
    fi
  fi
done

finish
