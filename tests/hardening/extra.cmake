# The helper program the hardening tests start as separate processes (log writers, racing
# openers), and the programs they drive: building tests_hardening builds them too.
add_executable(hardening_child ${CMAKE_CURRENT_SOURCE_DIR}/hardening/child/hardening_child.cpp)
target_link_libraries(hardening_child PRIVATE tv_testsupport)
set_target_properties(hardening_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(tests_hardening hardening_child)
if(TARGET trelvane)
  add_dependencies(tests_hardening trelvane)
endif()
# Hostile-input cases build compound files from the format's own definitions (format.h).
target_link_libraries(tests_hardening PRIVATE tv_storage_internal)
# The allocation sweep refuses allocations of operator new (tests/support/failing_new.h).
target_link_libraries(tests_hardening PRIVATE tv_failing_new)
# The C heap that fails on demand, for whole programs (the tool) started with LD_PRELOAD.
add_library(tv_failing_malloc MODULE ${CMAKE_CURRENT_SOURCE_DIR}/hardening/failing_malloc/failing_malloc.cpp)
target_link_libraries(tv_failing_malloc PRIVATE dl)
set_target_properties(tv_failing_malloc PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests PREFIX "")
add_dependencies(tests_hardening tv_failing_malloc)
target_compile_definitions(tests_hardening PRIVATE TV_FAILING_MALLOC="$<TARGET_FILE:tv_failing_malloc>")
