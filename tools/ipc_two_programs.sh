#!/usr/bin/env bash
# Runs a router process and two programs that talk through it: pong binds a name, ping finds it and exchanges
# datagrams with it.   ipc_two_programs.sh <router daemon> <ping-pong program> [count]
set -euo pipefail
daemon=$1
demo=$2
count=${3:-1000}
sock=$(mktemp -u /tmp/vk-ipc-XXXXXX.sock)
"$daemon" "$sock" &
router=$!
trap 'kill $router 2>/dev/null || true; wait $router 2>/dev/null || true' EXIT
for _ in $(seq 1 500); do [ -S "$sock" ] && break; sleep 0.01; done
export VK_IPC_SOCKET=$sock
"$demo" pong "$count" &
pong=$!
"$demo" ping "$count"
wait $pong
