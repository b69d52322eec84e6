#!/usr/bin/env bash
# Builds the threaded suites with ThreadSanitizer and runs them; then builds everything with AddressSanitizer +
# UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=$(nproc)
ASAN_BUILD=${ASAN_BUILD:-build/asan}
TSAN_BUILD=${TSAN_BUILD:-build/tsan}

# Threaded suites under ThreadSanitizer: each suite's binary runs whole.
THREADED="platform_kernel_tests core_tests wdi_tests dfs_tests transport_tests ipcrouter_tests ipcsock_tests umac_mgmt_tests offload_road_tests"
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVK_TSAN=ON -DVK_WERROR=ON -DVK_BUILD_BENCH=OFF
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
known=$(ninja -C "$TSAN_BUILD" -t targets all 2>/dev/null | cut -d: -f1)
for t in $THREADED; do
  grep -qx "$t" <<<"$known" || continue
  cmake --build "$TSAN_BUILD" -j"$JOBS" --target "$t"
  bin=$(find "$TSAN_BUILD/tests" -type f -name "$t" | head -1)
  echo "ThreadSanitizer: $t"
  "$bin" --gtest_brief=1
done

# Every suite under AddressSanitizer + UndefinedBehaviorSanitizer (ctest closes the output with its summary).
cmake -S . -B "$ASAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVK_SANITIZE=ON -DVK_WERROR=ON -DVK_BUILD_BENCH=ON
cmake --build "$ASAN_BUILD" -j"$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$ASAN_BUILD" --output-on-failure -j"$JOBS"
