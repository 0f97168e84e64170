// The first zero unit of a text, against counting the units one by one: every length near the
// block sizes the search works in, at every byte alignment, with zero bytes inside units, and
// with the text ending at the last readable unit before a page the process may not read (so a
// unit read past the bound or the terminator crashes the test).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "tv/zero_unit.h"

namespace {

std::size_t Counted(const unsigned char* b, std::size_t maxUnits) {
  std::size_t n = 0;
  while (n < maxUnits && (b[2 * n] || b[2 * n + 1])) ++n;
  return n;
}

// Two pages, the second unreadable: `End()` is the first byte of the unreadable one.
struct GuardedPage {
  std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  unsigned char* base = nullptr;
  GuardedPage() {
    void* p = mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base = static_cast<unsigned char*>(p);
    if (mprotect(base + page, page, PROT_NONE) != 0) {
      munmap(base, page * 2);
      base = nullptr;
    }
  }
  ~GuardedPage() {
    if (base) munmap(base, page * 2);
  }
  unsigned char* End() const { return base + page; }
};

TEST(ZeroUnit, BoundedFindsTheFirstZeroUnitAndReadsNothingPastTheBound) {
  GuardedPage guard;
  ASSERT_NE(nullptr, guard.base);
  // Units with a zero low or a zero high byte are no zero unit; the byte offset runs over every
  // alignment, odd ones included (stored units lie at any offset of a stream).
  const std::uint16_t fill[] = {0x0100, 0x0001, 0xFFFF, 0x8000, 0x0080, 'a'};
  for (std::size_t units = 0; units <= 80; ++units) {
    for (std::size_t skew = 0; skew < 2; ++skew) {
      unsigned char* b = guard.End() - 2 * units - skew;  // the last unit ends at the guard page
      for (std::size_t zeroAt = 0; zeroAt <= units; ++zeroAt) {
        for (std::size_t i = 0; i < units; ++i) {
          const std::uint16_t u = i == zeroAt ? 0 : fill[(i + units) % 6];
          b[2 * i] = (unsigned char)u;
          b[2 * i + 1] = (unsigned char)(u >> 8);
        }
        // zeroAt == units: no zero unit among them, the answer is the bound.
        ASSERT_EQ(zeroAt, tv::FindZeroUnit(b, units)) << units << " " << skew;
        ASSERT_EQ(Counted(b, units), zeroAt);
        // A smaller bound ends the search there.
        if (units) {
          ASSERT_EQ(std::min(zeroAt, units - 1), tv::FindZeroUnit(b, units - 1));
        }
      }
    }
  }
  EXPECT_EQ(0u, tv::FindZeroUnit(nullptr, 0));
}

TEST(ZeroUnit, TerminatedReadsNothingPastTheTerminatorOrTheBound) {
  GuardedPage guard;
  ASSERT_NE(nullptr, guard.base);
  char16_t* end = reinterpret_cast<char16_t*>(guard.End());
  end[-1] = 0;  // the terminator is the last readable unit
  for (std::size_t length = 0; length < 100; ++length) {
    char16_t* text = end - 1 - length;
    for (std::size_t i = 0; i < length; ++i) text[i] = char16_t(i % 2 ? 0x0100 : 0x0001);
    ASSERT_EQ(length, tv::TerminatedUnits(text)) << length;
    ASSERT_EQ(length, tv::TerminatedUnits(text, length + 5));
    if (length) {
      ASSERT_EQ(length - 1, tv::TerminatedUnits(text, length - 1));
    }
  }
  // No terminator: the bound alone ends the search, at the last readable unit.
  for (std::size_t length = 1; length < 40; ++length) {
    char16_t* text = end - length;
    for (std::size_t i = 0; i < length; ++i) text[i] = u'x';
    ASSERT_EQ(length, tv::TerminatedUnits(text, length));
  }
  EXPECT_EQ(0u, tv::TerminatedUnits(static_cast<const char16_t*>(nullptr)));
}

}  // namespace
