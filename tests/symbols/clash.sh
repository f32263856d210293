#!/usr/bin/env bash
# tests/symbols/clash.sh CLASH: runs the statically linked clash program in
# a directory of its own and checks the two files it had the library write.
set -u
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-clash.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$1" "$work" || { echo "FAIL: the clash program: status $?" >&2; exit 1; }
for f in image.tif regions.csv; do
  [ -s "$work/$f" ] || { echo "FAIL: $f was not written" >&2; exit 1; }
done
