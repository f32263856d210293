# tests/e2e/driver.sh: whole runs of velk: which files each combination of
# options writes and in what order, the exact stdout and status of the
# command-line and loading failures, and the model-file stops.
. "$(dirname "$0")/lib.sh"

# The 24 x 18 fixture: four uniform quadrants whose colours differ too much
# for the merging test (for 108-pixel regions in a 432-pixel image the
# bound on a squared channel difference is about 9872, the closest pair of
# quadrants differs by 100 in green, 10000), so the run ends with exactly
# four regions of 108 pixels; none is small enough to be swept away.
"$MKTIFF" in.tif || exit 1
segmented_stdout in.tif 24 18 >segmented.want

# Modification time in nanoseconds: the order in which two files were
# completed.
mtime() { stat -c %.9Y "$1" | tr -d .; }

# Each run works in an empty directory holding only the input.
fresh_dir() {
  rm -rf run && mkdir run && cp in.tif run/ && cd run || exit 1
}

# A plain run: exit 0, the exact stdout, the image with the input's size.
fresh_dir
run_velk -S 2 -s in.tif out.tif
expect_status 0 "plain run"
expect_stdout ../segmented.want "plain run"
expect_image out.tif "24 18 4 1 Vandrel" "plain run"
[ "$(ls -A | sort | tr '\n' ' ')" = "in.tif out.tif stderr.txt stdout.raw stdout.txt " ] ||
  fail "plain run: unexpected files: $(ls -A | tr '\n' ' ')"
cd ..

# -M 0 -P 1: the region export comes first, one file per region, then the
# segmentation image. Catches an export written after the image, or one
# per couple or pixel instead of per region.
fresh_dir
run_velk -M 0 -P 1 -s in.tif out.tif
expect_status 0 "-M 0 -P 1"
expect_stdout ../segmented.want "-M 0 -P 1"
for k in 0 1 2 3; do
  expect_image fileRegion$k.tif "24 18 4 1 Vandrel" "-M 0 -P 1"
  if [ -f fileRegion$k.tif ] && [ -f out.tif ] &&
    [ "$(mtime fileRegion$k.tif)" -gt "$(mtime out.tif)" ]; then
    fail "-M 0 -P 1: fileRegion$k.tif was written after out.tif"
  fi
done
expect_no_file fileRegion4.tif "-M 0 -P 1 (four regions)"
expect_image out.tif "24 18 4 1 Vandrel" "-M 0 -P 1"
# One quadrant's file shows that quadrant in its colours and the others
# white; the one-pixel frame is black.
for k in 0 1 2 3; do
  if [ "$("$MKTIFF" -pixel fileRegion$k.tif 4 5)" = "200 100 50 255" ]; then
    expect_pixel fileRegion$k.tif 13 18 "255 255 255 255" "-M 0 -P 1 region of the top-left quadrant"
    expect_pixel fileRegion$k.tif 0 5 "0 0 0 255" "-M 0 -P 1 frame"
    break
  fi
  [ $k -eq 3 ] && fail "-M 0 -P 1: no region file shows the top-left quadrant"
done
cd ..

# -M 2 -P 1: the model-marked image first, then the group export; a seed
# in the top-left and one in the bottom-right quadrant make four groups.
fresh_dir
printf '4\t5\n-1\t-1\n' >in.tif_modele1.txt
printf '13\t18\n-1\t-1\n' >in.tif_modele2.txt
run_velk -M 2 -P 1 -s in.tif out.tif
expect_status 0 "-M 2 -P 1"
expect_stdout ../segmented.want "-M 2 -P 1"
expect_image out.tif "24 18 4 1 Vandrel" "-M 2 -P 1"
for k in 0 1 2 3; do
  expect_image fileModel$k.tif "24 18 4 1 Vandrel" "-M 2 -P 1"
  if [ -f fileModel$k.tif ] && [ -f out.tif ] &&
    [ "$(mtime fileModel$k.tif)" -lt "$(mtime out.tif)" ]; then
    fail "-M 2 -P 1: fileModel$k.tif was written before out.tif"
  fi
done
expect_no_file fileModel4.tif "-M 2 -P 1 (four groups)"
[ -z "$(ls fileRegion* 2>/dev/null)" ] || fail "-M 2 -P 1: region export written with models"
cd ..

# -M 1 -P 1: a single model exports too, its group and the three other
# quadrants. Catches a group export that wants more than one model.
fresh_dir
printf '4\t5\n-1\t-1\n' >in.tif_modele1.txt
run_velk -M 1 -P 1 -s in.tif out.tif
expect_status 0 "-M 1 -P 1"
expect_stdout ../segmented.want "-M 1 -P 1"
expect_image out.tif "24 18 4 1 Vandrel" "-M 1 -P 1"
for k in 0 1 2 3; do
  expect_image fileModel$k.tif "24 18 4 1 Vandrel" "-M 1 -P 1"
done
expect_no_file fileModel4.tif "-M 1 -P 1 (four groups)"
[ -z "$(ls fileRegion* 2>/dev/null)" ] || fail "-M 1 -P 1: region export written with models"
cd ..

# -m -P 1: the marker image's largest value is the number of models, so
# one of zeros only is a run without models, which exports the regions as
# -M 0 does, and one value above 0 makes it a run with models, which
# exports the groups. The table of files written says so.
for row in "0,0,0|0|fileRegion|fileModel" "1,1,1|1|fileModel|fileRegion"; do
  IFS='|' read -r value models kind other <<<"$row"
  fresh_dir
  "$MKTIFF" m.tif -size 24x18 -photometric grey -pattern "quads:$value:0,0,0:0,0,0:0,0,0" || exit 1
  run_velk -m m.tif -P 1 -s in.tif out.tif
  expect_status 0 "-m (largest value $models) -P 1"
  expect_stdout ../segmented.want "-m (largest value $models) -P 1"
  expect_image ${kind}0.tif "24 18 4 1 Vandrel" "-m (largest value $models) -P 1"
  [ -z "$(ls $other* 2>/dev/null)" ] || fail "-m (largest value $models) -P 1: $other files written"
  cd ..
done

# -M -1 -P 1: a negative model count means no models and no export at all,
# and no model file is even looked for (the one present is broken).
fresh_dir
printf 'not a model\n' >in.tif_modele1.txt
run_velk -M -1 -P 1 -s in.tif out.tif
expect_status 0 "-M -1 -P 1"
expect_stdout ../segmented.want "-M -1 -P 1"
expect_image out.tif "24 18 4 1 Vandrel" "-M -1 -P 1"
[ -z "$(ls fileRegion* fileModel* 2>/dev/null)" ] || fail "-M -1 -P 1: an export was written"
cd ..

# Only -P 1 asks for an export: -P 2 writes the image alone, with models
# or without. Catches a test for any nonzero value.
for models in 0 2; do
  fresh_dir
  printf '4\t5\n-1\t-1\n' >in.tif_modele1.txt
  printf '13\t18\n-1\t-1\n' >in.tif_modele2.txt
  run_velk -M $models -P 2 -s in.tif out.tif
  expect_status 0 "-M $models -P 2"
  expect_stdout ../segmented.want "-M $models -P 2"
  expect_image out.tif "24 18 4 1 Vandrel" "-M $models -P 2"
  [ -z "$(ls fileRegion* fileModel* 2>/dev/null)" ] || fail "-M $models -P 2: an export was written"
  cd ..
done

# Loading failures: the exact messages, status 1, and no output created.
fresh_dir
run_velk -s nope.tif out.tif
expect_status 1 "missing input"
printf 'input file... nope.tif\nError opening tiff file : nope.tif\nerreur readRGBtiffparam' >want
expect_stdout want "missing input"
expect_no_file out.tif "missing input"

run_velk out.tif
expect_status 1 "no -s"
printf 'erreur readRGBtiffparam' >want
expect_stdout want "no -s"
expect_velk_message "no input image named: the name is empty" "no -s"
expect_no_file out.tif "no -s"

# An empty input name is refused before any work, with a reason (it used
# to fail at the reading without one); a later -s still wins.
run_velk -S 2 -s '' out.tif
expect_status 1 "empty input name"
printf 'input file... \n' >want
expect_stdout want "empty input name"
expect_velk_message "the input file name given to -s is empty" "empty input name"
expect_no_file out.tif "empty input name"
run_velk -s '' -s in.tif out.tif
expect_status 0 "empty input name, then another -s"
expect_image out.tif "24 18 4 1 Vandrel" "empty input name, then another -s"
rm -f out.tif

# An empty output name: the classic run still segments and ends with
# "erreur readtiffgl" (the conformance cases hold it to that), now with a
# reason on stderr.
run_velk -S 2 -s in.tif ''
expect_status 1 "empty output name"
{ cat ../segmented.want && printf 'erreur readtiffgl'; } >want
expect_stdout want "empty output name"
expect_velk_message "no output image named: the name is empty" "empty output name"

# Standard output that cannot be written fails the run with a reason (it
# used to end with 0): the image is written, the messages are lost.
for args in "-h x" "--help" "-S 2 -s in.tif out.tif"; do
  timeout 120 "$VELK" $args >/dev/full 2>stderr.txt </dev/null
  STATUS=$?
  : >stdout.raw
  check_run "velk $args >/dev/full"
  expect_status 1 "velk $args >/dev/full"
  expect_velk_message "cannot write the messages to standard output: No space left on device" \
    "velk $args >/dev/full"
done
expect_image out.tif "24 18 4 1 Vandrel" "stdout on /dev/full"
rm -f out.tif

# -z: the quadrants are 108 pixels each, above the classic 10. -z 108 sweeps
# them, each row's right quadrant into its left one, leaving the top and
# bottom halves; -z 107 sweeps none. Stdout is the classic one.
for z in "" 107 108 0; do
  run_velk ${z:+-z $z} -R regions.csv -s in.tif out.tif
  expect_status 0 "-z '$z'"
  expect_stdout ../segmented.want "-z '$z'"
  regions=$(($(wc -l <regions.csv) - 1))
  want=4
  [ "$z" = 108 ] && want=2
  [ "$regions" -eq "$want" ] || fail "-z '$z': $regions regions, expected $want"
done
rm -f out.tif regions.csv

# Warnings change nothing but stderr: the image named .png is the TIFF it
# always was, the ignored words stay ignored (no lab.tif), the status and
# stdout are the classic ones. A missing directory is said before the
# segmentation (the first line), and the run then fails as it did.
run_velk -S 2 -s in.tif out.png -L lab.tif
expect_status 0 "warnings"
expect_stdout ../segmented.want "warnings"
expect_image out.png "24 18 4 1 Vandrel" "warnings"
expect_no_file lab.tif "warnings"
expect_velk_message "2 words after the output name are ignored, from '-L'" "warnings"
expect_velk_message "out.png: the output image is written as a TIFF image" "warnings"
rm -f out.png
run_velk -S 2 -s in.tif none/out.tif
expect_status 1 "missing directory"
{ cat ../segmented.want && printf 'erreur readtiffgl'; } >want
expect_stdout want "missing directory"
[ "$(head -n 1 stderr.txt)" = "velk: none/out.tif: the directory of the output image does not exist; it will not be written" ] ||
  fail "missing directory: the first stderr line is '$(head -n 1 stderr.txt)'"

# Help and usage end with status 1 and write nothing.
run_velk -h x -s in.tif out.tif
expect_status 1 "help"
head -c 10 stdout.txt >got
printf '\nWelcome.\n' >want
cmp -s want got || fail "help: stdout does not start with the welcome line"
grep -qxF "$VELK [option]* -s input.tiff output.tiff" stdout.txt ||
  fail "help: no usage line naming the program"
expect_no_file out.tif "help"

# --help and --version answer with status 0 and stop there, even before a
# complete command line: catches main treating them as the help's status 1.
for args in "--help" "--version" "-S 2 --help -s in.tif out.tif"; do
  run_velk $args
  expect_status 0 "velk $args"
  [ -s stdout.txt ] || fail "velk $args: nothing on stdout"
  [ -s stderr.txt ] && fail "velk $args: stderr is '$(cat stderr.txt)'"
  expect_no_file out.tif "velk $args"
done

run_velk -s in.tif
expect_status 1 "usage"
printf 'input file... in.tif\nUsage : %s [option]* -s input.tiff output.tiff\n' "$VELK" >want
expect_stdout want "usage"
printf 'ERROR bad line command\n' >want
cmp -s want stderr.txt || fail "usage: stderr is '$(cat stderr.txt)'"
cd ..

# Model-file errors stop the run before the merging pass: status 1 (an
# orderly stop, not an abort), only the options' line on stdout, a velk:
# line naming the file, and no output image.
printf 'input file... in.tif\n' >options.want
while IFS='|' read -r what content message; do
  fresh_dir
  case $content in
    "<none>") ;;
    "<fifo>") mkfifo in.tif_modele1.txt ;;
    *) printf -- "$content" >in.tif_modele1.txt ;;
  esac
  run_velk -M 1 -s in.tif out.tif
  expect_status 1 "model file $what"
  expect_stdout ../options.want "model file $what"
  if [ -z "$message" ]; then
    expect_velk_message "in.tif_modele1.txt" "model file $what"
  else
    expect_velk_message "$message" "model file $what"
    # With several model files the user must be told which one is broken.
    expect_velk_message "in.tif_modele1.txt" "model file $what"
  fi
  expect_no_file out.tif "model file $what"
  cd ..
done <<'EOF'
missing|<none>|
without terminator|4\t5\n|
with a word for a number|4\tx\n-1\t-1\n|
with a row below the image|18\t0\n-1\t-1\n|
with a column right of the image|0\t24\n-1\t-1\n|
with a negative row|-2\t3\n-1\t-1\n|
with column -1|4\t-1\n-1\t-1\n|cy!=-1
with row -1 alone|-1\t5\n|cy==-1
that is a named pipe nobody writes|<fifo>|in.tif_modele1.txt: cannot open model file 1: it is not a regular file
with a row beyond an int (once read as 5)|4294967301\t5\n-1\t-1\n|in.tif_modele1.txt: record 1: the number 4294967301 is beyond the range of an int (-2147483648 to 2147483647)
with 4294967295 twice (once read as the terminator)|4294967295\t4294967295\n|record 1: the number 4294967295 is beyond the range of an int
with 99999999999|4\t5\n99999999999\t5\n-1\t-1\n|record 2: the number 99999999999 is beyond the range of an int
with 20 digits (once read as the terminator)|12345678901234567890\t5\n|record 1: the number 12345678901234567890 is beyond the range of an int
with 60 digits|4\t123456789012345678901234567890123456789012345678901234567890\n|record 1: the number 12345678901234567890123456789012345678901234... is beyond
with the largest int as a row|2147483647\t5\n-1\t-1\n|record 1: pixel (row 2147483647, column 5) is outside the 24 x 18 image
with the smallest int as a column|4\t-2147483648\n-1\t-1\n|record 1: pixel (row 4, column -2147483648) is outside the 24 x 18 image
with 1e3 (once read as 1)|5\t1e3\n-1\t-1\n|in.tif_modele1.txt: record 1: not a pair of whole numbers: '1e3'
with 7.9 (once read as 7)|5\t7.9\n-1\t-1\n|record 1: not a pair of whole numbers: '7.9'
with 0x10 (once read as 0)|5\t0x10\n-1\t-1\n|record 1: not a pair of whole numbers: '0x10'
with a sign alone|-\t5\n-1\t-1\n|record 1: not a pair of whole numbers: '-'
EOF

# The second model file missing: the first was fine, still no image.
fresh_dir
printf '4\t5\n-1\t-1\n' >in.tif_modele1.txt
run_velk -M 2 -s in.tif out.tif
expect_status 1 "second model file missing"
expect_velk_message "in.tif_modele2.txt" "second model file missing"
expect_no_file out.tif "second model file missing"
cd ..

# An output in a directory that does not exist: the run goes on to the end,
# says it, and ends with 1.
fresh_dir
run_velk -S 2 -s in.tif nodir/out.tif
expect_status 1 "output in a missing directory"
{ segmented_stdout in.tif 24 18 && printf 'erreur readtiffgl'; } >want
expect_stdout want "output in a missing directory"
expect_no_file nodir "output in a missing directory"
cd ..

# A region file of an earlier run with more regions is neither removed nor
# rewritten by a run that exports four.
fresh_dir
printf 'stale export\n' >fileRegion14.tif
cp fileRegion14.tif stale.copy
run_velk -P 1 -s in.tif out.tif
expect_status 0 "stale export"
cmp -s stale.copy fileRegion14.tif || fail "stale export: fileRegion14.tif was changed"
expect_file fileRegion3.tif "stale export"
expect_no_file fileRegion4.tif "stale export"
cd ..

finish
