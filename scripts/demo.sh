#!/usr/bin/env bash
# Builds the demonstration programs and runs them. With no argument: the Wi-Fi driver's default scenario on the
# stand-in platform (load, allocate, open with the whole firmware bring-up and what the simulated firmware saw of
# it, pause, restart, a WDI/OID exchange, close with the firmware teardown, free, unload), then two
# programs on the socket library exchanging 1,000 datagrams through the IPC router running as its own process.
# With an argument: that vkhost scenario only ("bringup": the road from the adapter's open to WMI ready and back,
# step by step, with the driver's trace under each step), or "dbglog": a sample session of the firmware's debug
# log decoded with the driver's decoder and message database and printed as an engineer reads it (tools/vkdiag).
# The build's own output goes to a log file, shown if it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${BUILD:-build/release}
mkdir -p "$BUILD"
log=$BUILD/demo-build.log
targets=(vkhost ipc_router_daemon ipc_pingpong)
if [ "${1:-}" = dbglog ]; then targets=(vkdiag); fi
echo "demo: building ${targets[*]} in $BUILD (build output: $log)"
if ! { cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_TESTS=OFF &&
  cmake --build "$BUILD" -j"$(nproc)" --target "${targets[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the build failed (output above, also in $log)" >&2
  exit 1
fi
echo
if [ "${1:-}" = dbglog ]; then
  exec "$BUILD/tools/vkdiag"
fi
if [ $# -gt 0 ]; then
  exec "$BUILD/tools/vkhost" "$@"
fi
"$BUILD/tools/vkhost" load
echo
echo "ipc: router process, then pong binds a name and ping exchanges 1000 datagrams with it"
bash tools/ipc_two_programs.sh "$BUILD/tools/ipc_router_daemon" "$BUILD/tools/ipc_pingpong" 1000
