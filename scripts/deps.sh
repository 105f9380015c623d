#!/usr/bin/env bash
# Install the build and test dependencies with apt-get, only what is missing.
# Idempotent: a second run installs nothing and returns quickly.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# shellcheck source=scripts/package_lock.sh
source "$(dirname "${BASH_SOURCE[0]}")/package_lock.sh"

native=(g++ g++-multilib cmake make pkg-config qtbase5-dev libqt5serialport5-dev
        googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev gnuplot-nox
        python3 valgrind clang-format
        libmodbus-dev libmosquitto-dev mosquitto mosquitto-clients mbpoll
        python3-pymodbus python3-serial-asyncio)
# fbgate's web page, history and browser tests: HTTP server (header-only), SQLite, the chart's JS,
# headless chromium driven through selenium
native+=(libcpp-httplib-dev libsqlite3-dev sqlite3 libjs-dygraphs chromium chromium-driver python3-selenium)
foreign=(qtbase5-dev:i386 libqt5serialport5-dev:i386 libbenchmark-dev:i386)

# --- 32-bit Windows DLL (make windows, make test-windows) ---
# MinGW-w64 for i686 with the posix thread model, Wine to run the Windows
# tests, dpkg-dev to unpack Qt's Debian source package (scripts/win32-qt.sh).
native+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix wine dpkg-dev)
foreign+=(wine32:i386)
# --- end of the Windows block ---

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
else
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  wait_for_lock
  $SUDO "${APT[@]}" update -qq
  $SUDO "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- 32-bit Windows DLL: the i686 MinGW compilers in the posix thread model
# (Qt's build calls them by their plain names) ---
for tool in gcc g++; do
  link=/usr/bin/i686-w64-mingw32-$tool
  if [ "$(readlink -f "$link")" != "$(readlink -f "$link-posix")" ]; then
    $SUDO update-alternatives --set "i686-w64-mingw32-$tool" "$link-posix"
  fi
done
# --- end of the Windows block ---
