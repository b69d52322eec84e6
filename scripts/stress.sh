#!/usr/bin/env bash
# Runs test suites many times on a few pinned cores while busy processes load those cores, and prints each test
# that failed with its count. A suite whose verdict changes with the machine's load fails here.
#
#   bash scripts/stress.sh [options] SUITE... [N]
#
# SUITE is a suite's name (ports_tests) or the path of its binary; a name is looked up in the build folder.
# N (default 20) is how many times each suite runs whole.
# Options (environment):
#   BUILD=build/test-tsan   the build folder the suites are taken from
#   CORES=0,1               the cores the suites and the load are pinned to (taskset -c); CORES= runs unpinned
#   LOAD=<count of CORES>   how many busy processes load those cores
#   PAR=<count of CORES>    how many suite runs go at once
#   FILTER=                 a --gtest_filter for every run
#   KEEP=                   a folder that keeps the log of each failed run (default: a temporary folder, removed)
# It exits 1 when any run failed. Builds nothing: build the suites first (see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build/test-tsan}
CORES=${CORES-0,1}
if [ -n "$CORES" ]; then
  ncores=$(awk -F, '{ n = 0; for (i = 1; i <= NF; i++) { if (split($i, r, "-") == 2) n += r[2] - r[1] + 1; else n++ } print n }' <<<"$CORES")
  PIN=(taskset -c "$CORES")
else
  ncores=$(nproc)
  PIN=()
fi
LOAD=${LOAD:-$ncores}
PAR=${PAR:-$ncores}
FILTER=${FILTER:-}

N=20
suites=()
for a in "$@"; do
  if [[ $a =~ ^[0-9]+$ ]]; then N=$a; else suites+=("$a"); fi
done
[ ${#suites[@]} -gt 0 ] || { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

bins=()
for s in "${suites[@]}"; do
  if [ -x "$s" ]; then bins+=("$s"); continue; fi
  b=$(find "$BUILD/tests" -type f -name "$s" -perm -u+x 2>/dev/null | head -n 1)
  [ -n "$b" ] || { echo "stress: no suite '$s' in $BUILD (build it first)" >&2; exit 2; }
  bins+=("$b")
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vk-stress.XXXXXX")
hogs=()
cleanup() {
  for p in "${hogs[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The load: busy processes on the same cores as the suites.
for ((i = 0; i < LOAD; i++)); do
  "${PIN[@]}" bash -c 'while :; do :; done' &
  hogs+=($!)
done

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One run of one suite: its log, and a verdict file naming each failed test (or the test a crash stopped in).
run_one() {
  local bin=$1 k=$2 name log rc
  name=$(basename "$bin")
  log="$work/$name.$k.log"
  mkdir -p "$work/tmp.$name.$k"
  set +e
  TMPDIR="$work/tmp.$name.$k" "${PIN[@]}" "$bin" ${FILTER:+--gtest_filter="$FILTER"} >"$log" 2>&1
  rc=$?
  set -e
  rm -rf "$work/tmp.$name.$k"
  if [ $rc -eq 0 ]; then
    echo "$name ok" >"$log.verdict"
    rm -f "$log"
    return 0
  fi
  {
    sed -n 's/^\[  FAILED  \] \([^ ,]*\.[^ ,]*\).*/\1/p' "$log" | sort -u | sed "s/^/$name /"
    if ! grep -q '^\[  FAILED  \]' "$log"; then
      # No test reported itself failed: a crash, a sanitizer report or a hang; name the test it stopped in.
      last=$(sed -n 's/^\[ RUN      \] //p' "$log" | tail -n 1)
      echo "$name ${last:-<start-up>} (exit $rc, no verdict: crash or sanitizer report)"
    fi
  } >"$log.verdict"
}

echo "stress: ${#bins[@]} suite(s) x $N runs from $BUILD, ${CORES:+on cores $CORES, }$PAR at a time, $LOAD busy processes"
started=$SECONDS
jobs_list=()
for b in "${bins[@]}"; do
  for ((k = 1; k <= N; k++)); do jobs_list+=("$b|$k"); done
done
running=0
for j in "${jobs_list[@]}"; do
  run_one "${j%%|*}" "${j##*|}" &
  running=$((running + 1))
  if [ $running -ge "$PAR" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || true
  running=$((running - 1))
done

echo "stress: done in $((SECONDS - started)) s"
failed=0
for b in "${bins[@]}"; do
  name=$(basename "$b")
  runs=$(cat "$work/$name".*.log.verdict 2>/dev/null | grep -c "^$name ok$" || true)
  echo "$name: $runs of $N runs passed"
done
fails=$(cat "$work"/*.verdict 2>/dev/null | grep -v ' ok$' || true)
if [ -n "$fails" ]; then
  failed=1
  echo "failures (count, suite, test):"
  sort <<<"$fails" | uniq -c | sort -rn
  if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP"
    cp "$work"/*.log "$KEEP"/ 2>/dev/null || true
    echo "logs of the failed runs in $KEEP"
  else
    echo "(KEEP=<folder> keeps the logs of the failed runs)"
  fi
fi
exit $failed
