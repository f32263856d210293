# tests/e2e/signals.sh: a run ended by SIGINT, SIGTERM or SIGHUP while an
# image sits in its temporary file removes that file, leaves the earlier
# file of that name as it was, keeps the exports it completed, and ends by
# the same signal. A signal ignored when velk starts (nohup) stays ignored.
# The shim given as third argument stops velk at a chosen flush, so that
# the signal arrives at that moment and not by chance.
SHIM=$(realpath "$3")
. "$(dirname "$0")/lib.sh"
# The sanitizers' runtime must come first unless told not to mind.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"

"$MKTIFF" in.tif -size 64x64 || exit 1
printf 'an earlier output\n' >old.bytes

# Waits until process $1 has stopped itself; fails when it has ended, or
# after a minute.
wait_stopped() {
  local k state
  for ((k = 0; k < 600; k++)); do
    state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)
    [ "$state" = T ] && return 0
    [ -z "$state" ] || [ "$state" = Z ] && return 1
    sleep 0.1
  done
  return 1
}

# Starts velk with its signals at their defaults (a background job of a
# script would start with SIGINT ignored), stopped at its $1-th TIFFFlush
# (or, as "fflush N", its N-th fflush); runs the command $2 (which may name
# velk's process as $pid), then lets velk go on.
run_stopped() {  # FLUSH COMMAND VELK-ARGS...
  local at=$1 command=$2 stop=VELK_STOP_AT_FLUSH
  shift 2
  case $at in fflush*) stop=VELK_STOP_AT_FFLUSH at=${at#fflush } ;; esac
  env "$stop=$at" LD_PRELOAD="$SHIM" env --default-signal=INT,TERM,HUP "$VELK" "$@" \
    >stdout.raw 2>stderr.txt </dev/null &
  local pid=$!
  if wait_stopped $pid; then
    eval "$command"
    kill -s CONT $pid
  else
    fail "velk $*: never stopped at flush $at"
    kill -s KILL $pid
  fi
  # bash's own word on a job ended by a signal is not the test's output.
  { wait $pid; } 2>/dev/null
  STATUS=$?
}

# The same, sending signal $2 while velk is stopped.
run_signalled() {  # FLUSH SIGNAL VELK-ARGS...
  run_stopped "$1" "kill -s $2 \$pid" "${@:3}"
}

for sig in INT TERM HUP; do
  want=$((128 + $(kill -l $sig)))
  rm -rf run && mkdir run && cp in.tif old.bytes run/ && cd run || exit 1
  cp old.bytes out.tif
  run_signalled 1 $sig -S 2 -s in.tif out.tif
  [ "$STATUS" -eq $want ] || fail "SIG$sig while writing: status $STATUS, expected $want"
  cmp -s old.bytes out.tif || fail "SIG$sig while writing: the earlier out.tif was changed"
  no_temp_files . "SIG$sig while writing"
  cd ..
done

# The four region exports come first and were complete: they stay.
rm -rf run && mkdir run && cp in.tif run/ && cd run || exit 1
run_signalled 5 TERM -M 0 -P 1 -S 2 -s in.tif out.tif
[ "$STATUS" -eq 143 ] || fail "SIGTERM after the exports: status $STATUS, expected 143"
for k in 0 1 2 3; do expect_image fileRegion$k.tif "64 64 4 1 Vandrel" "SIGTERM after the exports"; done
expect_no_file out.tif "SIGTERM after the exports"
no_temp_files . "SIGTERM after the exports"
cd ..

# The exports are written together, each into a temporary file of its own:
# stopped as the second is completed, the first has its name, and the
# second and the two still open go with the signal.
rm -rf run && mkdir run && cp in.tif run/ && cd run || exit 1
run_signalled 2 TERM -M 0 -P 1 -S 2 -s in.tif out.tif
[ "$STATUS" -eq 143 ] || fail "SIGTERM among the exports: status $STATUS, expected 143"
expect_image fileRegion0.tif "64 64 4 1 Vandrel" "SIGTERM among the exports"
for k in 1 2 3; do expect_no_file fileRegion$k.tif "SIGTERM among the exports"; done
no_temp_files . "SIGTERM among the exports"
cd ..

# The region table is written through a temporary file too: stopped as it
# is completed, after the image, the table's file goes and the image stays.
rm -rf run && mkdir run && cp in.tif run/ && cd run || exit 1
run_signalled "fflush 1" TERM -S 2 -R regions.csv -s in.tif out.tif
[ "$STATUS" -eq 143 ] || fail "SIGTERM in the region table: status $STATUS, expected 143"
expect_image out.tif "64 64 4 1 Vandrel" "SIGTERM in the region table"
expect_no_file regions.csv "SIGTERM in the region table"
no_temp_files . "SIGTERM in the region table"
cd ..

# The directory moved while a file sat complete in its temporary file: the
# rename by the name given fails, and the temporary file, in the moved
# directory, is removed all the same. Once for an image, once for a table.
for stage in "1|image|-S 2 -s in.tif sub/out.tif" "fflush 1|file|-S 2 -R sub/t.csv -s in.tif out.tif"; do
  IFS='|' read -r at kind args <<<"$stage"
  rm -rf run && mkdir -p run/sub && cp in.tif run/ && cd run || exit 1
  run_stopped "$at" "mv sub moved" $args
  check_run "directory moved while the $kind was written"
  expect_status 1 "directory moved while the $kind was written"
  expect_velk_message "cannot replace the $kind: its directory was moved or removed while it was written" \
    "directory moved while the $kind was written"
  [ "$(ls -A moved)" = "" ] || fail "directory moved while the $kind was written: moved/ holds $(ls -A moved)"
  cd ..
done

# Ignored at the start, as nohup leaves it: the run goes on to the end.
rm -rf run && mkdir run && cp in.tif run/ && cd run || exit 1
VELK_STOP_AT_FLUSH=1 LD_PRELOAD=$SHIM env --ignore-signal=HUP "$VELK" -S 2 -s in.tif out.tif \
  >stdout.raw 2>stderr.txt </dev/null &
pid=$!
if wait_stopped $pid; then
  kill -s HUP $pid
  kill -s CONT $pid
else
  fail "nohup: never stopped"
  kill -s KILL $pid
fi
wait $pid
STATUS=$?
check_run "SIGHUP ignored"
expect_status 0 "SIGHUP ignored"
expect_image out.tif "64 64 4 1 Vandrel" "SIGHUP ignored"
cd ..

finish
