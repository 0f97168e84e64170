# The host tests check the tool's own pieces (linked from tv_host) and run the built tool.
target_link_libraries(tests_host PRIVATE tv_host)
if(TARGET trelvane)
  add_dependencies(tests_host trelvane)
  target_compile_definitions(tests_host PRIVATE TV_TRELVANE_EXE="$<TARGET_FILE:trelvane>")
endif()
