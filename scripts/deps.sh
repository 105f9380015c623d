#!/usr/bin/env bash
# Install the build and test dependencies with apt-get, only what is missing.
# Idempotent: a second run installs nothing and returns quickly.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

native=(g++ g++-multilib cmake make pkg-config qtbase5-dev libqt5serialport5-dev
        googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev gnuplot-nox
        python3 valgrind)
foreign=(qtbase5-dev:i386 libqt5serialport5-dev:i386 libbenchmark-dev:i386)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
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
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
