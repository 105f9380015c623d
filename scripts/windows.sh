#!/usr/bin/env bash
# The 32-bit Windows DLL (docs/WINDOWS.md), for make windows and make
# test-windows.
#   scripts/windows.sh build   cross-build Qt (scripts/win32-qt.sh) and fbgate's
#                              libraries (scripts/win32-libs.sh) once, then
#                              build/win32/fatekfb.dll, the tools and fatekfb-win32.zip
#   scripts/windows.sh test    build them, run the Windows tests under Wine
# The libraries are cached outside the build tree (/var/cache/fatekfb): a
# tree configured against other builds of them is configured anew.
#   JOBS      parallel build jobs (default: the cores)
#   QT_JOBS   jobs for QtCore's build (default: the cores, at most 12)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
tree=build/win32
jobs=${JOBS:-$(nproc)}
if [ -z "${QT_JOBS:-}" ]; then
  QT_JOBS=$(nproc)
  [ "$QT_JOBS" -gt 12 ] && QT_JOBS=12
fi
export QT_JOBS

build() {
  local qt libs
  qt=$(bash scripts/win32-qt.sh) || exit 1
  libs=$(LIB_JOBS=${LIB_JOBS:-$QT_JOBS} bash scripts/win32-libs.sh | cut -d= -f2 | paste -sd';') || exit 1
  if [ -f $tree/CMakeCache.txt ] && { ! grep -qxF "FATEKFB_QT_PREFIX:PATH=$qt" $tree/CMakeCache.txt ||
    ! grep -qxF "FATEKFB_WIN32_LIBS:STRING=$libs" $tree/CMakeCache.txt; }; then
    echo "windows: Qt or fbgate's libraries are now other builds; configuring $tree anew"
    rm -rf $tree/CMakeCache.txt $tree/CMakeFiles
  fi
  cmake --preset win32 -DFATEKFB_QT_PREFIX="$qt" -DFATEKFB_WIN32_LIBS="$libs" >/dev/null ||
    { echo "windows: configuring $tree failed; remove $tree and retry: make windows" >&2; exit 1; }
  cmake --build --preset win32 -j "$jobs"
  echo "windows: $tree/fatekfb.dll and $tree/fatekfb-win32.zip"
}

case ${1:-} in
build) build ;;
test)
  build
  # Wine's background services are started once, on /dev/null, before ctest.
  bash cmake/wine-run.sh --prefix "$root/$tree/wineprefix" --start
  ctest --preset win32 -j "$jobs"
  ;;
*)
  echo "usage: scripts/windows.sh build|test" >&2
  exit 2
  ;;
esac
