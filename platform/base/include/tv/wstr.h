// The C run-time's wide-string functions for 16-bit WCHAR texts.
//
// On Windows these are the CRT's own (wchar_t is 16 bits there). Here wchar_t is 32 bits, so we
// provide overloads taking char16_t; they behave as the Windows CRT documents, including the
// "_s" variants' results (0, EINVAL, ERANGE, STRUNCATE) and their truncation rules.
#pragma once
#include <cerrno>
#include <cstddef>
#include "tv/base.h"

#ifndef STRUNCATE
#define STRUNCATE 80
#endif
#ifndef _TRUNCATE
#define _TRUNCATE ((std::size_t)-1)
#endif
typedef int errno_t;

inline std::size_t wcslen(const WCHAR* s) { return tv::wlen(s); }

inline int wcscmp(const WCHAR* a, const WCHAR* b) {
  while (*a && *a == *b) { ++a; ++b; }
  return (int)(unsigned)*a - (int)(unsigned)*b;
}

inline int wcsncmp(const WCHAR* a, const WCHAR* b, std::size_t n) {
  for (; n; --n, ++a, ++b) {
    if (*a != *b) return (int)(unsigned)*a - (int)(unsigned)*b;
    if (!*a) return 0;
  }
  return 0;
}

inline WCHAR tv_ascii_lower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? (WCHAR)(c + 32) : c; }

// Case-insensitive comparison folding ASCII letters, as the CRT does in the "C" locale.
inline int _wcsicmp(const WCHAR* a, const WCHAR* b) {
  while (*a && tv_ascii_lower(*a) == tv_ascii_lower(*b)) { ++a; ++b; }
  return (int)(unsigned)tv_ascii_lower(*a) - (int)(unsigned)tv_ascii_lower(*b);
}

inline const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
  const WCHAR* last = nullptr;
  for (;; ++s) {
    if (*s == c) last = s;
    if (!*s) return last;
  }
}
inline WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }

inline const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  for (;; ++s) {
    if (*s == c) return s;
    if (!*s) return nullptr;
  }
}
inline WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }

inline errno_t wcscpy_s(WCHAR* dst, std::size_t size, const WCHAR* src) {
  if (!dst || size == 0) return EINVAL;
  if (!src) { dst[0] = 0; return EINVAL; }
  std::size_t n = tv::wlen(src);
  if (n >= size) { dst[0] = 0; return ERANGE; }
  for (std::size_t i = 0; i <= n; ++i) dst[i] = src[i];
  return 0;
}

// wcsncpy_s with count _TRUNCATE copies what fits and answers STRUNCATE when it cut.
inline errno_t wcsncpy_s(WCHAR* dst, std::size_t size, const WCHAR* src, std::size_t count) {
  if (!dst || size == 0) return EINVAL;
  if (!src) { dst[0] = 0; return EINVAL; }
  std::size_t n = 0;
  while (n < count && src[n]) ++n;
  if (n >= size) {
    if (count != _TRUNCATE) { dst[0] = 0; return ERANGE; }
    n = size - 1;
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
    dst[n] = 0;
    return STRUNCATE;
  }
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  dst[n] = 0;
  return 0;
}

inline errno_t wcscat_s(WCHAR* dst, std::size_t size, const WCHAR* src) {
  if (!dst || size == 0) return EINVAL;
  if (!src) { dst[0] = 0; return EINVAL; }
  std::size_t d = 0;
  while (d < size && dst[d]) ++d;
  if (d == size) { dst[0] = 0; return EINVAL; }
  std::size_t n = tv::wlen(src);
  if (d + n >= size) { dst[0] = 0; return ERANGE; }
  for (std::size_t i = 0; i <= n; ++i) dst[d + i] = src[i];
  return 0;
}

inline errno_t wcsncat_s(WCHAR* dst, std::size_t size, const WCHAR* src, std::size_t count) {
  if (!dst || size == 0) return EINVAL;
  if (!src) { dst[0] = 0; return EINVAL; }
  std::size_t d = 0;
  while (d < size && dst[d]) ++d;
  if (d == size) { dst[0] = 0; return EINVAL; }
  std::size_t n = 0;
  while (n < count && src[n]) ++n;
  if (d + n >= size) {
    if (count != _TRUNCATE) { dst[0] = 0; return ERANGE; }
    n = size - 1 - d;
    for (std::size_t i = 0; i < n; ++i) dst[d + i] = src[i];
    dst[d + n] = 0;
    return STRUNCATE;
  }
  for (std::size_t i = 0; i < n; ++i) dst[d + i] = src[i];
  dst[d + n] = 0;
  return 0;
}

// _wcslwr_s lowers ASCII letters in place, as in the "C" locale.
inline errno_t _wcslwr_s(WCHAR* s, std::size_t size) {
  if (!s) return EINVAL;
  std::size_t n = 0;
  while (n < size && s[n]) ++n;
  if (n == size) { if (size) s[0] = 0; return EINVAL; }
  for (std::size_t i = 0; i < n; ++i) s[i] = tv_ascii_lower(s[i]);
  return 0;
}
