# tests/e2e/reading.sh: the reading options on the built velk: the depth of
# 16-bit samples (-d), other colour spaces (-c), the page (-p) and strict
# reading (-E), and the notes on stderr when they are not given. Every row
# either segments (status 0, pixels as read) or is refused (status 1, a
# velk: line, no image).
. "$(dirname "$0")/lib.sh"

# Rows: name | options | mktiff input options | outcome | checks.
#   segments: "ROW,COL=R G B A" pixel checks in file rows, ";" apart, and
#             optionally "note:TEXT", a velk: line stderr must hold, or
#             "quiet", no velk: line at all.
#   refused: the text a velk: line on stderr must hold.
# The quadrant colours of tests/e2e/inputs.sh: at 16 bits each sample is
# v x 257, so -d 16 reads them back unchanged; -d 12 maps 0..4095 onto
# 0..255, so 200 x 257 = 51400 and above read 255. Greyscale and palette
# files take the quadrants' red (200 top left, 100 bottom right) or their
# colours. Pages after the first are 10 x 6 and flat 5 5 5.
TL="200 100 50 255" BR="100 250 150 255"
ROWS=$(cat <<EOF
16 bits, -d 16|-d 16|-bits 16|segments|4,5=$TL;13,18=$BR;quiet
16 bits, -d 12 (all above 4095 read 255)|-d 12|-bits 16|segments|4,5=255 255 255 255
16 bits, -d range|-d range|-bits 16 -pattern flat:10,20,30|segments|4,5=0 128 255 255
16 bits, classic|-d classic|-bits 16|segments|4,5=$TL;13,18=$BR;quiet
greyscale, no -c|-c 0|-photometric grey|refused|in.tif: not an RGB image: its photometric interpretation is greyscale (MinIsBlack) (1); -c 1 reads it
greyscale, -c 1 (R = G = B)|-c 1|-photometric grey|segments|4,5=200 200 200 255;13,18=100 100 100 255
palette, -c 1|-c 1|-photometric palette|segments|4,5=$TL;13,18=$BR
three pages, none chosen|-d classic|-pages 3|segments|4,5=$TL;note:in.tif: page 1 of 3 was read
three pages, -p 1|-p 1|-pages 3|segments|4,5=$TL;quiet
three pages, -p 2|-p 2|-pages 3|segments|3,3=5 5 5 255
three pages, -p 4|-p 4|-pages 3|refused|in.tif: the file has 3 pages; page 4 was asked for
every strip damaged, -E 1|-E 1|-compression lzw -garble|refused|in.tif: cannot read the image: 9 of its 9 strips or tiles could not be decoded
EOF
)

while IFS='|' read -r name options input outcome checks; do
  rm -rf run && mkdir run && cd run || exit 1
  # shellcheck disable=SC2086  # one word per option
  "$MKTIFF" in.tif $input || { fail "$name: mktiff could not make the input"; cd .. && continue; }
  # shellcheck disable=SC2086
  run_velk -S 0 $options -s in.tif out.tif
  case $outcome in
    segments)
      expect_status 0 "$name"
      IFS=';' read -ra items <<<"$checks"
      for item in "${items[@]}"; do
        case $item in
          note:*) expect_velk_message "${item#note:}" "$name" ;;
          quiet) ! grep -q '^velk: ' stderr.txt || fail "$name: stderr says $(head -c 300 stderr.txt)" ;;
          *)
            at=${item%%=*}
            expect_pixel out.tif "${at%,*}" "${at#*,}" "${item#*=}" "$name"
            ;;
        esac
      done
      ;;
    refused)
      expect_status 1 "$name"
      expect_velk_message "$checks" "$name"
      expect_no_file out.tif "$name"
      ;;
  esac
  cd ..
done <<<"$ROWS"

# Cut after six strips: read as far as it goes, unless strict.
rm -rf run && mkdir run && cd run || exit 1
"$MKTIFF" -raw in.tif 24x18 -truncate 716
run_velk -S 0 -s in.tif out.tif
expect_status 0 "cut after six strips"
run_velk -S 0 -E 1 -s in.tif out2.tif
expect_status 1 "cut after six strips, -E 1"
expect_velk_message "in.tif: cannot read the image: 12 of its 18 strips or tiles could not be decoded" \
  "cut after six strips, -E 1"
expect_no_file out2.tif "cut after six strips, -E 1"
cd ..

# 12-bit data, classic: the note names the option; stdout is the classic one.
rm -rf run && mkdir run && cd run || exit 1
"$MKTIFF" in.tif -bits 16 -pattern quads:10,10,10:12,12,12:14,14,14:15,15,15
run_velk -S 0 -s in.tif out.tif
expect_status 0 "flat 16-bit samples"
expect_velk_message "in.tif: its 16-bit samples run from 2570 to 3855, which read as 8 bits are only 10 to 15 of 0-255; -d range" \
  "flat 16-bit samples"
segmented_stdout in.tif 24 18 >want
expect_stdout want "flat 16-bit samples"
cd ..

finish
