# The host tests check the tool's own pieces (linked from tv_host) and run the built tool.
target_link_libraries(tests_host PRIVATE tv_host)
if(TARGET trelvane)
  add_dependencies(tests_host trelvane)
  target_compile_definitions(tests_host PRIVATE TV_TRELVANE_EXE="$<TARGET_FILE:trelvane>")
endif()
if(TARGET make_examples)
  add_dependencies(tests_host make_examples)
  target_compile_definitions(tests_host PRIVATE TV_MAKE_EXAMPLES_EXE="$<TARGET_FILE:make_examples>")
endif()
# A module file that imports a function no library defines: the tool must refuse it and live.
add_dependencies(tests_host tv_unbound_module)
target_compile_definitions(tests_host PRIVATE TV_UNBOUND_MODULE="$<TARGET_FILE:tv_unbound_module>")
# The batch runner is tested on its own (batch.h sits beside the sources).
target_include_directories(tests_host PRIVATE ${CMAKE_SOURCE_DIR}/host)
if(TARGET trelvane-convert)
  add_dependencies(tests_host trelvane-convert)
endif()
