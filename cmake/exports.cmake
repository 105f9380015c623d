# The library's interface from one list of entry points (driver/exports.list):
#   ${FATEKFB_EXPORTS_MAP}  version script for the ELF builds: the entry points
#                           and the class's constructors and destructors are
#                           global, everything else (the standard library's
#                           template instantiations included) stays local
#   ${FATEKFB_EXPORTS_DEF}  module definition for the Windows DLL: the same
#                           entry points under their plain names, and the
#                           class's constructor and destructor symbols
#   fatekfb_export_names.h  the same names for C++ code (target
#                           fatekfb_export_names): FATEKFB_FOR_EACH_EXPORT(X)
#                           and FATEKFB_FOR_EACH_CLASS_SYMBOL(X), for the
#                           loaders that resolve the entry points by name and
#                           the tests that compare the library with the list
set(FATEKFB_EXPORTS_LIST ${CMAKE_CURRENT_SOURCE_DIR}/driver/exports.list)
set(FATEKFB_EXPORTS_MAP ${CMAKE_BINARY_DIR}/exports.map)
set(FATEKFB_EXPORTS_DEF ${CMAKE_BINARY_DIR}/fatekfb.def)
set(FATEKFB_EXPORTS_HEADER_DIR ${CMAKE_BINARY_DIR}/generated)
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

set(_header "// Made by cmake/exports.cmake from driver/exports.list: edit the list, not this file.\n")
string(APPEND _header "#ifndef FATEKFB_EXPORT_NAMES_H\n#define FATEKFB_EXPORT_NAMES_H\n\n")
string(APPEND _header "// X(name) once per entry point of the library, in the list's order.\n")
string(APPEND _header "#define FATEKFB_FOR_EACH_EXPORT(X)")
foreach(_name IN LISTS FATEKFB_EXPORT_NAMES)
  string(APPEND _header " \\\n    X(${_name})")
endforeach()
string(APPEND _header "\n\n// X(\"symbol\") once per exported symbol of the driver class: its\n")
string(APPEND _header "// constructor and destructor, complete- and base-object variants.\n")
string(APPEND _header "#define FATEKFB_FOR_EACH_CLASS_SYMBOL(X)")
foreach(_symbol IN LISTS _fatekfb_class_symbols)
  string(APPEND _header " \\\n    X(\"${_symbol}\")")
endforeach()
string(APPEND _header "\n\n#ifdef __cplusplus\n")
string(APPEND _header "// The same as arrays of names, for the checks that compare tables with them.\n")
string(APPEND _header "#define FATEKFB_NAME_OF_EXPORT(name) #name,\n")
string(APPEND _header "#define FATEKFB_NAME_OF_SYMBOL(symbol) symbol,\n")
string(APPEND _header "inline constexpr const char *kFatekfbExportNames[] = {FATEKFB_FOR_EACH_EXPORT(FATEKFB_NAME_OF_EXPORT)};\n")
string(APPEND _header "inline constexpr const char *kFatekfbClassSymbols[] = {\n    FATEKFB_FOR_EACH_CLASS_SYMBOL(FATEKFB_NAME_OF_SYMBOL)};\n")
string(APPEND _header "#undef FATEKFB_NAME_OF_EXPORT\n#undef FATEKFB_NAME_OF_SYMBOL\n#endif\n")
string(APPEND _header "\n#endif\n")
file(CONFIGURE OUTPUT ${FATEKFB_EXPORTS_HEADER_DIR}/fatekfb_export_names.h CONTENT "${_header}" @ONLY)
add_library(fatekfb_export_names INTERFACE)

# The names as text for documents made by the build (the Windows zip's
# README): comma-separated lines of at most 78 characters, indented by 2.
set(FATEKFB_EXPORTS_TEXT "")
set(_line "")
list(LENGTH FATEKFB_EXPORT_NAMES _left)
foreach(_name IN LISTS FATEKFB_EXPORT_NAMES)
  math(EXPR _left "${_left} - 1")
  set(_word "${_name}")
  if(_left GREATER 0)
    string(APPEND _word ",")
  endif()
  string(LENGTH "  ${_line} ${_word}" _width)
  if(NOT _line STREQUAL "" AND _width GREATER 78)
    string(APPEND FATEKFB_EXPORTS_TEXT "  ${_line}\n")
    set(_line "${_word}")
  elseif(_line STREQUAL "")
    set(_line "${_word}")
  else()
    string(APPEND _line " ${_word}")
  endif()
endforeach()
string(APPEND FATEKFB_EXPORTS_TEXT "  ${_line}")
target_include_directories(fatekfb_export_names INTERFACE ${FATEKFB_EXPORTS_HEADER_DIR})
