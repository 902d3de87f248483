# The Windows programs' resources, made by the mingw-w64 resource compiler: the version
# (product name, version, file description), the icon, and the application manifest
# (per-monitor DPI aware, runs as the user who started it: asInvoker, never elevated).
#
#   zandolin_windows_resources(target "File description" original-file-name.exe)
if(WIN32)
  enable_language(RC)
endif()

function(zandolin_windows_resources target description filename)
  set(ZS_DESCRIPTION "${description}")
  set(ZS_FILENAME "${filename}")
  set(ZS_NAME "${target}")
  set(ZS_VERSION "${PROJECT_VERSION}")
  set(ZS_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(ZS_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(ZS_ICON "${PROJECT_SOURCE_DIR}/packaging/icon/zandolin-setup.ico")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-resources")
  set(ZS_MANIFEST "${dir}/${target}.manifest")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in" "${ZS_MANIFEST}" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in" "${dir}/${target}.rc" @ONLY)
  target_sources(${target} PRIVATE "${dir}/${target}.rc")
  # windres reads the icon and the manifest; a change to either must remake the resource.
  set_source_files_properties("${dir}/${target}.rc" PROPERTIES OBJECT_DEPENDS "${ZS_ICON};${ZS_MANIFEST}")
endfunction()
