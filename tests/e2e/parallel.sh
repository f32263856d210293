# tests/e2e/parallel.sh: several velk processes at once on one input. The
# run shares nothing between processes, so each must give the same bytes;
# runs that write the same names in one directory must leave complete
# images there and no temporary files.
. "$(dirname "$0")/lib.sh"

RUNS=6
# -S 3 paints each region in its random colours, so the outputs also show
# that every process draws the same unseeded sequence.
"$MKTIFF" in.tif -size 64x48 || exit 1
IN=$WORK/in.tif

for k in $(seq $RUNS); do
  mkdir own$k
  (cd own$k && "$VELK" -S 3 -P 1 -s "$IN" out.tif >stdout.raw 2>stderr.txt; echo $? >status) &
done
mkdir shared
for k in $(seq $RUNS); do
  (cd shared && "$VELK" -S 3 -P 1 -s "$IN" out.tif >stdout$k.raw 2>stderr$k.txt; echo $? >status$k) &
done
wait

segmented_stdout "$IN" 64 48 >want
for k in $(seq $RUNS); do
  cd own$k || exit 1
  STATUS=$(cat status)
  check_run "run $k in its own directory"
  expect_status 0 "run $k"
  expect_stdout ../want "run $k"
  cd ..
  for f in out.tif fileRegion0.tif fileRegion1.tif fileRegion2.tif fileRegion3.tif; do
    cmp -s own1/$f own$k/$f || fail "run $k: $f differs from run 1's"
  done
  expect_no_file own$k/fileRegion4.tif "run $k"
  [ "$(cat shared/status$k)" = 0 ] || fail "run $k in the shared directory: status $(cat shared/status$k)"
done
expect_image own1/out.tif "64 48 4 1 Vandrel" "run 1"

# Whichever run renamed last, each name holds one complete image.
for f in out.tif fileRegion0.tif fileRegion1.tif fileRegion2.tif fileRegion3.tif; do
  cmp -s own1/$f shared/$f || fail "shared directory: $f differs from run 1's"
done
no_temp_files shared "shared directory"

finish
