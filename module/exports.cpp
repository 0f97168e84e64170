// The module's four entry points, the only names it exports (module/Trelvane.def on Windows,
// module/Trelvane.map elsewhere).
#include "module/app.h"
#include "module/module.h"
#include "module/proxy_stub.h"
#include "registration.h"

#ifdef _WIN32
#define TV_EXPORT
#else
#define TV_EXPORT __attribute__((visibility("default")))
#endif

// The proxy/stub part answers for its own class id with exactly S_OK; any other answer is set
// aside and the class table is asked.
extern "C" TV_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (PrxDllGetClassObject(rclsid, riid, ppv) == S_OK) return S_OK;
  if (!trelvane::ModuleStarted()) {
    if (ppv) *ppv = nullptr;
    return E_UNEXPECTED;
  }
  return _Module.GetClassObject(rclsid, riid, ppv);
}

// S_OK only while the proxy/stub part holds nothing, the framework keeps nothing alive and the
// module lock count is 0; S_FALSE otherwise.
extern "C" TV_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow(void) {
  if (PrxDllCanUnloadNow() != S_OK) return S_FALSE;
  if (FrameworkCanUnloadNow() != S_OK) return S_FALSE;
  return _Module.GetLockCount() == 0 ? S_OK : S_FALSE;
}

extern "C" TV_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer(void) {
  try {
    return trelvane::RegisterModule();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

extern "C" TV_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer(void) {
  try {
    return trelvane::UnregisterModule();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
