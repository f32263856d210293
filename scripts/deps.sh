# scripts/deps.sh: the Debian packages that building velk and running its
# whole test suite need. Sourced by quickstart.sh and test.sh; it can also be
# run on its own. As root it installs what is missing; otherwise it names
# the missing packages and the command that installs them, and fails.

velk_deps_packages=(
  cmake g++ make pkg-config          # the build
  libtiff-dev                        # TIFF input and every output
  libpng-dev libjpeg62-turbo-dev     # PNG and JPEG input
  libgtest-dev googletest            # unit tests
  libbenchmark-dev                   # bench/ (built on request)
  python3 python3-pil                # the checks of how other readers see our files
  python3-numpy python3-tifffile python3-opencv python3-skimage python3-pytest  # label files as the peers read them
  python3-numpy python3-pytest       # scripts/velk-seeds and its tests
  imagemagick libtiff-tools          # the same, with ImageMagick and tiffinfo/tiffdump
  parallel                           # scripts/velk-batch
  util-linux                         # script(1), to give velk a terminal in the progress tests
  groff-base                         # the man page check
  clang libclang-rt-14-dev           # the fuzz smoke run
  clang-format-14                    # the check that the shipped code is formatted
  python3-dev pybind11-dev           # the Python module (python/)
  python3-setuptools python3-wheel python3-pip python3-venv python3-build  # its pip and wheel builds
  python3-networkx                   # Segmentation.rag and its tests (with python3-skimage)
  python3-distributed git            # its Dask recipe, its install from a clean clone
  python3-tqdm                       # velk-dask's progress bar
  python3-matplotlib                 # examples/compare.py (with python3-skimage)
  chromium chromium-driver python3-selenium  # the studio's test in a real browser
)

velk_deps_missing() {
  local p status
  for p in "${velk_deps_packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || printf '%s\n' "$p"
  done
}

velk_deps() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "deps.sh: dpkg-query not found; this script knows only Debian 12 and its kin." >&2
    echo "deps.sh: install the equivalents of: ${velk_deps_packages[*]}" >&2
    return 1
  fi
  local missing
  missing=$(velk_deps_missing | tr '\n' ' ')
  missing=${missing% }
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps.sh: these Debian packages are missing: $missing" >&2
    echo "deps.sh: install them as root with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y $missing" >&2
    return 1
  fi
  echo "deps.sh: installing $missing" >&2
  # No prompts: CI runs this without a terminal and without stdin. Another
  # apt run (unattended upgrades, say) may hold the lock: wait for it. The
  # package lists are refreshed only when something has to be fetched, so a
  # machine that has everything never touches the network.
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300)
  # shellcheck disable=SC2086  # one word per package
  if ! { "${apt[@]}" update </dev/null &&
    "${apt[@]}" install -y --no-install-recommends $missing </dev/null; }; then
    echo "deps.sh: apt-get could not install: $missing" >&2
    return 1
  fi
  missing=$(velk_deps_missing | tr '\n' ' ')
  if [ -n "$missing" ]; then
    echo "deps.sh: still missing after apt-get: $missing" >&2
    return 1
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  velk_deps
  exit $?
fi
velk_deps
