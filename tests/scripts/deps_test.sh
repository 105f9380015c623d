#!/usr/bin/env bash
# deps.sh as a user who is not root: through sudo when there is one, and
# without sudo one line with the command to run as root. The programs it
# calls are stand-ins in a folder of the test's own (id says 1000, dpkg-query
# finds nothing installed, sudo and apt-get note their arguments), so nothing
# is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "deps_test: $*" >&2; exit 1; }

bin=$dir/bin
mkdir "$bin"
for tool in bash dirname grep readlink cat awk; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
printf '#!/bin/bash\necho 1000\n' >"$bin/id"
printf '#!/bin/bash\nexit 1\n' >"$bin/dpkg-query"
printf '#!/bin/bash\n[ "$1" = --print-foreign-architectures ] && exit 0\necho "dpkg $*" >>%q\n' "$dir/calls" >"$bin/dpkg"
printf '#!/bin/bash\necho "apt-get $*" >>%q\n' "$dir/calls" >"$bin/apt-get"
printf '#!/bin/bash\necho "sudo $1" >>%q\n"$@"\n' "$dir/calls" >"$bin/sudo.off"
printf '#!/bin/bash\nexit 0\n' >"$bin/lslocks"
chmod +x "$bin"/*
deps() { env -i PATH="$bin" bash "$root/scripts/deps.sh" "$@"; }

# No sudo: nothing run, one line with the whole command, status 1.
status=0
err=$(deps demo 2>&1 >/dev/null) || status=$?
[ "$status" -eq 1 ] || fail "status $status without sudo"
[ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "more than one line without sudo: $err"
expected="deps: not root and no sudo; as root, run: apt-get update && apt-get install -y --no-install-recommends g++ cmake"
[[ $err == "$expected "* ]] || fail "without sudo: $err"
[[ $err == *" libsystemd-dev" ]] || fail "the demo list is not whole: $err"
[ ! -e "$dir/calls" ] || fail "without sudo something ran: $(cat "$dir/calls")"

# An i386 package: the architecture is added first.
err=$(deps test 2>&1 >/dev/null) || true
[[ $err == *"run: dpkg --add-architecture i386 && apt-get update && apt-get install "*":i386"* ]] ||
  fail "without sudo, i386 packages: $err"

# An unknown group is refused.
status=0
deps nonsense >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "status $status for an unknown group"

# With sudo: apt-get runs through it.
mv "$bin/sudo.off" "$bin/sudo"
deps demo >/dev/null || fail "with sudo, deps.sh failed"
grep -q "^sudo apt-get$" "$dir/calls" || fail "apt-get did not run through sudo: $(cat "$dir/calls")"
grep -q "^apt-get .* install -y -qq --no-install-recommends g++ cmake .*libsystemd-dev$" "$dir/calls" ||
  fail "no install of the demo list: $(cat "$dir/calls")"
echo "deps_test: passed"
