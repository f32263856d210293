# tests/interop/progress.sh: the stage and bar that velk shows on a terminal.
# Redirected, stderr gets none of it. On a pseudo-terminal the stages show,
# and once the run is over the screen (screen.py plays the transcript back)
# holds exactly what a redirected run prints: stdout, stderr's own messages,
# nothing of the progress display. The images stay byte for byte the same. A
# bar keyed on the wrong stream, left on the screen, run into an error
# message, or one that wipes or reorders stdout text fails here.
# Usage: bash progress.sh VELK MKTIFF
source "$(dirname "$0")/lib.sh"

have_script=$(command -v script)
[[ -n $have_script ]] || skip "pseudo-terminal checks: script (util-linux) is not installed"

# under_pty COMMAND: runs COMMAND (shell text) with a pseudo-terminal as its
# stdin, stdout and stderr; prints what reached the terminal and keeps the
# command's status.
under_pty() {
  script -qec "$1" /dev/null </dev/null
}

progress_text='velk: [a-z ]+(\.\.\.| \[[#.]*\] +[0-9]+%)'

# same_screen NAME WANT TRANSCRIPT: the terminal, after the run, shows WANT.
same_screen() {
  if ! "$plain_python" "$here/screen.py" "$3" >"$3.screen"; then
    fail "$1: the terminal got controls that the progress display does not use"
  elif ! cmp -s <(mask_time "$2") <(mask_time "$3.screen"); then
    fail "$1: the screen shows [$(cat -v "$3.screen")], a redirected run prints [$(cat -v "$2")]"
  fi
}

cd "$work" || exit 1
mkdir run
mktiff run/in.tif -size 15x21 -pattern noise:11
printf '3\t4\n17\t9\n-1\t-1\n' >run/in.tif_modele1.txt
printf 'not a tiff' >run/broken.tif
expected_stdout ../in.tif 15 21 >want.out

# Each row: the options, the input, velk's status, and the stages that must
# show on the terminal. The failing runs stop while loading and while reading
# the models, with messages of libtiff's and of velk's own.
cases=(
  "|in.tif|0|ordering couples,merging,rendering"
  "-S 3|in.tif|0|ordering couples,merging,rendering"
  "-P 1|in.tif|0|ordering couples,merging,exporting,rendering"
  "-M 1 -P 1|in.tif|0|ordering couples,merging,rendering,exporting"
  "|broken.tif|1|"
  "-M 2|in.tif|1|"
)
q=$(printf '%q' "$VELK")
for row in "${cases[@]}"; do
  IFS='|' read -r opts input want_status stages <<<"$row"
  name="velk ${opts:+$opts }-s $input"
  rm -rf run/file run/pty run/both run/out && mkdir run/file run/pty run/both run/out
  cmd="$q $opts -s ../$input o.tif"

  # 1. stderr to a file: not a byte of progress. A clean input leaves it
  #    empty; a failing one leaves the messages the terminal runs must show.
  (cd run/file && eval "$cmd" >o.out 2>o.err)
  status=$?
  [[ $status -eq $want_status ]] || fail "$name: status $status, not $want_status"
  grep -qa $'\r' run/file/o.err && fail "$name: a carriage return on redirected stderr"
  grep -qaE "$progress_text" run/file/o.err && fail "$name: progress text on redirected stderr"
  if [[ $want_status -eq 0 ]]; then
    [[ -s run/file/o.err ]] && fail "$name: redirected stderr is not empty: $(cat -v run/file/o.err)"
    cmp -s want.out <(mask_time run/file/o.out) || fail "$name: stdout is not the usual progress lines"
  else
    [[ -s run/file/o.err ]] || fail "$name: a failing run printed nothing on stderr"
  fi

  [[ -n $have_script ]] || continue

  # 2. stderr on the terminal, stdout to a file: the stages show and are
  #    wiped, leaving stderr's own messages whole; stdout keeps its bytes.
  (cd run/pty && under_pty "$cmd >o.out" >tty.txt)
  status=$?
  [[ $status -eq $want_status ]] || fail "$name on a terminal: status $status, not $want_status"
  IFS=',' read -ra want_stages <<<"$stages"
  for s in "${want_stages[@]}"; do
    grep -qaF "velk: $s..." run/pty/tty.txt || fail "$name on a terminal: no stage '$s': $(cat -v run/pty/tty.txt)"
  done
  same_screen "$name on a terminal" run/file/o.err run/pty/tty.txt
  cmp -s <(mask_time run/file/o.out) <(mask_time run/pty/o.out) ||
    fail "$name on a terminal: stdout differs from a redirected run"
  # The images do not depend on where stderr goes.
  for f in $(cd run/file && ls | grep '\.tif$'); do
    cmp -s "run/file/$f" "run/pty/$f" || fail "$name on a terminal: $f differs from a redirected run"
  done

  # 3. stdout and stderr on one terminal: a clean run leaves its stdout on
  #    the screen, in its order, and nothing else. (A failing run's two
  #    streams interleave in no fixed way; 2 has checked its messages.)
  (cd run/both && under_pty "$cmd" >tty.txt)
  status=$?
  [[ $status -eq $want_status ]] || fail "$name, all on a terminal: status $status, not $want_status"
  [[ $want_status -eq 0 ]] && same_screen "$name, all on a terminal" want.out run/both/tty.txt

  # 4. Only stdout on the terminal: stderr, redirected, is as in 1.
  (cd run/out && under_pty "$cmd 2>o.err" >tty.txt)
  status=$?
  [[ $status -eq $want_status ]] || fail "$name, stdout on a terminal: status $status, not $want_status"
  cmp -s run/file/o.err run/out/o.err ||
    fail "$name, stdout on a terminal: stderr got $(cat -v run/out/o.err)"
  cmp -s <(mask_time run/file/o.out) <(sed $'s/\r$//' run/out/tty.txt | mask_time /dev/stdin) ||
    fail "$name, stdout on a terminal: stdout text is changed: $(cat -v run/out/tty.txt)"
done

finish
