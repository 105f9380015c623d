# The library's interface from one list of entry points (driver/exports.list):
#   ${FATEKFB_EXPORTS_MAP}  version script for the ELF builds: the entry points
#                           and the class's constructors and destructors are
#                           global, everything else (the standard library's
#                           template instantiations included) stays local
#   ${FATEKFB_EXPORTS_DEF}  module definition for the Windows DLL: the same
#                           entry points under their plain names, and the
#                           class's constructor and destructor symbols
set(FATEKFB_EXPORTS_LIST ${CMAKE_CURRENT_SOURCE_DIR}/driver/exports.list)
set(FATEKFB_EXPORTS_MAP ${CMAKE_BINARY_DIR}/exports.map)
set(FATEKFB_EXPORTS_DEF ${CMAKE_BINARY_DIR}/fatekfb.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FATEKFB_EXPORTS_LIST})

file(STRINGS ${FATEKFB_EXPORTS_LIST} _fatekfb_lines)
set(FATEKFB_EXPORT_NAMES "")
foreach(_line IN LISTS _fatekfb_lines)
  string(STRIP "${_line}" _line)
  if(_line STREQUAL "" OR _line MATCHES "^#")
    continue()
  endif()
  if(NOT _line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "driver/exports.list: not a C name: '${_line}'")
  endif()
  list(APPEND FATEKFB_EXPORT_NAMES ${_line})
endforeach()

# The class's symbols in both forms: demangled patterns for the version
# script, Itanium names (complete- and base-object variants) for the DLL.
set(_fatekfb_class_patterns
  "Fatek_FB_Series::Fatek_FB_Series()"
  "Fatek_FB_Series::~Fatek_FB_Series()")
set(_fatekfb_class_symbols
  _ZN15Fatek_FB_SeriesC1Ev _ZN15Fatek_FB_SeriesC2Ev
  _ZN15Fatek_FB_SeriesD1Ev _ZN15Fatek_FB_SeriesD2Ev)

set(_map "/* Made by cmake/exports.cmake from driver/exports.list. */\n{\n  global:\n")
foreach(_name IN LISTS FATEKFB_EXPORT_NAMES)
  string(APPEND _map "    ${_name};\n")
endforeach()
string(APPEND _map "    extern \"C++\" {\n")
foreach(_pattern IN LISTS _fatekfb_class_patterns)
  string(APPEND _map "      \"${_pattern}\";\n")
endforeach()
string(APPEND _map "    };\n  local: *;\n};\n")
file(CONFIGURE OUTPUT ${FATEKFB_EXPORTS_MAP} CONTENT "${_map}" @ONLY)

set(_def "; Made by cmake/exports.cmake from driver/exports.list.\nLIBRARY fatekfb.dll\nEXPORTS\n")
foreach(_name IN LISTS FATEKFB_EXPORT_NAMES _fatekfb_class_symbols)
  string(APPEND _def "    ${_name}\n")
endforeach()
file(CONFIGURE OUTPUT ${FATEKFB_EXPORTS_DEF} CONTENT "${_def}" @ONLY)
