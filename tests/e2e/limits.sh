#!/usr/bin/env bash
# tests/e2e/limits.sh: an image that fits the machine but not the memory the
# run may use is refused before loading, with a message, instead of being
# killed half way. Only in builds without sanitizers: their shadow memory
# cannot live under an address-space limit.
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
finish
