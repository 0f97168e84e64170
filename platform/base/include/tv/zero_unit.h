// The first zero 16-bit unit of a UTF-16 text: the one search for a text's end in every layer.
//
//   * FindZeroUnit(units, maxUnits): the index of the first zero unit among the `maxUnits` units
//     at `units` (any alignment; a unit is two bytes in memory order, so stored little-endian
//     bytes and WCHAR texts alike), or maxUnits when there is none. All `maxUnits` units must be
//     readable; none past them is read. Many units are compared at a time.
//   * TerminatedUnits(text[, maxUnits]): the units of a zero-terminated text before its
//     terminator (0 for null), looking at no more than `maxUnits` when given. No unit past the terminator is read, so
//     the units are looked at one by one: nothing says how far the text's memory reaches.
//
// Header-only, no allocation; usable in every layer and in both builds.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tv {

inline std::size_t FindZeroUnit(const void* units, std::size_t maxUnits) {
  const auto* b = static_cast<const unsigned char*>(units);
  std::size_t i = 0;
#if defined(__SSE2__)
  // Thirty-two units a step: four compares of eight 16-bit lanes with zero; each zero lane sets
  // two bits of a mask, the lowest of them the first zero unit's.
  const __m128i zero = _mm_setzero_si128();
  const auto lanes = [&](std::size_t at) {
    return _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * at)), zero);
  };
  const auto mask = [](__m128i v) { return unsigned(_mm_movemask_epi8(v)); };
  for (; i + 32 <= maxUnits; i += 32) {
    const __m128i z0 = lanes(i), z1 = lanes(i + 8), z2 = lanes(i + 16), z3 = lanes(i + 24);
    if (mask(_mm_or_si128(_mm_or_si128(z0, z1), _mm_or_si128(z2, z3)))) {
      if (const unsigned m = mask(z0) | mask(z1) << 16) return i + unsigned(std::countr_zero(m)) / 2;
      return i + 16 + unsigned(std::countr_zero(mask(z2) | mask(z3) << 16)) / 2;
    }
  }
  for (; i + 8 <= maxUnits; i += 8)
    if (const unsigned m = mask(lanes(i))) return i + unsigned(std::countr_zero(m)) / 2;
#else
  if constexpr (std::endian::native == std::endian::little) {
    // Four units a word: (w - 0x0001...) & ~w & 0x8000... flags the zero lanes, and the lowest
    // flag is the first zero lane (a borrow only runs upwards from a zero lane).
    for (; i + 4 <= maxUnits; i += 4) {
      std::uint64_t w;
      std::memcpy(&w, b + 2 * i, sizeof w);
      if (const std::uint64_t z = (w - 0x0001000100010001ull) & ~w & 0x8000800080008000ull)
        return i + unsigned(std::countr_zero(z)) / 16;
    }
  }
#endif
  for (; i < maxUnits; ++i)
    if (!(b[2 * i] | b[2 * i + 1])) return i;
  return maxUnits;
}

template <class Unit>
  requires(sizeof(Unit) == 2)
inline std::size_t TerminatedUnits(const Unit* text) {
  if (!text) return 0;
  // Four units a step, each read only after the one before it was found not to be zero.
  const Unit* p = text;
  for (;; p += 4) {
    if (!p[0]) break;
    if (!p[1]) return std::size_t(p - text) + 1;
    if (!p[2]) return std::size_t(p - text) + 2;
    if (!p[3]) return std::size_t(p - text) + 3;
  }
  return std::size_t(p - text);
}

template <class Unit>
  requires(sizeof(Unit) == 2)
inline std::size_t TerminatedUnits(const Unit* text, std::size_t maxUnits) {
  if (!text) return 0;
  std::size_t n = 0;
  // As above, with one check of the bound for four units.
  for (; n + 4 <= maxUnits; n += 4) {
    if (!text[n]) return n;
    if (!text[n + 1]) return n + 1;
    if (!text[n + 2]) return n + 2;
    if (!text[n + 3]) return n + 3;
  }
  for (; n < maxUnits; ++n)
    if (!text[n]) return n;
  return maxUnits;
}

}  // namespace tv
