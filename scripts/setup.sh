#!/usr/bin/env bash
# Installs what the build needs when it is missing (Debian packages). Silent when nothing is missing; otherwise one
# line per package, with the package manager's own output kept in build/setup.log. Installing needs root: the
# script uses sudo when it is not run as root, and says so first.
set -euo pipefail
cd "$(dirname "$0")/.."

# package, what it is for, and the file or command that shows it is there
wanted=(
  "cmake|the build system generator|cmd:cmake"
  "ninja-build|the build tool|cmd:ninja"
  "g++|the compiler|cmd:g++"
  "clang|the fuzzing compiler (libFuzzer)|cmd:clang++"
  "ccache|the compiler cache|cmd:ccache"
  "libgtest-dev|the test framework|file:/usr/include/gtest/gtest.h"
  "libgmock-dev|the test framework's mocks|file:/usr/include/gmock/gmock.h"
  "libbenchmark-dev|the benchmark library|file:/usr/include/benchmark/benchmark.h"
  "tshark|the packet analyser that checks frame captures|cmd:tshark"
  "libssl-dev|the simulated air's handshakes and ciphers|file:/usr/include/openssl/evp.h"
)
missing=()
for w in "${wanted[@]}"; do
  IFS='|' read -r package purpose probe <<<"$w"
  case $probe in
    cmd:*) command -v "${probe#cmd:}" >/dev/null && continue ;;
    file:*) [ -f "${probe#file:}" ] && continue ;;
  esac
  missing+=("$package|$purpose")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: ${#missing[@]} packages are missing and installing them needs root; run scripts/setup.sh as root" >&2
    exit 1
  fi
  echo "setup: installing needs root: using sudo (it may ask for your password)"
  SUDO=(sudo)
fi
mkdir -p build
log=build/setup.log
: >"$log"
echo "setup: the package manager's output goes to $log"
export DEBIAN_FRONTEND=noninteractive
echo "setup: updating the package lists"
"${SUDO[@]}" apt-get update >>"$log" 2>&1 || { echo "setup: apt-get update failed; see $log" >&2; exit 1; }
for m in "${missing[@]}"; do
  IFS='|' read -r package purpose <<<"$m"
  echo "setup: installing $package ($purpose)"
  "${SUDO[@]}" apt-get install -y "$package" >>"$log" 2>&1 ||
    { echo "setup: installing $package failed; see $log" >&2; exit 1; }
done
echo "setup: done"
