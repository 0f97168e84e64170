// The COM object framework of the plug-in: threading models, object roots, interface lists,
// instance wrappers, creators and the class factory.
//
// The plug-in's classes are written the usual way: a class derives from
// CComObjectRootEx<ThreadModel> and from its interfaces, lists its interfaces between
// BEGIN_COM_MAP and END_COM_MAP, and is made live by a wrapper:
//
//   CComObject<T>            a plain instance; its own reference count
//   CComAggObject<T>         an aggregated instance; the outer object owns its identity
//   CComContainedObject<T>   the inner object of an aggregate; passes IUnknown to the outer one
//   CComObjectCached<T>      a class object kept by the module's class table
//
// Every CComObject and CComAggObject holds one unit of the module lock count
// (plugin/module_lock.h) from construction to destruction. A wrapper whose count reaches 0 takes
// the module lock for the length of its destruction, so that the module never looks unloadable
// while code of it still runs, and destruction first sets the count to 0xC0000001 so that
// AddRef/Release pairs made by the class's own destruction cannot bring it to 0 a second time.
//
// The reference counts and the answering of QueryInterface are those of the platform's object
// base (tv/com_object.h): a threading model names its count type (tv::com::PlainCount or
// tv::com::AtomicCount), and an interface list is a tv::com::InterfaceEntry table answered by
// tv::com::QueryByTable.
//
// This header is header-only and depends on nothing but "win32.h", the object base, the owners
// and the module lock count, so that plugin/ code can create its objects without depending on
// the module's entry points; the module object, the class table and the exports are in module/.
#pragma once
#include <new>

#include "win32.h"
#include "plugin/module_lock.h"
#include "tv/com_object.h"
#include "tv/owners.h"

// ---- critical sections and threading models ---------------------------------------------------

// A lock that does nothing, for objects used by one thread at a time.
class CComFakeCriticalSection {
 public:
  HRESULT Init() { return S_OK; }
  HRESULT Term() { return S_OK; }
  HRESULT Lock() { return S_OK; }
  HRESULT Unlock() { return S_OK; }
};

// A critical section that lives from construction to destruction.
class CComAutoCriticalSection {
 public:
  CComAutoCriticalSection() { InitializeCriticalSection(&m_sec); }
  ~CComAutoCriticalSection() { DeleteCriticalSection(&m_sec); }
  CComAutoCriticalSection(const CComAutoCriticalSection&) = delete;
  CComAutoCriticalSection& operator=(const CComAutoCriticalSection&) = delete;
  HRESULT Lock() {
    EnterCriticalSection(&m_sec);
    return S_OK;
  }
  HRESULT Unlock() {
    LeaveCriticalSection(&m_sec);
    return S_OK;
  }

 private:
  CRITICAL_SECTION m_sec;
};

// Holds a lock for the length of a scope.
template <class TLock>
class CComCritSecLock {
 public:
  explicit CComCritSecLock(TLock& lock) : m_lock(lock) { m_lock.Lock(); }
  ~CComCritSecLock() { m_lock.Unlock(); }
  CComCritSecLock(const CComCritSecLock&) = delete;
  CComCritSecLock& operator=(const CComCritSecLock&) = delete;

 private:
  TLock& m_lock;
};

// Objects that one apartment uses one call at a time: plain increments and decrements.
class CComSingleThreadModel {
 public:
  typedef tv::com::PlainCount Count;
  typedef CComFakeCriticalSection AutoCriticalSection;
  typedef CComSingleThreadModel ThreadModelNoCS;
};

// Objects that any thread may call at any time: atomic increments and decrements.
class CComMultiThreadModel {
 public:
  typedef tv::com::AtomicCount Count;
  typedef CComAutoCriticalSection AutoCriticalSection;
  typedef CComMultiThreadModel ThreadModelNoCS;
};

// The reference count a wrapper sets while it destroys its object (-1073741823).
inline constexpr LONG kDestroyingRefCount = static_cast<LONG>(0xC0000001u);

// ---- interface lists --------------------------------------------------------------------------

// One entry of a class's interface list: the platform's interface entry. A plain entry converts
// the object to the interface (`cast`); a delegating entry passes the query on (`query`), as for
// an aggregated inner object. The list ends with an entry whose `iid` is null. The first entry
// must be a plain one: it is the object's identity, the answer to IUnknown.
typedef tv::com::InterfaceEntry _TV_INTMAP_ENTRY;

#define BEGIN_COM_MAP(x)                                                                        \
 public:                                                                                        \
  typedef x _ComMapClass;                                                                       \
  IUnknown* _GetRawUnknown() { return _GetEntries()[0].cast(static_cast<_ComMapClass*>(this)); } \
  IUnknown* GetUnknown() { return _GetRawUnknown(); }                                           \
  IUnknown* GetControllingUnknown() {                                                           \
    return this->m_pOuterUnknown ? this->m_pOuterUnknown : _GetRawUnknown();                    \
  }                                                                                             \
  HRESULT _InternalQueryInterface(REFIID iid, void** ppv, IUnknown* identity = nullptr) {       \
    return InternalQueryInterface(static_cast<_ComMapClass*>(this), _GetEntries(), iid, ppv, identity); \
  }                                                                                             \
  static const _TV_INTMAP_ENTRY* _GetEntries() {                                                \
    static const _TV_INTMAP_ENTRY _entries[] = {
// An interface the class derives from, found by its IID_<name>.
#define COM_INTERFACE_ENTRY(i) COM_INTERFACE_ENTRY_IID(IID_##i, i)
// An interface the class derives from, found by the given identifier.
#define COM_INTERFACE_ENTRY_IID(iid, i)                                                            \
  {&(iid), [](void* p) -> IUnknown* { return static_cast<i*>(static_cast<_ComMapClass*>(p)); }, \
   nullptr},
// The inner unknown of an aggregated object, held raw or in a tv::ComPtr.
inline IUnknown* _TvInnerUnknown(IUnknown* p) { return p; }
template <class T>
IUnknown* _TvInnerUnknown(const tv::ComPtr<T>& p) {
  return p.get();
}
// An interface answered by an aggregated inner object held in member `punk` (an IUnknown* or a
// tv::ComPtr); E_NOINTERFACE while the member is null.
#define COM_INTERFACE_ENTRY_AGGREGATE(iid, punk)                           \
  {&(iid), nullptr, [](void* p, REFIID riid, void** ppv) -> HRESULT {     \
     IUnknown* inner = _TvInnerUnknown(static_cast<_ComMapClass*>(p)->punk); \
     if (!inner) return E_NOINTERFACE;                                     \
     return inner->QueryInterface(riid, ppv);                              \
   }},
#define END_COM_MAP()        \
  {nullptr, nullptr, nullptr} \
  }                           \
  ;                           \
  return _entries;            \
  }

// The class object's count rises by one around FinalConstruct, so that references taken and
// dropped during it cannot destroy the object half made.
#define DECLARE_PROTECT_FINAL_CONSTRUCT()                          \
  void InternalFinalConstructAddRef() { this->InternalAddRef(); } \
  void InternalFinalConstructReleaseRef() { this->InternalRelease(); }

// ---- object roots -----------------------------------------------------------------------------

class CComObjectRootBase {
 public:
  CComObjectRootBase() = default;
  CComObjectRootBase(const CComObjectRootBase&) = delete;
  CComObjectRootBase& operator=(const CComObjectRootBase&) = delete;

  // Second-phase construction and first-phase destruction of a class; a failure of
  // FinalConstruct destroys the object and becomes the creation's result.
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  void SetVoid(void*) {}
  // The class's start and stop routine, called by the module at start-up and shut-down.
  static void WINAPI ObjectMain(bool /*starting*/) {}
  void InternalFinalConstructAddRef() {}
  void InternalFinalConstructReleaseRef() {}

  ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
  ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
  HRESULT OuterQueryInterface(REFIID iid, void** ppv) { return m_pOuterUnknown->QueryInterface(iid, ppv); }

  // Answers a query from an interface list: IUnknown gives the first entry (or `identity`, the
  // own unknown of an aggregating wrapper), a listed identifier its interface, anything else
  // E_NOINTERFACE with a null result; a null result pointer gives E_POINTER. The interface handed
  // out is AddRef'd through its own IUnknown, so an inner object of an aggregate counts its outer
  // object. The platform's table lookup does the work.
  static HRESULT InternalQueryInterface(void* self, const _TV_INTMAP_ENTRY* entries, REFIID iid, void** ppv,
                                        IUnknown* identity = nullptr) {
    return tv::com::QueryByTable(self, entries, iid, ppv, identity);
  }

  // The controlling unknown of an inner object of an aggregate; null for a plain object.
  IUnknown* m_pOuterUnknown = nullptr;
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  typedef ThreadModel _ThreadModel;
  ULONG InternalAddRef() { return m_dwRef.Increment(); }
  ULONG InternalRelease() { return m_dwRef.Decrement(); }

  // The reference count of a plain object, counted as the threading model says; an inner object
  // of an aggregate does not use it.
  typename ThreadModel::Count m_dwRef{0};
};

// ---- instance wrappers ------------------------------------------------------------------------

// A plain instance of Base: its own IUnknown and reference count.
template <class Base>
class CComObject : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComObject(void* = nullptr) { trelvane::LockModule(); }
  virtual ~CComObject() {
    this->m_dwRef = kDestroyingRefCount;
    trelvane::UnlockModule();
    this->FinalRelease();
  }

  STDMETHOD_(ULONG, AddRef)() { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() {
    ULONG l = this->InternalRelease();
    if (l == 0) {
      trelvane::LockModule();
      delete this;
      trelvane::UnlockModule();
    }
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppv) { return this->_InternalQueryInterface(iid, ppv); }

  // Makes an instance with reference count 0 (the caller takes the first reference). Answers
  // E_POINTER for a null `pp`, E_OUTOFMEMORY when memory can't be had, or the failure of
  // FinalConstruct, in each case with *pp null and nothing left alive.
  static HRESULT WINAPI CreateInstance(CComObject<Base>** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    CComObject<Base>* p = nullptr;
    try {
      p = new (std::nothrow) CComObject<Base>();
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    if (!p) return E_OUTOFMEMORY;
    HRESULT hr;
    try {
      p->SetVoid(nullptr);
      p->InternalFinalConstructAddRef();
      hr = p->FinalConstruct();
      p->InternalFinalConstructReleaseRef();
    } catch (...) {
      hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return S_OK;
  }
};

// The inner object of an aggregate: every interface passes QueryInterface, AddRef and Release
// on to the outer unknown.
template <class Base>
class CComContainedObject : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppv) { return this->OuterQueryInterface(iid, ppv); }
  STDMETHOD_(ULONG, AddRef)() { return this->OuterAddRef(); }
  STDMETHOD_(ULONG, Release)() { return this->OuterRelease(); }
  IUnknown* GetControllingUnknown() { return this->m_pOuterUnknown; }
};

// An aggregated instance of `contained`. Its own IUnknown, which the outer object receives and
// holds, answers IUnknown with itself and every other identifier from the class's interface
// list; it counts the wrapper with the class's threading model.
template <class contained>
class CComAggObject : public IUnknown,
                      public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
 public:
  typedef contained _BaseClass;
  explicit CComAggObject(void* pv) : m_contained(pv) { trelvane::LockModule(); }
  virtual ~CComAggObject() {
    this->m_dwRef = kDestroyingRefCount;
    trelvane::UnlockModule();
    m_contained.FinalRelease();
  }

  void SetVoid(void* pv) { m_contained.SetVoid(pv); }
  void InternalFinalConstructAddRef() { this->InternalAddRef(); }
  void InternalFinalConstructReleaseRef() { this->InternalRelease(); }
  HRESULT FinalConstruct() { return m_contained.FinalConstruct(); }

  STDMETHOD_(ULONG, AddRef)() { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() {
    ULONG l = this->InternalRelease();
    if (l == 0) {
      trelvane::LockModule();
      delete this;
      trelvane::UnlockModule();
    }
    return l;
  }
  // IUnknown is the wrapper itself; every other identifier comes from the class's list.
  STDMETHOD(QueryInterface)(REFIID iid, void** ppv) {
    return m_contained._InternalQueryInterface(iid, ppv, static_cast<IUnknown*>(this));
  }

  CComContainedObject<contained> m_contained;
};

// A class object kept by the module's class table. The table's own reference does not keep the
// module loaded; any further reference does: the module lock count rises when the count reaches
// 2 and falls when it returns to 1. The count and the lock change together under the object's
// lock, so that the module lock count follows the references in order.
template <class Base>
class CComObjectCached : public Base {
 public:
  typedef Base _BaseClass;
  explicit CComObjectCached(void* = nullptr) {}
  virtual ~CComObjectCached() {
    this->m_dwRef = kDestroyingRefCount;
    this->FinalRelease();
  }

  STDMETHOD_(ULONG, AddRef)() {
    CComCritSecLock<typename Base::_ThreadModel::AutoCriticalSection> lock(m_countLock);
    ULONG l = this->InternalAddRef();
    if (l == 2) trelvane::LockModule();
    return l;
  }
  STDMETHOD_(ULONG, Release)() {
    ULONG l;
    {
      CComCritSecLock<typename Base::_ThreadModel::AutoCriticalSection> lock(m_countLock);
      l = this->InternalRelease();
      if (l == 1) trelvane::UnlockModule();
    }
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppv) { return this->_InternalQueryInterface(iid, ppv); }

 private:
  typename Base::_ThreadModel::AutoCriticalSection m_countLock;
};

// ---- creators ---------------------------------------------------------------------------------

// An instance-creation routine: `pv` is the outer unknown (null for a plain instance).
typedef HRESULT(WINAPI _TV_CREATORFUNC)(void* pv, REFIID riid, void** ppv);

// Creates a wrapper T (CComObject<X>, CComAggObject<X>, CComObjectCached<X>) and queries it for
// `riid`. A null `ppv` gives E_POINTER; memory exhaustion, also as an exception, gives
// E_OUTOFMEMORY; a failure of FinalConstruct or of the query destroys the object and is the
// result. No exception leaves the call.
template <class T>
class CComCreator {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    T* p = nullptr;
    try {
      p = new (std::nothrow) T(pv);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    if (!p) return E_OUTOFMEMORY;
    HRESULT hr;
    try {
      p->SetVoid(pv);
      p->InternalFinalConstructAddRef();
      hr = p->FinalConstruct();
      p->InternalFinalConstructReleaseRef();
      if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
    } catch (...) {
      hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
      *ppv = nullptr;
      delete p;
    }
    return hr;
  }
};

// Plain instance without an outer unknown, aggregated instance with one.
template <class T1, class T2>
class CComCreator2 {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, void** ppv) {
    return pv ? T2::CreateInstance(pv, riid, ppv) : T1::CreateInstance(nullptr, riid, ppv);
  }
};

// A class that can be created plain or aggregated.
#define DECLARE_AGGREGATABLE(x) \
 public:                        \
  typedef CComCreator2<CComCreator<CComObject<x>>, CComCreator<CComAggObject<x>>> _CreatorClass;

// ---- the class object -------------------------------------------------------------------------

// The class object of a creatable class: IClassFactory over the class's creation routine.
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
 public:
  BEGIN_COM_MAP(CComClassFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  // With an outer unknown only IUnknown may be asked for (CLASS_E_NOAGGREGATION otherwise).
  STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) {
    if (!ppvObj) return E_POINTER;
    *ppvObj = nullptr;
    if (pUnkOuter && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    if (!m_pfnCreateInstance) return E_UNEXPECTED;
    return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
  }

  // A nonzero flag holds the module loaded, zero lets one such hold go. Always S_OK.
  STDMETHOD(LockServer)(BOOL fLock) {
    if (fLock)
      trelvane::LockModule();
    else
      trelvane::UnlockModule();
    return S_OK;
  }

  // The creator hands over the class's instance-creation routine this way.
  void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_TV_CREATORFUNC*>(pv); }

  _TV_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

