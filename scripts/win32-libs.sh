#!/usr/bin/env bash
# fbgate's libraries for 32-bit Windows, each cross-built once from Debian's
# source package with the MinGW-w64 posix compiler and cached beside Qt
# (scripts/win32-cache.sh): OpenSSL (libmosquitto's TLS), libmosquitto,
# libmodbus, SQLite, protobuf (static: only fbgate.exe uses it), zlib
# (static) and cpp-httplib (a header). Prints one line per library, NAME=PREFIX, on
# stdout; progress goes to stderr.
#   LIB_JOBS   parallel jobs (default: the cores, at most 12)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/win32-cache.sh
. "$here/win32-cache.sh"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export SUDO
JOBS=${LIB_JOBS:-$(nproc)}
if [ "$JOBS" -gt 12 ]; then JOBS=12; fi

for tool in "${WIN32_CROSS}-gcc" "${WIN32_CROSS}-g++" dpkg-source apt-get make cmake perl autoreconf tclsh gcc; do
  command -v "$tool" >/dev/null ||
    win32_fail "$tool not found" "install the dependencies with: make deps" "then retry: make windows"
done
bash "$here/deb-src.sh" >&2 || win32_fail "no deb-src entry for apt" "see the message above, then retry: make windows"

# A CMake toolchain for the libraries' own CMake builds (written by the
# recipes that use it, so that it is part of their text and their key).
toolchain() {
  cat >"$1" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER ${WIN32_CROSS}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WIN32_CROSS}-g++-posix)
set(CMAKE_RC_COMPILER ${WIN32_CROSS}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${WIN32_CROSS} $2)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# OpenSSL: the libraries only (build_libs: no apps; no tests), shared; in C
# (no-asm: the i386 assembly comes out with ELF relocations PE cannot hold).
recipe_openssl() {
  local src=$1 prefix=$2 stage=$3
  win32_step "configure" "$src" perl Configure mingw shared no-asm no-tests no-legacy \
    --cross-compile-prefix=${WIN32_CROSS}- --prefix="$prefix" --libdir=lib
  win32_step "build (about 8 CPU-minutes)" "$src" make -j"$JOBS" build_libs
  win32_step "install" "$src" make install_dev install_runtime_libs DESTDIR="$stage"
}

# libmosquitto: the client library with TLS and its threads (winpthreads in
# place of the pthreads-win32 path its CMake file names), no broker.
recipe_mosquitto() {
  local src=$1 prefix=$2 stage=$3
  sed -i -e 's|set (PTHREAD_LIBRARIES C:.*pthreadVC2.lib)|set (PTHREAD_LIBRARIES pthread)|' \
    -e 's|set (PTHREAD_INCLUDE_DIR C:.*include)|set (PTHREAD_INCLUDE_DIR "")|' "$src/CMakeLists.txt"
  toolchain "$src/../toolchain.cmake" "$OPENSSL_PREFIX"
  win32_step "configure" "$src" cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE="$src/../toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DOPENSSL_ROOT_DIR="$OPENSSL_PREFIX" \
    -DWITH_TLS=ON -DWITH_THREADING=ON -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF \
    -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF -DWITH_CJSON=OFF -DWITH_LIB_CPP=OFF -DWITH_UNIX_SOCKETS=OFF \
    -DWITH_SRV=OFF -DWITH_STATIC_LIBRARIES=OFF -DCMAKE_SHARED_LINKER_FLAGS="-static-libgcc"
  win32_step "build" "$src" cmake --build build -j "$JOBS"
  win32_step "install" "$src" env DESTDIR="$stage" cmake --install build
  # Its install rules leave out the DLL's import library.
  cp "$src"/build/lib/libmosquitto*.dll.a "$stage$prefix/lib/"
}

# libmodbus: autotools, the library only.
recipe_modbus() {
  local src=$1 prefix=$2 stage=$3
  win32_step "autoreconf" "$src" autoreconf -fi
  win32_step "configure" "$src" ./configure --host=${WIN32_CROSS} --prefix="$prefix" --disable-static \
    --enable-shared --without-documentation --disable-tests LDFLAGS=-static-libgcc
  win32_step "build" "$src" make -j"$JOBS"
  win32_step "install" "$src" make install DESTDIR="$stage"
  # <modbus/modbus.h> as on Debian, where the include folder's parent is the
  # compiler's own.
  sed -i 's|^Cflags: -I${includedir}/modbus|Cflags: -I${includedir} -I${includedir}/modbus|' \
    "$stage$prefix/lib/pkgconfig/libmodbus.pc"
}

# SQLite: the amalgamation made on the build machine (tclsh), compiled into
# sqlite3.dll with the options Debian's build uses for thread safety and
# the column metadata.
recipe_sqlite() {
  local src=$1 prefix=$2 stage=$3
  mkdir -p "$src/host"
  win32_step "amalgamation" "$src/host" sh -c "../configure --disable-tcl >/dev/null && make sqlite3.c"
  mkdir -p "$stage$prefix/bin" "$stage$prefix/lib/pkgconfig" "$stage$prefix/include"
  win32_step "build" "$src/host" ${WIN32_CROSS}-gcc -O2 -shared -static-libgcc -DSQLITE_THREADSAFE=1 \
    -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_DEFAULT_FOREIGN_KEYS=0 -o "$stage$prefix/bin/sqlite3.dll" \
    sqlite3.c -Wl,--out-implib,"$stage$prefix/lib/libsqlite3.dll.a"
  cp "$src/host/sqlite3.h" "$src/src/sqlite3ext.h" "$stage$prefix/include/" 2>/dev/null ||
    cp "$src/host/sqlite3.h" "$stage$prefix/include/"
  local version
  version=$(cat "$src/VERSION")
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: SQLite\nDescription: SQL database engine\nVersion: %s\nLibs: -L${libdir} -lsqlite3\nCflags: -I${includedir}\n' \
    "$prefix" "$version" >"$stage$prefix/lib/pkgconfig/sqlite3.pc"
}

# protobuf: the runtime libraries, static (the code generator is Debian's
# protoc of the same version, run on the build machine).
recipe_protobuf() {
  local src=$1 prefix=$2 stage=$3
  toolchain "$src/../toolchain.cmake" ""
  win32_step "configure" "$src" cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE="$src/../toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dprotobuf_BUILD_TESTS=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF
  win32_step "build (about 5 CPU-minutes)" "$src" cmake --build build -j "$JOBS"
  win32_step "install" "$src" env DESTDIR="$stage" cmake --install build
}

# zlib: static, for cpp-httplib's compressed responses (zlib 1.2.13).
recipe_zlib() {
  local src=$1 prefix=$2 stage=$3
  # Debian's source leaves out zlib's own win32 makefile; its fifteen files
  # compile as they are.
  win32_step "build" "$src" sh -c "${WIN32_CROSS}-gcc -O2 -c adler32.c compress.c crc32.c deflate.c gzclose.c \
    gzlib.c gzread.c gzwrite.c infback.c inffast.c inflate.c inftrees.c trees.c uncompr.c zutil.c &&
    ${WIN32_CROSS}-ar rcs libz.a *.o"
  mkdir -p "$stage$prefix/include" "$stage$prefix/lib/pkgconfig"
  cp "$src/libz.a" "$stage$prefix/lib/"
  cp "$src/zlib.h" "$src/zconf.h" "$stage$prefix/include/"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: zlib\nDescription: zlib compression library\nVersion: %s\nLibs: -L${libdir} -lz\nCflags: -I${includedir}\n' \
    "$prefix" "$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$src/zlib.h")" >"$stage$prefix/lib/pkgconfig/zlib.pc"
}

# cpp-httplib: one header, used header-only, with gzip for a browser that
# asks (as Debian's build; no TLS: the gateway serves plain HTTP), and a
# pkg-config file saying so.
recipe_httplib() {
  local src=$1 prefix=$2 stage=$3
  mkdir -p "$stage$prefix/include" "$stage$prefix/lib/pkgconfig"
  cp "$src/httplib.h" "$stage$prefix/include/"
  printf 'prefix=%s\nincludedir=${prefix}/include\n\nName: cpp-httplib\nDescription: HTTP library (header only)\nVersion: 0.11.4\nRequires: zlib\nLibs: -lws2_32\nCflags: -I${includedir} -DCPPHTTPLIB_ZLIB_SUPPORT\n' \
    "$prefix" >"$stage$prefix/lib/pkgconfig/cpp-httplib.pc"
}

OPENSSL_PREFIX=$(win32_cached openssl openssl 3.0 recipe_openssl)
echo "openssl=$OPENSSL_PREFIX"
echo "mosquitto=$(win32_cached mosquitto mosquitto 2.0.11 recipe_mosquitto "$OPENSSL_PREFIX $(declare -f toolchain)")"
echo "modbus=$(win32_cached modbus libmodbus 3.1.6 recipe_modbus)"
echo "sqlite=$(win32_cached sqlite sqlite3 3.40.1 recipe_sqlite)"
echo "protobuf=$(win32_cached protobuf protobuf 3.21.12 recipe_protobuf "$(declare -f toolchain)")"
ZLIB_PREFIX=$(win32_cached zlib zlib 1.2.13 recipe_zlib)
echo "zlib=$ZLIB_PREFIX"
echo "httplib=$(win32_cached httplib cpp-httplib 0.11.4 recipe_httplib "$ZLIB_PREFIX")"
