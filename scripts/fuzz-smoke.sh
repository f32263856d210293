#!/bin/bash
# scripts/fuzz-smoke.sh: builds the libFuzzer targets (ASan + UBSan) and runs
# each on a copy of its seed corpus, all side by side, failing when any of
# them reports a crash, a leak, a timeout or running out of memory. The
# committed corpora are never written to.
#
# Environment: FUZZ_SECONDS per target (60), FUZZ_TARGETS (all five),
# FUZZ_BUILD_DIR (build-fuzz), FUZZ_WORK (a fresh temp dir, removed unless
# FUZZ_KEEP=1 or a target failed), FUZZ_JOBS build parallelism (nproc).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"fuzz_load fuzz_models fuzz_run fuzz_png fuzz_jpeg"}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}

have_libfuzzer() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/p.cc"
  clang++ -fsanitize=fuzzer "$probe/p.cc" -o "$probe/p" >/dev/null 2>&1
  local ok=$?
  rm -rf "$probe"
  return $ok
}

if ! have_libfuzzer; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get install -y clang libclang-rt-14-dev >/dev/null || {
      apt-get update >/dev/null && apt-get install -y clang libclang-rt-14-dev >/dev/null
    }
  fi
  have_libfuzzer || { echo "fuzz-smoke: clang with libFuzzer is not available" >&2; exit 1; }
fi

# The objects under test get coverage instrumentation (fuzzer-no-link); only
# the fuzz executables link libFuzzer's main.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVELK_FUZZ=ON -DVELK_SANITIZE=ON \
  -DVELK_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build" -j "$jobs" --target $targets >/dev/null

work=${FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/velk-fuzz-smoke.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)

dict_for() {
  case $1 in
    fuzz_models) echo "$root/fuzz/models.dict" ;;
    fuzz_png) echo "$root/fuzz/png.dict" ;;
    fuzz_jpeg) echo "$root/fuzz/jpeg.dict" ;;
    *) echo "$root/fuzz/tiff.dict" ;;
  esac
}

declare -A pids
for t in $targets; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts" "$work/$t/tmp"
  cp "$root/fuzz/corpus/$t/"* "$work/$t/corpus/"
  # Absolute paths throughout: fuzz_models and fuzz_run work inside their
  # scratch directory. Sizes are capped in the harnesses, so 2 GiB is a
  # real fault.
  TMPDIR="$work/$t/tmp" "$build/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -malloc_limit_mb=2048 -timeout=25 -close_fd_mask=2 -print_final_stats=1 -dict="$(dict_for "$t")" \
    -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$work/$t/log" 2>&1 &
  pids[$t]=$!
done

failed=0
for t in $targets; do
  if wait "${pids[$t]}"; then status=ok; else status=FAILED; failed=1; fi
  execs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$work/$t/log" | grep -o '[0-9]*$' || true)
  cov=$(grep -aoE '#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$work/$t/log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  echo "fuzz-smoke: $t: $status, ${execs:-?} executions, ${cov:-no coverage line}"
  if [ $status = FAILED ]; then
    grep -a -A 30 -m 1 -E '^==[0-9]+==|runtime error|libFuzzer: ' "$work/$t/log" >&2 || tail -40 "$work/$t/log" >&2
    ls -l "$work/$t/artifacts" >&2
  fi
done

if [ $failed = 0 ] && [ "${FUZZ_KEEP:-0}" != 1 ] && [ -z "${FUZZ_WORK:-}" ]; then
  rm -rf "$work"
else
  echo "fuzz-smoke: logs, corpora and artifacts are in $work"
fi
exit $failed
