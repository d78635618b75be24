# The resources every shipped Windows executable carries: its application
# manifest and the version information that Explorer shows under
# Properties > Details. Compiled by the toolchain's resource compiler
# (windres) from one template, with the manifest configured beside it, so
# the version is the project's everywhere.
#
# ov_windows_resources(<target> DESCRIPTION <text> MANIFEST <file>)
#
# The resources go into an object library linked to <target>, so that a
# test build of the same program (which copies the target's sources and
# libraries) carries them too.
function(ov_windows_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DESCRIPTION;MANIFEST" "")
  if(NOT ARG_DESCRIPTION OR NOT ARG_MANIFEST)
    message(FATAL_ERROR "ov_windows_resources(${target}): DESCRIPTION and MANIFEST are required")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_MANIFEST BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")

  # Values the template reads.
  set(OV_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(OV_RC_FILE_NAME "${target}.exe")
  set(OV_RC_INTERNAL_NAME "${target}")
  # The four numbers of the binary version; parts the project's version
  # leaves out are 0.
  set(OV_RC_VERSION_COMMAS "")
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(number "${PROJECT_VERSION_${part}}")
    if(number STREQUAL "")
      set(number 0)
    endif()
    list(APPEND OV_RC_VERSION_COMMAS "${number}")
  endforeach()
  list(JOIN OV_RC_VERSION_COMMAS "," OV_RC_VERSION_COMMAS)
  # The manifest's assemblyIdentity carries the same four numbers.
  string(REPLACE "," "." OV_MANIFEST_VERSION "${OV_RC_VERSION_COMMAS}")
  set(manifest "${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest")
  configure_file("${ARG_MANIFEST}" "${manifest}" @ONLY)
  set(OV_RC_MANIFEST "${manifest}")

  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/windows_resources.rc.in" "${rc}" @ONLY)
  add_library(${target}_resources OBJECT "${rc}")
  # windres embeds the manifest when it compiles the script: a changed
  # manifest must rebuild it (configure_file reconfigures when the source
  # changes).
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${manifest}")
  target_link_libraries(${target} PRIVATE ${target}_resources)
endfunction()
