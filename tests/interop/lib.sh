# tests/interop/lib.sh: what the interop scripts share: the velk under test,
# a temp dir per script, the fixture maker and the failure report.
# Sourced with the velk and mktiff paths as $1 and $2.

set -uo pipefail

VELK=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")  # the runs change directory
MKTIFF=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

skip() {  # a sub-check that cannot run here; the rest of the script goes on
  echo "SKIP: $*" >&2
}

finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  exit 0
}

# Debian's python3 is the one that has PIL, and a python3 earlier on the PATH
# may lack it; the terminal playback needs only the standard library.
pil_python=
for py in python3 /usr/bin/python3; do
  if command -v "$py" >/dev/null && "$py" -c 'import PIL.Image' 2>/dev/null; then
    pil_python=$py
    break
  fi
done
plain_python=${pil_python:-python3}

mktiff() {  # mktiff OUT -size WxH -pattern PATTERN [-orientation 0]: see tests/e2e/mktiff.cc
  "$MKTIFF" "$@" || {
    echo "ERROR: mktiff $* failed" >&2
    exit 1
  }
}

# Time Elapsed counts whole seconds of the wall clock: a second boundary can
# fall inside even a tiny run, so stdout is compared with the count masked.
mask_time() {
  sed 's/^->Time Elapsed: [0-9]* s$/->Time Elapsed: N s/' "$1"
}

# The lines velk prints on stdout for a run without failures.
expected_stdout() {  # expected_stdout INPUT WIDTH HEIGHT
  printf 'input file... %s\nProbabilistic Sorted Image Segmentation on a %dx%d image...done\n\n->Time Elapsed: N s\n' \
    "$1" "$2" "$3"
}
