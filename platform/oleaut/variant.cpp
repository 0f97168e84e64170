// VARIANT handling: VariantInit, VariantClear, VariantCopy, VariantCopyInd and the conversions
// of VariantChangeType(Ex) between the fundamental types.
//
// Conversions follow OLE Automation's rules: by-reference variants are read through their
// pointer; numbers are rounded half to even when they become integers; a value out of the target
// range gives DISP_E_OVERFLOW; a pair of types with no conversion (VT_NULL, VT_ERROR, objects,
// arrays) gives DISP_E_TYPEMISMATCH; an invalid type gives DISP_E_BADVARTYPE. A boolean converts
// as its 16-bit value: VARIANT_TRUE (-1) is -1 in a signed target and all ones in an unsigned one
// (VT_BOOL to VT_UI2 gives 65535), and a non-normalised true such as 1 stays 1. Texts are read
// and written in the invariant (en-US) format: "." decimals, "," group separators, "&H"/"&O"
// prefixes, "True"/"False" for booleans with VARIANT_ALPHABOOL, "-1"/"0" without it, dates as
// "M/D/YYYY h:mm:ss AM"; texts are not parsed as dates (DISP_E_TYPEMISMATCH). Failure leaves the
// destination as it was. Arrays (SAFEARRAY) are not
// provided here; a variant carrying VT_ARRAY is answered DISP_E_BADVARTYPE.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tv/oleauto.h"
#include "tv/com_object.h"
#include "tv/rounding.h"
#include "tv/seams/oleaut.h"
#include "tv/utf.h"

namespace {

bool IsBaseType(VARTYPE base) {
  switch (base) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_VARIANT: case VT_UNKNOWN:
    case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

// A type a VARIANT may carry (VT_VARIANT only by reference).
bool IsValidVariantType(VARTYPE vt) {
  if (vt & (VT_VECTOR | VT_RESERVED | VT_ARRAY)) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (!IsBaseType(base)) return false;
  if (vt & VT_BYREF) return base != VT_EMPTY && base != VT_NULL;
  return base != VT_VARIANT;
}

IUnknown* AsUnknown(IDispatch* d) { return reinterpret_cast<IUnknown*>(d); }

// The plain value a variant stands for: by-reference variants read through their pointer. The
// result borrows (BSTRs and interface pointers are not copied).
HRESULT Dereference(const VARIANTARG& src, VARIANT& out) {
  if (!IsValidVariantType(src.vt)) return DISP_E_BADVARTYPE;
  if (!(src.vt & VT_BYREF)) {
    out = src;
    return S_OK;
  }
  if (!src.byref) return E_INVALIDARG;
  const VARTYPE base = src.vt & VT_TYPEMASK;
  VARIANT v{};
  v.vt = base;
  switch (base) {
    case VT_I2: v.iVal = *src.piVal; break;
    case VT_I4: v.lVal = *src.plVal; break;
    case VT_R4: v.fltVal = *src.pfltVal; break;
    case VT_R8: v.dblVal = *src.pdblVal; break;
    case VT_CY: v.cyVal = *src.pcyVal; break;
    case VT_DATE: v.date = *src.pdate; break;
    case VT_BSTR: v.bstrVal = *src.pbstrVal; break;
    case VT_DISPATCH: v.pdispVal = *src.ppdispVal; break;
    case VT_ERROR: v.scode = *src.pscode; break;
    case VT_BOOL: v.boolVal = *src.pboolVal; break;
    case VT_UNKNOWN: v.punkVal = *src.ppunkVal; break;
    case VT_DECIMAL: v.decVal = *src.pdecVal; v.vt = VT_DECIMAL; break;
    case VT_I1: v.cVal = *src.pcVal; break;
    case VT_UI1: v.bVal = *src.pbVal; break;
    case VT_UI2: v.uiVal = *src.puiVal; break;
    case VT_UI4: v.ulVal = *src.pulVal; break;
    case VT_I8: v.llVal = *src.pllVal; break;
    case VT_UI8: v.ullVal = *src.pullVal; break;
    case VT_INT: v.intVal = *src.pintVal; break;
    case VT_UINT: v.uintVal = *src.puintVal; break;
    case VT_VARIANT: {
      const VARIANT& inner = *src.pvarVal;
      if (inner.vt & VT_BYREF) return E_INVALIDARG;  // one level of reference only
      if (!IsValidVariantType(inner.vt)) return DISP_E_BADVARTYPE;
      v = inner;
      break;
    }
    default: return DISP_E_BADVARTYPE;
  }
  out = v;
  return S_OK;
}

// A deep copy of a plain (not by-reference) variant: new BSTR, AddRef'd interfaces.
HRESULT CopyPlain(const VARIANT& src, VARIANT& out) {
  VARIANT v = src;
  if (src.vt == VT_BSTR && src.bstrVal) {
    v.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src.bstrVal), SysStringByteLen(src.bstrVal));
    if (!v.bstrVal) return E_OUTOFMEMORY;
  } else if (src.vt == VT_UNKNOWN && src.punkVal) {
    src.punkVal->AddRef();
  } else if (src.vt == VT_DISPATCH && src.pdispVal) {
    AsUnknown(src.pdispVal)->AddRef();
  }
  out = v;
  return S_OK;
}

// ---- numbers ----------------------------------------------------------------------------------
struct Number {
  enum Kind { Signed, Unsigned, Real } kind = Signed;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool fromBool = false;  // cast into an unsigned target: VARIANT_TRUE becomes all ones
};

double DecimalToDouble(const DECIMAL& dec) {
  double v = double(dec.Hi32) * 18446744073709551616.0 + double(dec.Lo64);
  v /= tv::Pow10(dec.scale);
  return (dec.sign & 0x80) ? -v : v;
}

// Parses a number in the invariant format: blanks around it, a sign (or parentheses), digits
// with optional "," group separators, a "." fraction, an exponent; "&H" hex and "&O" octal.
bool ParseNumber(const WCHAR* s, std::size_t n, double& out) {
  std::string a;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] > 0x7F) return false;
    a.push_back(char(s[i]));
  }
  const std::size_t b = a.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  a = a.substr(b, a.find_last_not_of(" \t\r\n") - b + 1);
  if (a.size() > 2 && a[0] == '&' && (a[1] == 'H' || a[1] == 'h' || a[1] == 'O' || a[1] == 'o')) {
    const int base = (a[1] == 'H' || a[1] == 'h') ? 16 : 8;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(a.c_str() + 2, &end, base);
    if (*end || errno || a[2] == '-' || a[2] == '+' || a[2] == ' ') return false;
    // Hex and octal texts of up to 32 bits are read as 32-bit signed words, as OLE does.
    out = v <= 0xFFFFFFFFull ? double(std::int32_t(std::uint32_t(v))) : double(v);
    return true;
  }
  bool negative = false;
  if (a.size() >= 2 && a.front() == '(' && a.back() == ')') {
    negative = true;
    a = a.substr(1, a.size() - 2);
  }
  std::string clean;
  std::size_t i = 0;
  if (i < a.size() && (a[i] == '+' || a[i] == '-')) {
    if (negative) return false;
    negative = a[i] == '-';
    ++i;
  }
  bool digits = false, point = false;
  for (; i < a.size(); ++i) {
    const char c = a[i];
    if (c >= '0' && c <= '9') {
      clean.push_back(c);
      digits = true;
    } else if (c == ',' && !point && digits) {
      continue;
    } else if (c == '.' && !point) {
      clean.push_back(c);
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i < a.size() && (a[i] == 'e' || a[i] == 'E')) {
    std::size_t j = i + 1;
    std::string exp = "e";
    if (j < a.size() && (a[j] == '+' || a[j] == '-')) exp.push_back(a[j++]);
    const std::size_t start = j;
    while (j < a.size() && a[j] >= '0' && a[j] <= '9') exp.push_back(a[j++]);
    if (j == start) return false;
    clean += exp;
    i = j;
  }
  if (i != a.size()) return false;
  out = std::strtod(clean.c_str(), nullptr);
  if (negative) out = -out;
  return true;
}

bool EqualsNoCase(const WCHAR* s, std::size_t n, const char* word) {
  const std::size_t w = std::strlen(word);
  if (n != w) return false;
  for (std::size_t i = 0; i < n; ++i) {
    WCHAR c = s[i];
    if (c >= u'A' && c <= u'Z') c = WCHAR(c + 32);
    char x = word[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (c != WCHAR(x)) return false;
  }
  return true;
}

// The numeric value of a plain variant, for a numeric target.
HRESULT ToNumber(const VARIANT& v, Number& n, VARTYPE target) {
  switch (v.vt) {
    case VT_EMPTY: n = Number{}; return S_OK;
    case VT_I1: n.i = v.cVal; return S_OK;
    case VT_I2: n.i = v.iVal; return S_OK;
    case VT_I4: n.i = v.lVal; return S_OK;
    case VT_INT: n.i = v.intVal; return S_OK;
    case VT_I8: n.i = v.llVal; return S_OK;
    case VT_BOOL: n.i = v.boolVal; n.fromBool = true; return S_OK;  // the 16-bit value as it is
    case VT_UI1: n.kind = Number::Unsigned; n.u = v.bVal; return S_OK;
    case VT_UI2: n.kind = Number::Unsigned; n.u = v.uiVal; return S_OK;
    case VT_UI4: n.kind = Number::Unsigned; n.u = v.ulVal; return S_OK;
    case VT_UINT: n.kind = Number::Unsigned; n.u = v.uintVal; return S_OK;
    case VT_UI8: n.kind = Number::Unsigned; n.u = v.ullVal; return S_OK;
    case VT_R4: n.kind = Number::Real; n.d = v.fltVal; return S_OK;
    case VT_R8: n.kind = Number::Real; n.d = v.dblVal; return S_OK;
    case VT_DATE: n.kind = Number::Real; n.d = v.date; return S_OK;
    case VT_CY: n.kind = Number::Real; n.d = double(v.cyVal.int64) / 10000.0; return S_OK;
    case VT_DECIMAL: n.kind = Number::Real; n.d = DecimalToDouble(v.decVal); return S_OK;
    case VT_BSTR: {
      const std::size_t len = SysStringLen(v.bstrVal);
      if (target == VT_BOOL && (EqualsNoCase(v.bstrVal, len, "true") || EqualsNoCase(v.bstrVal, len, "false"))) {
        n.i = EqualsNoCase(v.bstrVal, len, "true") ? -1 : 0;
        return S_OK;
      }
      double d = 0;
      if (!ParseNumber(v.bstrVal, len, d)) return DISP_E_TYPEMISMATCH;
      n.kind = Number::Real;
      n.d = d;
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;  // VT_NULL, VT_ERROR, objects
  }
}

// Rounds half to even, as OLE Automation does when a number becomes an integer.
double RoundHalfEven(double d) {
  const double r = tv::Round(d);
  if (std::fabs(d - tv::Trunc(d)) == 0.5) return 2.0 * tv::Round(d / 2.0);
  return r;
}

HRESULT ToSigned(const Number& n, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  switch (n.kind) {
    case Number::Signed:
      if (n.i < lo || n.i > hi) return DISP_E_OVERFLOW;
      out = n.i;
      return S_OK;
    case Number::Unsigned:
      if (n.u > std::uint64_t(hi)) return DISP_E_OVERFLOW;
      out = std::int64_t(n.u);
      return S_OK;
    case Number::Real: {
      if (std::isnan(n.d)) return DISP_E_OVERFLOW;
      const double r = RoundHalfEven(n.d);
      if (r < double(lo) || r >= double(hi) + 1.0) return DISP_E_OVERFLOW;
      out = std::int64_t(r);
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT ToUnsigned(const Number& n, std::uint64_t hi, std::uint64_t& out) {
  switch (n.kind) {
    case Number::Signed:
      if (n.fromBool) {  // a boolean is cast, never out of range: VARIANT_TRUE is all ones
        out = std::uint64_t(n.i) & hi;
        return S_OK;
      }
      if (n.i < 0 || std::uint64_t(n.i) > hi) return DISP_E_OVERFLOW;
      out = std::uint64_t(n.i);
      return S_OK;
    case Number::Unsigned:
      if (n.u > hi) return DISP_E_OVERFLOW;
      out = n.u;
      return S_OK;
    case Number::Real: {
      if (std::isnan(n.d)) return DISP_E_OVERFLOW;
      const double r = RoundHalfEven(n.d);
      if (r < 0 || r >= double(hi) + 1.0) return DISP_E_OVERFLOW;
      out = std::uint64_t(r);
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

double AsDouble(const Number& n) {
  switch (n.kind) {
    case Number::Signed: return double(n.i);
    case Number::Unsigned: return double(n.u);
    case Number::Real: return n.d;
  }
  return 0;
}

// ---- texts --------------------------------------------------------------------------------------
std::string FormatReal(double d, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*G", digits, d);
  std::string s = buf;
  // "1E+020"-style exponents do not occur with glibc; drop a leading zero pad of the exponent.
  const auto e = s.find('E');
  if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() > e + 3) s.erase(e + 2, 1);
  return s;
}

std::string FormatCurrency(LONGLONG v) {
  const bool negative = v < 0;
  const unsigned long long a = negative ? 0ull - (unsigned long long)v : (unsigned long long)v;
  std::string s = std::to_string(a / 10000);
  unsigned long long frac = a % 10000;
  if (frac) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04llu", frac);
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return negative ? "-" + s : s;
}

bool FormatDate(double date, std::string& out) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) return false;
  char buf[64];
  std::string s;
  const bool hasDate = tv::Trunc(date) != 0;  // day 0 shows the time only, midnight included
  const bool hasTime = st.wHour || st.wMinute || st.wSecond;
  if (hasDate) {
    std::snprintf(buf, sizeof buf, "%u/%u/%u", st.wMonth, st.wDay, st.wYear);
    s = buf;
  }
  if (hasTime || !hasDate) {
    const unsigned h12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
    std::snprintf(buf, sizeof buf, "%u:%02u:%02u %s", h12, st.wMinute, st.wSecond, st.wHour < 12 ? "AM" : "PM");
    if (!s.empty()) s += " ";
    s += buf;
  }
  out = s;
  return true;
}

HRESULT MakeBstr(const std::string& ascii, BSTR& out) {
  const std::u16string w = tv::FromUtf8(ascii);
  out = SysAllocStringLen(w.data(), UINT(w.size()));
  return out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ToText(const VARIANT& v, USHORT flags, BSTR& out) {
  switch (v.vt) {
    case VT_EMPTY: out = SysAllocStringLen(nullptr, 0); return out ? S_OK : E_OUTOFMEMORY;
    case VT_I1: return MakeBstr(std::to_string(int(v.cVal)), out);
    case VT_I2: return MakeBstr(std::to_string(v.iVal), out);
    case VT_I4: return MakeBstr(std::to_string(v.lVal), out);
    case VT_INT: return MakeBstr(std::to_string(v.intVal), out);
    case VT_I8: return MakeBstr(std::to_string(v.llVal), out);
    case VT_UI1: return MakeBstr(std::to_string(unsigned(v.bVal)), out);
    case VT_UI2: return MakeBstr(std::to_string(v.uiVal), out);
    case VT_UI4: return MakeBstr(std::to_string(v.ulVal), out);
    case VT_UINT: return MakeBstr(std::to_string(v.uintVal), out);
    case VT_UI8: return MakeBstr(std::to_string(v.ullVal), out);
    case VT_R4: return MakeBstr(FormatReal(v.fltVal, 7), out);
    case VT_R8: return MakeBstr(FormatReal(v.dblVal, 15), out);
    case VT_DECIMAL: return MakeBstr(FormatReal(DecimalToDouble(v.decVal), 15), out);
    case VT_CY: return MakeBstr(FormatCurrency(v.cyVal.int64), out);
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) return MakeBstr(v.boolVal ? "True" : "False", out);
      return MakeBstr(v.boolVal ? "-1" : "0", out);
    case VT_DATE: {
      std::string s;
      if (!FormatDate(v.date, s)) return DISP_E_OVERFLOW;
      return MakeBstr(s, out);
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// ---- the conversion ------------------------------------------------------------------------------
HRESULT Convert(const VARIANT& in, USHORT flags, VARTYPE vt, VARIANT& out) {
  out = VARIANT{};
  out.vt = vt;
  if (in.vt == vt) return CopyPlain(in, out);
  if (vt == VT_EMPTY) {
    out.vt = VT_EMPTY;
    return S_OK;
  }
  if (vt == VT_BSTR) return ToText(in, flags, out.bstrVal);
  if (vt == VT_NULL || vt == VT_ERROR || vt == VT_DISPATCH || vt == VT_UNKNOWN || vt == VT_DECIMAL)
    return DISP_E_TYPEMISMATCH;
  Number n;
  if (HRESULT hr = ToNumber(in, n, vt); FAILED(hr)) return hr;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  HRESULT hr = S_OK;
  switch (vt) {
    case VT_I1: hr = ToSigned(n, -128, 127, s); out.cVal = CHAR(s); break;
    case VT_I2: hr = ToSigned(n, -32768, 32767, s); out.iVal = SHORT(s); break;
    case VT_I4: hr = ToSigned(n, INT32_MIN, INT32_MAX, s); out.lVal = LONG(s); break;
    case VT_INT: hr = ToSigned(n, INT32_MIN, INT32_MAX, s); out.intVal = INT(s); break;
    case VT_I8: hr = ToSigned(n, INT64_MIN, INT64_MAX, s); out.llVal = s; break;
    case VT_UI1: hr = ToUnsigned(n, 0xFF, u); out.bVal = BYTE(u); break;
    case VT_UI2: hr = ToUnsigned(n, 0xFFFF, u); out.uiVal = USHORT(u); break;
    case VT_UI4: hr = ToUnsigned(n, 0xFFFFFFFFu, u); out.ulVal = ULONG(u); break;
    case VT_UINT: hr = ToUnsigned(n, 0xFFFFFFFFu, u); out.uintVal = UINT(u); break;
    case VT_UI8: hr = ToUnsigned(n, UINT64_MAX, u); out.ullVal = u; break;
    case VT_BOOL:
      out.boolVal = (n.kind == Number::Real ? n.d != 0 : n.kind == Number::Signed ? n.i != 0 : n.u != 0)
                        ? VARIANT_TRUE
                        : VARIANT_FALSE;
      break;
    case VT_R4: {
      const double d = AsDouble(n);
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) hr = DISP_E_OVERFLOW;
      out.fltVal = float(d);
      break;
    }
    case VT_R8: out.dblVal = AsDouble(n); break;
    case VT_DATE: {
      if (in.vt == VT_BSTR) return DISP_E_TYPEMISMATCH;  // date texts are not parsed here
      const double d = AsDouble(n);
      if (!(d >= -657434.0 && d < 2958466.0)) hr = DISP_E_OVERFLOW;
      out.date = d;
      break;
    }
    case VT_CY: {
      const double d = AsDouble(n) * 10000.0;
      if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) hr = DISP_E_OVERFLOW;
      else out.cyVal.int64 = LONGLONG(RoundHalfEven(d));
      break;
    }
    default: return DISP_E_BADVARTYPE;
  }
  return hr;
}

}  // namespace

STDAPI_(void) VariantInit(VARIANTARG* v) {
  if (v) v->vt = VT_EMPTY;
}

STDAPI VariantClear(VARIANTARG* v) {
  if (!v) return E_INVALIDARG;
  if (!IsValidVariantType(v->vt)) return DISP_E_BADVARTYPE;
  if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (v->vt == VT_UNKNOWN && v->punkVal) {
    v->punkVal->Release();
  } else if (v->vt == VT_DISPATCH && v->pdispVal) {
    AsUnknown(v->pdispVal)->Release();
  }
  v->vt = VT_EMPTY;
  return S_OK;
}

STDAPI VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  if (HRESULT hr = VariantClear(dest); FAILED(hr)) return hr;
  if (src->vt & VT_BYREF) {  // references are copied as references
    *dest = *src;
    return S_OK;
  }
  VARIANT copy;
  if (HRESULT hr = CopyPlain(*src, copy); FAILED(hr)) return hr;
  *dest = copy;
  return S_OK;
}

STDAPI VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  VARIANT plain;
  if (HRESULT hr = Dereference(*src, plain); FAILED(hr)) return hr;
  VARIANT copy;
  if (HRESULT hr = CopyPlain(plain, copy); FAILED(hr)) return hr;
  if (HRESULT hr = VariantClear(dest); FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

STDAPI VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID, USHORT flags, VARTYPE vt) {
  return tv::com::NoThrow(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (!dest || !src) return E_INVALIDARG;
    auto& seams = tv::seams::oleaut();
    if (seams.VariantChangeType) return seams.VariantChangeType(dest, src, flags, vt);
    if ((vt & ~VT_TYPEMASK) || !IsBaseType(vt) || vt == VT_VARIANT) return DISP_E_BADVARTYPE;
    if (!IsValidVariantType(dest->vt)) return DISP_E_BADVARTYPE;
    VARIANT plain;
    if (HRESULT hr = Dereference(*src, plain); FAILED(hr)) return hr;
    VARIANT result;
    if (HRESULT hr = Convert(plain, flags, vt, result); FAILED(hr)) {
      if (result.vt == VT_BSTR && result.bstrVal && vt == VT_BSTR) SysFreeString(result.bstrVal);
      return hr;
    }
    // The result is complete (it owns its own copy), so clearing the destination cannot take
    // anything the result still needs, even when the destination is the source.
    VariantClear(dest);
    *dest = result;
    return S_OK;
  });
}

STDAPI VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  return tv::com::NoThrow(E_OUTOFMEMORY, [&]() -> HRESULT {
    return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
  });
}
