#!/usr/bin/env bash
# Builds the demonstration host and runs a scenario (default: load, register, unload).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${BUILD:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"$(nproc)" --target vkhost
"$BUILD/tools/vkhost" "${@:-load}"
