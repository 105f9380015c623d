#!/usr/bin/env bash
# Qt 5.15.8 for 32-bit Windows (QtCore, QtNetwork and QtSerialPort),
# cross-built once from Debian's qtbase-opensource-src and
# qtserialport-opensource-src with the MinGW-w64 posix compiler and kept in a
# cache outside the build tree, keyed by the Qt version, the configure line,
# the compiler and this script itself (a changed recipe is a new cache).
# Prints the cache's prefix on its last line of output (stdout); everything
# else goes to stderr.
#
#   scripts/win32-qt.sh            build if needed, print the prefix
#   scripts/win32-qt.sh --prefix   print the prefix the cache would have
#
# The cache is complete only once its stamp file exists: the build runs in a
# scratch folder beside the cache and is renamed into place at the very end,
# so an interrupted build never leaves a cache a later run takes for complete.
# Settings: FATEKFB_CACHE (default /var/cache/fatekfb, or ~/.cache/fatekfb
# when that is not writable), QT_JOBS (default: the cores, at most 12).
set -euo pipefail

QT_VERSION=5.15.8
SOURCE_PACKAGE=qtbase-opensource-src
SERIAL_PACKAGE=qtserialport-opensource-src
CROSS=i686-w64-mingw32-

# The cache's folder and the compiler's identity, as the other libraries'.
# shellcheck source=scripts/win32-cache.sh
. "$(dirname "${BASH_SOURCE[0]}")/win32-cache.sh"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

say() { echo "win32-qt: $*" >&2; }
fail() {
  say "FAILED: $1"
  shift
  for line in "$@"; do say "  $line"; done
  exit 1
}

# QtCore and QtNetwork (the tools' sockets; no TLS): no gui, widgets,
# opengl, dbus, icu, ssl, sql, xml, testlib, concurrent; bundled zlib and pcre.
CONFIGURE_ARGS=(
  -xplatform win32-g++ -device-option "CROSS_COMPILE=${CROSS}"
  -release -shared -opensource -confirm-license
  -nomake examples -nomake tests
  -no-gui -no-widgets -no-opengl -no-dbus -no-icu -no-openssl
  -no-feature-sql -no-feature-xml -no-feature-testlib -no-feature-concurrent
  -qt-zlib -qt-pcre
)

ROOT=$(win32_cache_root)
KEY=$(printf '%s\n' "$QT_VERSION" "${CONFIGURE_ARGS[*]}" "$(win32_compiler_id)" "$(sha256sum <"${BASH_SOURCE[0]}")" |
  sha256sum | cut -c1-12)
PREFIX="$ROOT/qt-$QT_VERSION-$KEY"
STAMP="$PREFIX/.complete"

if [ "${1:-}" = "--prefix" ]; then
  echo "$PREFIX"
  exit 0
fi

if [ -f "$STAMP" ]; then
  say "using the cached Qt in $PREFIX"
  echo "$PREFIX"
  exit 0
fi

# --- what the build needs -------------------------------------------------
for tool in "${CROSS}g++" "${CROSS}gcc" "${CROSS}windres" dpkg-source apt-get make perl g++; do
  command -v "$tool" >/dev/null ||
    fail "step 'tools': $tool not found" "install the dependencies with: make deps" "then retry: make windows"
done
"${CROSS}g++" -v 2>&1 | grep -q '^Thread model: posix' ||
  fail "step 'tools': ${CROSS}g++ does not use the posix thread model" \
    "select it with: update-alternatives --set ${CROSS}g++ /usr/bin/${CROSS}g++-posix (make deps does this)" \
    "then retry: make windows"

mkdir -p "$ROOT" || fail "step 'cache': cannot create $ROOT" "set FATEKFB_CACHE to a writable folder and retry"

# One build at a time per cache; a second run waits and then finds it done.
exec 9>"$ROOT/.qt-build.lock"
if ! flock -n 9; then
  say "another Qt build holds $ROOT/.qt-build.lock; waiting for it"
  flock 9
fi
if [ -f "$STAMP" ]; then
  say "using the cached Qt in $PREFIX"
  echo "$PREFIX"
  exit 0
fi
# A prefix without its stamp cannot come from this script's rename; it is
# not trusted.
if [ -e "$PREFIX" ]; then
  say "removing $PREFIX: it has no completion stamp"
  rm -rf "$PREFIX"
fi
# Scratch folders of earlier, interrupted builds (the lock is ours now).
rm -rf "$ROOT"/scratch-qt-*

WORK=$(mktemp -d "$ROOT/scratch-qt-XXXXXX")
LOG="$WORK/build.log"
# Long steps run in a session of their own, so that an interrupt stops the
# whole step (configure, make and their compilers), not only this script.
CHILD=""
on_interrupt() {
  if [ -n "$CHILD" ]; then kill -TERM -- "-$CHILD" 2>/dev/null || true; fi
  say "interrupted: nothing was cached; run 'make windows' again to build anew"
  exit 130
}
trap on_interrupt INT TERM HUP
# run_logged DIR COMMAND...: runs COMMAND in DIR, output to the log.
run_logged() {
  local dir=$1
  shift
  setsid -w env -C "$dir" "$@" >>"$LOG" 2>&1 &
  CHILD=$!
  local rc=0
  wait "$CHILD" || rc=$?
  CHILD=""
  return "$rc"
}
START=$(date +%s)
say "building Qt $QT_VERSION (Core, Network, SerialPort) for Windows (i686) once; it will be cached in $PREFIX"
say "log: $LOG"

# --- source packages --------------------------------------------------------
bash "$(dirname "$0")/deb-src.sh" >&2 ||
  fail "step 'source': no deb-src entry for apt" "see the message above, then retry: make windows"
# unpack_source PACKAGE DIR: Debian's source package, with its patches, in DIR.
unpack_source() {
  local package=$1 dest=$2 dsc
  say "step 'source': fetching Debian's $package"
  rm -rf "$WORK/dl" && mkdir -p "$WORK/dl"
  fetch() { run_logged "$WORK/dl" apt-get source --download-only -qq "$package"; }
  if ! fetch; then
    say "step 'source': first attempt failed; updating apt's lists and trying again"
    $SUDO apt-get update -qq >>"$LOG" 2>&1 || true
    fetch || fail "step 'source': apt-get source $package failed (last lines of $LOG below)" \
      "$(tail -n 5 "$LOG")" "check the network and apt's deb-src entries, then retry: make windows"
  fi
  dsc=$(ls "$WORK"/dl/${package}_*.dsc 2>/dev/null | head -n 1)
  [ -n "$dsc" ] || fail "step 'source': no .dsc downloaded for $package" "retry: make windows"
  case "$(basename "$dsc")" in
    ${package}_${QT_VERSION}*) ;;
    *) fail "step 'source': apt offers $(basename "$dsc"), not Qt $QT_VERSION" \
      "this build is made for Debian 12's Qt $QT_VERSION" ;;
  esac
  say "step 'unpack': $(basename "$dsc") with Debian's patches"
  run_logged "$WORK" dpkg-source -x --no-check "$dsc" "$dest" ||
    fail "step 'unpack': dpkg-source failed (see $LOG)" "retry: make windows"
  VERSIONS+=("$(basename "$dsc" .dsc)")
  rm -rf "$WORK/dl"
}
VERSIONS=()
unpack_source "$SOURCE_PACKAGE" "$WORK/src"
unpack_source "$SERIAL_PACKAGE" "$WORK/serialport-src"

# --- configure and build ------------------------------------------------------
JOBS=${QT_JOBS:-$(nproc)}
if [ "$JOBS" -gt 12 ]; then JOBS=12; fi
mkdir -p "$WORK/build"
say "step 'configure': ${CONFIGURE_ARGS[*]}"
# configure builds qmake with make; MAKEFLAGS lets that run in parallel too.
run_logged "$WORK/build" env MAKEFLAGS="-j$JOBS" "$WORK/src/configure" -prefix "$PREFIX" "${CONFIGURE_ARGS[@]}" ||
  fail "step 'configure' failed (last lines of $LOG below)" "$(tail -n 15 "$LOG")" "retry: make windows"

say "step 'build': make -j$JOBS (about 20 CPU-minutes; progress every 15 s)"
# About this many compiler runs make up the build; the count below is a guide.
EXPECTED=560
setsid -w env -C "$WORK/build" make -j"$JOBS" >>"$LOG" 2>&1 &
CHILD=$!
while kill -0 "$CHILD" 2>/dev/null; do
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
    kill -0 "$CHILD" 2>/dev/null || break
    sleep 1
  done
  done_count=$(grep -cE '(g\+\+|gcc)[^ ]* -c ' "$LOG" || true)
  pct=$((done_count * 100 / EXPECTED))
  if [ "$pct" -gt 99 ]; then pct=99; fi
  say "  $done_count of about $EXPECTED compiles started ($pct %), $(($(date +%s) - START)) s"
done
rc=0
wait "$CHILD" || rc=$?
CHILD=""
[ "$rc" -eq 0 ] ||
  fail "step 'build' failed (last lines of $LOG below)" "$(tail -n 15 "$LOG")" "retry: make windows"

# QtSerialPort with the qmake of the qtbase build tree, which knows that
# tree's modules before they are installed.
say "step 'serialport': qmake and make -j$JOBS in $SERIAL_PACKAGE"
mkdir -p "$WORK/serialport"
run_logged "$WORK/serialport" "$WORK/build/bin/qmake" "$WORK/serialport-src" &&
  run_logged "$WORK/serialport" make -j"$JOBS" ||
  fail "step 'serialport' failed (last lines of $LOG below)" "$(tail -n 15 "$LOG")" "retry: make windows"

say "step 'install'"
run_logged "$WORK/build" make install INSTALL_ROOT="$WORK/install" &&
  run_logged "$WORK/serialport" make install INSTALL_ROOT="$WORK/install" ||
  fail "step 'install' failed (see $LOG)" "retry: make windows"
staged="$WORK/install$PREFIX"
for module in Core Network SerialPort; do
  [ -f "$staged/bin/Qt5$module.dll" ] && [ -f "$staged/lib/cmake/Qt5$module/Qt5${module}Config.cmake" ] ||
    fail "step 'install': Qt5$module.dll or its CMake files are missing (see $LOG)" "retry: make windows"
done

ELAPSED=$(($(date +%s) - START))
{
  echo "version=${VERSIONS[*]}"
  echo "configure=${CONFIGURE_ARGS[*]}"
  echo "compiler=$(win32_compiler_id)"
  echo "jobs=$JOBS"
  echo "seconds=$ELAPSED"
  echo "built=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
} >"$staged/.complete"
cp "$LOG" "$staged/build.log"
# The rename is the moment the cache becomes complete.
mv "$staged" "$PREFIX" ||
  fail "step 'install': cannot move the finished build to $PREFIX" "retry: make windows"
trap - INT TERM HUP
rm -rf "$WORK"
say "Qt built in $ELAPSED s and cached in $PREFIX"
echo "$PREFIX"
