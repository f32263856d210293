#!/usr/bin/env bash
# tests/e2e/limits.sh: an image that fits the machine but not the memory the
# run may use is refused before loading, with a message, instead of being
# killed half way; and the estimate covers the whole run: under a limit of
# just what it says, the run completes. Only in builds without sanitizers:
# their shadow memory cannot live under an address-space limit.
source "$(dirname "$0")/lib.sh"

# 4000 x 3000 pixels need several hundred MiB; the file itself is tiny.
"$MKTIFF" -raw big.tif 4000x3000 || exit 1
( ulimit -v 262144; "$VELK" -s big.tif out.tif >stdout.raw 2>stderr.txt; echo $? >status )
STATUS=$(cat status)
check_run "velk under a 256 MiB address-space limit"
expect_status 1 "address-space limit"
grep -q '^velk: big.tif: .*needs about [0-9]* MiB; [0-9]* MiB are available to velk$' stderr.txt ||
  fail "address-space limit: no velk: line saying what was needed: $(cat stderr.txt)"
expect_no_file out.tif "address-space limit"

# Runs velk under an address-space limit of $1 MiB.
run_limited() {  # MIB ARGS...
  local mib=$1
  shift
  rm -f out.tif fileRegion*.tif fileModel*.tif
  (ulimit -v $((mib * 1024)) && exec "$VELK" "$@") >stdout.raw 2>stderr.txt </dev/null
  STATUS=$?
  check_run "velk $* under $mib MiB"
}

# Each kind of run, on a wide image (the couple builder's scratch grows
# with the width: about 30 bytes a column that the estimate once left out,
# so a 4194304 x 1 image under 300 MiB died of std::bad_alloc) and on a
# square one, with models (whose arrays and rendering snapshot the estimate
# also missed) and exports: one MiB under what the refusal says is needed,
# it is refused again; at what it says, the run completes.
"$MKTIFF" wide.tif -size 4194304x1 -compression deflate || exit 1
"$MKTIFF" square.tif -size 1500x1000 -compression deflate || exit 1
# A region nearly every two pixels: the label map, table and adjacency
# are as large as the image's records (they were left out, so -R and -A
# ended with "out of memory" under what the refusal said was needed).
"$MKTIFF" tall.tif -size 2x1000000 -pattern noise:3 -compression deflate || exit 1
printf '0\t10\n-1\t-1\n' >wide.tif_modele1.txt
printf '10\t10\n900\t1400\n-1\t-1\n' >square.tif_modele1.txt
while IFS='|' read -r image args; do
  what="$args on $image"
  run_limited 32 $args -s $image out.tif
  need=$(sed -n 's/^velk: .* needs about \([0-9]*\) MiB; .*/\1/p' stderr.txt)
  [ -n "$need" ] || { fail "$what: not refused under 32 MiB: $(head -c 300 stderr.txt)"; continue; }
  run_limited $((need - 1)) $args -s $image out.tif
  expect_status 1 "$what under $((need - 1)) MiB"
  expect_velk_message "needs about $need MiB" "$what under $((need - 1)) MiB"
  run_limited "$need" $args -s $image out.tif
  expect_status 0 "$what under the $need MiB it needs"
  [ "$STATUS" -eq 0 ] || echo "stderr: $(head -c 500 stderr.txt)" >&2
  expect_file out.tif "$what under the $need MiB it needs"
done <<'ROWS'
wide.tif|-S 2
wide.tif|-M 1 -S 2 -P 1
square.tif|-S 0
square.tif|-S 3 -P 1
square.tif|-M 1 -S 3 -P 1
square.tif|-M 1 -S 2 -b 1
tall.tif|-S 2 -k 1e-300 -R t.csv
tall.tif|-S 2 -k 1e-300 -A a.csv
tall.tif|-S 2 -k 1e-300 -L l.tif -R t.csv -A a.csv
ROWS
finish
