#!/usr/bin/env bash
# Runs every fuzz target for a set time and prints what each did.
#
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET...]
#
# Each target starts from its seed corpus (fuzz/corpus/<target>, copied, so
# the repository's seeds stay as they are) plus what earlier runs in the same
# build directory found; findings (crash-, leak-, timeout-, oom- files) land
# in BUILD_DIR/fuzz-findings/<target>/. The exit status is 1 when any target
# found something.
set -uo pipefail

build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/fuzz/fuzz_*; do
    [ -x "$f" ] && targets+=("$(basename "$f" | sed 's/^fuzz_//')")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 2; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

status=0
summary=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  work="$build/fuzz-work/$t"
  findings="$build/fuzz-findings/$t"
  log="$build/fuzz-work/$t.log"
  mkdir -p "$work" "$findings"
  cp -n "$here/corpus/$t"/* "$work"/ 2>/dev/null || true
  echo "== $t: $seconds s"
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$findings/" "$work" >"$log" 2>&1
  rc=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  corpus=$(ls "$work" | wc -l)
  found=$(ls "$findings" | wc -l)
  if [ "$rc" -ne 0 ] || [ "$found" -gt 0 ]; then
    status=1
    grep -E 'invariant violated|ERROR: |SUMMARY: |runtime error' "$log" | head -5
  fi
  summary+=("$(printf '%-16s %12s executions %8s/s  corpus %6s  findings %s' "$t" "${execs:-?}" "${rate:-?}" \
    "$corpus" "$found")")
done
echo
printf '%s\n' "${summary[@]}"
exit $status
