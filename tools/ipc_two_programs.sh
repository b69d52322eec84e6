#!/usr/bin/env bash
# Runs a router process and two programs that talk through it: pong binds a name, ping finds it and exchanges
# datagrams with it.   ipc_two_programs.sh <router daemon> <ping-pong program> [count]
# The router's socket lives in a directory of this run's own, removed at the end.
set -euo pipefail
daemon=$1
demo=$2
count=${3:-1000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/vk-ipc.XXXXXX")
sock=$dir/router.sock
router=
cleanup() {
  if [ -n "$router" ]; then
    kill "$router" 2>/dev/null || true
    wait "$router" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
"$daemon" "$sock" &
router=$!
for _ in $(seq 1 500); do [ -S "$sock" ] && break; sleep 0.01; done
export VK_IPC_SOCKET=$sock
"$demo" pong "$count" &
pong=$!
"$demo" ping "$count"
wait $pong
