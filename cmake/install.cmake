# Installation and packages.
#
#   cmake --install BUILD [--prefix DIR] [--strip]
#   cpack --config BUILD/CPackConfig.cmake     (a .deb on Linux, a .zip for Windows)
#
# Linux, with GNUInstallDirs: bin/moxctrl, bin/moxstat and bin/moxpeer, the manual pages
# under share/man/man1 (compressed, as Debian wants them), the documents
# under share/doc/moxctrl with the example systemd unit in examples/, and a
# tmpfiles.d line that keeps age-based cleaners away from the object
# directories. Windows: the three programs at the top of the archive, a
# Windows README, make-demo.cmd, the licence and the documents beside them,
# all text with CR LF line ends and .txt names.
#
# Reproducible: every date that ends up in a package (the changelog, the
# manual pages, the files' times in the .deb) is SOURCE_DATE_EPOCH, which
# defaults to the time of the last commit; the build paths are mapped away
# from what the compiler writes (the top CMakeLists.txt).
include(GNUInstallDirs)

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE mox_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE mox_git_result)
    if(mox_git_result EQUAL 0 AND mox_commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${mox_commit_time})
    endif()
  endif()
endif()
# CPack runs later, in a process of its own: it is handed the same time.
set(MOX_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
configure_file(cmake/cpack_project_config.cmake.in
               ${PROJECT_BINARY_DIR}/cpack_project_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project_config.cmake)

set(MOX_MAINTAINER "moxctrl maintainers <maintainers@users.noreply.c-seed-c7b2df49.example>")

if(WIN32)
  set(mox_bin_dir .)
  set(mox_doc_dir .)
else()
  set(mox_bin_dir ${CMAKE_INSTALL_BINDIR})
  set(mox_doc_dir ${CMAKE_INSTALL_DOCDIR})
endif()

install(TARGETS moxctrl moxstat RUNTIME DESTINATION ${mox_bin_dir})
if(TARGET moxpeer)
  install(TARGETS moxpeer RUNTIME DESTINATION ${mox_bin_dir})
endif()

if(WIN32)
  # Text as a plain Windows editor shows it: CR LF line ends and .txt names.
  # The Windows README comes first; make-demo.cmd lays out a demo
  # installation beside the programs. Read when CMake runs, which it does
  # again when one of them changes.
  function(mox_windows_text source destination)
    set(file ${PROJECT_SOURCE_DIR}/${source})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    set(out ${PROJECT_BINARY_DIR}/windows-text/${destination})
    file(WRITE ${out} "${text}")
    get_filename_component(directory ${destination} DIRECTORY)
    install(FILES ${out} DESTINATION ./${directory})
  endfunction()
  mox_windows_text(docs/windows-readme.txt README.txt)
  mox_windows_text(LICENSE LICENSE.txt)
  mox_windows_text(tools/make-demo.cmd make-demo.cmd)
  mox_windows_text(README.md docs/README-project.txt)
  foreach(doc moxpeer objects windows benchmarks performance installation)
    mox_windows_text(docs/${doc}.md docs/${doc}.txt)
  endforeach()
  mox_windows_text(docs/example_peer.py docs/example_peer.py)
else()
  # The user documents, laid out as in the source tree so the README's links
  # still lead somewhere.
  install(FILES README.md DESTINATION ${mox_doc_dir})
  install(FILES docs/moxpeer.md docs/objects.md docs/windows.md docs/benchmarks.md
                docs/performance.md docs/installation.md docs/example_peer.py
          DESTINATION ${mox_doc_dir}/docs)
  install(FILES docs/examples/moxctrl.service docs/examples/moxctrl.sudoers
          DESTINATION ${mox_doc_dir}/examples)
  # Age-based cleaners leave the object directories alone (type x), beside
  # the shared flock every process holds on its directory.
  install(FILES cmake/debian/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME moxctrl.conf)
endif()

if(NOT WIN32)
  find_program(MOX_GZIP gzip REQUIRED)
  # The dates on the manual pages and in the changelog: SOURCE_DATE_EPOCH's
  # (above), or the build's when there is none.
  string(TIMESTAMP MOX_MAN_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP MOX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

  # The manual pages are written in man(7); the build fills in the version
  # and date, and compresses them. -n keeps the time out of the gzip header.
  set(mox_compressed)
  foreach(page moxctrl.1 moxstat.1 moxpeer.1)
    configure_file(docs/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
    list(APPEND mox_compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(
      OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
      COMMAND ${MOX_GZIP} -9nkf ${PROJECT_BINARY_DIR}/man/${page}
      DEPENDS ${PROJECT_BINARY_DIR}/man/${page}
      COMMENT "Compressing the manual page ${page}")
  endforeach()

  # Debian's own files: a native package keeps its changelog as changelog.gz.
  configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  list(APPEND mox_compressed ${PROJECT_BINARY_DIR}/debian/changelog.gz)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
    COMMAND ${MOX_GZIP} -9nkf ${PROJECT_BINARY_DIR}/debian/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
    COMMENT "Compressing the package changelog")
  add_custom_target(moxdocs ALL DEPENDS ${mox_compressed})

  install(FILES ${PROJECT_BINARY_DIR}/man/moxctrl.1.gz ${PROJECT_BINARY_DIR}/man/moxstat.1.gz
                ${PROJECT_BINARY_DIR}/man/moxpeer.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${mox_doc_dir})
  install(FILES cmake/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME moxctrl)
endif()

set(CPACK_PACKAGE_NAME moxctrl)
set(CPACK_PACKAGE_VENDOR "moxctrl maintainers")
set(CPACK_PACKAGE_CONTACT ${MOX_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "starts, stops and reports a suite of background peers")
set(CPACK_PACKAGE_DESCRIPTION
    "moxctrl starts, stops and reports the nine background programs (the peers)
of one installation, in four groups. Each run takes one letter: a start
letter launches a group's peers and waits for their start events, a stop
letter resets their stop events and waits for the acknowledgements, and C
prints which groups run and writes them to MOXCTRL.DAT.
.
moxstat reports each peer on its own: whether it runs, since when, the
program it runs and whether that is ready, and how it last ended.
.
moxpeer is the reference peer: installed under a peer's program name it acts
as that peer, or turns an ordinary program into one.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # moxctrl_VERSION_ARCH.deb
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MOX_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg's own architecture name, not the compiler's.
  find_program(MOX_DPKG dpkg)
  if(MOX_DPKG)
    execute_process(COMMAND ${MOX_DPKG} --print-architecture
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  # The programs are linked statically: they depend on no shared library,
  # so no Depends is computed or set. A sanitizer or fuzzing build is not
  # static; it is not for packaging.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
