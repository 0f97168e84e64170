# The corpus test drives the built tool (which loads the built module) and a Python checker.
if(TARGET trelvane)
  add_dependencies(tests_corpus trelvane)
  target_compile_definitions(tests_corpus PRIVATE TV_TRELVANE_EXE="$<TARGET_FILE:trelvane>")
endif()
# Debian's python3 carries python3-olefile; prefer it over any other python3 on the PATH.
find_program(TV_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TV_SYSTEM_PYTHON3)
  find_program(TV_SYSTEM_PYTHON3 python3)
endif()
target_compile_definitions(tests_corpus PRIVATE TV_PYTHON3="${TV_SYSTEM_PYTHON3}")
