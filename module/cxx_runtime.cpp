// Linked into the module whenever it carries its own copy of the C++ run-time: Trelvane.dll
// always, Trelvane.so with TV_STATIC_CXX_RUNTIME. That copy allocates, when the module is
// loaded, the reserve from which it builds exceptions once memory runs out, and nothing of it
// frees that reserve when the module is unloaded again. A host that loads and frees the module
// over and over would lose the reserve each time (under Wine, 4 KiB of private bytes at each
// FreeLibrary of the 32-bit DLL). The object below is constructed before every other static object
// of the module, so its destructor runs after all of theirs, when no code of the module runs any
// more: it hands the reserve back (the run-time's own release function, the one memory checkers
// call at exit; a later exception would be built from the heap alone).
namespace __gnu_cxx {
void __freeres() noexcept;
}  // namespace __gnu_cxx

namespace {

struct CxxRuntimeRelease {
  CxxRuntimeRelease() = default;
  ~CxxRuntimeRelease() { __gnu_cxx::__freeres(); }
};

CxxRuntimeRelease g_cxxRuntimeRelease __attribute__((init_priority(101)));

}  // namespace
