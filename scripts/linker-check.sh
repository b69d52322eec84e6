#!/usr/bin/env bash
# Checks that GNU gold and the default linker (GNU ld) make the same program: links each named executable of a
# build folder with both, from the build's own link command, and compares the symbols each defines
# (`nm -C --defined-only`: names and kinds, not addresses). Prints the differences and fails when there are any.
# The linkers write a hidden symbol's binding differently (GNU ld leaves the sanitizer runtime's hidden and weak
# symbols global or weak, gold makes them local): the check compares kinds without binding (text, data, read-only,
# bss), and says how many symbols differ only in binding.
# Run by hand after changing how things link (libraries, link groups, --wrap, the sanitizers):
#   bash scripts/linker-check.sh [BUILD [EXECUTABLE...]]
# BUILD defaults to build/test-asan; the executables, paths inside it, to one suite, one fuzz program and one tool.
# The build folder must be configured already; the script builds what the links need first. KEEP=1 keeps the
# links and symbol lists (the folder is named on standard error).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test-asan}
shift || true
exes=("$@")
[ ${#exes[@]} -gt 0 ] || exes=(tests/diag/diag_tests fuzz/fuzz_dfs tools/vkhost)
JOBS=${JOBS:-$(nproc)}

work=$(mktemp -d "${TMPDIR:-/tmp}/vk-linker-check.XXXXXX")
[ -n "${KEEP:-}" ] && echo "linker-check: keeping $work" >&2 || trap 'rm -rf "$work"' EXIT

cmake --build "$build" -j"$JOBS" --target "${exes[@]##*/}" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }

# Symbols both links define by themselves rather than take from the inputs: their sets differ by linker
# (section bounds and the like) and say nothing about which archive members or definitions were chosen.
linker_own='^[a-zA-Z] (__bss_start|_edata|_end|__end|_etext|__etext|etext|edata|end|__GNU_EH_FRAME_HDR|_GLOBAL_OFFSET_TABLE_|_DYNAMIC|__dso_handle|__TMC_END__|__TMC_LIST__|__(preinit|init|fini)_array_(start|end)|__ehdr_start|__executable_start|__data_start|data_start|_IO_stdin_used|_fini|_init|__(start|stop)_[A-Za-z0-9_]+)$'

failed=0
for exe in "${exes[@]}"; do
  name=${exe##*/}
  cmd=$(ninja -C "$build" -t commands "$exe" | tail -n 1)
  # The build's last step for the executable is its link; drop any linker it names and write elsewhere.
  cmd=$(sed -E 's/ -fuse-ld=[^ ]+//g' <<<"$cmd")
  case $cmd in
    *" -o $exe "*) ;;
    *) echo "linker-check: $exe: no link command found" >&2; exit 1 ;;
  esac
  for ld in bfd gold; do
    out="$work/$name.$ld"
    (cd "$build" && bash -c "${cmd/ -o $exe / -o $out -fuse-ld=$ld }") >"$work/$name.$ld.log" 2>&1 ||
      { echo "linker-check: $exe: the $ld link failed:" >&2; cat "$work/$name.$ld.log" >&2; exit 1; }
    nm -C --defined-only "$out" | cut -d' ' -f2- | grep -Ev "$linker_own" | sort >"$work/$name.$ld.bound"
    sed -E 's/^[TtWw] /t /; s/^[DdVv] /d /; s/^[Bb] /b /; s/^[Rr] /r /' "$work/$name.$ld.bound" | sort \
      >"$work/$name.$ld.syms"
  done
  if diff -u "$work/$name.bfd.syms" "$work/$name.gold.syms" >"$work/$name.diff"; then
    rebound=$( (diff "$work/$name.bfd.bound" "$work/$name.gold.bound" || true) | grep -c '^<' || true)
    echo "linker-check: $exe: the same $(wc -l <"$work/$name.bfd.syms") symbols ($rebound differ only in binding)"
  else
    echo "linker-check: $exe: the linkers define different symbols (- GNU ld, + gold):"
    awk '/^[-+][^-+]/ && shown++ < 50' "$work/$name.diff"
    failed=1
  fi
done
exit $failed
