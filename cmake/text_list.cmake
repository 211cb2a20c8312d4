# zv_text_list(TARGET LIST_FILE): a table kept as a text file, one entry a line ("#"
# starts a comment line), read by the daemon and by the simulated network of
# scripts/testnet alike, so the two cannot drift apart. Writes NAME.inc beside the
# target's build files, the entries as C string literals separated by commas, for
# `#include` inside an initializer; the build is configured again when the list changes.
function(zv_text_list target list_file)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${list_file})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(STRINGS ${source} lines ENCODING UTF-8)
  set(content "// Generated from ${list_file} at configure time; edit that file.\n")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(line MATCHES "[\"\\\\]")
      message(FATAL_ERROR "${list_file}: an entry may not hold a quote or a backslash: ${line}")
    endif()
    string(APPEND content "\"${line}\",\n")
  endforeach()
  get_filename_component(name ${list_file} NAME_WE)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.inc CONTENT "${content}" @ONLY)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
