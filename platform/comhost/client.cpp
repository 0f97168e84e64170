// The client side of COM for in-process servers: class objects through the registry and the
// library loader, and the unloading of libraries that no longer serve anything.
#include <mutex>
#include <vector>

#include "reg_util.h"
#include "tv/com_object.h"
#include "tv/com_owners.h"
#include "tv/comhost.h"
#include "tv/library.h"
#include "tv/wstr.h"

namespace {

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)();

struct LoadedServer {
  WString path;
  HMODULE module;
  GetClassObjectFn getClassObject;
  CanUnloadNowFn canUnloadNow;
};

// The servers loaded by CoGetClassObject, one entry per library path.
std::mutex g_serversLock;
std::vector<LoadedServer>& Servers() {
  static std::vector<LoadedServer>* servers = new std::vector<LoadedServer>();
  return *servers;
}

HRESULT FindServer(const WString& path, GetClassObjectFn* out) {
  std::lock_guard<std::mutex> lock(g_serversLock);
  for (const LoadedServer& s : Servers()) {
    if (s.path == path) {
      *out = s.getClassObject;
      return S_OK;
    }
  }
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return CO_E_DLLNOTFOUND;
  auto getClassObject = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
  auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
  if (!getClassObject) {
    FreeLibrary(module);
    return CO_E_ERRORINDLL;
  }
  Servers().push_back({path, module, getClassObject, canUnloadNow});
  *out = getClassObject;
  return S_OK;
}

}  // namespace

STDAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO*, REFIID riid, LPVOID* ppv) {
  return tv::com::NoThrow(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    WString path;
    const WString key = u"CLSID\\" + tv::comhost::GuidText(rclsid) + u"\\InprocServer32";
    if (tv::comhost::ReadString(HKEY_CLASSES_ROOT, key, nullptr, &path) != ERROR_SUCCESS || path.empty())
      return REGDB_E_CLASSNOTREG;
    GetClassObjectFn getClassObject = nullptr;
    HRESULT hr = FindServer(path, &getClassObject);
    if (FAILED(hr)) return hr;
    return getClassObject(rclsid, riid, ppv);
  });
}

STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  return tv::com::NoThrow(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    tv::ComPtr<IClassFactory> factory;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, factory.put_void());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(pUnkOuter, riid, ppv);
  });
}

STDAPI_(void) CoFreeUnusedLibraries(void) {
  std::vector<HMODULE> unload;
  try {
    std::lock_guard<std::mutex> lock(g_serversLock);
    auto& servers = Servers();
    for (auto it = servers.begin(); it != servers.end();) {
      if (it->canUnloadNow && it->canUnloadNow() == S_OK) {
        unload.push_back(it->module);  // before the erase: a server is never lost from both
        it = servers.erase(it);
      } else {
        ++it;
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the servers not yet looked at stay loaded until a later call.
  }
  for (HMODULE m : unload) FreeLibrary(m);
}
