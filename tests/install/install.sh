# tests/install/install.sh BUILD SOURCE VELK: installs the build into a
# temporary prefix, then builds examples/api against the installed copy,
# once with pkg-config and once with CMake's find_package (shared and
# static), and checks that each program writes velk's own image.
set -u
build=$1 source=$2 velk=$3
command -v pkg-config >/dev/null || { echo "SKIP: pkg-config is not installed"; exit 77; }
command -v cc >/dev/null || { echo "SKIP: no C compiler"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
prefix=$work/prefix
image=$source/examples/astronaut.tif

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install: $(tail -5 "$work/install.log")"
for f in bin/velk include/velk.h; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
lib=$(dirname "$(find "$prefix" -name 'libvelk.so.1' | head -1)")
[ -n "$lib" ] && [ -e "$lib/libvelk.a" ] || fail "libvelk.so.1 and libvelk.a were not installed"
[ -n "$(find "$prefix" -name velk.1)" ] || fail "the man page was not installed"
soname=$(objdump -p "$lib/libvelk.so.1" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libvelk.so.1 ] || fail "the shared library's soname is '$soname'"

cd "$work" || exit 1
"$velk" -S 2 -s "$image" want.tif >/dev/null 2>&1 || fail "velk: status $?"

# pkg-config, C99, every warning an error.
export PKG_CONFIG_PATH=$lib/pkgconfig
flags=$(pkg-config --cflags --libs velk) || fail "pkg-config does not know velk"
cc -std=c99 -Wall -Wextra -Werror -o seg-pc "$source/examples/api/segment.c" $flags ||
  fail "the example does not build with pkg-config"
LD_LIBRARY_PATH=$lib ./seg-pc "$image" pc.tif >/dev/null || fail "the pkg-config build fails"
cmp -s pc.tif want.tif || fail "the pkg-config build writes another image"

# CMake's package, shared and static.
cmake -S "$source/examples/api" -B cm -DCMAKE_PREFIX_PATH="$prefix" >cm.log 2>&1 ||
  fail "find_package(velk) fails: $(tail -5 cm.log)"
cmake --build cm >>cm.log 2>&1 || fail "the CMake build fails: $(tail -5 cm.log)"
for exe in segment segment_static; do
  ./cm/$exe "$image" "$exe.tif" >/dev/null || fail "the CMake build's $exe fails"
  cmp -s "$exe.tif" want.tif || fail "the CMake build's $exe writes another image"
done
ldd ./cm/segment_static | grep -q libvelk && fail "segment_static links the shared library"
echo "installed: the example builds and runs with pkg-config and with CMake"
