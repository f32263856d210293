# tests/e2e/threads.sh: -j N gives every file and every byte of stdout that
# the one-thread run gives, for 2, 3 and 8 threads, on images small enough
# that some stages stay on one thread and large enough that every threaded
# stage splits (a band or a range handed to two threads, or one left out,
# changes bytes), with models too. The sample image is the third argument.
. "$(dirname "$0")/lib.sh"
SAMPLE=$(realpath "$3")

"$MKTIFF" one.tif -size 1x1 || exit 1
"$MKTIFF" quads.tif -size 5x3 -pattern quads:10,20,30:200,10,10:10,200,10:90,90,200 || exit 1
"$MKTIFF" noise.tif -size 301x211 -pattern noise:7 || exit 1
"$MKTIFF" alpha.tif -size 97x61 -pattern noise:3 -alpha unassoc -alphavalue 140 || exit 1
cp "$SAMPLE" sample.tif
for k in 1 2 3; do cp "${SAMPLE}_modele$k.txt" "sample.tif_modele$k.txt"; done

# Runs velk in directory DIR (made afresh, holding only what the run
# writes), the input named by its full path.
run_in() {  # DIR ARGS...
  local dir=$1
  shift
  rm -rf "$dir" && mkdir "$dir" && cd "$dir" || exit 1
  run_velk "$@"
  mv stdout.txt stdout.kept && rm -f stdout.raw
  echo "$STATUS" >status
  cd ..
}

# The run with -j 1 and with 2, 3 and 8 threads write the same files.
same_for_every_count() {  # IMAGE OPTIONS...
  local image=$1
  shift
  run_in want -j 1 "$@" -s "$WORK/$image.tif" out.tif
  [ "$(cat want/status)" = 0 ] || fail "$image $* -j 1: status $(cat want/status)"
  for j in 2 3 8; do
    run_in got -j $j "$@" -s "$WORK/$image.tif" out.tif
    diff -r want got >/dev/null || fail "$image $*: -j $j differs from -j 1: $(diff -rq want got | head -3)"
  done
}

cases=(
  "-S 0"
  "-S 0 -B 1"
  "-S 1 -B 1"
  "-S 2 -P 1"
  "-S 2 -B 1"
  "-S 3 -P 1"
  "-S 2 -L l.tif -R r.csv -A a.csv"
)
for image in one quads noise alpha sample; do
  for opts in "${cases[@]}"; do
    same_for_every_count $image $opts
  done
done
# Over 2^18 pixels, so that the records are filled in two uneven parts, read
# from 216 strips of two rows.
"$MKTIFF" wide.tif -size 613x431 -pattern noise:11 || exit 1
same_for_every_count wide -S 2
# The TIFF reading in bands of strips or tiles, each its own way of placing
# and decoding rows: tiles with a partial last row, compressed planes,
# alpha the library premultiplies, mirrored rows read bottom up, 16 bits
# at the image's own depth.
"$MKTIFF" tiles.tif -size 613x431 -pattern noise:12 -tiled -compression lzw || exit 1
"$MKTIFF" planes.tif -size 613x431 -pattern noise:13 -planar -compression deflate || exit 1
"$MKTIFF" veiled.tif -size 613x431 -pattern noise:14 -alpha unassoc -alphavalue 140 || exit 1
"$MKTIFF" turned.tif -size 613x431 -pattern noise:15 -orientation 3 || exit 1
"$MKTIFF" deep.tif -size 613x431 -pattern noise:16 -bits 16 || exit 1
for image in tiles planes veiled turned; do
  same_for_every_count $image -S 2
done
same_for_every_count deep -S 2 -d range
# The sweep in bands: regions of every size straddle the band edges (tall
# and narrow, wide and short, fewer rows than two a thread for -j 8), and
# the thresholds go from one pixel to the whole image.
"$MKTIFF" tall.tif -size 5x203 -pattern noise:11 || exit 1
"$MKTIFF" short.tif -size 401x7 -pattern noise:13 || exit 1
for image in noise tall short; do
  for opts in "-z 1" "-z 60" "-z 100000" "-k 8 -z 40"; do
    same_for_every_count $image $opts -S 2 -L l.tif -R r.csv
  done
done
# With models (the model files next to the sample), every export and data file.
same_for_every_count sample -S 3 -P 1 -M 3
same_for_every_count sample -S 2 -M 3 -b 1 -L l.tif -R r.csv -A a.csv
# Models whose marks never meet keep no lagging copies, and their rendering
# splits into bands like the plain one: one model with seeds in every band
# (-M 1 reads only the left one), two far apart, opaque and translucent,
# every type, white borders, the marks on and off.
seeds() {  # FILE ROWS FIRST_COLUMN SPREAD
  awk -v rows="$2" -v c0="$3" -v spread="$4" 'BEGIN {
    for (r = 3; r < rows - 3; r += 11) printf "%d\t%d\n", r, c0 + (r * 7) % spread
    print "-1\t-1" }' >"$1"
}
for image in noise alpha; do
  cp "$image.tif" "m$image.tif"
done
seeds mnoise.tif_modele1.txt 211 2 90
seeds mnoise.tif_modele2.txt 211 210 88
seeds malpha.tif_modele1.txt 61 2 25
seeds malpha.tif_modele2.txt 61 70 25
for image in mnoise malpha; do
  for opts in "-S 0 -M 1" "-S 1 -B 1 -M 2" "-S 2 -M 1 -b 0" "-S 2 -B 1 -M 2" "-S 3 -M 2 -P 1" \
    "-S 0 -B 1 -M 2 -b 0"; do
    same_for_every_count $image $opts
  done
done
# Seeds drawn at random over every band, model 1's in the left third and
# model 2's in the right one (too far apart for their marks to meet, so no
# lagging copies are kept and the sweep with models runs in bands): regions
# of seeds straddle the band edges, and model-less ones lie between.
random_seeds() {  # FILE SEED COLUMN_FROM COLUMN_TO
  awk -v seed="$2" -v from="$3" -v to="$4" 'BEGIN {
    srand(seed)
    for (k = 0; k < 60; k++) print int(rand() * 211) "\t" from + int(rand() * (to - from))
  }' | sort -u -n -k1,1 -k2,2 >"$1" && printf -- '-1\t-1\n' >>"$1"
}
"$MKTIFF" seeded.tif -size 301x211 -pattern noise:17 || exit 1
random_seeds seeded.tif_modele1.txt 5 0 100 || exit 1
random_seeds seeded.tif_modele2.txt 6 201 301 || exit 1
for opts in "-M 1" "-M 2" "-M 2 -z 60" "-M 2 -z 100000"; do
  same_for_every_count seeded -S 3 -P 1 $opts -L l.tif -R r.csv -A a.csv
done

# The label map, the table and the adjacency in bands of uneven size with
# regions that cross them: tall and thin, wide and short (fewer rows than
# threads), translucent, more regions than 16-bit samples hold (a 32-bit
# map, its strips a few rows each, several to a thread), and model labels
# scattered over every band by a noise marker image or held by quadrants.
"$MKTIFF" tall.tif -size 3x301 -pattern noise:5 || exit 1
"$MKTIFF" wide.tif -size 401x5 -pattern noise:9 || exit 1
"$MKTIFF" many.tif -size 331x211 -pattern noise:7 || exit 1
"$MKTIFF" scattered.tif -size 331x211 -photometric grey -pattern noise:3 || exit 1
"$MKTIFF" quadrants.tif -size 331x211 -photometric grey -pattern quads:1,1,1:2,2,2:0,0,0:3,3,3 ||
  exit 1
data="-L l.tif -R r.csv -A a.csv"
for image in tall wide alpha; do
  same_for_every_count $image -S 2 $data
done
same_for_every_count many -k 0.01 -z 0 -S 2 $data
same_for_every_count many -m "$WORK/scattered.tif" -S 2 $data
same_for_every_count many -m "$WORK/quadrants.tif" -k 0.3 -S 2 $data

# Under a file-size limit every export fails at the same size: the threads
# must leave the files and the messages of the files written in turn.
# The banner's elapsed seconds are the wall clock's, which two runs may
# straddle apart: check_run puts them aside, as for every other run.
limited_run() {  # DIR THREADS
  rm -rf "$1" && mkdir "$1" && cd "$1" || exit 1
  (trap '' XFSZ; ulimit -f 150; "$VELK" -j "$2" -S 2 -P 1 -s "$WORK/noise.tif" out.tif \
    >stdout.raw 2>stderr.txt </dev/null; echo $? >status)
  STATUS=$(cat status)
  check_run "velk -j $2 under a file-size limit"
  rm -f stdout.raw
  cd ..
}
limited_run want 1
[ "$(cat want/status)" = 1 ] || fail "file-size limit, -j 1: status $(cat want/status), expected 1"
for j in 2 8; do
  limited_run got $j
  diff -r want got >/dev/null || fail "file-size limit: -j $j differs from -j 1: $(diff -rq want got | head -3)"
done

finish
