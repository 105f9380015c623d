#!/bin/bash
# The ThreadSanitizer tree's reports (TSAN_OPTIONS log_path=PREFIX: one
# PREFIX.PID file per process that reported).
#   tsan_reports.sh --clear PREFIX   removes those of an earlier run
#   tsan_reports.sh PREFIX           prints each report; fails on any
clear=0
if [ "$1" = --clear ]; then
    clear=1
    shift
fi
prefix=${1:?usage: tsan_reports.sh [--clear] PREFIX}
shopt -s nullglob
reports=("$prefix".*)
if [ $clear = 1 ]; then
    rm -f "${reports[@]}"
    exit 0
fi
if [ ${#reports[@]} -eq 0 ]; then
    echo "no ThreadSanitizer report"
    exit 0
fi
for r in "${reports[@]}"; do
    echo "=== $r"
    cat "$r"
done
echo "${#reports[@]} ThreadSanitizer report(s) (the first lines name the race and the threads)"
exit 1
