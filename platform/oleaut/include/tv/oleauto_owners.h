// Owners of OLE Automation values: BSTRs (UniqueBstr) and VARIANTs (UniqueVariant). The
// vocabulary is the one described in tv/owners.h.
//
// This header uses only Windows names, so it builds against our POSIX declarations and against
// the system headers alike.
#pragma once
#ifdef _WIN32
#include "win32.h"
#else
#include "tv/base.h"
#include "tv/oleauto.h"
#endif

#include "tv/com_owners.h"

namespace tv {

struct FreeBstr {
  void operator()(BSTR s) const noexcept { SysFreeString(s); }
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
