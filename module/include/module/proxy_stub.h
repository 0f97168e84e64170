// The module's proxy/stub part: the marshaling code of IMsgFormat and IMsgFile (in that order),
// served under the proxy/stub class id {567A7172-DDE8-48DE-AB02-864CC86EA58B}, the same value as
// IMsgFormat's identifier. The module reaches it only through these functions, which pass its
// proxy file list, class id and factory state to the RPC run-time. On Windows they come from the
// code the interface compiler generates from resources/Trelvane.idl (with the Prx entry prefix);
// elsewhere from proxy_stub.cpp.
#pragma once
#include "win32.h"

extern "C" {
// The module handle the part registers with; stored by the start-up hook.
extern HINSTANCE hProxyDll;

HRESULT STDAPICALLTYPE PrxDllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
HRESULT STDAPICALLTYPE PrxDllCanUnloadNow(void);
HRESULT STDAPICALLTYPE PrxDllRegisterServer(void);
HRESULT STDAPICALLTYPE PrxDllUnregisterServer(void);
}
