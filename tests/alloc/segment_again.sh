#!/usr/bin/env bash
# tests/alloc/segment_again.sh PROGRAM SHIM: runs segment_again with its
# first allocation failing, then its second, and so on until one run meets
# no failure, for seeds whose marks stay apart and seeds whose marks meet.
# Every run must end with status 0 (see segment_again.c) and no signal.
PROG=$(realpath "$1")
SHIM=$(realpath "$2")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0:allocator_may_return_null=1"
export LSAN_OPTIONS="${LSAN_OPTIONS:-}:suppressions=$(dirname "$(realpath "$0")")/lsan.supp"
bad=0
for seeds in apart meet; do
  "$PROG" $seeds want "$WORK/want" || { echo "segment_again $seeds: no run without failures"; exit 1; }
  again=0
  for ((n = 1; ; n++)); do
    log=$WORK/log
    rm -f "$log"
    out=$(FAILALLOC_N=$n FAILALLOC_LOG="$log" LD_PRELOAD="$SHIM" timeout -k 5 60 "$PROG" $seeds "$WORK/want" 2>"$WORK/err")
    st=$?
    if [ $st -ne 0 ]; then
      echo "segment_again $seeds, allocation $n failing: status $st: $(head -3 "$WORK/err")"
      bad=1
    fi
    [ "$out" = "segmented again" ] && again=$((again + 1))
    grep -q '^failed ' "$log" 2>/dev/null || break
    [ $n -lt 5000 ] || { echo "segment_again $seeds: still failing allocations at $n"; bad=1; break; }
  done
  echo "segment_again $seeds: $n runs, $again segmented again after a failure"
  # A run that never segments again would not test the second call at all.
  [ $again -gt 0 ] || { echo "segment_again $seeds: no failure was followed by a second segmentation"; bad=1; }
done
exit $bad
