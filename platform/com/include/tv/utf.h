// UTF-8 <-> UTF-16: the one codec of the code base, header-only so that every layer reaches it,
// the Windows build (where of platform/ only the message layer is compiled) included.
//
// What an ill-formed part of the input becomes is the caller's choice, a UtfPolicy. What counts
// as ill-formed, and how far an ill-formed part reaches, is the same for every policy: UTF-8
// sequences are those of the Unicode standard (no overlong forms, no surrogate code points, none
// past U+10FFFF), and an ill-formed part is a "maximal subpart" (the longest start of a
// well-formed sequence, else one byte), the unit that Unicode recommends replacing by one U+FFFD
// and that MultiByteToWideChar(CP_UTF8) replaces. In UTF-16 an ill-formed part is an unpaired
// surrogate. U+0000 is a character like any other (a NUL byte is the unit 0 and back).
//
//   policy        UTF-8 -> UTF-16, per ill-formed part     UTF-16 -> UTF-8, per unpaired surrogate
//   kReplace      U+FFFD                                   EF BF BD (U+FFFD)
//   kFail         the conversion fails                     the conversion fails
//   kEscapeBytes  each byte b as the lone surrogate        U+DC80..U+DCFF as the byte it stands for,
//                 U+DC00 + b (b is 0x80-0xFF)              other surrogates as U+FFFD
//   kWtf8Latin1   an encoded surrogate (ED A0-BF xx) is    the surrogate in its three-byte form,
//                 that surrogate; each other byte b is     so any UTF-16 text survives a trip
//                 the character U+00 b (Latin-1)           through UTF-8 unchanged
//
// kReplace and kFail are MultiByteToWideChar / WideCharToMultiByte with CP_UTF8 and no flags,
// resp. MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS. kEscapeBytes is for native file names: a
// name in any 8-bit encoding gives back its bytes. kWtf8Latin1 is the registry files' reading of
// UTF-8 files, which predates this codec: files written as generalized UTF-8 keep their lone
// surrogates, and hand-made files in Latin-1 keep their accented letters.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#ifdef _WIN32
#include "win32.h"
#else
#include "tv/base.h"
#endif

// A UTF-16 text in the system's 16-bit character type (char16_t here, wchar_t on Windows).
using WString = std::basic_string<WCHAR>;

namespace tv {

enum class UtfPolicy : unsigned char { kReplace, kFail, kEscapeBytes, kWtf8Latin1 };

// The UTF-8 sequence that starts at p[0] (n >= 1 bytes are readable): when well-formed, `len` is
// its length and `cp` its code point; otherwise `len` is 0 and `bad` the length of the maximal
// ill-formed subpart (1 to 3). With `surrogates`, ED A0-BF 80-BF is well-formed and decodes to
// its surrogate code point.
struct Utf8Sequence {
  unsigned len;
  unsigned bad;
  char32_t cp;
};
inline Utf8Sequence Utf8At(const unsigned char* p, std::size_t n, bool surrogates = false) {
  const unsigned char c = p[0];
  if (c < 0x80) return {1, 0, c};
  unsigned len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED && !surrogates) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, 0};
  }
  for (unsigned k = 1; k < len; ++k) {
    if (k >= n) return {0, k, 0};
    const unsigned char b = p[k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, k, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {len, 0, cp};
}

// The UTF-16 character that starts at s[0] (n >= 1 units are readable): its length in units (1
// or 2) and code point; `lone` when s[0] is an unpaired surrogate (then cp is that unit).
struct Utf16Sequence {
  unsigned len;
  bool lone;
  char32_t cp;
};
inline Utf16Sequence Utf16At(const WCHAR* s, std::size_t n) {
  const char32_t c = static_cast<char32_t>(s[0]);
  if (c < 0xD800 || c > 0xDFFF) return {1, false, c};
  if (c <= 0xDBFF && n > 1 && s[1] >= 0xDC00 && s[1] <= 0xDFFF)
    return {2, false, 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(s[1]) - 0xDC00)};
  return {1, true, c};
}

// Writes the UTF-8 form of cp (up to U+10FFFF; a surrogate gets its three-byte form) at d and
// answers the end.
inline char* PutUtf8(char* d, char32_t c) {
  if (c < 0x80) {
    *d++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *d++ = static_cast<char>(0xC0 | (c >> 6));
    *d++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (c >> 12));
    *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (c >> 18));
    *d++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return d;
}
inline void AppendUtf8(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, PutUtf8(buf, c));
}

// Writes the UTF-16 form of cp (up to U+10FFFF) at d and answers the end.
inline WCHAR* PutUtf16(WCHAR* d, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    *d++ = static_cast<WCHAR>(0xD800 + (c >> 10));
    *d++ = static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
  } else {
    *d++ = static_cast<WCHAR>(c);
  }
  return d;
}
inline void AppendUtf16(WString& out, char32_t c) {
  WCHAR buf[2];
  out.append(buf, PutUtf16(buf, c));
}

// UTF-8 to UTF-16 under `policy`; `out` is replaced. False only under kFail, with *badAt (when
// given) the offset of the first byte of the first ill-formed part; `out` is then empty.
inline bool Utf8ToUtf16(const char* in, std::size_t n, UtfPolicy policy, WString& out, std::size_t* badAt = nullptr) {
  // Never more units than bytes: a four-byte sequence gives two, an ill-formed part at most one
  // per byte.
  out.resize(n);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
  WCHAR* d = out.data();
  const bool surrogates = policy == UtfPolicy::kWtf8Latin1;
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      *d++ = static_cast<WCHAR>(p[i++]);
      continue;
    }
    const Utf8Sequence s = Utf8At(p + i, n - i, surrogates);
    if (s.len) {
      d = PutUtf16(d, s.cp);
      i += s.len;
      continue;
    }
    switch (policy) {
      case UtfPolicy::kReplace:
        *d++ = static_cast<WCHAR>(0xFFFD);
        break;
      case UtfPolicy::kFail:
        if (badAt) *badAt = i;
        out.clear();
        return false;
      case UtfPolicy::kEscapeBytes:
        for (unsigned k = 0; k < s.bad; ++k) *d++ = static_cast<WCHAR>(0xDC00 + p[i + k]);
        break;
      case UtfPolicy::kWtf8Latin1:
        for (unsigned k = 0; k < s.bad; ++k) *d++ = static_cast<WCHAR>(p[i + k]);
        break;
    }
    i += s.bad;
  }
  out.resize(static_cast<std::size_t>(d - out.data()));
  return true;
}
inline bool Utf8ToUtf16(std::string_view in, UtfPolicy policy, WString& out, std::size_t* badAt = nullptr) {
  return Utf8ToUtf16(in.data(), in.size(), policy, out, badAt);
}

// UTF-16 to UTF-8 under `policy`; `out` is replaced. False only under kFail, with *badAt (when
// given) the index of the first unpaired surrogate; `out` is then empty.
inline bool Utf16ToUtf8(const WCHAR* in, std::size_t n, UtfPolicy policy, std::string& out,
                        std::size_t* badAt = nullptr) {
  out.resize(3 * n);  // three bytes per unit at most (a pair gives four)
  char* d = out.data();
  std::size_t i = 0;
  while (i < n) {
    if (in[i] < 0x80) {
      *d++ = static_cast<char>(in[i++]);
      continue;
    }
    const Utf16Sequence s = Utf16At(in + i, n - i);
    i += s.len;
    if (!s.lone) {
      d = PutUtf8(d, s.cp);
      continue;
    }
    switch (policy) {
      case UtfPolicy::kFail:
        if (badAt) *badAt = i - 1;
        out.clear();
        return false;
      case UtfPolicy::kEscapeBytes:
        if (s.cp >= 0xDC80 && s.cp <= 0xDCFF) {
          *d++ = static_cast<char>(s.cp - 0xDC00);
          break;
        }
        [[fallthrough]];
      case UtfPolicy::kReplace:
        d = PutUtf8(d, 0xFFFD);
        break;
      case UtfPolicy::kWtf8Latin1:
        d = PutUtf8(d, s.cp);
        break;
    }
  }
  out.resize(static_cast<std::size_t>(d - out.data()));
  return true;
}

// Whether `bytes` is well-formed UTF-8 throughout; when not, *badAt (when given) is the offset of
// its first ill-formed part.
inline bool IsUtf8(std::string_view bytes, std::size_t* badAt = nullptr) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence s = Utf8At(p + i, bytes.size() - i);
    if (!s.len) {
      if (badAt) *badAt = i;
      return false;
    }
    i += s.len;
  }
  return true;
}

// The conversions of the platform layer (native paths, registry files, diagnostics), where a
// failure is no answer: every policy but kFail. Their default, kEscapeBytes, lets native names
// in any encoding round-trip.
inline WString FromUtf8(std::string_view s, UtfPolicy policy = UtfPolicy::kEscapeBytes) {
  WString out;
  Utf8ToUtf16(s, policy, out);
  return out;
}
inline std::string ToUtf8(const WCHAR* s, std::size_t n, UtfPolicy policy = UtfPolicy::kEscapeBytes) {
  std::string out;
  Utf16ToUtf8(s, n, policy, out);
  return out;
}
inline std::string ToUtf8(const WString& s, UtfPolicy policy = UtfPolicy::kEscapeBytes) {
  return ToUtf8(s.data(), s.size(), policy);
}
inline std::string ToUtf8(const WCHAR* s, UtfPolicy policy = UtfPolicy::kEscapeBytes) {
  std::size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return ToUtf8(s, n, policy);
}

}  // namespace tv
