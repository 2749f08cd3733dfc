# A VERSIONINFO resource and an application manifest (cmake/app.manifest.in:
# asInvoker, the supported Windows versions, long paths) for a Windows
# executable, compiled with the toolchain's resource compiler (MinGW-w64's
# windres). The numbers come from project(), the project's one version.
enable_language(RC)

# mox_version_resource(TARGET NAME DESCRIPTION): NAME is the executable's
# name without ".exe"; DESCRIPTION is its "FileDescription".
function(mox_version_resource target name description)
  set(MOX_RC_NAME ${name})
  set(MOX_RC_DESCRIPTION ${description})
  set(rc ${PROJECT_BINARY_DIR}/generated/${name}_version.rc)
  set(MOX_RC_MANIFEST ${PROJECT_BINARY_DIR}/generated/${name}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/app.manifest.in ${MOX_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
