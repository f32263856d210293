# tests/e2e/inputs.sh: velk on the TIFF layouts real files come in and on
# hostile ones. Every row either segments (status 0, an image of the
# input's size, chosen pixels as read) or is refused (status 1, a message,
# no image); no row may end in a signal or a sanitizer report.
. "$(dirname "$0")/lib.sh"

# Rows: name | how the input is made | outcome | checks.
#   input: mktiff options (the 24 x 18 quadrant image unless -size or
#          -solid say otherwise), "raw WxH [-truncate N]" for a hand-built
#          file with its directory before its strips, "dir", "fifo" (a
#          named pipe that nobody writes), "devnull" (a link to /dev/null)
#          or "text"; "png KIND" or "jpeg KIND" for mktiff -png or -jpeg (the
#          file is named in.tif all the same: its bytes decide), "gif" or
#          "webp" for the first bytes of such a file.
#   segments: "W H ORIENTATION" of the output, then pixel checks
#          "ROW,COL=R G B A" in file rows, separated by ";".
#   refused: what stdout ends with after the options' line ("open":
#          libtiff could not open it, "param": not an RGB image velk can
#          read, "size": refused before reading, "read": no pixel of it
#          could be read, "none": no classic message, a PNG or JPEG that
#          cannot be read), then a text that a "velk: " line on stderr must
#          hold.
#   survives: the input is damaged; status 0 with a W x H image, or 1 with
#          none, are both fine.
# Pixels (4,5) and (13,18) lie inside the top-left and bottom-right
# quadrants, clear of the frame and of the border bands between them, so
# with -S 0 they show the colours as read: top-left 200 100 50, top-right
# 50 150 250, bottom-left 250 200 100, bottom-right 100 250 150.
TL="200 100 50 255" TR="50 150 250 255" BL="250 200 100 255" BR="100 250 150 255"
ROWS=$(cat <<EOF
uncompressed|-compression none|segments|24 18 1|4,5=$TL;13,18=$BR
LZW with predictor|-compression lzw|segments|24 18 1|4,5=$TL;13,18=$BR
Deflate with predictor|-compression deflate|segments|24 18 1|4,5=$TL;13,18=$BR
PackBits|-compression packbits|segments|24 18 1|4,5=$TL;13,18=$BR
JPEG|-compression jpeg|segments|24 18 1|
tiled 16 x 16 over 24 x 18|-tiled|segments|24 18 1|4,5=$TL;13,18=$BR
planar separate|-planar|segments|24 18 1|4,5=$TL;13,18=$BR
tiled, planar, Deflate|-tiled -planar -compression deflate|segments|24 18 1|4,5=$TL;13,18=$BR
16 bits per sample|-bits 16|segments|24 18 1|4,5=$TL;13,18=$BR
16 bits, planar, LZW|-bits 16 -planar -compression lzw|segments|24 18 1|4,5=$TL;13,18=$BR
associated alpha 128|-alpha assoc -alphavalue 128|segments|24 18 1|4,5=100 50 25 128;13,18=50 125 75 128
unassociated alpha 51 (read premultiplied)|-alpha unassoc -alphavalue 51|segments|24 18 1|4,5=40 20 10 51;13,18=20 50 30 51
big-endian|-bigendian|segments|24 18 1|4,5=$TL;13,18=$BR
big-endian 16 bits|-bigendian -bits 16|segments|24 18 1|4,5=$TL;13,18=$BR
three pages, the first read|-pages 3|segments|24 18 1|4,5=$TL;13,18=$BR
no Orientation tag|-orientation 0|segments|24 18 none|4,5=$TL;13,18=$BR
Orientation 1|-orientation 1|segments|24 18 1|4,5=$TL;13,18=$BR
Orientation 2 (mirrored)|-orientation 2|segments|24 18 2|4,5=$TR;13,18=$BL
Orientation 3 (rotated 180)|-orientation 3|segments|24 18 3|4,5=$BR;13,18=$TL
Orientation 4 (flipped)|-orientation 4|segments|24 18 4|4,5=$BL;13,18=$TR
Orientation 5|-orientation 5|segments|24 18 5|
Orientation 6|-orientation 6|segments|24 18 6|
Orientation 7|-orientation 7|segments|24 18 7|
Orientation 8|-orientation 8|segments|24 18 8|
odd size 5 x 3|-size 5x3|segments|5 3 1|
one pixel|-size 1x1 -solid 9,8,7|segments|1 1 1|
directory first, strips after|raw 24x18|segments|24 18 none|4,5=$TL;13,18=$BR
empty file|raw 24x18 -truncate 0|refused|open|
cut in the header|raw 24x18 -truncate 5|refused|open|
cut in the directory|raw 24x18 -truncate 60|refused|open|
cut in BitsPerSample|raw 24x18 -truncate 137|refused|open|
cut in StripOffsets|raw 24x18 -truncate 150|refused|open|
cut in StripByteCounts|raw 24x18 -truncate 250|refused|open|
cut before the pixels|raw 24x18 -truncate 284|refused|read|in.tif: cannot read the image: no strip or tile of it could be decoded: Read error on strip
cut in the first strip|raw 24x18 -truncate 300|refused|read|in.tif: cannot read the image: no strip or tile of it could be decoded
cut after six strips|raw 24x18 -truncate 716|segments|24 18 none|4,5=$TL
cut halfway through the pixels|raw 24x18 -truncate 900|segments|24 18 none|4,5=$TL
cut one byte short|raw 24x18 -truncate 1579|segments|24 18 none|4,5=$TL
LZW, every strip damaged|-compression lzw -garble|refused|read|in.tif: cannot read the image: no strip or tile of it could be decoded
tiled, every tile damaged|-tiled -compression deflate -garble|refused|read|in.tif: cannot read the image: no strip or tile of it could be decoded
LZW cut halfway (directory lost)|-compression lzw -truncate 400|refused|open|in.tif: cannot open the image
zero width|raw 0x18|refused|open|in.tif: cannot open the image
zero height|raw 24x0|refused|open|in.tif: cannot open the image
width times height beyond 32 bits|raw 65536x65537|refused|size|in.tif: the image has 4295032832 pixels
width times height beyond 31 bits|raw 46341x46341|refused|size|in.tif: the image has 2147488281 pixels
far beyond memory|raw 200000x200000|refused|size|in.tif: the image has 40000000000 pixels
width beyond 31 bits|raw 3000000000x1|refused|size|in.tif:
a directory|dir|refused|open|in.tif: cannot read the image: it is a directory, not a regular file
a named pipe nobody writes|fifo|refused|open|in.tif: cannot read the image: it is a named pipe, not a regular file
a link to /dev/null|devnull|refused|open|in.tif: cannot read the image: it is a character device
not a TIFF file|text|refused|open|in.tif: cannot open the image
palette|-photometric palette|refused|param|in.tif: not an RGB image: its photometric interpretation is palette (3); -c 1 reads it
greyscale|-photometric grey|refused|param|in.tif: not an RGB image: its photometric interpretation is greyscale (MinIsBlack) (1); -c 1 reads it
32-bit float samples|-float|refused|param|in.tif: the image cannot be converted to RGBA
1 bit per sample|-bits 1|refused|param|in.tif: the image cannot be converted to RGBA
2 bits per sample, planar|-bits 2 -planar|refused|param|in.tif: the image cannot be converted to RGBA
4 bits per sample with alpha|-bits 4 -alpha unassoc|refused|param|in.tif: the image cannot be converted to RGBA
4 bits, four samples, planar|-bits 4 -alpha undeclared -planar|refused|param|in.tif: the image cannot be converted to RGBA
compression 34712 (no decoder)|-compression 34712|refused|param|in.tif: the image cannot be decoded: the TIFF library has no decoder for its compression scheme 34712
compression 12345 (unknown), planar|-compression 12345 -planar|refused|param|in.tif: the image cannot be decoded: the TIFF library has no decoder for its compression scheme 12345
PNG 8-bit RGB|png rgb|segments|24 18 none|4,5=$TL;13,18=$BR
PNG interlaced|png interlaced|segments|24 18 none|4,5=$TL;13,18=$BR
PNG palette|png palette|segments|24 18 none|4,5=$TL;13,18=$BR
PNG 1-bit grey (0 and 255)|png 1bit|segments|24 18 none|4,5=255 255 255 255;13,18=255 255 255 255;4,18=0 0 0 255
PNG 16-bit RGB (rounded to 8 as a TIFF's)|png 16bit|segments|24 18 none|4,5=$TL;13,18=$BR
PNG grey and alpha 51 (read premultiplied)|png greyalpha|segments|24 18 none|4,5=40 40 40 51;13,18=20 20 20 51
PNG cut in its image data|png truncated|refused|none|in.tif: cannot read the PNG image (8-bit RGB): the file ends before the image does
PNG with damaged image data|png corrupt|refused|none|in.tif: cannot read the PNG image (8-bit RGB): IDAT:
PNG declaring 100000 x 100000 in 33 bytes|png huge|refused|none|in.tif: cannot read the PNG image: it declares 100000 x 100000 pixels, more than its 33 bytes can hold
JPEG baseline|jpeg rgb|segments|24 18 none|
JPEG progressive|jpeg progressive|segments|24 18 none|
JPEG grey|jpeg grey|segments|24 18 none|
JPEG with EXIF Orientation 3|jpeg exif3|segments|24 18 3|
JPEG CMYK|jpeg cmyk|refused|none|in.tif: cannot read the JPEG image: it is CMYK; only YCbCr, RGB and grey JPEG images are read
JPEG cut in its data|jpeg truncated|refused|none|in.tif: cannot read the JPEG image (YCbCr): damaged or cut short: Premature end of JPEG file
JPEG with a marker inside its data|jpeg corrupt|refused|none|in.tif: cannot read the JPEG image (YCbCr): damaged or cut short: Corrupt JPEG data
JPEG declaring 60000 x 60000|jpeg huge|refused|none|in.tif: cannot read the JPEG image: it declares 60000 x 60000 pixels, more than its
GIF|gif|refused|open|in.tif: cannot open the image: it is a GIF image; velk reads TIFF, PNG and JPEG images
WebP|webp|refused|open|in.tif: cannot open the image: it is a WebP image
EOF
)

while IFS='|' read -r name input outcome expect checks; do
  rm -rf run && mkdir run && cd run || exit 1
  case $input in
    dir) mkdir in.tif ;;
    fifo) mkfifo in.tif ;;
    devnull) ln -s /dev/null in.tif ;;
    text) printf 'P3\n1 1\n255\n0 0 0\n' >in.tif ;;
    gif) printf 'GIF89a\1\0\1\0\200\0\0' >in.tif ;;
    webp) printf 'RIFF\30\0\0\0WEBPVP8 \14\0\0\0' >in.tif ;;
    png*) "$MKTIFF" -png in.tif ${input#png } ;;
    jpeg*) "$MKTIFF" -jpeg in.tif ${input#jpeg } ;;
    raw*) "$MKTIFF" -raw in.tif ${input#raw } ;;
    *) "$MKTIFF" in.tif $input ;;
  esac
  made=$?
  if [ $made -eq 77 ]; then
    echo "skip: $name (libtiff lacks the codec)"
    cd .. && continue
  fi
  [ $made -eq 0 ] || { fail "$name: mktiff could not make the input"; cd .. && continue; }

  run_velk -S 0 -s in.tif out.tif
  case $outcome in
    segments)
      expect_status 0 "$name"
      set -- $expect
      segmented_stdout in.tif "$1" "$2" >want
      expect_stdout want "$name"
      expect_image out.tif "$1 $2 4 $3 Vandrel" "$name"
      IFS=';' read -ra pixels <<<"$checks"
      for p in "${pixels[@]}"; do
        at=${p%%=*}
        expect_pixel out.tif "${at%,*}" "${at#*,}" "${p#*=}" "$name"
      done
      ;;
    refused)
      expect_status 1 "$name"
      case $expect in
        open) printf 'input file... in.tif\nError opening tiff file : in.tif\nerreur readRGBtiffparam' ;;
        param) printf 'input file... in.tif\nerreur readRGBtiffparam' ;;
        size) printf 'input file... in.tif\n' ;;
        read) printf 'input file... in.tif\nerreur readRGBtiff' ;;
        none) printf 'input file... in.tif\n' ;;
      esac >want
      expect_stdout want "$name"
      [ -z "$checks" ] || expect_velk_message "$checks" "$name"
      expect_no_file out.tif "$name"
      ;;
    survives)
      if [ "$STATUS" -eq 0 ]; then
        set -- $expect
        expect_image out.tif "$1 $2 4 none Vandrel" "$name"
      elif [ "$STATUS" -eq 1 ]; then
        expect_no_file out.tif "$name"
      else
        fail "$name: exit status $STATUS"
      fi
      ;;
  esac
  no_temp_files . "$name"
  cd ..
done <<<"$ROWS"

finish
