# Unpacks fatekfb-win32.zip into an empty folder, checks that it holds
# exactly the integrator's files, and runs the loader program there under
# Wine with nothing else beside it.
# Then each tool runs there too: fbpoll.exe polls its embedded simulator
# through the unpacked fatekfb.dll, fbsim.exe and fbgate.exe print their
# help (which takes every DLL they import).
#   -DZIP= -DLOADER= -DFOLDER= -DWINE_RUN= -DWINE_PREFIX= -DGATE=ON|OFF
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP} WORKING_DIRECTORY ${FOLDER} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ZIP}")
endif()

file(GLOB entries RELATIVE ${FOLDER} ${FOLDER}/*)
list(SORT entries)
set(expected README.txt fatekfb.dll fbpoll.exe fbsim.exe Qt5Core.dll Qt5Network.dll Qt5SerialPort.dll
  libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll)
if(GATE)
  list(APPEND expected fbgate.exe libcrypto-3.dll libssl-3.dll libmosquitto.dll libmodbus-5.dll sqlite3.dll)
endif()
list(SORT expected)
if(NOT entries STREQUAL expected)
  message(FATAL_ERROR "the zip holds: ${entries}\nexpected: ${expected}")
endif()

file(COPY ${LOADER} DESTINATION ${FOLDER})
get_filename_component(loader ${LOADER} NAME)
execute_process(COMMAND ${WINE_RUN} --prefix ${WINE_PREFIX} ${FOLDER}/${loader}
  WORKING_DIRECTORY ${FOLDER} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the loader failed in the unpacked folder (exit ${rc})")
endif()

foreach(run "fbpoll.exe;D100:2;-1" "fbsim.exe;--help" "fbgate.exe;--help")
  list(GET run 0 tool)
  if(NOT EXISTS ${FOLDER}/${tool})
    continue()
  endif()
  execute_process(COMMAND ${WINE_RUN} --prefix ${WINE_PREFIX} ${FOLDER}/${run}
    WORKING_DIRECTORY ${FOLDER} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${tool}: ${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${tool} failed in the unpacked folder (exit ${rc})")
  endif()
endforeach()
