#!/usr/bin/env bash
# tests/symbols/exports.sh NM HEADER SHARED STATIC: the names each library
# gives its callers are exactly the functions velk.h declares with
# VELK_API, read from the header itself so that a call added there is
# expected here too. The shared library exports each at version VELK_1 and
# nothing else (no C++ runtime template, no internal function); the static
# one defines no global symbol but those, so that nothing a C or C++
# program may name for itself is taken.
set -u
nm=$1 header=$2 shared=$3 static=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-symbols.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# Declarations: VELK_API, the return type, then the name before its "(";
# preprocessor lines (the macro's own definition) and comments left out.
sed -e 's://.*$::' -e '/^[[:space:]]*#/d' "$header" | tr '\n' ' ' |
  grep -oE 'VELK_API[^;(]*\(' |
  sed -E 's/^.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\($/\1/' |
  sort -u >"$work/header"
[ -s "$work/header" ] || fail "no VELK_API declaration found in $header"

# Defined dynamic symbols; the version node's own absolute symbol aside.
"$nm" -D --defined-only "$shared" | awk '$2 != "A" { print $3 }' | sort -u >"$work/shared.all"
sed 's/@.*//' "$work/shared.all" | sort -u >"$work/shared"
if ! cmp -s "$work/header" "$work/shared"; then
  fail "the shared library's exports differ from velk.h's declarations (< velk.h, > library):"
  diff "$work/header" "$work/shared" >&2
fi
unversioned=$(grep -v '@@VELK_1$' "$work/shared.all")
[ -z "$unversioned" ] || fail "exported without version VELK_1: $unversioned"

# Global symbols the static library defines (weak ones too).
"$nm" --defined-only "$static" | awk 'NF == 3 && ($2 ~ /^[A-TV-Z]$/ || $2 == "u") { print $3 }' |
  sort -u >"$work/static"
if ! cmp -s "$work/header" "$work/static"; then
  fail "the static library's global symbols differ from velk.h's declarations (< velk.h, > library):"
  diff "$work/header" "$work/static" >&2
fi

[ $status -eq 0 ] && echo "exports: $(wc -l <"$work/header") functions, as velk.h declares them"
exit $status
