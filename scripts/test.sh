#!/usr/bin/env bash
# Builds and tests everything, as CI does. Three builds, each in its own folder, all with warnings as errors:
#   1. ThreadSanitizer (clang): the threaded suites (every suite whose vk_test does not say NO_THREADS);
#   2. AddressSanitizer + UndefinedBehaviorSanitizer (clang): everything but the benchmarks; every suite (one
#      process per suite or per shard of a large suite, not per test: starting a process and its world per test was
#      most of the stage's running time), then what is not a suite's case through CTest (fuzz targets on their
#      seeds, program and script tests);
#   3. Release (the default compiler, GCC): the driver, the other deliverables, the tools and the benchmarks, compiled
#      only (the tests are compiled twice already, and with the fuzz targets they are more than half of what there
#      is to compile).
# The sanitizer builds use clang because it compiles them about twice as fast and its warnings add to GCC's; the
# optimised build uses the compiler the demonstration and the benchmarks use, whose optimiser warns most. The
# sanitizer builds keep line tables only as debug information: a sanitizer's report still names file and line, and
# the objects are a fifth smaller and quicker to make and link.
# Tests run with TMPDIR set to a scratch folder that must be empty when they end: a test writes files only under
# a temporary directory of its own that it removes (tests/temp_dir.h).
# JOBS sets the parallelism (default: every core); SHARD_TESTS the most cases one process of a suite runs (default
# 120); TSAN_BUILD, ASAN_BUILD and RELEASE_BUILD the build folders;
# SANITIZER_CC and SANITIZER_CXX the sanitizer builds' compilers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=${JOBS:-$(nproc)}
TSAN_BUILD=${TSAN_BUILD:-build/test-tsan}
ASAN_BUILD=${ASAN_BUILD:-build/test-asan}
RELEASE_BUILD=${RELEASE_BUILD:-build/test-release}
SANITIZER_CC=${SANITIZER_CC:-clang}
SANITIZER_CXX=${SANITIZER_CXX:-clang++}
started=$SECONDS
stage_start=$SECONDS

stage() {
  echo
  echo "== $* ($((SECONDS - started)) s in)"
  stage_start=$SECONDS
}
stage_done() { echo "-- $1: $((SECONDS - stage_start)) s"; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vk-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Fails when a test left something in the scratch folder.
check_scratch() {
  local left
  left=$(find "$scratch/tmp" -mindepth 1 -maxdepth 1 2>/dev/null | head -20)
  if [ -n "$left" ]; then
    echo "tests left files in the temporary folder:" >&2
    echo "$left" >&2
    return 1
  fi
}
mkdir -p "$scratch/tmp"

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DVK_WERROR=ON "$@" >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log" >&2; return 1; }
}
sanitizer_flags=(-DCMAKE_C_COMPILER="$SANITIZER_CC" -DCMAKE_CXX_COMPILER="$SANITIZER_CXX" -DCMAKE_BUILD_TYPE=Debug
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DVK_BUILD_BENCH=OFF)

# Runs the suites of a list, JOBS processes at a time; a process's output is shown when it fails. A suite runs in
# one process, or, when it has more than SHARD_TESTS cases (default 120), in GoogleTest shards of at most that many
# cases each, one process per shard (GoogleTest deals a suite's cases out to its shards in turn): a process per test
# would re-create the world two thousand times, but the largest suite run whole kept one core busy alone for minutes
# at the end of a stage while the others had nothing left to do. The shards of the suites with the most cases start
# first.
#   run_suites <what, for the lines it prints> <file listing the binaries>
SHARD_TESTS=${SHARD_TESTS:-120}
#   run_suite <what> <the suite's count of cases, the shard's index, the count of shards and the binary, by tabs>
run_suite() {
  local what=$1 index shards bin name log started=$SECONDS
  IFS=$'\t' read -r _ index shards bin <<<"$2"
  name=$(basename "$bin")
  log="$scratch/logs/$name.$what.$index.log"
  [ "$shards" -gt 1 ] && name="$name (shard $((index + 1)) of $shards)"
  if GTEST_SHARD_INDEX=$index GTEST_TOTAL_SHARDS=$shards TMPDIR="$scratch/tmp" "$bin" --gtest_brief=1 >"$log" 2>&1; then
    echo "$what: $name: $(sed -n 's/^\[  PASSED  \] //p' "$log") ($((SECONDS - started)) s)"
  else
    echo "$what: $name FAILED" >&2
    cat "$log" >&2
    return 1
  fi
}
run_suites() {
  local bin count shards index
  mkdir -p "$scratch/logs"
  : >"$scratch/jobs"
  while read -r bin; do
    count=$("$bin" --gtest_list_tests | grep -c '^  ') || true
    shards=$(((count + SHARD_TESTS - 1) / SHARD_TESTS))
    [ "$shards" -ge 1 ] || shards=1
    for ((index = 0; index < shards; index++)); do
      printf '%s\t%s\t%s\t%s\n' "$count" "$index" "$shards" "$bin" >>"$scratch/jobs"
    done
  done <"$2"
  export -f run_suite
  export scratch
  sort -t$'\t' -k1,1nr -s "$scratch/jobs" | xargs -d '\n' -P "$JOBS" -n1 bash -c 'run_suite "$@"' _ "$1"
}

stage "ThreadSanitizer: threaded suites"
configure "$TSAN_BUILD" "${sanitizer_flags[@]}" -DVK_TSAN=ON
cmake --build "$TSAN_BUILD" -j"$JOBS" --target threaded_suites
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_suites ThreadSanitizer "$TSAN_BUILD/threaded_suites.txt"
check_scratch
stage_done "ThreadSanitizer"

stage "AddressSanitizer + UndefinedBehaviorSanitizer: every test"
configure "$ASAN_BUILD" "${sanitizer_flags[@]}" -DVK_SANITIZE=ON
cmake --build "$ASAN_BUILD" -j"$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suites Sanitizers "$ASAN_BUILD/suites.txt"
# The rest through CTest: the fuzz targets on their seeds and the tests that run programs or scripts.
TMPDIR="$scratch/tmp" ctest --test-dir "$ASAN_BUILD" --output-on-failure -j"$JOBS" --label-exclude suite
check_scratch
stage_done "AddressSanitizer + UndefinedBehaviorSanitizer"

stage "Release: the deliverables, tools and benchmarks"
configure "$RELEASE_BUILD" -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=ON
cmake --build "$RELEASE_BUILD" -j"$JOBS"
stage_done "Release"

echo
echo "== all green in $((SECONDS - started)) s"
