#!/usr/bin/env bash
# make install's files, installed from the build tree into a prefix of the
# test's own, used as a user of the package would: the tools from the PATH
# (fbpoll finding the library in the install's library folder), a program
# built with pkg-config and one with find_package(fatekfb), the man pages
# and fbgate's unit naming the installed fbgate.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || fail "$1 is missing: install Debian's $2 package (make deps)"; }
need pkg-config pkg-config
need readelf binutils
need help2man help2man

prefix=$dir/usr
cmake --install "$build" --prefix "$prefix" >"$dir/install.log" || fail "cmake --install failed: $(tail -5 "$dir/install.log")"

lib=$(find "$prefix" -name 'libfatekfb.so.0' | head -1)
[ -n "$lib" ] || fail "no libfatekfb.so.0 installed"
readelf -d "$lib" | grep -q 'SONAME.*\[libfatekfb\.so\.0\]' || fail "the library's soname is not libfatekfb.so.0"
[ -f "$prefix/include/fatekfb.h" ] || fail "no public header"

# The tools from the PATH, from another folder, with no library beside them.
cd "$dir"
export PATH="$prefix/bin:$PATH"
out=$(fbpoll -1 D0:4) || fail "fbpoll -1 D0:4 failed: $out"
[[ $out == *"[cycle 1] D0:4 = "* ]] || fail "fbpoll -1 D0:4 printed: $out"
for tool in fbsim fbgate; do
  "$tool" --help >/dev/null || fail "$tool --help failed"
done

for tool in fbpoll fbsim fbgate; do
  page=$prefix/share/man/man1/$tool.1
  [ -f "$page" ] || fail "no man page for $tool"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS EXAMPLES FILES; do
    grep -q "^\.SH $section" "$page" || fail "$tool.1 has no $section section"
  done
  ! sed -n '/^\.SH DESCRIPTION/,/^\.SH OPTIONS/p' "$page" | grep -qi "usage:" || fail "$tool.1 has the usage in DESCRIPTION"
  grep -q -- "-tcp" "$page" || fail "$tool.1 does not hold the --help text"
done
grep -qx "ExecStart=$prefix/bin/fbgate --config /etc/fbgate/gateway.json --status 3600" \
  "$prefix/lib/systemd/system/fbgate.service" || fail "fbgate.service does not run the installed fbgate"
[ -f "$prefix/share/doc/fatekfb/README.md" ] && [ -f "$prefix/share/doc/fatekfb/FBPOLL.md" ] || fail "docs missing"

cat >"$dir/user.cpp" <<'CPP'
#include <fatekfb.h>
#include <cstdio>
int main() {
    std::printf("finish flag %d\n", static_cast<int>(QueryFinishFlag()));
    return 0;
}
CPP
pcdir=$(dirname "$(find "$prefix" -name fatekfb.pc | head -1)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs fatekfb) || fail "pkg-config knows no fatekfb"
[[ $flags == *"-I$prefix/include"* && $flags == *"-lfatekfb"* ]] || fail "pkg-config gave: $flags"
# shellcheck disable=SC2086
# No -fPIC of the test's own: the pkg-config file gives what QtCore needs.
c++ -std=c++17 "$dir/user.cpp" -o "$dir/user-pc" $flags || fail "a program built with pkg-config's flags did not build"
LD_LIBRARY_PATH=$(dirname "$lib") "$dir/user-pc" | grep -q "^finish flag " || fail "the pkg-config program did not run"

mkdir "$dir/cm"
cat >"$dir/cm/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(user CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(fatekfb 0.1 REQUIRED)
add_executable(user ../user.cpp)
target_link_libraries(user PRIVATE fatekfb::fatekfb)
CM
cmake -S "$dir/cm" -B "$dir/cm/build" -DCMAKE_PREFIX_PATH="$prefix" >"$dir/cm.log" 2>&1 ||
  fail "find_package(fatekfb) failed: $(tail -5 "$dir/cm.log")"
cmake --build "$dir/cm/build" >>"$dir/cm.log" 2>&1 || fail "the find_package program did not build: $(tail -5 "$dir/cm.log")"
"$dir/cm/build/user" | grep -q "^finish flag " || fail "the find_package program did not run"
echo "install_test: passed"
