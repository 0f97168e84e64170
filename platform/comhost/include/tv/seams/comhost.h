// Test switchboard of the COM host services: lets a test make the free-threaded marshaler, the
// proxy/stub registration and the type library functions fail or answer as it needs.
//
// A non-empty hook is called instead of the real function, with the same arguments; an empty
// hook means the real behaviour.
#pragma once
#include <functional>
#include "tv/comhost.h"

namespace tv::seams {
struct ComhostSeams {
  std::function<HRESULT(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal)> CoCreateFreeThreadedMarshaler;
  std::function<HRESULT(HMODULE, const ProxyFileInfo**, const CLSID*)> NdrDllRegisterProxy;
  std::function<HRESULT(HMODULE, const ProxyFileInfo**, const CLSID*)> NdrDllUnregisterProxy;
  std::function<HRESULT(LPCOLESTR szFile, ITypeLib** pptlib)> LoadTypeLib;
  std::function<HRESULT(ITypeLib*, LPCOLESTR szFullPath, LPCOLESTR szHelpDir)> RegisterTypeLib;
  std::function<HRESULT(REFGUID, WORD, WORD, LCID, SYSKIND)> UnRegisterTypeLib;
};
ComhostSeams& comhost();
inline void ResetComhost() { comhost() = ComhostSeams{}; }
}  // namespace tv::seams
