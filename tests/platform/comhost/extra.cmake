# The COM host cases share the module tests' helpers (tests/module/module_test_util.h).
target_include_directories(${tv_test} PRIVATE ${CMAKE_SOURCE_DIR}/tests/module)
