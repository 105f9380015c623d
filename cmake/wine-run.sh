#!/usr/bin/env bash
# Runs a Windows program under Wine, headless and quiet.
#   wine-run.sh [--prefix DIR] PROGRAM.exe [ARGS...]
#   wine-run.sh [--prefix DIR] --start     create the prefix if needed and
#                                          start Wine's background services
# DIR is the Wine prefix (the build tree keeps its own); without it
# WINEPREFIX or ~/.wine. Start the services once before a test run: they
# then hold /dev/null instead of a test's output pipes, on which ctest would
# otherwise wait, and every later program starts in a few milliseconds.
set -euo pipefail
if [ "${1:-}" = "--prefix" ]; then
  export WINEPREFIX="$2"
  shift 2
fi
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine}"
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs when the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if ! command -v wine >/dev/null; then
  echo "wine-run: wine not found; install it with: make deps" >&2
  exit 127
fi

if [ "${1:-}" = "--start" ]; then
  mkdir -p "$WINEPREFIX"
  # The server stays up for 60 s after its last program, so that the
  # services are not started again between two tests.
  wineserver -p60 </dev/null >/dev/null 2>&1 || true
  if ! wine cmd /c exit </dev/null >/dev/null 2>&1; then
    echo "wine-run: Wine could not start in $WINEPREFIX; remove that folder and retry" >&2
    exit 1
  fi
  exit 0
fi
exec wine "$@"
