/*
 * Start-up sets the proxy/stub handle and fills _Module before the base hook runs; a FALSE result
 * makes the loader call ExitInstance, so Term also follows a failed start.
 */
#include "module/app.h"

#include "module/module.h"
#include "module/proxy_stub.h"

CWinApp::CWinApp() = default;
CWinApp::~CWinApp() = default;
BOOL CWinApp::InitInstance() { return TRUE; }
int CWinApp::ExitInstance() { return 0; }

HRESULT FrameworkCanUnloadNow() { return S_OK; }

BOOL CTrelvaneApp::InitInstance() {
  hProxyDll = m_hInstance;
  if (FAILED(_Module.Init(ObjectMap, m_hInstance, &LIBID_TRELVANELib))) return FALSE;
  return CWinApp::InitInstance();
}

int CTrelvaneApp::ExitInstance() {
  _Module.Term();
  return CWinApp::ExitInstance();
}
