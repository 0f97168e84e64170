target_link_libraries(${tv_test} PRIVATE tv_rtf)
