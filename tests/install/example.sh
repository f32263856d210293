# tests/install/example.sh EXAMPLE VELK IMAGE: the example program and the
# command line give the same image, and the example counts the regions that
# the command line's region table lists.
set -u
example=$1 velk=$2 image=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-example.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail() { echo "FAIL: $*" >&2; exit 1; }

"$example" "$image" api.tif >api.out 2>api.err || fail "example: status $?: $(cat api.err)"
"$velk" -S 2 -R regions.csv -s "$image" cli.tif >/dev/null 2>&1 || fail "velk: status $?"
cmp -s api.tif cli.tif || fail "the example's image differs from velk -S 2's"
regions=$(($(wc -l <regions.csv) - 1))
grep -q "^$regions regions; the largest, label " api.out || fail "example says: $(cat api.out); velk lists $regions regions"
[ ! -s api.err ] || fail "the example printed on stderr: $(cat api.err)"
# A failure: a file that is not there, reported with the library's reason.
"$example" missing.tif x.tif >/dev/null 2>err.txt && fail "a missing input succeeded"
grep -q "^segment: missing.tif: " err.txt || fail "no reason for a missing input: $(cat err.txt)"
# Said once: the library prints nothing of its own.
[ "$(wc -l <err.txt)" -eq 1 ] || fail "a failure printed more than once: $(cat err.txt)"
echo "the example program agrees with velk ($regions regions)"
