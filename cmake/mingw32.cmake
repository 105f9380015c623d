# Toolchain for the 32-bit Windows build (PE32, i686) with Debian's MinGW-w64
# compilers in their posix thread model, against the cross-built Qt that
# scripts/win32-qt.sh caches (pass its prefix as FATEKFB_QT_PREFIX) and
# fbgate's libraries from scripts/win32-libs.sh (FATEKFB_WIN32_LIBS). Test
# programs run under Wine through cmake/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TOOLCHAIN_PREFIX i686-w64-mingw32)

set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)

set(FATEKFB_QT_PREFIX "" CACHE PATH "Qt for Windows, as built by scripts/win32-qt.sh")
set(FATEKFB_WIN32_LIBS "" CACHE STRING "fbgate's libraries for Windows (prefixes), as built by scripts/win32-libs.sh")
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX} ${FATEKFB_QT_PREFIX} ${FATEKFB_WIN32_LIBS})
set(CMAKE_PREFIX_PATH ${FATEKFB_QT_PREFIX} ${FATEKFB_WIN32_LIBS})
# pkg-config reads the cross-built libraries' files only, never the
# machine's own.
set(pkgconfig_dirs)
foreach(prefix IN LISTS FATEKFB_WIN32_LIBS)
  list(APPEND pkgconfig_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" pkgconfig_dirs "${pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkgconfig_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
