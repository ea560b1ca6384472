# zvk_embed_resources(<header> <files>...)
#
# Writes a header with one constant byte array per file (named after the file,
# every character that is not a letter or digit turned into "_"), so the
# executable carries the files and never reads them from disk. Runs at
# configure time; a change of any listed file reconfigures.
function(zvk_embed_resources header)
  set(body "")
  foreach(f IN LISTS ARGN)
    get_filename_component(fname ${f} NAME)
    string(MAKE_C_IDENTIFIER "${fname}" id)
    file(READ ${f} hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
    string(APPEND body
      "// ${fname}\n"
      "inline constexpr unsigned char ${id}[${size} + 1] = {\n    ${bytes}0x00};\n"
      "inline constexpr std::size_t ${id}_size = ${size};\n\n")
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
  endforeach()
  set(text "#pragma once\n// Generated from resources/ at configure time; do not edit.\n#include <cstddef>\n\nnamespace embedded_files {\n\n${body}}  // namespace embedded_files\n")
  if(EXISTS ${header})
    file(READ ${header} old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${header} "${text}")
  endif()
endfunction()
