/*
 * Runs the registration steps in a fixed order: the proxy/stub part, the routing value, then the
 * module's own classes. The local Registry object closes the routing key on return.
 */
#include "registration.h"

#include "module/module.h"
#include "module/proxy_stub.h"
#include "registry_key.h"

namespace trelvane {

const WCHAR kClientRoutingKey[] = TVW("SOFTWARE\\Microsoft\\Windows Messaging Subsystem\\MSMapiApps");
// The module's own file name on Windows, whatever the file is called on disk.
const WCHAR kClientRoutingValueName[] = TVW("Trelvane.dll");
const WCHAR kClientRoutingValueData[] = TVW("Microsoft Outlook");

HRESULT RegisterModule() {
  HRESULT hr = PrxDllRegisterServer();
  if (FAILED(hr)) return hr;
  Registry routing;
  routing.Open(HKEY_LOCAL_MACHINE, kClientRoutingKey, KEY_READ | KEY_WRITE, TRUE);
  // Open leaves m_key null when it fails; the step is then skipped and registration goes on.
  if (routing.m_key) {
    // sizeof counts bytes and includes the terminator, which works only while the constant is an
    // array.
    routing.m_lastResult = RegSetValueExW(routing.m_key, kClientRoutingValueName, 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(kClientRoutingValueData),
                                          sizeof(kClientRoutingValueData));
  }
  return _Module.RegisterServer(TRUE);
}

HRESULT UnregisterModule() {
  // The result is dropped so that a failure here doesn't stop the remaining steps.
  PrxDllUnregisterServer();
  Registry routing;
  routing.Open(HKEY_LOCAL_MACHINE, kClientRoutingKey, KEY_READ | KEY_WRITE, TRUE);
  if (routing.m_key) routing.m_lastResult = RegDeleteValueW(routing.m_key, kClientRoutingValueName);
  return _Module.UnregisterServer(TRUE);
}

}  // namespace trelvane
