// The length of a terminated UTF-16 text, against counting the units one by one: every length
// near the block sizes the scan works in, every alignment, and texts that end right before a
// page the process may not read.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "msgstore/text_units.h"

namespace {

// The scan the build uses, and the one of processors that compare no eight units at once.
using Scan = std::size_t (*)(const WCHAR*);
const Scan kScans[] = {msgstore::TextUnits, msgstore::TextUnitsByWords};

std::size_t Counted(const WCHAR* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

TEST(TextUnits, EveryLengthAtEveryAlignment) {
  std::vector<WCHAR> buffer(200 + 64, 0);
  for (Scan scan : kScans) {
    EXPECT_EQ(0u, scan(nullptr));
    for (std::size_t offset = 0; offset < 32; ++offset) {  // every even byte offset in a 64-byte span
      for (std::size_t length = 0; length <= 200; ++length) {
        WCHAR* text = buffer.data() + offset;
        for (std::size_t i = 0; i < length; ++i) text[i] = WCHAR(i % 3 == 0 ? 0x0100 : 0xFFFF - i);
        text[length] = 0;
        text[length + 1] = 'x';  // units after the terminator do not count
        ASSERT_EQ(Counted(text), scan(text)) << offset << " " << length;
        ASSERT_EQ(length, scan(text));
      }
    }
  }
}

TEST(TextUnits, ZeroBytesInsideUnitsAreNoTerminator) {
  // Units with a zero low or high byte, next to each other across every block boundary.
  std::vector<WCHAR> buffer(100, 0);
  for (Scan scan : kScans) {
    for (std::size_t length = 1; length < 90; ++length) {
      for (std::size_t i = 0; i < length; ++i) buffer[i] = (i & 1) ? WCHAR(0x0100) : WCHAR(0x0001);
      buffer[length] = 0;
      ASSERT_EQ(length, scan(buffer.data())) << length;
    }
  }
}

TEST(TextUnits, TextEndingBeforeAnUnreadablePage) {
  const long page = sysconf(_SC_PAGESIZE);
  void* block = mmap(nullptr, std::size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, block);
  char* second = static_cast<char*>(block) + page;
  ASSERT_EQ(0, mprotect(second, std::size_t(page), PROT_NONE));
  // The terminator is the last unit of the readable page; the text starts at every alignment.
  WCHAR* end = reinterpret_cast<WCHAR*>(second) - 1;
  *end = 0;
  for (Scan scan : kScans) {
    for (std::size_t length = 0; length < 300; ++length) {
      WCHAR* text = end - length;
      for (std::size_t i = 0; i < length; ++i) text[i] = WCHAR('a' + i % 26);
      ASSERT_EQ(length, scan(text)) << length;
    }
  }
  munmap(block, std::size_t(page) * 2);
}

}  // namespace
