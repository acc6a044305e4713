#!/usr/bin/env bash
# Runs the suite under load, to find tests that fail only on a busy machine:
#   scripts/load-sweep.sh [--busy] CONFIG [ROUNDS]   (CONFIG plain, asan or tsan; ROUNDS default 3)
# Each round runs ctest with twice as many jobs as cores, then four copies at once of every
# test binary with threaded tests (each copy runs the binary's tests one per process, as
# CTest does). With --busy a round is the ctest run only, while twice as many busy loops
# as cores run beside it the whole sweep (a crowded machine: other people's builds and
# tests); the loops end with the script, however it ends.
# Needs the configuration built (scripts/test.sh builds it). Logs (with each failed test's
# output) go to build/CONFIG/load-sweep/; the summary, with every failed or skipped test,
# to standard output. Runs inside private network and mount namespaces like
# scripts/test.sh. Never run by CI.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=copies
[ "${1:-}" = --busy ] && { mode=busy; shift; }
cfg=${1:?usage: $0 [--busy] plain|asan|tsan [ROUNDS]}
rounds=${2:-3}
build="$here/build/$cfg"
[ -f "$build/CTestTestfile.cmake" ] || { echo "build $cfg first (scripts/test.sh --config $cfg)" >&2; exit 2; }
runner=(); label=()
[ "$cfg" = tsan ] && runner=(setarch "$(uname -m)" -R) && label=(-L tsan)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
logs="$build/load-sweep"
mkdir -p "$logs"

busy=()
stopBusy() {
  [ ${#busy[@]} -gt 0 ] || return 0
  kill "${busy[@]}" 2>/dev/null || true
  wait "${busy[@]}" 2>/dev/null || true
  busy=()
}
trap stopBusy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ "$mode" = busy ]; then
  # Each loop also ends by itself soon after this script, should the
  # script be killed before its trap can run.
  for _ in $(seq 1 $(( $(nproc) * 2 ))); do
    bash -c 'while kill -0 "$1" 2>/dev/null; do for ((i = 0; i < 200000; i++)); do :; done; done' _ $$ &
    busy+=($!)
  done
  echo "$cfg: ${#busy[@]} busy loops beside the suite"
fi

unshare --net --mount --propagation private -- "${runner[@]}" bash -c '
  ip link set lo up
  export UPDATER_TEST_NETNS=1
  here=$1 cfg=$2 rounds=$3 build=$4 logs=$5 mode=$6; shift 6
  runs=0 failures=0
  for r in $(seq 1 "$rounds"); do
    log="$logs/$mode-ctest-r$r.log"
    start=$(date +%s)
    status=0
    (cd "$build" && ctest --output-on-failure --timeout 300 -j $(( $(nproc) * 2 )) "$@" >"$log" 2>&1) || status=$?
    summary=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$log" || true)
    echo "$cfg $mode ctest round $r: status $status, $(( $(date +%s) - start )) s; $summary"
    # The tests that failed and those that did not run (a skip is a failure here, as in CI).
    failed=$(grep -E "^[[:space:]]+[0-9]+ - " "$log" || true)
    [ -z "$failed" ] || echo "$failed"
    [[ $summary =~ out\ of\ ([0-9]+) ]] && runs=$(( runs + BASH_REMATCH[1] ))
    failures=$(( failures + $(grep -cE "^[[:space:]]+[0-9]+ - " "$log" || true) ))
    [ "$mode" = busy ] || python3 "$here/scripts/load_sweep_copies.py" "$build" "$cfg" "$r" "$logs"
  done
  echo "$cfg $mode: $rounds rounds, $failures failed of $runs test runs"
' _ "$here" "$cfg" "$rounds" "$build" "$logs" "$mode" "${label[@]}"
