// The module's global objects and its load and unload handling.
//
// At load the run-time library constructs, in this order: the error log object theErrLog
// (errlog/), the module object _Module, the application object theApp, and last the loader below,
// whose construction runs the start-up hook and whose destruction, first at unload, runs the
// shut-down hook; the rest are then destroyed in reverse order. _Module, theApp and the loader
// are defined here, in one translation unit, which fixes their order among themselves, and with
// initialisation priorities that follow the error log's (200), which puts theErrLog before them
// whatever the link order. (The module also links this file after the error log's library.)
#include "module/app.h"
#include "module/module.h"

CComModule _Module __attribute__((init_priority(201)));
CTrelvaneApp theApp __attribute__((init_priority(202)));

namespace {

bool g_started = false;

// The framework's load and unload handling.
class ModuleLoader {
 public:
  ModuleLoader() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&_Module), &self);
    theApp.m_hInstance = self;
    if (theApp.InitInstance()) {
      g_started = true;
    } else {
      // A failed start-up is followed by the shut-down hook; the module then refuses its class
      // objects, the nearest a POSIX library can come to failing its load.
      theApp.ExitInstance();
    }
  }
  ~ModuleLoader() {
    if (g_started) theApp.ExitInstance();
    g_started = false;
  }
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;
};

ModuleLoader g_loader __attribute__((init_priority(203)));

}  // namespace

namespace trelvane {
bool ModuleStarted() { return g_started; }
}  // namespace trelvane
