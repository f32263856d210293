# tests/e2e/lib.sh: what every end-to-end script shares: its own temp dir,
# running velk with stdout and stderr kept apart, and the checks. Sourced by
# the scripts with velk and mktiff as their two arguments.
set -u

VELK=$(realpath "$1")
MKTIFF=$(realpath "$2")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velk-e2e.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
FAILURES=0

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

# Runs velk in the current directory; leaves the status in $STATUS, stdout
# with the elapsed seconds replaced by <t> in stdout.txt, stderr in
# stderr.txt. No input may make velk hang: a run still going after two
# minutes is ended and fails.
run_velk() {
  timeout -k 5 120 "$VELK" "$@" >stdout.raw 2>stderr.txt </dev/null
  STATUS=$?
  check_run "velk $*"
}

# After a run that left stdout.raw and stderr.txt in the current directory
# and its status in $STATUS. A status of 128 or more is a signal and always
# fails, and so does 86, the sanitizers' status: neither may pass for
# velk's own 1.
check_run() {  # WHAT
  sed 's/^->Time Elapsed: [0-9]* s$/->Time Elapsed: <t> s/' stdout.raw >stdout.txt
  if [ "$STATUS" -eq 124 ]; then
    fail "$1 hung: still running after two minutes"
  elif [ "$STATUS" -ge 128 ]; then
    fail "$1 died of signal $((STATUS - 128)); stderr: $(head -c 500 stderr.txt)"
  elif [ "$STATUS" -eq 86 ]; then
    fail "$1: sanitizer report: $(head -c 2000 stderr.txt)"
  fi
}

# The stdout of a run that segmented a W x H image named NAME.
segmented_stdout() {
  printf 'input file... %s\nProbabilistic Sorted Image Segmentation on a %dx%d image...done\n\n->Time Elapsed: <t> s\n' "$1" "$2" "$3"
}

expect_status() {  # WANT WHAT
  [ "$STATUS" -eq "$1" ] || fail "$2: exit status $STATUS, expected $1"
}

# Compares stdout.txt with the file that the caller wrote with printf.
expect_stdout() {  # EXPECTED-FILE WHAT
  cmp -s "$1" stdout.txt || fail "$2: stdout differs; expected $(od -c "$1" | head -5), got $(od -c stdout.txt | head -5)"
}

# Some line of stderr starts with "velk: " and holds TEXT (taken literally).
expect_velk_message() {  # TEXT WHAT
  awk -v t="$1" 'index($0, "velk: ") == 1 && index($0, t) { found = 1 } END { exit !found }' \
    stderr.txt || fail "$2: no stderr line 'velk: ...$1...'; stderr: $(head -c 500 stderr.txt)"
}

expect_file() {  # PATH WHAT
  [ -f "$1" ] || fail "$2: $1 was not written"
}

expect_no_file() {  # PATH WHAT
  [ ! -e "$1" ] || fail "$2: $1 exists but should not"
}

# The size, samples, orientation and artist of a written image, as mktiff
# reads them: "W H SAMPLES ORIENTATION|none ARTIST".
expect_image() {  # PATH "W H 4 ORI Vandrel" WHAT
  local got
  got=$("$MKTIFF" -show "$1" 2>/dev/null)
  [ "$got" = "$2" ] || fail "$3: $1 reads as '$got', expected '$2'"
}

# The stored samples of file row ROW, column COL.
expect_pixel() {  # PATH ROW COL "R G B A" WHAT
  local got
  got=$("$MKTIFF" -pixel "$1" "$2" "$3" 2>/dev/null)
  [ "$got" = "$4" ] || fail "$5: $1 pixel (row $2, col $3) is '$got', expected '$4'"
}

no_temp_files() {  # DIR WHAT: a failed write leaves no .velk-* behind
  local left
  left=$(find "$1" -maxdepth 1 -name '.velk-*' 2>/dev/null)
  [ -z "$left" ] || fail "$2: temp files left behind: $left"
}

finish() {
  if [ "$FAILURES" -ne 0 ]; then
    echo "$FAILURES check(s) failed" >&2
    exit 1
  fi
  exit 0
}
