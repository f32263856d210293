#!/usr/bin/env bash
# scripts/test.sh: builds velk twice, in Release with warnings as errors
# (build/) and with the address and undefined-behaviour sanitizers
# (build-asan/), and runs the whole test suite in both; then runs the test
# of separate runs on threads and the test of the stages on threads (-j)
# under ThreadSanitizer (build-tsan/). Exits non-zero when a build or any
# test fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

source scripts/deps.sh || exit 1

jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_BENCH=OFF -DVELK_WERROR=ON
cmake --build build -j "$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON -DVELK_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_THREAD_SANITIZE=ON \
  -DVELK_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target api_test velk mktiff

# Both suites run even when the first fails, so one run shows every failure.
failed=()
for dir in build build-asan; do
  echo "test.sh: running the tests in $dir/"
  (cd "$dir" && ctest --output-on-failure -j "$jobs") || failed+=("$dir")
done
# A data race is a report with status 66, never a pass.
echo "test.sh: running the threads tests under ThreadSanitizer in build-tsan/"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
  ctest --output-on-failure -R '^ApiThreads\.|^e2e_threads$') || failed+=(build-tsan)
if [ ${#failed[@]} -ne 0 ]; then
  echo "test.sh: tests failed in: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: all tests passed in build/, build-asan/ and build-tsan/"
