# The module's tests link its code statically (class table, module object, registrar) and also
# load the built Trelvane.so the way a host does.
target_link_libraries(tests_${name} PRIVATE tv_module tv_errlog tv_module_globals)
add_dependencies(tests_${name} trelvane_module)
target_compile_definitions(tests_${name} PRIVATE TV_MODULE_FILE="$<TARGET_FILE:trelvane_module>")
# The COM host's registry helpers (platform/comhost) are checked here too.
target_link_libraries(tests_${name} PRIVATE tv_comhost_internal)
