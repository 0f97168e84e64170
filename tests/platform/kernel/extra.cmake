# The loader's tests load a module file that imports a function no library defines.
add_dependencies(tests_${name} tv_unbound_module)
target_compile_definitions(tests_${name} PRIVATE TV_UNBOUND_MODULE="$<TARGET_FILE:tv_unbound_module>")
