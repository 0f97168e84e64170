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
// The table lookup (QueryByTable) and the reference count (RefCount) are also the pieces of
// every other object framework of the system (the plug-in's class wrappers build on them), so
// that the counting and the answering of QueryInterface are written once.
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
#include <type_traits>

namespace tv::com {

// One interface an object answers: its IID and the conversion of the object to it (`cast`), or,
// for an interface that an aggregated inner object answers, the query passed on to it (`query`,
// with `cast` null).
struct InterfaceEntry {
  const IID* iid = nullptr;
  IUnknown* (*cast)(void* self) = nullptr;
  HRESULT (*query)(void* self, REFIID iid, void** ppv) = nullptr;
};

// The entry of interface I of class Self (Self must derive from I).
template <class Self, class I>
constexpr InterfaceEntry Entry(const IID& iid) noexcept {
  return InterfaceEntry{&iid, [](void* self) -> IUnknown* { return static_cast<I*>(static_cast<Self*>(self)); }};
}

// Answers QueryInterface for `self` from its table. A null `ppv` gives E_POINTER; IID_IUnknown
// gives `identity` when one is named (the own unknown of an aggregating wrapper), else the first
// entry; a listed IID its interface, or what the delegating entry's query answers; anything else
// E_NOINTERFACE. *ppv is null on every failure. The interface handed out is AddRef'd through
// itself, so an interface whose IUnknown is an outer object's counts the outer object.
inline HRESULT QueryByTable(void* self, const InterfaceEntry* table, REFIID iid, void** ppv,
                            IUnknown* identity = nullptr) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IUnknown* p = nullptr;
  if (IsEqualIID(iid, IID_IUnknown)) {
    p = identity ? identity : table[0].cast(self);
  } else {
    for (; table->iid && !IsEqualIID(iid, *table->iid); ++table) {
    }
    if (!table->iid) return E_NOINTERFACE;
    if (!table->cast) {
      const HRESULT hr = table->query(self, iid, ppv);
      if (FAILED(hr)) *ppv = nullptr;
      return hr;
    }
    p = table->cast(self);
  }
  p->AddRef();
  *ppv = p;
  return S_OK;
}

// A reference count: atomic for an object that any thread may call, plain for one that a single
// apartment calls one call at a time. Increment and Decrement answer the new count, as AddRef and
// Release do. The count reads and is set as the LONG it holds, so that a destruction can park it
// at a value that no further Release brings to 0.
template <bool Atomic>
class RefCount {
 public:
  constexpr explicit RefCount(LONG start = 0) noexcept : n_(start) {}
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;

  ULONG Increment() noexcept {
    if constexpr (Atomic)
      return static_cast<ULONG>(n_.fetch_add(1, std::memory_order_relaxed) + 1);
    else
      return static_cast<ULONG>(++n_);
  }
  ULONG Decrement() noexcept {
    if constexpr (Atomic)
      return static_cast<ULONG>(n_.fetch_sub(1, std::memory_order_acq_rel) - 1);
    else
      return static_cast<ULONG>(--n_);
  }
  operator LONG() const noexcept {  // NOLINT: reads as the count it is
    if constexpr (Atomic)
      return n_.load(std::memory_order_acquire);
    else
      return n_;
  }
  RefCount& operator=(LONG value) noexcept {
    if constexpr (Atomic)
      n_.store(value, std::memory_order_release);
    else
      n_ = value;
    return *this;
  }

 private:
  std::conditional_t<Atomic, std::atomic<LONG>, LONG> n_;
};
using AtomicCount = RefCount<true>;
using PlainCount = RefCount<false>;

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
    return QueryByTable(static_cast<Derived*>(this), Derived::Interfaces(), iid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.Increment(); }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = refs_.Decrement();
    if (n == 0) delete this;
    return n;
  }

 protected:
  explicit Object(LiveCount* live = nullptr) noexcept : detail::Counted(live) {}
  virtual ~Object() = default;

 private:
  AtomicCount refs_{1};
};

template <class Derived, class... Ifaces>
class StaticObject : public Ifaces... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    return QueryByTable(static_cast<Derived*>(this), Derived::Interfaces(), iid, ppv);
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
    // IUnknown is this unknown itself; the other interfaces are AddRef'd through the outer
    // object, which owns the identity.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
      return QueryByTable(static_cast<Derived*>(owner), Derived::Interfaces(), iid, ppv, this);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner->refs_.Increment(); }
    ULONG STDMETHODCALLTYPE Release() override {
      const ULONG n = owner->refs_.Decrement();
      if (n == 0) delete owner;
      return n;
    }
    Aggregable* owner;
  };

  NonDelegating inner_;
  IUnknown* outer_;
  AtomicCount refs_{1};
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
