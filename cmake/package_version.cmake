# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE): the package takes the
# version that the built tool prints (`trelvane --version` prints "trelvane 1.1"), so the two
# cannot differ. CPACK_TRELVANE_TOOL_FILE names a file that holds the tool's path.
file(READ "${CPACK_TRELVANE_TOOL_FILE}" tool)
execute_process(COMMAND "${tool}" --version RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT text MATCHES "^trelvane ([0-9][0-9A-Za-z.+~-]*)")
  message(FATAL_ERROR "`${tool} --version` gave no version (${rc}): ${text}${err}")
endif()
set(CPACK_PACKAGE_VERSION "${CMAKE_MATCH_1}")
