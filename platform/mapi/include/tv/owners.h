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
// The owners of COM references and task memory are in tv/com_owners.h (platform/com), those of
// BSTRs and VARIANTs in tv/oleauto_owners.h (platform/oleaut); this header adds the MAPI ones
// and brings all of them, for code that uses several services.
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

#include "tv/com_owners.h"
#include "tv/oleauto_owners.h"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace tv {

// ---- MAPI buffers and row sets ----------------------------------------------------------------------

struct FreeMapiBuffer {
  void operator()(void* p) const noexcept { MAPIFreeBuffer(p); }
};
struct FreeRowSet {
  void operator()(LPSRowSet rows) const noexcept { FreeProws(rows); }
};

// A buffer of MAPIAllocateBuffer, with every block linked to it by MAPIAllocateMore.
template <class T = void>
using UniqueMapiBuffer = UniqueBlock<T, FreeMapiBuffer>;

// A row set of QueryRows or HrQueryAllRows: every row's values and the set (FreeProws).
using UniqueRowSet = UniqueBlock<SRowSet, FreeRowSet>;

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

}  // namespace tv
