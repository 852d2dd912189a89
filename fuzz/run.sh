#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs every fuzz target for a bounded time: fuzz/run.sh <build dir> <seconds each> [target...]
# FUZZ_RUNS=N (environment) also ends each target after N executions, whichever comes first,
# so a campaign of N executions per target is one command with a generous time bound.
# Seeds and regression inputs come from fuzz/corpus/<target> (read only); what the
# fuzzer finds goes to <build dir>/fuzz-work/<target>, crashes to <build dir>/fuzz-crashes.
# Prints executions, executions per second, coverage and the result per target; fails when
# any target crashed.
set -uo pipefail
build=$(realpath "$1")
seconds=$2
shift 2
runs=${FUZZ_RUNS:-}
runs_flag=()
if [ -n "$runs" ]; then
  case $runs in *[!0-9]*) echo "FUZZ_RUNS must be a number of executions" >&2; exit 2 ;; esac
  runs_flag=(-runs="$runs")
fi
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi
# llvm-symbolizer where installed; the sanitizers fall back to addr2line otherwise.
for s in llvm-symbolizer-16 /usr/lib/llvm-16/bin/llvm-symbolizer llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v "$s")
    break
  fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
summary=()
for t in "${targets[@]}"; do
  bin=$build/fuzz/fuzz_$t
  work=$build/fuzz-work/$t
  crashes=$build/fuzz-crashes
  log=$build/fuzz-logs/$t.log
  mkdir -p "$work" "$crashes" "$(dirname "$log")"
  echo "== fuzz $t for ${seconds}s${runs:+ or $runs executions}"
  "$bin" -max_total_time="$seconds" "${runs_flag[@]}" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/$t-" "$work" "$here/corpus/$t" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    failed=1
    result="CRASH (rc $rc; see $log and $crashes/$t-*)"
    grep -E 'ERROR|SUMMARY|runtime error|deadly signal' "$log" | head -5
  else
    result=ok
  fi
  summary+=("$(printf '%-18s execs %-10s exec/s %-7s %-22s %s' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$result")")
done
echo "== fuzz summary (${seconds}s${runs:+ or $runs executions} each)"
printf '%s\n' "${summary[@]}"
exit $failed
