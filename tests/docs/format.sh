# tests/docs/format.sh ROOT: the code that ships (the library, the command
# line, the public header, the example) must be as clang-format leaves it,
# so that a change's diff shows its own lines only. Names each file that
# differs and the command that fixes it. Skipped (status 77) where
# clang-format 14 is not installed: other versions format differently.
set -u
root=$1
format=$(command -v clang-format-14 || true)
if [ -z "$format" ]; then
  echo "SKIP: clang-format-14 is not installed" >&2
  exit 77
fi
cd "$root" || exit 1
files=()
for dir in driver rgbtiff velkproc include examples/api python; do
  while IFS= read -r -d '' f; do files+=("$f"); done \
    < <(find "$dir" -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print0 | sort -z)
done
[ ${#files[@]} -gt 0 ] || { echo "FAIL: no source files under $root" >&2; exit 1; }
bad=()
for f in "${files[@]}"; do
  "$format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -ne 0 ]; then
  echo "FAIL: not formatted: ${bad[*]}" >&2
  echo "fix with: clang-format-14 -i ${bad[*]}" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files formatted"
