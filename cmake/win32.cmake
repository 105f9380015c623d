# The 32-bit Windows build (cmake/mingw32.cmake): fatekfb.dll at the top of
# the build tree with the DLLs it needs beside it, the tools (fbpoll.exe,
# fbsim.exe) and the test programs in the same folder (Windows looks for a
# program's DLLs in the program's own folder first), and the integrator's
# zip, build/win32/fatekfb-win32.zip.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# Test programs carry their C and C++ runtimes inside: they then need no
# MinGW DLL of their own (Wine would stop them with status 53, a DLL not
# found); only Qt5Core.dll comes from their folder.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")

# Qt5Core.dll and the MinGW runtime DLLs it imports. With the posix thread
# model -static-libgcc -static-libstdc++ alone would still leave
# libwinpthread-1.dll to fatekfb.dll; -static takes all three in, so the
# driver imports only Qt5Core.dll and system DLLs. The tools also import
# Qt5Network.dll and Qt5SerialPort.dll.
find_package(Qt5 REQUIRED COMPONENTS Core Network SerialPort)
set(FATEKFB_RUNTIME_DLLS)
foreach(module Core Network SerialPort)
  get_target_property(dll Qt5::${module} IMPORTED_LOCATION_RELEASE)
  if(NOT dll OR NOT EXISTS "${dll}")
    message(FATAL_ERROR "Qt5${module}.dll not found in the Qt given as FATEKFB_QT_PREFIX; build it with: make windows")
  endif()
  list(APPEND FATEKFB_RUNTIME_DLLS ${dll})
endforeach()
# fbgate's libraries (scripts/win32-libs.sh): built with them, and their
# DLLs beside it (OpenSSL, libmosquitto, libmodbus, SQLite; protobuf and
# cpp-httplib are linked in).
if(FATEKFB_WIN32_LIBS)
  set(FATEKFB_GATE ON)
  foreach(prefix IN LISTS FATEKFB_WIN32_LIBS)
    file(GLOB dlls ${prefix}/bin/*.dll)
    list(APPEND FATEKFB_RUNTIME_DLLS ${dlls})
  endforeach()
else()
  set(FATEKFB_GATE OFF)
endif()
foreach(dll libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not find ${dll}; install g++-mingw-w64-i686-posix (make deps)")
  endif()
  get_filename_component(path "${path}" REALPATH)
  list(APPEND FATEKFB_RUNTIME_DLLS ${path})
endforeach()
file(COPY ${FATEKFB_RUNTIME_DLLS} DESTINATION ${CMAKE_BINARY_DIR})

# The zip's README, with the entry points of driver/exports.list.
configure_file(${CMAKE_SOURCE_DIR}/cmake/win32-README.txt ${CMAKE_BINARY_DIR}/README.txt @ONLY)

# The DLL: plain export names from the module definition, runtimes static.
function(fatekfb_win32_dll target)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME fatekfb
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_sources(${target} PRIVATE ${FATEKFB_EXPORTS_DEF})
  target_link_options(${target} PRIVATE -static -Wl,--no-undefined)
endfunction()

# The integrator's zip: the DLL, the tools, their runtime DLLs (stripped)
# and a README; unpacked into an empty folder it needs nothing else. Called
# once every target exists.
function(fatekfb_win32_package)
  set(stage ${CMAKE_BINARY_DIR}/package)
  set(zip ${CMAKE_BINARY_DIR}/fatekfb-win32.zip)
  set(names fatekfb.dll README.txt)
  set(files $<TARGET_FILE:fatekfb>)
  set(depends fatekfb)
  set(strip_commands COMMAND ${CMAKE_STRIP} --strip-unneeded ${stage}/fatekfb.dll)
  foreach(tool fbpoll fbsim fbgate)
    if(TARGET ${tool})
      list(APPEND names ${tool}.exe)
      list(APPEND files $<TARGET_FILE:${tool}>)
      list(APPEND depends ${tool})
      list(APPEND strip_commands COMMAND ${CMAKE_STRIP} --strip-unneeded ${stage}/${tool}.exe)
    endif()
  endforeach()
  foreach(dll IN LISTS FATEKFB_RUNTIME_DLLS)
    get_filename_component(name ${dll} NAME)
    list(APPEND names ${name})
    list(APPEND strip_commands COMMAND ${CMAKE_STRIP} --strip-unneeded ${stage}/${name})
  endforeach()
  add_custom_command(OUTPUT ${zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${files} ${FATEKFB_RUNTIME_DLLS} ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/README.txt ${stage}/README.txt
    # Debug sections off: the runtime DLLs shrink from about 30 MB to 10 MB.
    ${strip_commands}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${zip}
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ${names}
    DEPENDS ${depends} ${FATEKFB_RUNTIME_DLLS} ${CMAKE_BINARY_DIR}/README.txt
    COMMENT "Packing fatekfb-win32.zip"
    VERBATIM)
  add_custom_target(fatekfb_zip ALL DEPENDS ${zip})
endfunction()

# Test programs run under Wine, in a Wine prefix of this build tree.
set(FATEKFB_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/wine-run.sh --prefix ${FATEKFB_WINEPREFIX})
