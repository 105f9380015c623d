#!/usr/bin/env bash
# Installs with apt-get, only what is missing, the packages of the groups
# named (default: all of them). Idempotent: a second run installs nothing
# and returns quickly.
#   scripts/deps.sh [GROUP...]     GROUP: demo, package, test, windows, all
# make run asks for demo; make install and make deb for demo and package;
# make test, make check and the other targets for all.
#
# The lists below are the one place that names a package the project needs:
# every program a build, a test, a script or a make target runs comes from
# one of them. Add a package to the group whose targets need it, one line
# with a comment naming what needs it. A name ending in :i386 is installed
# for the i386 architecture, which deps.sh adds to dpkg when it is missing.
#
# As root it runs apt-get itself; otherwise through sudo when there is one,
# and without sudo it stops and prints the one command to run as root.
set -euo pipefail

# demo: the library and the three tools (make run, make install).
demo=(
  g++ cmake make pkg-config
  qtbase5-dev libqt5serialport5-dev # the driver and the tools: QtCore, QtNetwork, QtSerialPort
  protobuf-compiler libprotobuf-dev # fbgate's Sparkplug B payloads (protoc, libprotobuf)
  libmicrohttpd-dev libsqlite3-dev  # fbgate's web page and API (HTTP server), its history (SQLite)
  libjs-dygraphs                    # fbgate's page: the chart library, embedded at build time
  libmodbus-dev libmosquitto-dev    # fbgate's Modbus server and MQTT client
  libsystemd-dev                    # fbgate's readiness and watchdog notices to systemd (sd_notify)
)

# package: what make install, make deb and make repo run besides the build.
package=(
  help2man  # a man page per tool, made from its --help
  dpkg-dev  # dpkg-buildpackage, dpkg-shlibdeps, dpkg-scanpackages: the packages and the repository index
  debhelper # debian/rules (dh): the split packages, the unit, the system user, compressed man pages
  build-essential # dpkg-buildpackage refuses to build without it (an implied build dependency)
  lintian   # make deb checks every package it builds
  apt-utils # apt-ftparchive: the Release file of make repo's apt repository
)

# test: make test, make check, make bench and make fuzz.
test=(
  googletest                          # GoogleTest's sources, built in every tree
  g++-multilib qtbase5-dev:i386 libqt5serialport5-dev:i386 # the i386 tree
  clang libclang-rt-14-dev            # the fuzz tree (libFuzzer)
  libbenchmark-dev libbenchmark-dev:i386 gnuplot-nox valgrind # make bench and its smoke in make test
  clang-format                        # make format-check
  python3                             # test scripts and fbgate's Modbus and socket clients
  mosquitto mosquitto-clients         # fbgate's MQTT tests: the broker, mosquitto_sub and _pub
  mbpoll python3-pymodbus             # fbgate's Modbus tests: two independent clients
  python3-serial-asyncio              # pymodbus's serial client
  iproute2                            # ss: fbgate's keepalive test reads the sockets' timers
  python3-paho-mqtt python3-protobuf  # fbgate's Sparkplug host test: MQTT client, payload decoding
  sqlite3                             # fbgate's history crash test: PRAGMA integrity_check
  prometheus                          # promtool: fbgate's metrics test checks /metrics by the exposition format
  nodejs npm                          # fbgate's Sparkplug test: npm's sparkplug-payload as a second codec
  chromium chromium-driver python3-selenium # fbgate's browser test: headless chromium through selenium
  openssl                             # fbgate's MQTT TLS test makes its certificates
  ca-certificates                     # the CA file of the TLS broker in docs/FBGATE.md's example
  systemd-container                   # make test-service boots a fresh root with systemd-nspawn
  curl                                # docs/FBGATE.md's HTTP API examples, run by doc_commands
)

# windows: the 32-bit Windows DLL and tools (make windows, make
# test-windows; part of make test). MinGW-w64 for i686 with the posix thread
# model, Wine to run the Windows tests, dpkg-dev to unpack the Debian source
# packages (scripts/win32-qt.sh, scripts/win32-libs.sh).
windows=(
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
  wine wine32:i386
  dpkg-dev
  autoconf automake libtool # libmodbus for Windows: its configure script is made from Debian's source
  tcl                       # SQLite for Windows: tclsh makes the sqlite3.c amalgamation
)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(all)
wanted=()
for g in "${groups[@]}"; do
  case $g in
  demo) wanted+=("${demo[@]}") ;;
  package) wanted+=("${package[@]}") ;;
  test) wanted+=("${test[@]}") ;;
  windows) wanted+=("${windows[@]}") ;;
  all) wanted+=("${demo[@]}" "${package[@]}" "${test[@]}" "${windows[@]}") ;;
  *)
    echo "deps: unknown group '$g' (demo, package, test, windows, all)" >&2
    exit 2
    ;;
  esac
done

# shellcheck source=scripts/package_lock.sh
source "$(dirname "${BASH_SOURCE[0]}")/package_lock.sh"

missing=()
for p in "${wanted[@]}"; do
  # A nodejs from elsewhere that brings its own npm conflicts with Debian's.
  if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
  fi
done
add_i386=0
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_i386=1
fi
mingw_alternatives=0
if [[ " ${wanted[*]} " == *" g++-mingw-w64-i686-posix "* ]]; then mingw_alternatives=1; fi

# The i686 MinGW compilers in the posix thread model (Qt's build calls them
# by their plain names): the alternatives still to set.
alternatives=()
set_alternatives() {
  alternatives=()
  [ "$mingw_alternatives" -eq 1 ] || return 0
  local tool link
  for tool in gcc g++; do
    link=/usr/bin/i686-w64-mingw32-$tool
    if [ "$(readlink -f "$link")" != "$(readlink -f "$link-posix")" ]; then
      alternatives+=("$tool")
    fi
  done
}
set_alternatives

if [ ${#missing[@]} -eq 0 ] && [ ${#alternatives[@]} -eq 0 ]; then
  echo "deps: everything installed (${groups[*]})"
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    SUDO=(sudo)
  else
    # One line, the whole command to run as root.
    cmd=""
    [ "$add_i386" -eq 1 ] && cmd+="dpkg --add-architecture i386 && "
    if [ ${#missing[@]} -gt 0 ]; then
      cmd+="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
    fi
    for tool in "${alternatives[@]}"; do
      [ -n "$cmd" ] && cmd+=" && "
      cmd+="update-alternatives --set i686-w64-mingw32-$tool /usr/bin/i686-w64-mingw32-$tool-posix"
    done
    echo "deps: not root and no sudo; as root, run: $cmd" >&2
    exit 1
  fi
fi

if [ "$add_i386" -eq 1 ]; then
  wait_for_lock
  "${SUDO[@]}" dpkg --add-architecture i386
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  wait_for_lock
  "${SUDO[@]}" "${APT[@]}" update -qq
  "${SUDO[@]}" "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
set_alternatives
for tool in "${alternatives[@]}"; do
  "${SUDO[@]}" update-alternatives --set "i686-w64-mingw32-$tool" "/usr/bin/i686-w64-mingw32-$tool-posix"
done
