// One base for the COM objects of the platform layer: QueryInterface answered from an interface
// table, an atomic reference count, and an optional count of live objects that a service keeps
// for its tests. A class derives from the base with itself and its interfaces, and lists what
// QueryInterface answers in a static Interfaces() function:
//
//   class Table final : public tv::com::Object<Table, IMAPITable> {
//    public:
//     static const tv::com::InterfaceEntry* Interfaces() {
//       static constexpr tv::com::InterfaceEntry table[] = {
//           tv::com::Entry<Table, IMAPITable>(IID_IMAPITable), {}};
//       return table;
//     }
//     ...
//   };
//
// The first entry is the object's identity: it answers IID_IUnknown. The table ends with an
// empty entry. A new object starts with one reference, which its creator owns.
//
//   Object<D, I...>        a heap object, deleted when its last reference goes
//   StaticObject<D, I...>  a process-wide object that is never destroyed (allocators)
//   Aggregable<D, I...>    an object that can be aggregated: its interfaces' IUnknown is the
//                          outer object's, and InnerUnknown() is the non-delegating unknown the outer
//                          object holds; without an outer object it controls itself
//
// This header uses only Windows names, so it builds against our POSIX declarations and against
// the system headers alike.
#pragma once
#ifdef _WIN32
#include "win32.h"
#else
#include "tv/base.h"
#endif

#include <atomic>
#include <new>

namespace tv::com {

// One interface an object answers: its IID and the conversion of the object to it.
struct InterfaceEntry {
  const IID* iid = nullptr;
  IUnknown* (*cast)(void* self) = nullptr;
};

// The entry of interface I of class Self (Self must derive from I).
template <class Self, class I>
constexpr InterfaceEntry Entry(const IID& iid) noexcept {
  return InterfaceEntry{&iid, [](void* self) -> IUnknown* { return static_cast<I*>(static_cast<Self*>(self)); }};
}

// The interface `iid` of `self` by the table, or null. IID_IUnknown is the first entry.
inline IUnknown* FindInterface(void* self, const InterfaceEntry* table, REFIID iid) noexcept {
  if (IsEqualIID(iid, IID_IUnknown)) return table[0].cast(self);
  for (; table->iid; ++table)
    if (IsEqualIID(iid, *table->iid)) return table->cast(self);
  return nullptr;
}

// Counts the live objects of one service; the base adds one per object for its lifetime.
using LiveCount = std::atomic<long>;

namespace detail {
class Counted {
 protected:
  explicit Counted(LiveCount* live) noexcept : live_(live) {
    if (live_) live_->fetch_add(1, std::memory_order_relaxed);
  }
  ~Counted() {
    if (live_) live_->fetch_sub(1, std::memory_order_relaxed);
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  LiveCount* live_;
};
}  // namespace detail

template <class Derived, class... Ifaces>
class Object : public Ifaces..., private detail::Counted {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    IUnknown* p = FindInterface(static_cast<Derived*>(this), Derived::Interfaces(), iid);
    *ppv = p;
    if (!p) return E_NOINTERFACE;
    p->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }

 protected:
  explicit Object(LiveCount* live = nullptr) noexcept : detail::Counted(live) {}
  virtual ~Object() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

template <class Derived, class... Ifaces>
class StaticObject : public Ifaces... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = FindInterface(static_cast<Derived*>(this), Derived::Interfaces(), iid);
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  // Never destroyed: the count is not kept, as for the system's own process-wide objects.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

 protected:
  StaticObject() = default;
  ~StaticObject() = default;
};

template <class Derived, class... Ifaces>
class Aggregable : public Ifaces..., private detail::Counted {
 public:
  // The interfaces' IUnknown: the controlling object's.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override { return outer_->QueryInterface(iid, ppv); }
  ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }

  // The non-delegating unknown: the reference the creator owns.
  IUnknown* InnerUnknown() noexcept { return &inner_; }

 protected:
  explicit Aggregable(IUnknown* outer, LiveCount* live = nullptr) noexcept
      : detail::Counted(live), inner_(this), outer_(outer ? outer : static_cast<IUnknown*>(&inner_)) {}
  virtual ~Aggregable() = default;

 private:
  struct NonDelegating final : IUnknown {
    explicit NonDelegating(Aggregable* o) noexcept : owner(o) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
      if (!ppv) return E_POINTER;
      if (IsEqualIID(iid, IID_IUnknown)) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
      }
      IUnknown* p = FindInterface(static_cast<Derived*>(owner), Derived::Interfaces(), iid);
      *ppv = p;
      if (!p) return E_NOINTERFACE;
      p->AddRef();  // through the outer object, which owns the identity
      return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner->refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
      const ULONG n = owner->refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
      if (n == 0) delete owner;
      return n;
    }
    Aggregable* owner;
  };

  NonDelegating inner_;
  IUnknown* outer_;
  std::atomic<ULONG> refs_{1};
};

// Runs `body` (which answers an HRESULT) so that no exception leaves it: running out of memory
// answers `outOfMemory` (E_OUTOFMEMORY for COM and OLE, MAPI_E_NOT_ENOUGH_MEMORY for MAPI, as
// the system does), any other exception E_UNEXPECTED. Every COM method and exported function of
// the platform that may allocate runs its work through it; what the body holds must be in
// owners, so that the unwinding gives it back.
template <class Body>
HRESULT NoThrow(HRESULT outOfMemory, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return outOfMemory;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace tv::com
