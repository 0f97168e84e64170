/*
 * Gives the module object its behaviour: it serves class objects from the class table and turns
 * each row's embedded script into registry changes. Init comes first, because the table walks
 * start at m_pObjMap and find no rows while it is null. GetClassObject fills a row's slot on
 * demand and Term empties it again. For registration, a script passes from the embedded table
 * through variable replacement into a CRegObject, one row after another, and the type library
 * follows from the module's own file.
 */
#include "module/module.h"

#include <new>

#include "module/registrar.h"
#include "module/resources.h"
#include "plugin/module_lock.h"
#include "registry_views.h"
#include "tv/owners.h"

namespace {
// ERROR_RESOURCE_NAME_NOT_FOUND: the module holds no script of that id.
const unsigned long kErrorResourceNameNotFound = 1814;
}  // namespace

CComModule::CComModule() { InitializeCriticalSection(&m_csObjMap); }

CComModule::~CComModule() { DeleteCriticalSection(&m_csObjMap); }

// A null `libid` leaves m_libid as it was, and a row without a start and stop routine is passed
// over.
HRESULT CComModule::Init(_TV_OBJMAP_ENTRY* map, HINSTANCE instance, const GUID* libid) {
  m_pObjMap = map;
  m_hInst = instance;
  if (libid) m_libid = *libid;
  for (_TV_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e)
    if (e->pfnObjectMain) e->pfnObjectMain(true);
  return S_OK;
}

void CComModule::Term() {
  for (_TV_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
    // The exchange empties the slot before the reference is released, so a repeated Term finds
    // null there and cannot release the same object twice.
    tv::Adopt(e->pCF.exchange(nullptr)).reset();  // the slot's reference goes
    if (e->pfnObjectMain) e->pfnObjectMain(false);
  }
}

LONG CComModule::Lock() { return trelvane::LockModule(); }
LONG CComModule::Unlock() { return trelvane::UnlockModule(); }
LONG CComModule::GetLockCount() { return trelvane::ModuleLockCount(); }

HRESULT CComModule::GetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (_TV_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
    if (!IsEqualCLSID(*e->pclsid, clsid)) continue;
    // Once the slot is filled, requests are served from this read and do not take the lock.
    IUnknown* cf = e->pCF.load();
    if (!cf) {
      HRESULT hr = S_OK;
      EnterCriticalSection(&m_csObjMap);
      // Another thread may have filled the slot between the first read and entering the lock;
      // without this second read two class objects could be made.
      cf = e->pCF.load();
      if (!cf) {
        tv::ComPtr<IUnknown> created;
        hr = e->pfnGetClassObject(reinterpret_cast<void*>(e->pfnCreateInstance), IID_IUnknown, created.put_void());
        cf = created.get();
        // Only a success is stored, so after a failed creation the slot stays empty and the next
        // request tries again.
        if (SUCCEEDED(hr)) e->pCF.store(created.detach());  // the slot keeps the reference
      }
      LeaveCriticalSection(&m_csObjMap);
      if (FAILED(hr)) return hr;
    }
    return cf->QueryInterface(iid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CComModule::GetModulePath(WCHAR (&path)[MAX_PATH]) {
  DWORD n = GetModuleFileNameW(m_hInst, path, MAX_PATH);
  if (n == 0) {
    DWORD err = GetLastError();
    // HRESULT_FROM_WIN32(0) would be S_OK, so a failure without an error code is answered as
    // E_FAIL.
    return err ? HRESULT_FROM_WIN32(err) : E_FAIL;
  }
  // A truncated path is reported by a length equal to the buffer size: with MAX_PATH at 260, 259
  // characters plus the null still fit.
  if (n >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  return S_OK;
}

HRESULT CComModule::UpdateRegistryFromResource(UINT id, BOOL doRegister, bool keepSharedClassKeys) {
  const trelvane::EmbeddedScript* script = trelvane::FindEmbeddedScript(id);
  if (!script) return HRESULT_FROM_WIN32(kErrorResourceNameNotFound);
  WCHAR path[MAX_PATH];
  HRESULT hr = GetModulePath(path);
  if (FAILED(hr)) return hr;
  try {
    // The scripts write values between single quotes, so a quote of the path is doubled.
    WString quoted;
    for (const WCHAR* p = path; *p; ++p) {
      quoted.push_back(*p);
      // A folder named it's becomes it''s here, which the script parser reads back as it's.
      if (*p == '\'') quoted.push_back('\'');
    }
    WString text;
    if (!trelvane::ScriptTextFromUtf8(script->text, script->length, &text)) return E_UNEXPECTED;
    trelvane::CRegObject registrar;
    hr = registrar.AddReplacement(TVW("MODULE"), quoted.c_str());
    // The path without doubled quotes; it differs from MODULE only when the path holds a quote.
    if (SUCCEEDED(hr)) hr = registrar.AddReplacement(TVW("Module_Raw"), path);
    if (SUCCEEDED(hr)) hr = registrar.AddReplacement(TVW("APPID"), TVW(""));
    if (FAILED(hr)) return hr;
    // This matters in unregister mode only; registering does not look at the setting.
    if (keepSharedClassKeys) registrar.KeepSharedClassKeys();
    return doRegister ? registrar.StringRegister(text.c_str()) : registrar.StringUnregister(text.c_str());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CComModule::RegisterServer(BOOL registerTypeLib) {
  for (_TV_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
    HRESULT hr = UpdateRegistryFromResource(e->registryScript, TRUE);
    if (FAILED(hr)) return hr;
    // The classes belong to no component categories.
  }
  return registerTypeLib ? RegisterTypeLib() : S_OK;
}

HRESULT CComModule::UnregisterServer(BOOL unregisterTypeLib) {
  for (_TV_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
    // While the module of the other bitness still registers the class, the keys that both
    // registry views share (its ProgIDs) stay: they are that module's as much as this one's.
    HRESULT hr = UpdateRegistryFromResource(e->registryScript, FALSE, trelvane::ClassRegisteredInOtherView(*e->pclsid));
    if (FAILED(hr)) return hr;
  }
  return unregisterTypeLib ? UnRegisterTypeLib() : S_OK;
}

// The type library in the module's own file, whose path goes to `path`.
static HRESULT LoadModuleTypeLib(CComModule& module, WCHAR (&path)[MAX_PATH], tv::ComPtr<ITypeLib>& typeLib) {
  HRESULT hr = module.GetModulePath(path);
  if (FAILED(hr)) return hr;
  return LoadTypeLib(path, typeLib.put());
}

HRESULT CComModule::RegisterTypeLib() {
  WCHAR path[MAX_PATH];
  tv::ComPtr<ITypeLib> typeLib;
  HRESULT hr = LoadModuleTypeLib(*this, path, typeLib);
  if (FAILED(hr)) return hr;
  // A library that names a help file registers that file's folder as its help folder.
  tv::UniqueBstr helpFile;
  WCHAR helpDir[MAX_PATH] = {0};
  bool haveHelpDir = false;
  // Index -1 asks for the documentation of the library itself instead of one of its types.
  if (SUCCEEDED(typeLib->GetDocumentation(-1, nullptr, nullptr, nullptr, helpFile.put())) && helpFile &&
      SysStringLen(helpFile.get()) < MAX_PATH) {
    wcscpy_s(helpDir, MAX_PATH, helpFile.get());
    WCHAR* cut = wcsrchr(helpDir, TVW('\\'));
    WCHAR* slash = wcsrchr(helpDir, TVW('/'));
    // The later of the two separators counts: C:\docs/a.hlp is cut to C:\docs. A name without a
    // separator gives an empty folder.
    if (slash > cut) cut = slash;
    if (cut) *cut = 0;
    else helpDir[0] = 0;
    haveHelpDir = true;
  }
  helpFile.reset();
  // The :: picks the system function; the plain name would find this member.
  return ::RegisterTypeLib(typeLib.get(), path, haveHelpDir ? helpDir : nullptr);
}

HRESULT CComModule::UnRegisterTypeLib() {
  WCHAR path[MAX_PATH];
  tv::ComPtr<ITypeLib> typeLib;
  HRESULT hr = LoadModuleTypeLib(*this, path, typeLib);
  if (FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  hr = typeLib->GetLibAttr(&attr);
  if (SUCCEEDED(hr)) {
    // The identity comes from the library just loaded, not from m_libid. The attributes belong to
    // the library and must be handed back after this call has used them.
    hr = ::UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
    typeLib->ReleaseTLibAttr(attr);
  }
  return hr;
}
