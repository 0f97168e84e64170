# Installation (cmake --install build --prefix PREFIX) and the Debian package (cpack, DEB).
#
#   bin/trelvane                                   the tool
#   lib/trelvane/Trelvane.so                       the module; the tool finds it from its own
#                                                  location (../lib/trelvane)
#   lib/trelvane/trelvane-convert                  the program of `trelvane convert` (GMime)
#   share/doc/trelvane/README.md, examples/*.msg   the README and the example messages
#   share/doc/trelvane/copyright, changelog.gz     as a Debian package carries them
#   share/man/man1/trelvane.1.gz                   the man page, made from the tool's help texts
#   share/bash-completion/completions/trelvane     bash completion, made from the same texts
#
# Nothing of tests/, bench/ or fuzz/ has install rules: only the files above are installed. The
# two binaries are installed stripped (debug information, .comment and .note removed, as
# dh_strip does: 1 MB instead of 19); TV_INSTALL_STRIP=OFF keeps them whole.
if(NOT TARGET trelvane OR NOT TARGET trelvane_module)
  return()
endif()

# The man page and the completion are written at build time from `trelvane --help` and
# `trelvane COMMAND --help` (cmake/tool_docs.cmake), so they follow the tool's options.
set(tv_docs ${CMAKE_BINARY_DIR}/doc)
find_program(TV_HELP2MAN help2man)
if(CMAKE_CROSSCOMPILING)
  message(STATUS "Cross-compiling: the man page and the bash completion are not made")
elseif(NOT TV_HELP2MAN)
  message(WARNING "help2man is missing (scripts/setup installs it): the man page and the bash completion are not made")
else()
  add_custom_command(
    OUTPUT ${tv_docs}/trelvane.1 ${tv_docs}/trelvane.bash
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:trelvane> -DHELP2MAN=${TV_HELP2MAN}
            -DTEMPLATE=${CMAKE_CURRENT_LIST_DIR}/trelvane-completion.bash.in
            -DOUT_MAN=${tv_docs}/trelvane.1 -DOUT_BASH=${tv_docs}/trelvane.bash -DWORK=${tv_docs}/work
            -DREADME=${CMAKE_SOURCE_DIR}/README.md
            -P ${CMAKE_CURRENT_LIST_DIR}/tool_docs.cmake
    DEPENDS trelvane ${CMAKE_CURRENT_LIST_DIR}/tool_docs.cmake ${CMAKE_CURRENT_LIST_DIR}/trelvane-completion.bash.in
            ${CMAKE_SOURCE_DIR}/README.md
    COMMENT "Writing the man page and the bash completion from trelvane --help"
    VERBATIM)
  add_custom_target(trelvane_docs ALL DEPENDS ${tv_docs}/trelvane.1 ${tv_docs}/trelvane.bash)
  # Compressed, and naming the documentation folder of the prefix it is installed into.
  install(CODE "set(TV_MODE gzip)
    set(TV_FILE [[${tv_docs}/trelvane.1]])
    set(TV_DEST share/man/man1/trelvane.1.gz)
    include([[${CMAKE_CURRENT_LIST_DIR}/install_file.cmake]])")
  install(FILES ${tv_docs}/trelvane.bash DESTINATION share/bash-completion/completions RENAME trelvane)
endif()

install(TARGETS trelvane RUNTIME DESTINATION bin)
# The program of `trelvane convert` (built with GMime), found by the tool in ../lib/trelvane.
if(TARGET trelvane-convert)
  install(TARGETS trelvane-convert RUNTIME DESTINATION lib/trelvane)
endif()
install(TARGETS trelvane_module LIBRARY DESTINATION lib/trelvane
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
option(TV_INSTALL_STRIP "Install the tool and the module stripped of debug information" ON)
if(TV_INSTALL_STRIP AND CMAKE_STRIP)
  foreach(installed IN ITEMS "bin/$<TARGET_FILE_NAME:trelvane>;OFF" "lib/trelvane/$<TARGET_FILE_NAME:trelvane_module>;ON")
    list(GET installed 0 path)
    list(GET installed 1 shared)
    install(CODE "set(TV_MODE strip)
      set(TV_FILE [[${path}]])
      set(TV_SHARED ${shared})
      set(TV_STRIP [[${CMAKE_STRIP}]])
      include([[${CMAKE_CURRENT_LIST_DIR}/install_file.cmake]])")
  endforeach()
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION share/doc/trelvane)
install(CODE "set(TV_MODE gzip)
  set(TV_FILE [[${CMAKE_CURRENT_LIST_DIR}/debian/changelog]])
  set(TV_DEST share/doc/trelvane/changelog.gz)
  include([[${CMAKE_CURRENT_LIST_DIR}/install_file.cmake]])")
file(GLOB tv_example_messages ${CMAKE_SOURCE_DIR}/examples/*.msg)
install(FILES ${tv_example_messages} DESTINATION share/doc/trelvane/examples)

# The Debian package: cpack --config build/CPackConfig.cmake. Its run-time dependencies are
# what dpkg-shlibdeps (dpkg-dev) finds the two binaries linked against.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelvane)
# The version is the one `trelvane --version` prints, read when the package is made.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/trelvane-tool-path.txt CONTENT "$<TARGET_FILE:trelvane>")
set(CPACK_TRELVANE_TOOL_FILE ${CMAKE_BINARY_DIR}/trelvane-tool-path.txt)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_version.cmake)
set(CPACK_PACKAGE_CONTACT "Trelvane developers <trelvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read and write the properties of .msg message files")
# Lines of at most 80 characters (Debian policy).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The trelvane tool loads the Trelvane file-format module the way a COM host\n"
    "does and reads and writes the properties of .msg e-mail messages through it:\n"
    "senders, To and Cc lines, subject, body, times, attachment names, and any\n"
    "property by its tag.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# No ldconfig scripts: the module's folder is not a linker path (see deb_no_ldconfig.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_no_ldconfig.cmake)
include(CPack)
