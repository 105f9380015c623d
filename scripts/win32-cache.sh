# The cache of libraries cross-built for 32-bit Windows, shared by
# scripts/win32-qt.sh and scripts/win32-libs.sh (sourced, not run).
#
#   win32_cache_root    the cache folder: FATEKFB_CACHE, else /var/cache/fatekfb,
#                       else ~/.cache/fatekfb when /var/cache is not writable
#   win32_compiler_id   the cross compiler's version and thread model
#   win32_cached NAME PACKAGE VERSION RECIPE [KEY-TEXT]
#                       Debian's source package PACKAGE (its upstream version
#                       must start with VERSION) built once by the shell
#                       function RECIPE and kept in the cache; prints the
#                       cache's prefix. The key hashes NAME, VERSION, the
#                       recipe's own text (declare -f), the compiler and
#                       KEY-TEXT (the prefixes of what the recipe builds
#                       on): a changed recipe is a new cache.
#
# RECIPE is called as `RECIPE SRC PREFIX STAGE` in a scratch folder: it
# builds from SRC and installs under STAGE$PREFIX (DESTDIR style), running
# long steps through win32_step so that progress shows. The build is renamed
# into place only when complete, with a stamp file .complete; a folder
# without the stamp is never used and is removed by the next run, as are
# scratch folders of interrupted builds. One build of a name at a time.

WIN32_CROSS=i686-w64-mingw32

win32_cache_root() {
  if [ -n "${FATEKFB_CACHE:-}" ]; then
    echo "$FATEKFB_CACHE"
  elif mkdir -p /var/cache/fatekfb 2>/dev/null && [ -w /var/cache/fatekfb ]; then
    echo /var/cache/fatekfb
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/fatekfb"
  fi
}

win32_compiler_id() {
  if command -v "${WIN32_CROSS}-g++" >/dev/null; then
    "${WIN32_CROSS}-g++" -v 2>&1 | grep -E '^(gcc version|Thread model)' | tr '\n' ' '
  else
    echo none
  fi
}

win32_say() { echo "win32-libs: $*" >&2; }
win32_fail() {
  win32_say "FAILED: $1"
  shift
  for line in "$@"; do win32_say "  $line"; done
  exit 1
}

# win32_step LABEL DIR COMMAND...: runs COMMAND in DIR in a session of its
# own (an interrupt stops the whole step), output to the log, a line of
# progress every 15 s.
win32_step() {
  local label=$1 dir=$2
  shift 2
  win32_say "$WIN32_NAME: $label"
  setsid -w env -C "$dir" "$@" >>"$WIN32_LOG" 2>&1 &
  WIN32_CHILD=$!
  local started=$SECONDS rc=0
  while kill -0 "$WIN32_CHILD" 2>/dev/null; do
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
      kill -0 "$WIN32_CHILD" 2>/dev/null || break
      sleep 1
    done
    if kill -0 "$WIN32_CHILD" 2>/dev/null; then
      win32_say "  $WIN32_NAME: $label, $((SECONDS - started)) s: $(tail -n 1 "$WIN32_LOG" | cut -c1-70)"
    fi
  done
  wait "$WIN32_CHILD" || rc=$?
  WIN32_CHILD=""
  [ "$rc" -eq 0 ] ||
    win32_fail "$WIN32_NAME: step '$label' failed (last lines of $WIN32_LOG below)" "$(tail -n 15 "$WIN32_LOG")" \
      "retry: make windows"
}

win32_cached() {
  local name=$1 package=$2 version=$3 recipe=$4 extra=${5:-}
  local root key prefix stamp work dsc started
  root=$(win32_cache_root)
  key=$(printf '%s\n' "$name" "$version" "$(declare -f "$recipe")" "$(win32_compiler_id)" "$extra" |
    sha256sum | cut -c1-12)
  prefix="$root/$name-$version-$key"
  stamp="$prefix/.complete"
  if [ -f "$stamp" ]; then
    win32_say "using the cached $name in $prefix"
    echo "$prefix"
    return 0
  fi
  mkdir -p "$root" || win32_fail "cannot create $root" "set FATEKFB_CACHE to a writable folder and retry"
  (
    exec 9>"$root/.$name-build.lock"
    if ! flock -n 9; then
      win32_say "another $name build holds $root/.$name-build.lock; waiting for it"
      flock 9
    fi
    [ -f "$stamp" ] && exit 0
    if [ -e "$prefix" ]; then
      win32_say "removing $prefix: it has no completion stamp"
      rm -rf "$prefix"
    fi
    rm -rf "$root/scratch-$name-"*
    work=$(mktemp -d "$root/scratch-$name-XXXXXX")
    WIN32_NAME=$name
    WIN32_LOG="$work/build.log"
    WIN32_CHILD=""
    trap 'if [ -n "$WIN32_CHILD" ]; then kill -TERM -- "-$WIN32_CHILD" 2>/dev/null || true; fi
          win32_say "interrupted: nothing was cached; run make windows again"; exit 130' INT TERM HUP
    started=$SECONDS
    win32_say "building $name for Windows (i686) once; it will be cached in $prefix (log: $WIN32_LOG)"
    mkdir -p "$work/dl"
    if ! (cd "$work/dl" && apt-get source --download-only -qq "$package" >>"$WIN32_LOG" 2>&1); then
      win32_say "$name: apt-get source failed; updating apt's lists and trying again"
      ${SUDO:-} apt-get update -qq >>"$WIN32_LOG" 2>&1 || true
      (cd "$work/dl" && apt-get source --download-only -qq "$package" >>"$WIN32_LOG" 2>&1) ||
        win32_fail "$name: apt-get source $package failed" "$(tail -n 5 "$WIN32_LOG")" \
          "check the network and apt's deb-src entries, then retry: make windows"
    fi
    dsc=$(ls "$work"/dl/"${package}"_*.dsc 2>/dev/null | head -n 1)
    [ -n "$dsc" ] || win32_fail "$name: no .dsc downloaded" "retry: make windows"
    case "$(basename "$dsc")" in
      "${package}_${version}"*) ;;
      *) win32_fail "$name: apt offers $(basename "$dsc"), not $version" "this recipe is made for Debian 12's $package" ;;
    esac
    win32_say "$name: unpacking $(basename "$dsc") with Debian's patches"
    dpkg-source -x --no-check "$dsc" "$work/src" >>"$WIN32_LOG" 2>&1 ||
      win32_fail "$name: dpkg-source failed (see $WIN32_LOG)" "retry: make windows"
    rm -rf "$work/dl"
    mkdir -p "$work/stage"
    "$recipe" "$work/src" "$prefix" "$work/stage"
    [ -d "$work/stage$prefix" ] || win32_fail "$name: the recipe installed nothing" "retry: make windows"
    {
      echo "version=$(basename "$dsc" .dsc)"
      echo "compiler=$(win32_compiler_id)"
      echo "seconds=$((SECONDS - started))"
      echo "built=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    } >"$work/stage$prefix/.complete"
    cp "$WIN32_LOG" "$work/stage$prefix/build.log"
    mv "$work/stage$prefix" "$prefix" || win32_fail "$name: cannot move the build to $prefix" "retry: make windows"
    rm -rf "$work"
    win32_say "$name built in $((SECONDS - started)) s and cached in $prefix"
  ) || exit 1
  [ -f "$stamp" ] || win32_fail "$name: no complete build in $prefix" "retry: make windows"
  echo "$prefix"
}
