#!/usr/bin/env bash
# scripts/quickstart.sh: from a clean clone to a first segmented image.
# Installs what the build needs (as root; otherwise says what to install),
# builds velk in Release into build/, and segments the sample photograph.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

source scripts/deps.sh || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
# The same configuration as scripts/test.sh, so the two share build/.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_BENCH=OFF
cmake --build build --target velk -j "$jobs"

mkdir -p out
status=0
build/velk -S 2 -s examples/astronaut.tif out/astronaut-S2.tif || status=$?
if [ "$status" -ne 0 ] || [ ! -s out/astronaut-S2.tif ]; then
  echo "quickstart.sh: velk failed (exit status $status)" >&2
  exit 1
fi
echo
echo "quickstart.sh: the segmentation (average colours, -S 2) is in $root/out/astronaut-S2.tif"
echo "quickstart.sh: try build/velk -h x for the options"
