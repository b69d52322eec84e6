#!/usr/bin/env bash
# Builds the demonstration programs and runs them. With no argument: the Wi-Fi driver's default scenario on the
# stand-in platform (load, allocate, open, pause, restart, a WDI/OID exchange, close, free, unload), then two
# programs on the socket library exchanging 1,000 datagrams through the IPC router running as its own process.
# With an argument: that vkhost scenario only ("bringup": the road from the adapter's open to the firmware start,
# step by step, with the driver's trace under each step; "bringup-stand-in": the same with the firmware channel
# standing in, so that the open succeeds and the adapter closes again). "dbglog" decodes a sample session of the
# firmware's debug log with the driver's decoder and prints it as an engineer reads it (tools/vkdiag).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${BUILD:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"$(nproc)" --target vkhost ipc_router_daemon ipc_pingpong
if [ "${1:-}" = dbglog ]; then
  cmake --build "$BUILD" -j"$(nproc)" --target vkdiag
  exec "$BUILD/tools/vkdiag"
fi
if [ $# -gt 0 ]; then
  exec "$BUILD/tools/vkhost" "$@"
fi
"$BUILD/tools/vkhost" load
echo
echo "ipc: router process, then pong binds a name and ping exchanges 1000 datagrams with it"
bash tools/ipc_two_programs.sh "$BUILD/tools/ipc_router_daemon" "$BUILD/tools/ipc_pingpong" 1000
