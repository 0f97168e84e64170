// The module object: the module lock count, the class table and the class-table lock, and the
// module's registration of its classes and its type library.
//
// The class table lists the module's two creatable classes, MsgFile and MsgFormat, in that
// order. Each row holds its class id, its registry script, the routine that makes its class
// object (a CComClassFactory kept as CComObjectCached), the class's instance-creation routine
// and the class-object slot. A slot is filled by the first request for the class object, under
// the class-table lock, and holds one reference until Term.
#pragma once
#include "win32.h"

#include <atomic>

#include "plugin/com_framework.h"

struct _TV_OBJMAP_ENTRY {
  const CLSID* pclsid;
  UINT registryScript;                    // id of the row's registry script
  _TV_CREATORFUNC* pfnGetClassObject;     // makes the class object
  _TV_CREATORFUNC* pfnCreateInstance;     // the class's instance creation (plain or aggregated)
  std::atomic<IUnknown*> pCF;             // the class-object slot
  void(WINAPI* pfnObjectMain)(bool starting);  // the class's start and stop routine
};

// The module's class table, ended by a row whose class id is null.
extern _TV_OBJMAP_ENTRY ObjectMap[];
// {7E11C994-6343-4C7E-BCFC-0C539CB60D80}: the module's type library TRELVANELib.
extern "C" const GUID LIBID_TRELVANELib;

class CComModule {
 public:
  CComModule();
  ~CComModule();
  CComModule(const CComModule&) = delete;
  CComModule& operator=(const CComModule&) = delete;

  // Records the class table, the module handle and the type library, and starts each class.
  HRESULT Init(_TV_OBJMAP_ENTRY* map, HINSTANCE instance, const GUID* libid);
  // Releases each cached class object (the table's reference) and empties its slot, then stops
  // each class.
  void Term();

  // The module lock count (the one of plugin/module_lock.h).
  LONG Lock();
  LONG Unlock();
  LONG GetLockCount();

  // The class object of `clsid` queried for `iid`: made at most once, under the class-table lock,
  // and kept. CLASS_E_CLASSNOTAVAILABLE for a class id not in the table; a creation failure or
  // the query's failure otherwise (the class object stays cached when only the query failed).
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** ppv);

  // Processes every row's registry script (then the type library when asked), in table order;
  // the first failure ends the work and is the result.
  HRESULT RegisterServer(BOOL registerTypeLib);
  // Unregistering leaves a class's shared keys (CRegObject::KeepSharedClassKeys) while the other
  // registry view still holds the class (the module of the other bitness on 64-bit Windows).
  HRESULT UnregisterServer(BOOL unregisterTypeLib);
  // One registry script of the module, register or unregister mode, with %MODULE% substituted;
  // keepSharedClassKeys: an unregistration leaves the keys both registry views share.
  HRESULT UpdateRegistryFromResource(UINT id, BOOL doRegister, bool keepSharedClassKeys = false);
  HRESULT RegisterTypeLib();
  HRESULT UnRegisterTypeLib();

  // The module's full path into a buffer of MAX_PATH characters: 0x8007007A when the path fills
  // it, the last error as an HRESULT when there is none.
  HRESULT GetModulePath(WCHAR (&path)[MAX_PATH]);

  HINSTANCE GetModuleInstance() const { return m_hInst; }

  _TV_OBJMAP_ENTRY* m_pObjMap = nullptr;
  HINSTANCE m_hInst = nullptr;
  GUID m_libid = {};
  CRITICAL_SECTION m_csObjMap;  // the class-table lock, from load to unload
};

extern CComModule _Module;
