// A module file whose four entry points call a function that no library defines: what a module
// built against a library the system does not have looks like. The loader must refuse it when it
// is loaded, before any of its code runs (tests/platform/kernel, tests/host).
extern "C" int tv_test_function_that_no_library_defines(void* argument);

#define TV_UNBOUND_EXPORT extern "C" __attribute__((visibility("default")))

TV_UNBOUND_EXPORT int DllCanUnloadNow() { return tv_test_function_that_no_library_defines(nullptr); }
TV_UNBOUND_EXPORT int DllGetClassObject(const void*, const void*, void** out) {
  return tv_test_function_that_no_library_defines(out);
}
TV_UNBOUND_EXPORT int DllRegisterServer() { return tv_test_function_that_no_library_defines(nullptr); }
TV_UNBOUND_EXPORT int DllUnregisterServer() { return tv_test_function_that_no_library_defines(nullptr); }
