/* Included ahead of the proxy/stub code that the IDL compiler generates (Windows build only).
 * That code lists the RPC run-time's IUnknown proxy methods in its proxy tables; mingw-w64's
 * unknwnbase.h declares them for C++ only, so the C compile gets them here. They live in
 * rpcrt4.dll. */
#ifndef TRELVANE_PROXY_PRELUDE_H
#define TRELVANE_PROXY_PRELUDE_H
#include <objbase.h>
#ifndef __cplusplus
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* This, REFIID riid, void** ppvObject);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* This);
#endif
#endif
