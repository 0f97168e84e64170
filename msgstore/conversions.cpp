// Conversions between message property values and the host's variants.
#include "msgstore/conversions.h"

#include <cfloat>
#include <cmath>
#include <new>
#include <vector>

#include "tv/zero_unit.h"
#include "tv/owners.h"

namespace {

// The platform conversion of `variant` to the plain type `vt` (by-reference variants are read
// through their pointer). VariantChangeType takes a non-const source on Windows, so it gets a
// shallow copy that is never cleared.
bool ChangeType(tv::UniqueVariant& out, const VARIANT& variant, VARTYPE vt) {
  VARIANT source = variant;
  return SUCCEEDED(VariantChangeType(out.put(), &source, 0, vt));
}

// A new BSTR holding `text` (null = the empty text, given as a null BSTR). False only when
// allocation failed.
bool CopyToBstr(const WCHAR* text, BSTR* out) {
  *out = nullptr;
  if (!text) return true;
  // The length is known here, so the allocation does not look for the terminator again.
  const std::size_t units = tv::TerminatedUnits(text);
  *out = units < 0x80000000u ? SysAllocStringLen(text, UINT(units)) : SysAllocString(text);
  return *out != nullptr;
}

// The 8-bit text in the system's ANSI code page as a new BSTR.
bool AnsiToBstr(const char* text, BSTR* out) {
  *out = nullptr;
  if (!text) return true;
  WCHAR small[128];  // most texts convert once, into this
  const int got = MultiByteToWideChar(CP_ACP, 0, text, -1, small, 128);
  if (got > 0) {
    *out = SysAllocStringLen(small, UINT(got - 1));
    return *out != nullptr;
  }
  const int needed = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);  // terminator included
  if (needed <= 0) return false;
  tv::UniqueBstr s(SysAllocStringLen(nullptr, UINT(needed - 1)));
  if (!s) return false;
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, s.get(), needed) != needed) return false;
  *out = s.detach();
  return true;
}

// UTC FILETIME -> local OLE date; 0.0 when a step fails.
DATE FileTimeToLocalDate(const FILETIME& utc, LocalTimeShift* shift) {
  DATE date = 0.0;
  FILETIME local;
  SYSTEMTIME st;
  DATE converted;
  const BOOL shifted = shift ? shift->ToLocal(utc, &local) : FileTimeToLocalFileTime(&utc, &local);
  if (shifted && FileTimeToSystemTime(&local, &st) &&
      SystemTimeToVariantTime(&st, &converted))
    date = converted;
  return date;
}

// Local OLE date -> UTC FILETIME; false when the date has no FILETIME (years before 1601 or
// outside the OLE range).
bool LocalDateToFileTime(DATE date, FILETIME* utc) {
  SYSTEMTIME st;
  FILETIME local;
  FILETIME result;
  if (!VariantTimeToSystemTime(date, &st) || !SystemTimeToFileTime(&st, &local) ||
      !LocalFileTimeToFileTime(&local, &result))
    return false;
  if (result.dwHighDateTime & 0x80000000u) return false;  // before 1601 in UTC
  *utc = result;
  return true;
}

}  // namespace

bool LocalTimeShift::ToLocal(const FILETIME& utc, FILETIME* local) {
  if (!m_known) {
    // The offset FileTimeToLocalFileTime applies now, taken from a time it always shifts (the
    // offset is under a day, far from either end of the range).
    constexpr ULONGLONG kReference = 0x4000000000000000ULL;
    const FILETIME reference = {DWORD(kReference & 0xFFFFFFFFu), DWORD(kReference >> 32)};
    FILETIME shifted;
    if (!FileTimeToLocalFileTime(&reference, &shifted)) return FileTimeToLocalFileTime(&utc, local) != FALSE;
    m_ticks = LONGLONG(((ULONGLONG(shifted.dwHighDateTime) << 32) | shifted.dwLowDateTime) - kReference);
    m_known = true;
  }
  // What FileTimeToLocalFileTime refuses: a time with its highest bit set, and a result outside
  // the range (before its start, or past its end for a time near the top moved forward).
  const ULONGLONG ticks = (ULONGLONG(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
  LONGLONG moved = 0;
  if ((ticks & 0x8000000000000000ULL) || __builtin_add_overflow(LONGLONG(ticks), m_ticks, &moved) || moved < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  local->dwLowDateTime = DWORD(ULONGLONG(moved) & 0xFFFFFFFFu);
  local->dwHighDateTime = DWORD(ULONGLONG(moved) >> 32);
  return true;
}

bool PropToVariant(const SPropValue& prop, VARIANT* variant, LocalTimeShift* shift) {
  if (!variant) return false;
  VariantClear(variant);
  variant->vt = VT_EMPTY;
  BSTR text = nullptr;
  if (prop.ulPropTag == TAG_ATTACHMENTS) {
    if (!CopyToBstr(prop.Value.lpszW, &text)) return false;
    variant->vt = VT_BSTR;
    variant->bstrVal = text;
    return true;
  }
  switch (PROP_TYPE(prop.ulPropTag)) {
    case PT_I2:
      variant->vt = VT_I4;
      variant->lVal = LONG(prop.Value.i);
      return true;
    case PT_LONG:
      variant->vt = VT_I4;
      variant->lVal = prop.Value.l;
      return true;
    case PT_R4:
      variant->vt = VT_R8;
      variant->dblVal = double(prop.Value.flt);
      return true;
    case PT_DOUBLE:
      variant->vt = VT_R8;
      variant->dblVal = prop.Value.dbl;
      return true;
    case PT_ERROR:
      variant->vt = VT_ERROR;
      variant->scode = prop.Value.err;
      return true;
    case PT_BOOLEAN:
      variant->vt = VT_BOOL;
      variant->boolVal = VARIANT_BOOL(prop.Value.b);  // not normalised: 1 stays 1
      return true;
    case PT_STRING8:
      if (!AnsiToBstr(prop.Value.lpszA, &text)) return false;
      variant->vt = VT_BSTR;
      variant->bstrVal = text;
      return true;
    case PT_UNICODE:
      if (!CopyToBstr(prop.Value.lpszW, &text)) return false;
      variant->vt = VT_BSTR;
      variant->bstrVal = text;
      return true;
    case PT_SYSTIME:
      variant->vt = VT_DATE;
      variant->date = FileTimeToLocalDate(prop.Value.ft, shift);
      return true;
    default:
      return false;
  }
}

bool VariantToProp(const VARIANT& variant, _SPropValue_t& value, ULONG targetTag) {
  const VARTYPE base = VARTYPE(variant.vt & VT_TYPEMASK);
  const ULONG targetType = PROP_TYPE(targetTag);
  try {
    switch (base) {
      case VT_I4: {
        // PT_I2 reads as VT_I4, so a 16-bit property takes back any VT_I4 that fits 16 bits.
        if (targetType != PT_LONG && targetType != PT_I2) return false;
        LONG l = variant.lVal;
        if (variant.vt != VT_I4) {
          tv::UniqueVariant plain;
          if (!ChangeType(plain, variant, VT_I4)) return false;
          l = plain->lVal;
        }
        if (targetType == PT_I2) {
          if (l < -32768 || l > 32767) return false;
          value.ulPropTag = targetTag;
          value.Value.i = short(l);
          return true;
        }
        value.ulPropTag = targetTag;
        value.Value.l = l;
        return true;
      }
      case VT_R8: {
        // PT_R4 reads as VT_R8, so a 32-bit float property takes back any VT_R8 within the
        // range of a 32-bit float, rounded to 32 bits.
        if (targetType != PT_DOUBLE && targetType != PT_R4) return false;
        double d = variant.dblVal;
        if (variant.vt != VT_R8) {
          tv::UniqueVariant plain;
          if (!ChangeType(plain, variant, VT_R8)) return false;
          d = plain->dblVal;
        }
        if (targetType == PT_R4) {
          if (std::isfinite(d) && std::fabs(d) > double(FLT_MAX)) return false;
          value.ulPropTag = targetTag;
          value.Value.flt = float(d);
          return true;
        }
        value.ulPropTag = targetTag;
        value.Value.dbl = d;
        return true;
      }
      case VT_DATE: {
        if (targetType != PT_SYSTIME) return false;
        DATE date = variant.date;
        if (variant.vt != VT_DATE) {  // by reference: read the date it refers to
          tv::UniqueVariant plain;
          if (!ChangeType(plain, variant, VT_DATE)) return false;
          date = plain->date;
        }
        FILETIME utc;
        if (!LocalDateToFileTime(date, &utc)) return false;
        value.ulPropTag = targetTag;
        value.Value.ft = utc;
        return true;
      }
      case VT_BSTR: {
        // A text is stored as a PT_UNICODE text under the target's property id whatever the
        // target's type, so a text written to a time property replaces the time with a text.
        const ULONG tag = (targetTag & 0xFFFF0000u) | PT_UNICODE;
        if (variant.vt == VT_BSTR) {
          value.SetString(variant.bstrVal ? variant.bstrVal : TVW(""), tag);
          return true;
        }
        tv::UniqueVariant plain;
        if (!ChangeType(plain, variant, VT_BSTR)) return false;
        value.SetString(plain->bstrVal ? plain->bstrVal : TVW(""), tag);
        return true;
      }
      case VT_BOOL: {
        if (targetType != PT_BOOLEAN) return false;
        tv::UniqueVariant plain;
        if (!ChangeType(plain, variant, VT_UI2)) return false;
        value.ulPropTag = targetTag;
        value.Value.b = plain->uiVal;
        return true;
      }
      default:
        return false;
    }
  } catch (const std::bad_alloc&) {
    return false;  // SetString builds its copy before touching the value
  }
}

WString PropToText(const _PV& value, ULONG tag) {
  switch (PROP_TYPE(tag)) {
    case PT_UNICODE:
      return value.lpszW ? WString(value.lpszW) : WString();
    case PT_STRING8: {
      if (!value.lpszA) return WString();
      WCHAR small[128];
      int n = MultiByteToWideChar(CP_THREAD_ACP, 0, value.lpszA, -1, small, 128);
      if (n > 0) return WString(small, std::size_t(n - 1));
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return WString();
      n = MultiByteToWideChar(CP_THREAD_ACP, 0, value.lpszA, -1, nullptr, 0);
      if (n <= 0) return WString();
      std::vector<WCHAR> large(static_cast<std::size_t>(n));
      n = MultiByteToWideChar(CP_THREAD_ACP, 0, value.lpszA, -1, large.data(), n);
      if (n <= 0) return WString();
      return WString(large.data(), std::size_t(n - 1));
    }
    default:
      return WString();
  }
}
