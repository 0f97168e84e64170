# The out-of-memory test refuses allocations of operator new (tests/support/failing_new.h).
target_link_libraries(tests_platform_storage PRIVATE tv_failing_new)
