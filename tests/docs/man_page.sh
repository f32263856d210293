# tests/docs/man_page.sh ROOT: checks docs/velk.1 and README.md of the tree
# at ROOT. Catches a man page that groff renders with warnings (a bad
# macro, an unknown escape, a broken font change) and an option that the
# parser accepts but neither page describes.
set -u
root=$1
page=$root/docs/velk.1
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! command -v groff >/dev/null 2>&1; then
  echo "SKIP: groff is not installed" >&2
  exit 77
fi
[ -f "$page" ] || { echo "FAIL: $page is missing" >&2; exit 1; }

# -ww turns on every warning and -z discards the output: anything left on
# stderr is a warning or an error.
warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1 >/dev/null)
status=$?
[ "$status" -eq 0 ] || fail "groff exits with status $status on docs/velk.1"
[ -z "$warnings" ] || fail "groff warns on docs/velk.1:"$'\n'"$warnings"

# The option letters, from the parser's own option string.
letters=$(sed -n 's/.*getopt[_a-z]*([^"]*"+\{0,1\}\([^"]*\)".*/\1/p' "$root/driver/options.cc" | tr -d ':')
[ -n "$letters" ] || fail "no getopt option string found in driver/options.cc"
for ((k = 0; k < ${#letters}; k++)); do
  c=${letters:k:1}
  grep -q "^\.BI \\\\-$c " "$page" || fail "docs/velk.1 has no .BI entry for -$c"
  grep -q "\`-$c" "$root/README.md" || fail "README.md does not describe -$c"
done

[ "$failures" -eq 0 ] || exit 1
echo "docs/velk.1 renders cleanly and, with README.md, covers the options: $letters"
