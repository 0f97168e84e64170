// Owners of the resources that the system services hand out: COM references, BSTRs, VARIANTs,
// MAPI buffers, row sets and task memory. One owner per kind, each releasing what it holds when
// it goes, so that an early return or a failure path cannot leak or free twice.
//
// The owners share one vocabulary:
//   get()       the raw value, still owned
//   put()       releases what is held, then hands out the address for an [out] argument
//   attach(v)   releases what is held, then takes ownership of v (no AddRef)
//   detach()    gives up ownership and answers the raw value (the owner is left empty)
//   reset()     releases what is held
// Owners move but do not copy, except ComPtr, whose copy takes a reference of its own (AddRef).
//
// This header uses only Windows names, so it builds against our POSIX declarations and against
// the system headers alike.
#pragma once
#ifdef _WIN32
#include "win32.h"
#else
#include "tv/base.h"
#include "tv/mapi.h"
#include "tv/oleauto.h"
#endif

#include <cstddef>
#include <type_traits>
#include <utility>

namespace tv {

// ---- COM references ------------------------------------------------------------------------------

template <class T>
class ComPtr {
 public:
  using element_type = T;

  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}  // NOLINT: an empty pointer from nullptr
  // Shares p: takes a reference of its own (AddRef). Use attach() or Adopt() to take one over.
  explicit ComPtr(T* p) noexcept : p_(p) { AddRefHeld(); }
  ComPtr(const ComPtr& other) noexcept : p_(other.p_) { AddRefHeld(); }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& other) noexcept : p_(other.get()) {  // NOLINT: widening, as for raw pointers
    AddRefHeld();
  }
  ComPtr(ComPtr&& other) noexcept : p_(other.detach()) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(ComPtr<U>&& other) noexcept : p_(other.detach()) {}  // NOLINT: widening
  ~ComPtr() { reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // The pointer is cleared before Release runs, so code that Release reaches sees it empty.
  void reset() noexcept {
    T* old = p_;
    p_ = nullptr;
    if (old) old->Release();
  }
  void attach(T* p) noexcept {
    T* old = p_;
    p_ = p;
    if (old) old->Release();
  }
  [[nodiscard]] T* detach() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // For an [out] argument: what was held is released first, so reusing the owner never leaks.
  [[nodiscard]] T** put() noexcept {
    reset();
    return &p_;
  }
  // The same address typed as QueryInterface and OpenProperty take it.
  [[nodiscard]] void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
  [[nodiscard]] IUnknown** put_unknown() noexcept { return reinterpret_cast<IUnknown**>(put()); }

  // Hands a new reference to an [out] argument (AddRef), keeping this one.
  HRESULT copy_to(T** out) const noexcept {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }
  // Asks the object for another interface; `out` is released first.
  template <class U>
  HRESULT query(REFIID iid, ComPtr<U>& out) const noexcept {
    void** slot = out.put_void();
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid, slot);
  }
  template <class U>
  HRESULT query_to(REFIID iid, U** out) const noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid, reinterpret_cast<void**>(out));
  }
  // The interface, or an empty pointer when the object does not have it.
  template <class U>
  ComPtr<U> try_query(REFIID iid) const noexcept {
    ComPtr<U> out;
    (void)query(iid, out);
    return out;
  }

  void swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  void AddRefHeld() noexcept {
    if (p_) p_->AddRef();
  }
  T* p_ = nullptr;
};

// Takes over a reference the caller already owns (no AddRef).
template <class T>
ComPtr<T> Adopt(T* p) noexcept {
  ComPtr<T> out;
  out.attach(p);
  return out;
}

// ---- owners of handles freed by one function -------------------------------------------------------

// Owns a value of type T (a pointer or handle) that Free releases; T{} is the empty value.
template <class T, class Free>
class Unique {
 public:
  Unique() noexcept = default;
  explicit Unique(T value) noexcept : v_(value) {}  // takes ownership
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  Unique(Unique&& other) noexcept : v_(other.detach()) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) attach(other.detach());
    return *this;
  }
  ~Unique() { reset(); }

  T get() const noexcept { return v_; }
  explicit operator bool() const noexcept { return v_ != T{}; }

  void reset() noexcept { attach(T{}); }
  void attach(T value) noexcept {
    T old = v_;
    v_ = value;
    if (old != T{}) Free{}(old);
  }
  [[nodiscard]] T detach() noexcept {
    T v = v_;
    v_ = T{};
    return v;
  }
  [[nodiscard]] T* put() noexcept {
    reset();
    return &v_;
  }
  void swap(Unique& other) noexcept { std::swap(v_, other.v_); }

 protected:
  T v_ = T{};
};

// Owns a typed block of memory that Free releases: a Unique that also reads like a pointer.
template <class T, class Free>
class UniqueBlock : public Unique<T*, Free> {
 public:
  using Unique<T*, Free>::Unique;
  // The address typed as the allocators take it (MAPIAllocateBuffer's LPVOID*).
  [[nodiscard]] void** put_void() noexcept { return reinterpret_cast<void**>(this->put()); }
  template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
  U* operator->() const noexcept {
    return this->v_;
  }
  template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
  U& operator[](std::size_t i) const noexcept {
    return this->v_[i];
  }
};

struct FreeBstr {
  void operator()(BSTR s) const noexcept { SysFreeString(s); }
};
struct FreeMapiBuffer {
  void operator()(void* p) const noexcept { MAPIFreeBuffer(p); }
};
struct FreeRowSet {
  void operator()(LPSRowSet rows) const noexcept { FreeProws(rows); }
};
struct FreeTaskMem {
  void operator()(void* p) const noexcept { CoTaskMemFree(p); }
};

// A BSTR (SysFreeString).
class UniqueBstr : public Unique<BSTR, FreeBstr> {
 public:
  using Unique::Unique;
  UINT length() const noexcept { return v_ ? SysStringLen(v_) : 0; }
  // The text, or an empty one when none is held (a null BSTR is the empty string).
  const OLECHAR* c_str() const noexcept {
    static const OLECHAR empty[1] = {0};
    return v_ ? v_ : empty;
  }
};

// A buffer of MAPIAllocateBuffer, with every block linked to it by MAPIAllocateMore.
template <class T = void>
using UniqueMapiBuffer = UniqueBlock<T, FreeMapiBuffer>;

// A row set of QueryRows or HrQueryAllRows: every row's values and the set (FreeProws).
using UniqueRowSet = UniqueBlock<SRowSet, FreeRowSet>;

// Memory of the task allocator (CoTaskMemAlloc, IMalloc of CoGetMalloc).
template <class T = void>
using UniqueTaskMem = UniqueBlock<T, FreeTaskMem>;

// A buffer of an allocator the caller named (the lpAllocateBuffer of OpenIMsgOnIStg), freed with
// the caller's matching function (its lpFreeBuffer) unless it is handed on with detach().
template <class T = void>
class UniqueCallerBuffer {
 public:
  explicit UniqueCallerBuffer(LPFREEBUFFER free) noexcept : free_(free) {}
  UniqueCallerBuffer(const UniqueCallerBuffer&) = delete;
  UniqueCallerBuffer& operator=(const UniqueCallerBuffer&) = delete;
  ~UniqueCallerBuffer() { reset(); }

  T* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
  U* operator->() const noexcept {
    return p_;
  }
  template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
  U& operator[](std::size_t i) const noexcept {
    return p_[i];
  }
  void reset() noexcept {
    T* old = p_;
    p_ = nullptr;
    if (old) free_(old);
  }
  [[nodiscard]] T* detach() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  [[nodiscard]] void** put_void() noexcept {
    reset();
    return reinterpret_cast<void**>(&p_);
  }

 private:
  T* p_ = nullptr;
  LPFREEBUFFER free_;
};

// ---- VARIANT ---------------------------------------------------------------------------------------

// A VARIANT cleared (VariantClear) when the owner goes; empty (VT_EMPTY) from the start.
class UniqueVariant {
 public:
  UniqueVariant() noexcept { VariantInit(&v_); }
  UniqueVariant(const UniqueVariant&) = delete;
  UniqueVariant& operator=(const UniqueVariant&) = delete;
  UniqueVariant(UniqueVariant&& other) noexcept : v_(other.detach()) {}
  UniqueVariant& operator=(UniqueVariant&& other) noexcept {
    if (this != &other) {
      VARIANT taken = other.detach();
      attach(taken);
    }
    return *this;
  }
  ~UniqueVariant() { reset(); }

  VARIANT* get() noexcept { return &v_; }
  const VARIANT* get() const noexcept { return &v_; }
  VARIANT* operator->() noexcept { return &v_; }
  const VARIANT* operator->() const noexcept { return &v_; }
  VARTYPE vt() const noexcept { return v_.vt; }

  // Clears the value. A value VariantClear refuses (an unknown type) is forgotten, not kept:
  // the owner is empty afterwards whatever it held.
  void reset() noexcept {
    VariantClear(&v_);
    VariantInit(&v_);
  }
  // For an [out] argument: cleared first.
  [[nodiscard]] VARIANT* put() noexcept {
    reset();
    return &v_;
  }
  // Takes over the contents of `value`, which is left VT_EMPTY.
  void attach(VARIANT& value) noexcept {
    reset();
    v_ = value;
    VariantInit(&value);
  }
  // Gives up the contents; the caller owns them and must VariantClear them.
  [[nodiscard]] VARIANT detach() noexcept {
    VARIANT out = v_;
    VariantInit(&v_);
    return out;
  }
  // A deep copy of `source` (VariantCopy); on failure the owner is empty.
  HRESULT copy_from(const VARIANT& source) noexcept {
    reset();
    HRESULT hr = VariantCopy(&v_, const_cast<VARIANT*>(&source));
    if (FAILED(hr)) VariantInit(&v_);
    return hr;
  }
  // A deep copy into an [out] argument the caller has initialised.
  HRESULT copy_to(VARIANT* out) const noexcept {
    if (!out) return E_POINTER;
    return VariantCopy(out, const_cast<VARIANT*>(&v_));
  }

 private:
  VARIANT v_;
};

}  // namespace tv
