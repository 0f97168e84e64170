# Run at install time (install(CODE) in cmake/install.cmake): installs one file the way a Debian
# package expects it, under $DESTDIR$CMAKE_INSTALL_PREFIX.
#
#   TV_MODE strip   TV_FILE (installed already): its debug information, symbol table beyond
#                   what linking needs, and the .comment and .note sections are removed, as
#                   Debian's dh_strip does (TV_STRIP: the strip program; TV_SHARED: a library)
#   TV_MODE gzip    TV_FILE is compressed with gzip -9n into TV_DEST (relative to the prefix);
#                   every @TRELVANE_PREFIX@ in it first becomes the install prefix
set(tv_prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
if(TV_MODE STREQUAL "strip")
  set(file "${tv_prefix}/${TV_FILE}")
  set(args --remove-section=.comment --remove-section=.note)
  if(TV_SHARED)
    list(APPEND args --strip-unneeded)
  endif()
  execute_process(COMMAND ${TV_STRIP} ${args} "${file}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TV_STRIP} ${file} failed: ${err}")
  endif()
elseif(TV_MODE STREQUAL "gzip")
  set(dest "${tv_prefix}/${TV_DEST}")
  get_filename_component(dir "${dest}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(READ "${TV_FILE}" text)
  string(REPLACE "@TRELVANE_PREFIX@" "${CMAKE_INSTALL_PREFIX}" text "${text}")
  file(WRITE "${dest}.plain" "${text}")
  execute_process(COMMAND gzip -9nf "${dest}.plain" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${dest}.plain failed: ${err}")
  endif()
  file(RENAME "${dest}.plain.gz" "${dest}")
  message(STATUS "Installing: ${dest}")
else()
  message(FATAL_ERROR "install_file.cmake: unknown TV_MODE '${TV_MODE}'")
endif()
