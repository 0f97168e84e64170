// The length of a zero-terminated UTF-16 text, for the texts the navigator hands to the host
// (values of the store, the body): they run to thousands of units, so the units are looked at
// many at a time.
#pragma once
#include "win32.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define TV_TEXT_UNITS_SSE2 1
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TV_TEXT_UNITS_ONE_BY_ONE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TV_TEXT_UNITS_ONE_BY_ONE 1
#endif
#endif

namespace msgstore {

// Both scans below first look at the units one by one up to a 32-byte boundary, then at whole
// aligned blocks of 8 or 32 bytes. An aligned block never reaches into another page, so the
// loads past the terminator read only bytes beside it, never memory that could be missing, and
// the scan ends in the block that holds the terminator. The address sanitizer checks every byte
// a load touches, and the thread sanitizer reports the bytes beside a heap block as another
// block's memory, so their builds look at the units one by one.

// Code units of `text` before its first zero unit (0 for null), four units a load.
inline std::size_t TextUnitsByWords(const WCHAR* text) {
  if (!text) return 0;
  const WCHAR* p = text;
#ifndef TV_TEXT_UNITS_ONE_BY_ONE
  if ((reinterpret_cast<std::uintptr_t>(p) & 1) == 0) {
    for (; reinterpret_cast<std::uintptr_t>(p) & 7; ++p)
      if (!*p) return std::size_t(p - text);
    constexpr std::uint64_t kOnes = 0x0001000100010001ULL, kHighs = 0x8000800080008000ULL;
    for (;; p += 4) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if ((w - kOnes) & ~w & kHighs) break;  // a zero unit among the four
    }
  }
#endif
  while (*p) ++p;
  return std::size_t(p - text);
}

// Code units of `text` before its first zero unit (0 for null): sixteen units a step where the
// processor compares eight at once, else as TextUnitsByWords.
inline std::size_t TextUnits(const WCHAR* text) {
#if defined(TV_TEXT_UNITS_SSE2) && !defined(TV_TEXT_UNITS_ONE_BY_ONE)
  if (!text) return 0;
  const WCHAR* p = text;
  if (reinterpret_cast<std::uintptr_t>(p) & 1) return TextUnitsByWords(text);
  for (; reinterpret_cast<std::uintptr_t>(p) & 31; ++p)
    if (!*p) return std::size_t(p - text);
  const __m128i zero = _mm_setzero_si128();
  for (;; p += 16) {
    const __m128i a = _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(p)), zero);
    const __m128i b = _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(p + 8)), zero);
    if (_mm_movemask_epi8(_mm_or_si128(a, b))) {
      const unsigned inA = unsigned(_mm_movemask_epi8(a));
      if (inA) return std::size_t(p - text) + unsigned(__builtin_ctz(inA)) / 2;
      return std::size_t(p - text) + 8 + unsigned(__builtin_ctz(unsigned(_mm_movemask_epi8(b)))) / 2;
    }
  }
#else
  return TextUnitsByWords(text);
#endif
}

}  // namespace msgstore
