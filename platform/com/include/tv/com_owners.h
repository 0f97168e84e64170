// Owners of what COM hands out: interface references (ComPtr) and task memory (UniqueTaskMem),
// and the generic owners of a value freed by one function (Unique, UniqueBlock) that the other
// services' owners build on. The vocabulary (get, put, attach, detach, reset) is the one
// described in tv/owners.h, which gathers the owners of every service.
//
// This header uses only Windows names, so it builds against our POSIX declarations and against
// the system headers alike.
#pragma once
#ifdef _WIN32
#include "win32.h"
#else
#include "tv/base.h"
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

struct FreeTaskMem {
  void operator()(void* p) const noexcept { CoTaskMemFree(p); }
};

// Memory of the task allocator (CoTaskMemAlloc, IMalloc of CoGetMalloc).
template <class T = void>
using UniqueTaskMem = UniqueBlock<T, FreeTaskMem>;

}  // namespace tv
