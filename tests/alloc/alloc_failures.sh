#!/usr/bin/env bash
# tests/alloc/alloc_failures.sh VELK MKTIFF SHIM [RUN]: fails every
# allocation of a few small runs (or of the one named RUN) one at a time, the first, then the second, and so on
# until a run gets through without any failing, and checks each run: no
# signal raised in velk's own code, no status 0 unless every file and
# every byte of stdout is what the run without failures gives, no file
# written that differs from that run's, and a "velk: " reason on stderr
# for every other end. The one crash tolerated is libtiff's own, in its
# reading of a directory when an allocation inside TIFFSetField fails (a
# fault of that library): the shim's stacks must show it there. A crash
# while a writer is abandoned or flushed is never tolerated: velk gives
# libtiff nothing more to write after a failure.
SHIM=$(realpath "$3")
. "$(dirname "$0")/../e2e/lib.sh"
# The sanitizers' runtime must come first unless told not to mind, and the
# allocations the shim fails must not count as their errors.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0:allocator_may_return_null=1"
export LSAN_OPTIONS="${LSAN_OPTIONS:-}:suppressions=$(dirname "$(realpath "$0")")/lsan.supp"
LOG=$WORK/failalloc.log
TOLERATED=0
TOLERATED_THREADS=0

"$MKTIFF" in.tif -size 7x5 || exit 1
"$MKTIFF" alpha.tif -size 7x5 -alpha unassoc -alphavalue 128 || exit 1
"$MKTIFF" m.tif -size 7x5 -photometric grey -pattern quads:0,0,0:1,1,1:2,2,2:0,0,0 || exit 1
"$MKTIFF" noise.tif -size 9x8 -pattern noise:5 || exit 1
printf '1\t1\n-1\t-1\n' >in.tif_modele1.txt
printf '3\t5\n4\t6\n-1\t-1\n' >in.tif_modele2.txt
cp in.tif_modele1.txt alpha.tif_modele1.txt
cp in.tif_modele2.txt alpha.tif_modele2.txt
INPUTS="in.tif alpha.tif m.tif noise.tif in.tif_modele1.txt in.tif_modele2.txt alpha.tif_modele1.txt alpha.tif_modele2.txt"

# Runs velk in a fresh directory DIR with allocation N made to fail (0:
# none); leaves $STATUS and the log in $LOG.
run_failing() {  # DIR N ARGS...
  local dir=$1 n=$2
  shift 2
  rm -rf "$dir" "$LOG" && mkdir "$dir" && cp $INPUTS "$dir"/ && cd "$dir" || exit 1
  # Only velk gets the shim: timeout's own allocations must not count.
  # The subshell keeps bash's own word on a killed job out of the log.
  (timeout -k 5 60 env FAILALLOC_N=$n FAILALLOC_LOG="$LOG" LD_PRELOAD="$SHIM" "$VELK" "$@" \
    >stdout.raw 2>stderr.txt </dev/null; exit $?) 2>/dev/null
  STATUS=$?
  sed 's/^->Time Elapsed: [0-9]* s$/->Time Elapsed: <t> s/' stdout.raw >stdout.txt
  cd ..
}

# The files a run wrote, one name a line.
written() {  # DIR
  (cd "$1" && ls -A | grep -vxF -e stdout.raw -e stdout.txt -e stderr.txt $(printf -- '-e %s ' $INPUTS) | sort)
}

# A signal is libtiff's own when the allocation that failed was made inside
# TIFFSetField (whose custom-tag list keeps a count one past what it could
# allocate) while it read a directory, and the stack at the signal starts,
# past the shim's handler and the C library's frames, in libtiff, and
# writes nothing.
in_libtiff_reading() {
  local failed
  failed=$(awk '/^failed /{ on = 1; next } /^signal /{ on = 0 } on' "$LOG")
  grep -q -e '(TIFFSetField+' -e '(TIFFVSetField+' <<<"$failed" || return 1
  grep -q '(TIFFReadDirectory+' <<<"$failed" || return 1
  awk '/^signal /{ on = 1; next } on' "$LOG" | grep -q -e '(TIFFFlush' -e '(TIFFWriteDirectory' \
    -e '(TIFFRewriteDirectory' && return 1
  awk '/^signal /{ on = 1; next } on' "$LOG" | grep -v -e failalloc -e 'libc\.so' -e 'libasan\.so' -e 'libubsan\.so' |
    head -1 | grep -q 'libtiff\.so'
}

# The address sanitizer's runtime reads each new thread's stack bounds with
# pthread_getattr_np, which allocates, and stops with a CHECK of its own
# when that allocation fails: a limit of the runtime, before any of velk's
# code runs on the thread.
in_sanitizer_thread_start() {
  [ "$STATUS" -eq 86 ] &&
    grep -q 'AddressSanitizer: CHECK failed: .*pthread_getattr_np(pthread_self(), &attr)' try/stderr.txt
}

check_config() {  # WHAT ARGS...
  local what=$1 n
  shift
  run_failing ref 0 "$@"
  [ "$STATUS" -eq 0 ] || { fail "$what: the run without failures ends with $STATUS: $(head -c 300 ref/stderr.txt)"; return; }
  for ((n = 1; n < 20000; n++)); do
    run_failing try $n "$@"
    local at="$what, allocation $n"
    if ! grep -q '^failed ' "$LOG" 2>/dev/null; then
      # Past the last allocation: the whole run, as without the shim.
      [ "$STATUS" -eq 0 ] || fail "$at (none failed): status $STATUS"
      cmp -s ref/stdout.txt try/stdout.txt || fail "$at (none failed): stdout differs"
      echo "$what: each of $((n - 1)) allocations failed in turn"
      return
    fi
    local site
    site=$(grep -A3 '^failed ' "$LOG" | tr '\n' ' ' | head -c 400)
    if grep -q '^signal ' "$LOG" || [ "$STATUS" -ge 124 ] || [ "$STATUS" -eq 86 ]; then
      if grep -q '^signal ' "$LOG" && in_libtiff_reading; then
        TOLERATED=$((TOLERATED + 1))
      elif in_sanitizer_thread_start; then
        TOLERATED_THREADS=$((TOLERATED_THREADS + 1))
      else
        fail "$at: status $STATUS; failed at: $site; log: $(grep -A12 '^signal ' "$LOG" | tr '\n' ' ' | head -c 1500) stderr: $(head -c 600 try/stderr.txt)"
      fi
      continue
    fi
    if [ "$STATUS" -eq 0 ]; then
      cmp -s ref/stdout.txt try/stdout.txt || fail "$at: status 0 but stdout differs; failed at: $site"
      [ "$(written ref)" = "$(written try)" ] ||
        fail "$at: status 0 but files $(written try | tr '\n' ' ') instead of $(written ref | tr '\n' ' '); failed at: $site"
    elif ! grep -q '^velk: ' try/stderr.txt; then
      fail "$at: status $STATUS with no velk: line; stderr: $(head -c 300 try/stderr.txt); failed at: $site"
    fi
    local f
    for f in $(written try); do
      cmp -s "ref/$f" "try/$f" || fail "$at: $f differs from the run without failures; failed at: $site"
    done
  done
  fail "$what: still allocating after $n runs"
}

while IFS='|' read -r name what args; do
  [ -z "${4:-}" ] || [ "$4" = "$name" ] || continue
  check_config "$what" $args
done <<'ROWS'
plain|no models, average colours over alpha|-S 2 -s alpha.tif out.tif
regions|region export|-P 1 -S 0 -B 1 -s in.tif out.tif
models|models and their export|-M 2 -P 1 -S 3 -s in.tif out.tif
seeds|models, average colours, seeds marked|-M 2 -S 2 -b 1 -s alpha.tif out.tif
labels|label map, region table and adjacency|-M 2 -L labels.tif -R regions.csv -A adjacency.csv -s in.tif out.tif
markers|a marker image, every file written|-k 2 -m m.tif -L labels.tif -R regions.csv -A adjacency.csv -P 1 -s in.tif out.tif
sweep|the sweep in bands, its regions across the band edge|-j 2 -z 30 -S 2 -L labels.tif -s noise.tif out.tif
ROWS
echo "crashes inside libtiff's reading of a directory tolerated: $TOLERATED"
echo "stops of the sanitizer's runtime starting a thread tolerated: $TOLERATED_THREADS"
finish
