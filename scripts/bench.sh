#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them (arguments go to Google Benchmark, e.g. --benchmark_filter=Aes).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${BUILD:-build/bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=ON
cmake --build "$BUILD" -j"$(nproc)" --target vk_bench vk_bringup_bench vk_datapath_bench vk_connect_bench
"$BUILD/bench/vk_bench" "$@"
"$BUILD/bench/vk_bringup_bench" "$@"
"$BUILD/bench/vk_datapath_bench" "$@"
"$BUILD/bench/vk_connect_bench" "$@"
