// The proxy/stub part's description for the RPC run-time: one proxy file with the two
// interfaces, each with only the three IUnknown methods, in ascending order of their
// identifiers compared as 16 raw bytes (IMsgFormat, then IMsgFile).
//
// On Windows the interface compiler generates this description and these entry points from
// resources/Trelvane.idl, so this file contributes nothing there.
#include "module/proxy_stub.h"

#ifndef _WIN32
#include "plugin/msg_file.h"
#include "plugin/msg_format.h"

extern "C" {
HINSTANCE hProxyDll = nullptr;
}

namespace {
const CInterfaceStubVtbl kMsgFormatStub = {{&IID_IMsgFormat, nullptr, 3, nullptr}};
const CInterfaceStubVtbl kMsgFileStub = {{&IID_IMsgFile, nullptr, 3, nullptr}};
const PCInterfaceStubVtblList kStubVtblList[] = {&kMsgFormatStub, &kMsgFileStub, nullptr};
const PCInterfaceName kInterfaceNames[] = {"IMsgFormat", "IMsgFile", nullptr};
const ProxyFileInfo kTrelvaneProxyFileInfo = {nullptr, kStubVtblList, kInterfaceNames, nullptr, nullptr, 2, 2};
const ProxyFileInfo* aProxyFileList[] = {&kTrelvaneProxyFileInfo, nullptr};

// The proxy/stub class id: the identifier of the first interface.
const CLSID& ProxyStubClsid() { return IID_IMsgFormat; }

CStdPSFactoryBuffer gPFactory = {};
}  // namespace

extern "C" {
HRESULT STDAPICALLTYPE PrxDllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return NdrDllGetClassObject(rclsid, riid, ppv, aProxyFileList, &ProxyStubClsid(), &gPFactory);
}
HRESULT STDAPICALLTYPE PrxDllCanUnloadNow(void) { return NdrDllCanUnloadNow(&gPFactory); }
HRESULT STDAPICALLTYPE PrxDllRegisterServer(void) {
  return NdrDllRegisterProxy(hProxyDll, aProxyFileList, &ProxyStubClsid());
}
HRESULT STDAPICALLTYPE PrxDllUnregisterServer(void) {
  return NdrDllUnregisterProxy(hProxyDll, aProxyFileList, &ProxyStubClsid());
}
}
#endif
