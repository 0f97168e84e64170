# The record addressing of the plug-in is checked on its own here.
target_link_libraries(tests_foundation PRIVATE tv_plugin_internal)
