// The RPC run-time's support for a server that carries the proxy/stub code of its interfaces:
// its class object, its unload test and its registration.
#include <new>
#include <vector>

#include "reg_util.h"
#include "tv/com_object.h"
#include "tv/com_owners.h"
#include "tv/comhost.h"
#include "tv/seams/comhost.h"
#include "tv/wstr.h"

// Serves a server's proxy/stub class: hands out its factory, reports whether a client still holds
// one, and writes or removes the registry entries. The caller's CStdPSFactoryBuffer is the shared
// state: a PSFactory counts itself there for as long as it lives, and NdrDllCanUnloadNow reads
// that count. Registration and removal walk the same flattened interface list, and removal
// recognises its keys by the ProxyStubClsid32 value that registration wrote.
extern "C" const IID IID_IPSFactoryBuffer = {0xD5F569D0, 0x593B, 0x101A, {0xB5, 0x69, 0x08, 0x00, 0x2B, 0x2D, 0xBF, 0x7A}};

namespace {

// The factory that NdrDllGetClassObject hands out. Each live factory counts one in the server's
// factory state, which NdrDllCanUnloadNow reads.
class PSFactory final : public tv::com::Object<PSFactory, IPSFactoryBuffer> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<PSFactory, IPSFactoryBuffer>(IID_IPSFactoryBuffer), {}};
    return table;
  }
  // The state is borrowed, not owned, so it must outlive the factory: the destructor writes to it
  // again. The interlocked calls keep the count right when clients on several threads create and
  // release factories.
  explicit PSFactory(CStdPSFactoryBuffer* state) : state_(state) { InterlockedIncrement(&state_->RefCount); }
  ~PSFactory() override { InterlockedDecrement(&state_->RefCount); }
  // Calls never cross apartments on POSIX: no proxy or stub is ever asked for through COM.
  HRESULT STDMETHODCALLTYPE CreateProxy(IUnknown*, REFIID, IRpcProxyBuffer** ppProxy, void** ppv) override {
    if (ppProxy) *ppProxy = nullptr;
    if (ppv) *ppv = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateStub(REFIID, IUnknown*, IRpcStubBuffer** ppStub) override {
    if (ppStub) *ppStub = nullptr;
    return E_NOTIMPL;
  }

 private:
  CStdPSFactoryBuffer* state_;
};

// One usable row of a proxy file. The pointers lead into the server's own tables and are not
// copied, so a row is valid only while those tables are.
struct InterfaceInfo {
  const IID* iid;
  const char* name;
  ULONG methods;
};

// Flattens the list, an array of pointers ended by a null one; a null list gives no rows. The stub
// and name tables of a file run in parallel, so index i means the same interface in both.
std::vector<InterfaceInfo> Interfaces(const ProxyFileInfo** list) {
  std::vector<InterfaceInfo> out;
  for (; list && *list; ++list) {
    const ProxyFileInfo* info = *list;
    for (unsigned short i = 0; i < info->TableSize; ++i) {
      const CInterfaceStubVtbl* stub = info->pStubVtblList ? info->pStubVtblList[i] : nullptr;
      // A slot without a stub or identifier can't be registered under an {iid} key, so it is
      // passed over.
      if (!stub || !stub->header.piid) continue;
      out.push_back({stub->header.piid, info->pNamesArray ? info->pNamesArray[i] : "", stub->header.DispatchTableCount});
    }
  }
  return out;
}

// Wraps a registry status in the Win32 facility, so ERROR_ACCESS_DENIED (5) becomes 0x80070005.
HRESULT FromStatus(LSTATUS rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(rc)); }

}  // namespace

STDAPI NdrDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv, const ProxyFileInfo** pProxyFileList,
                            const CLSID* pclsid, CStdPSFactoryBuffer* pPSFactoryBuffer) {
  return tv::com::NoThrow(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The server asks here for whatever class it was asked for; this answer tells it that the
    // class is not the proxy/stub one.
    if (!pclsid || !pPSFactoryBuffer || !IsEqualCLSID(rclsid, *pclsid)) return CLASS_E_CLASSNOTAVAILABLE;
    pPSFactoryBuffer->pProxyFileList = pProxyFileList;
    auto f = tv::Adopt(new (std::nothrow) PSFactory(pPSFactoryBuffer));
    if (!f) return E_OUTOFMEMORY;
    // If riid isn't supported, `f` drops the last reference on return, the factory is destroyed
    // and RefCount falls back to its former value.
    return f->QueryInterface(riid, ppv);  // the creator's reference goes with `f`
  });
}

STDAPI NdrDllCanUnloadNow(CStdPSFactoryBuffer* pPSFactoryBuffer) {
  if (!pPSFactoryBuffer) return S_OK;
  // Exchanging 0 for 0 never changes the count; it is a way to read it atomically.
  return InterlockedCompareExchange(&pPSFactoryBuffer->RefCount, 0, 0) == 0 ? S_OK : S_FALSE;
}

STDAPI NdrDllRegisterProxy(HMODULE hDll, const ProxyFileInfo** pProxyFileList, const CLSID* pclsid) {
  return tv::com::NoThrow(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (auto& hook = tv::seams::comhost().NdrDllRegisterProxy) return hook(hDll, pProxyFileList, pclsid);
    if (!pclsid) return E_INVALIDARG;
    // The whole path, however long: a cut path would name the wrong file.
    std::vector<WCHAR> path(32768, 0);
    DWORD n = GetModuleFileNameW(hDll, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return HRESULT_FROM_WIN32(GetLastError());
    // On a full buffer the call returns the buffer size, here 32768, instead of failing, so this
    // value means a truncated path.
    if (n >= path.size()) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

    const WString clsidText = tv::comhost::GuidText(*pclsid);
    const WString clsidKey = u"CLSID\\" + clsidText;
    // The top keys this call creates, removed again if a later write fails.
    std::vector<WString> created;
    // Has to run before the first write to the key, which would make it look as if it had been
    // there already. An interface listed twice is noted once, since its key exists by the second
    // time.
    auto remember = [&](const WString& key) {
      if (!tv::comhost::KeyExists(HKEY_CLASSES_ROOT, key)) created.push_back(key);
    };
    LSTATUS rc = ERROR_SUCCESS;
    for (const InterfaceInfo& itf : Interfaces(pProxyFileList)) {
      const WString key = u"Interface\\" + tv::comhost::GuidText(*itf.iid);
      remember(key);
      const WString name = tv::comhost::Ascii(itf.name);
      const WString methods = tv::comhost::Ascii(std::to_string(itf.methods).c_str());
      if ((rc = tv::comhost::WriteKey(HKEY_CLASSES_ROOT, key, &name)) != ERROR_SUCCESS) break;
      if ((rc = tv::comhost::WriteKey(HKEY_CLASSES_ROOT, key + u"\\NumMethods", &methods)) != ERROR_SUCCESS) break;
      // Ties the interface to this class. NdrDllUnregisterProxy compares this value before it
      // removes the interface key.
      if ((rc = tv::comhost::WriteKey(HKEY_CLASSES_ROOT, key + u"\\ProxyStubClsid32", &clsidText)) != ERROR_SUCCESS)
        break;
    }
    if (rc == ERROR_SUCCESS) {
      remember(clsidKey);
      const WString title = u"PSFactoryBuffer";
      const WString module(path.data());
      rc = tv::comhost::WriteKey(HKEY_CLASSES_ROOT, clsidKey, &title);
      if (rc == ERROR_SUCCESS) rc = tv::comhost::WriteKey(HKEY_CLASSES_ROOT, clsidKey + u"\\InprocServer32", &module);
      if (rc == ERROR_SUCCESS)
        rc = tv::comhost::WriteNamedValue(HKEY_CLASSES_ROOT, clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Both");
    }
    // Keys that existed before the call are not in `created` and so are not deleted with what
    // others keep under them.
    if (rc != ERROR_SUCCESS) {
      for (const WString& key : created) tv::comhost::DeleteTree(HKEY_CLASSES_ROOT, key);
      return FromStatus(rc);
    }
    return S_OK;
  });
}

STDAPI NdrDllUnregisterProxy(HMODULE hDll, const ProxyFileInfo** pProxyFileList, const CLSID* pclsid) {
  return tv::com::NoThrow(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (auto& hook = tv::seams::comhost().NdrDllUnregisterProxy) return hook(hDll, pProxyFileList, pclsid);
    if (!pclsid) return E_INVALIDARG;
    const WString clsidText = tv::comhost::GuidText(*pclsid);
    LSTATUS rc = ERROR_SUCCESS;
    for (const InterfaceInfo& itf : Interfaces(pProxyFileList)) {
      const WString key = u"Interface\\" + tv::comhost::GuidText(*itf.iid);
      WString owner;
      // Only an interface that this proxy/stub class serves is removed.
      if (tv::comhost::ReadString(HKEY_CLASSES_ROOT, key + u"\\ProxyStubClsid32", nullptr, &owner) != ERROR_SUCCESS)
        continue;
      // Compared without case, because the registry text may spell the hexadecimal digits either
      // way.
      if (_wcsicmp(owner.c_str(), clsidText.c_str()) != 0) continue;
      LSTATUS r = tv::comhost::DeleteTree(HKEY_CLASSES_ROOT, key);
      // The first error is kept for the answer, while the loop goes on to remove as much as it
      // can.
      if (rc == ERROR_SUCCESS) rc = r;
    }
    LSTATUS r = tv::comhost::DeleteTree(HKEY_CLASSES_ROOT, u"CLSID\\" + clsidText);
    if (rc == ERROR_SUCCESS) rc = r;
    return FromStatus(rc);
  });
}
