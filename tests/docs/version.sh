# tests/docs/version.sh ROOT VELK PROJECT_VERSION: the version is written once,
# in velk.h's macros; CMake's project, the command line's --version and the
# manual page's title line (the page in the tree, read with man -l) say the
# same. A release that bumps one and not the others fails here.
set -u
root=$1 velk=$2 project=$3
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
part() { sed -n "s/^#define VELK_VERSION_$1 \([0-9]*\)$/\1/p" "$root/include/velk.h"; }
header="$(part MAJOR).$(part MINOR).$(part PATCH)"
[[ $header =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no VELK_VERSION_* macros in velk.h: [$header]"
[ "$project" = "$header" ] || fail "CMake's project version is $project, velk.h's $header"
said=$("$velk" --version)
[ "$said" = "velk $header" ] || fail "velk --version says [$said], velk.h $header"
page=$(sed -n 's/^\.TH "VELK" "1" "[^"]*" "\([^"]*\)".*/\1/p' "$root/docs/velk.1")
[ "$page" = "$header" ] || fail "docs/velk.1's title line says [$page], velk.h $header"
[ $status -eq 0 ] && echo "version.sh: $header everywhere"
exit $status
