# bench/lib.sh: what the benchmark scripts' set-up shares. Sourced after
# root (the repository) is set; sets the defaults the scripts share.

build="$root/build-bench"
cache="$root/bench/.cache"
python=/usr/bin/python3  # Debian's packages live in the system interpreter

# bench_install NAME PACKAGE...: as root installs the Debian packages
# named (quietly); otherwise names them and the command that installs them,
# and exits with 1. NAME starts the messages. Nothing to do without packages.
bench_install() {
  local name=$1
  shift
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" = 0 ]; then
    echo "$name: installing $*" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
  else
    echo "$name: missing $*; install them (apt-get install $*)" >&2
    exit 1
  fi
}

# bench_source ROOT CACHE REV: sets src to the sources to measure: ROOT
# itself for an empty REV, else the committed revision REV exported once
# into CACHE/src-SHA; sets sha (empty for the working tree) and, for a
# revision, build to CACHE/build-SHA.
bench_source() {
  local root=$1 cache=$2 rev=$3
  src="$root" sha=
  [ -n "$rev" ] || return 0
  sha=$(git -C "$root" rev-parse --short "$rev^{commit}")
  src="$cache/src-$sha"
  build="$cache/build-$sha"
  if [ ! -d "$src" ]; then
    mkdir -p "$src.part"
    git -C "$root" archive "$sha" | tar -x -C "$src.part"
    mv "$src.part" "$src"
  fi
}

# bench_build_velk SRC BUILD: builds velk from SRC in BUILD as it ships,
# Release and without the stage lines; prints the build's log and exits
# with 1 when it fails.
bench_build_velk() {
  local src=$1 build=$2
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_BENCH=ON \
      -DVELK_BUILD_TESTS=OFF >/dev/null 2>&1
  fi
  cmake -S "$src" -B "$build" -DVELK_STAGE_TIMES=OFF >/dev/null 2>&1
  if ! cmake --build "$build" --target velk -j6 >"$build/bench-build.log" 2>&1; then
    cat "$build/bench-build.log" >&2
    exit 1
  fi
}
