// The application object and its framework base.
//
// CWinApp is the module's own small application framework: one application object per module,
// whose start-up hook (InitInstance) runs when the module is loaded and whose shut-down hook
// (ExitInstance) runs when it is unloaded. The load and unload handling is in globals.cpp.
#pragma once
#include "win32.h"

class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // The framework's own start-up and exit steps; the hooks of a derived class call them last.
  virtual BOOL InitInstance();
  virtual int ExitInstance();

  HINSTANCE m_hInstance = nullptr;  // the module's instance handle, set before InitInstance
};

// The framework's own unload test: S_OK when it keeps nothing alive on the module's behalf,
// which is always the case here.
HRESULT FrameworkCanUnloadNow();

// CTrelvaneApp: start-up records the class table and the type library in the module object and
// hands the module handle to the proxy/stub part; shut-down releases the cached class objects.
class CTrelvaneApp : public CWinApp {
 public:
  CTrelvaneApp() = default;
  BOOL InitInstance() override;
  int ExitInstance() override;
};

extern CTrelvaneApp theApp;

namespace trelvane {
// Load and unload handling (globals.cpp): runs the start-up hook, and the shut-down hook when
// the start-up hook fails; whether the module started.
bool ModuleStarted();
}  // namespace trelvane
