#!/usr/bin/env bash
# deps.sh's wait for the package lock, against a lock file of the test's own
# held by a process of its own (stopped by its pid).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
holder=""
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
lock="$dir/lock-frontend"
fail() { echo "package_lock_test: $*" >&2; exit 1; }

# Holds the lock as dpkg does (fcntl) for $1 seconds; sets $holder.
hold() {
  rm -f "$dir/held"
  python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "w"); fcntl.lockf(f, fcntl.LOCK_EX)
open(sys.argv[2], "w").close(); time.sleep(float(sys.argv[3]))' "$lock" "$dir/held" "$1" &
  holder=$!
  for _ in $(seq 100); do [ -e "$dir/held" ] && return 0; sleep 0.1; done
  fail "the test could not take its lock"
}
wait_lock() { DEPS_LOCK_PATHS="$lock" bash -c "source '$root/scripts/package_lock.sh'; wait_for_lock"; }

# Free: returns at once, says nothing.
out=$(DEPS_LOCK_TIMEOUT=30 wait_lock) || fail "a free lock failed"
[ -z "$out" ] || fail "a free lock said: $out"

# Held for 3 s: says who holds it, waits, goes on.
hold 3
start=$(date +%s)
out=$(DEPS_LOCK_TIMEOUT=30 wait_lock) || fail "a lock held for 3 s failed: $out"
took=$(($(date +%s) - start))
[[ $out == *"waiting for the package lock held by python3 (pid $holder)"* ]] || fail "no waiting message: $out"
[ "$took" -ge 2 ] || fail "returned after $took s while the lock was held for 3 s"
wait "$holder" || true
holder=""

# Held past the timeout: gives up with status 1 and says how to retry.
hold 30
set +e
err=$(DEPS_LOCK_TIMEOUT=1 wait_lock 2>&1 >/dev/null)
status=$?
set -e
[ "$status" -eq 1 ] || fail "status $status after the timeout"
[[ $err == *"still held by python3"*"retry with make deps"* ]] || fail "no message after the timeout: $err"
echo "package_lock_test: ok"
