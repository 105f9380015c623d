#!/usr/bin/env bash
# Install the build and test dependencies with apt-get, only what is missing.
# Idempotent: a second run installs nothing and returns quickly.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Another apt or dpkg (an upgrade, a second build) may hold the package
# lock: wait for it, saying so, instead of failing at once. apt-get waits
# by itself with its lock timeout; dpkg --add-architecture is waited for
# here.
LOCK_TIMEOUT=${DEPS_LOCK_TIMEOUT:-300}
APT=(apt-get -o "DPkg::Lock::Timeout=$LOCK_TIMEOUT")
lock_holder() {
  lslocks --noheadings --output COMMAND,PID,PATH 2>/dev/null |
    awk '$3 ~ "^/var/lib/dpkg/lock" || $3 ~ "^/var/lib/apt/lists/lock" || $3 ~ "^/var/cache/apt/archives/lock" { print $1 " (pid " $2 ")"; exit }'
}
wait_for_lock() {
  local holder waited=0
  holder=$(lock_holder)
  [ -z "$holder" ] && return 0
  echo "deps: waiting for the package lock held by $holder (up to ${LOCK_TIMEOUT} s)"
  while [ -n "$holder" ]; do
    if [ "$waited" -ge "$LOCK_TIMEOUT" ]; then
      echo "deps: the package lock is still held by $holder after ${LOCK_TIMEOUT} s; retry with make deps" >&2
      exit 1
    fi
    sleep 2
    waited=$((waited + 2))
    holder=$(lock_holder)
  done
}

native=(g++ g++-multilib cmake make pkg-config qtbase5-dev libqt5serialport5-dev
        googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev gnuplot-nox
        python3 valgrind)
foreign=(qtbase5-dev:i386 libqt5serialport5-dev:i386)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  wait_for_lock
  $SUDO dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${native[@]}" "${foreign[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: everything installed"
  exit 0
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
wait_for_lock
$SUDO "${APT[@]}" update -qq
$SUDO "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
