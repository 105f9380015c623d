# What make install and make deb put on a machine: the library with its
# soname, its header, a pkg-config file and a CMake package, the three
# tools with a man page each (made from their --help by help2man), the docs
# and fbgate's systemd unit (installed, not enabled), its sysusers.d user and
# an example configuration. debian/ (dpkg-buildpackage, make deb) splits the
# same files into the library, its development files, the tools and fbgate.
# The soname and the install folders come from the top CMakeLists
# (FATEKFB_SOVERSION, GNUInstallDirs), which the tools read too.
include(CMakePackageConfigHelpers)

set_target_properties(fatekfb PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${FATEKFB_SOVERSION})
# The header includes QtCore's: a program built against the library needs
# QtCore's include folders as well.
target_link_libraries(fatekfb INTERFACE Qt5::Core)
target_include_directories(fatekfb INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS fatekfb EXPORT fatekfbTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/fatekfb.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The pkg-config file and fbgate's unit name the prefix installed to, which
# cmake --install --prefix, make install's PREFIX and CPack choose at install
# time: they are written then.
function(fatekfb_install_configured template output destination)
  install(CODE "set(FATEKFB_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(FATEKFB_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(FATEKFB_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(FATEKFB_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(FATEKFB_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${template}\" \"${output}\" @ONLY)")
  install(FILES ${output} DESTINATION ${destination})
endfunction()

fatekfb_install_configured(${PROJECT_SOURCE_DIR}/cmake/package/fatekfb.pc.in
  ${PROJECT_BINARY_DIR}/package/fatekfb.pc ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(FATEKFB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/fatekfb)
install(EXPORT fatekfbTargets NAMESPACE fatekfb:: DESTINATION ${FATEKFB_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/fatekfbConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/fatekfbConfig.cmake INSTALL_DESTINATION ${FATEKFB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/fatekfbConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/fatekfbConfig.cmake
  ${PROJECT_BINARY_DIR}/package/fatekfbConfigVersion.cmake DESTINATION ${FATEKFB_CMAKE_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Everything make install builds: the library, the tools and their man pages.
add_custom_target(all_installed)
add_dependencies(all_installed fatekfb)

if(FATEKFB_TOOLS)
  install(TARGETS fbpoll fbsim fbgate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(all_installed fbpoll fbsim fbgate)

  # The unit goes under the prefix (make install); the Debian package puts it
  # where bookworm's debhelper enables units from, /lib/systemd/system.
  set(FATEKFB_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "where fbgate.service is installed")
  fatekfb_install_configured(${PROJECT_SOURCE_DIR}/host/gate/app/fbgate.service.in
    ${PROJECT_BINARY_DIR}/package/fbgate.service ${FATEKFB_SYSTEMD_UNITDIR})

  # A man page per tool from its --help (help2man, Debian's package of that
  # name) and the sections --help does not hold (EXAMPLES, FILES, SEE ALSO:
  # cmake/man/TOOL.h2m). help2man reads the --help through help-text.sh,
  # which marks the usage forms and the options for it; the wrapper bears
  # the tool's name, which the page takes. Without help2man the tools
  # install without pages.
  find_program(HELP2MAN help2man)
  if(HELP2MAN)
    set(pages)
    foreach(entry IN ITEMS "fbpoll:poll a Fatek FB/FBs PLC through the fatekfb driver"
                           "fbsim:simulate a Fatek FBs-series PLC on TCP, UDP or a pty"
                           "fbgate:serve a Fatek FB/FBs PLC over Modbus TCP, MQTT and a web page")
      string(FIND "${entry}" ":" colon)
      string(SUBSTRING "${entry}" 0 ${colon} tool)
      math(EXPR colon "${colon} + 1")
      string(SUBSTRING "${entry}" ${colon} -1 what)
      set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
      set(wrapper ${PROJECT_BINARY_DIR}/man/bin/${tool})
      file(GENERATE OUTPUT ${wrapper}
        CONTENT "#!/bin/sh
exec /bin/sh ${PROJECT_SOURCE_DIR}/cmake/man/help-text.sh $<TARGET_FILE:${tool}> \"$@\"
"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --version-string=${PROJECT_VERSION}
                --include=${PROJECT_SOURCE_DIR}/cmake/man/${tool}.h2m
                "--name=${what}" --output=${page} ${wrapper}
        DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/cmake/man/${tool}.h2m ${PROJECT_SOURCE_DIR}/cmake/man/help-text.sh
        VERBATIM)
      list(APPEND pages ${page})
    endforeach()
    add_custom_target(man ALL DEPENDS ${pages})
    add_dependencies(all_installed man)
    install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(STATUS "help2man not found (Debian's help2man package): the tools install without man pages")
  endif()

  # fbgate's system user and an example configuration for /etc/fbgate.
  install(FILES ${PROJECT_SOURCE_DIR}/host/gate/app/fbgate.sysusers RENAME fbgate.conf
    DESTINATION lib/sysusers.d)
  install(FILES ${PROJECT_SOURCE_DIR}/host/gate/app/gateway.example.json RENAME gateway.json
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/fbgate/examples)
endif()
