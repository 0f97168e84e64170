// An entry's name as the directory load decodes it from the stored 64 bytes, four units at a
// time, checked against the plain reading (units up to the first 0 among the first `maxUnits`);
// and the little-endian fields read as they are stored.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "directory.h"
#include "format.h"
#include "tv/bytes.h"

namespace {

using tv::cfb::EntryName;
namespace fmt = tv::cfb::format;

std::u16string PlainReading(const std::uint8_t* stored, unsigned maxUnits) {
  std::u16string out;
  for (unsigned i = 0; i < maxUnits && i < fmt::kMaxNameUnits; ++i) {
    char16_t c = (char16_t)tv::bytes::Load16(stored + 2 * i);
    if (!c) break;
    out.push_back(c);
  }
  return out;
}

void Store(std::uint8_t* stored, unsigned i, char16_t c) { tv::bytes::Store16(stored + 2 * i, c); }

TEST(EntryNameDecode, MatchesThePlainReadingForEveryEndAndLimit) {
  // Units whose bytes look like 0 or a borrow to a word-at-a-time search: a 0 low or high byte,
  // the top bit set, 1, and the largest unit.
  const char16_t fills[] = {u'A', 0x0100, 0x0001, 0x8000, 0xFF00, 0x00FF, 0xFFFF, 0x7FFF, 0x8001};
  for (char16_t fill : fills) {
    for (unsigned zeroAt = 0; zeroAt <= 32; ++zeroAt) {  // 32: no 0 among the 32 units
      std::uint8_t stored[64];
      for (unsigned i = 0; i < 32; ++i) {
        char16_t c = (char16_t)(fill + i % 3);  // neighbours differ; never 0 (0xFFFF + 1 wraps)
        Store(stored, i, c ? c : (char16_t)1);
      }
      if (zeroAt < 32) Store(stored, zeroAt, 0);
      for (unsigned maxUnits : {0u, 1u, 3u, 4u, 5u, 15u, 16u, 30u, 31u, 40u}) {
        EntryName name;
        name.AssignStored(stored, maxUnits);
        EXPECT_EQ(std::u16string(name.view()), PlainReading(stored, maxUnits))
            << "fill " << (unsigned)fill << ", 0 at " << zeroAt << ", at most " << maxUnits;
      }
    }
  }
}

TEST(EntryNameDecode, ANameReplacedByAShorterOneShowsOnlyTheShorter) {
  std::uint8_t stored[64] = {};
  const std::u16string longName = u"__substg1.0_0037001F";
  for (unsigned i = 0; i < longName.size(); ++i) Store(stored, i, longName[i]);
  EntryName name;
  name.AssignStored(stored, 31);
  EXPECT_EQ(std::u16string(name.view()), longName);
  std::memset(stored, 0, sizeof stored);
  Store(stored, 0, u'x');
  name.AssignStored(stored, 31);
  EXPECT_EQ(std::u16string(name.view()), u"x");
}

// The key of a name: every unit upper-cased, high byte first.
std::string PlainKey(const std::u16string& name) {
  std::string out;
  for (char16_t c : name) {
    char16_t u = tv::cfb::UpperCase(c);
    out.push_back((char)(u >> 8));
    out.push_back((char)(u & 0xFF));
  }
  return out;
}

TEST(NameKeyFromName, EveryUnitAtEveryPlaceGivesThePlainKey) {
  // Every unit below 0x200 (the ASCII ones go eight or four at a time, the others one by one), and a few
  // above, at each place of names of every length, among letters of both cases.
  std::vector<char16_t> units;
  for (unsigned c = 1; c < 0x200; ++c) units.push_back((char16_t)c);
  for (char16_t c : {u'\u03B1', u'\u0430', u'\uFF41', u'\uFFFF'}) units.push_back(c);
  for (unsigned length = 1; length <= fmt::kMaxNameUnits; ++length) {
    for (char16_t c : units) {
      for (unsigned at = 0; at < length; ++at) {
        std::u16string name;
        for (unsigned i = 0; i < length; ++i) name.push_back(i == at ? c : (char16_t)(i % 2 ? u'a' + i % 26 : u'Z' - i % 26));
        tv::cfb::NameKey key;
        ASSERT_TRUE(key.Set(name));
        ASSERT_EQ(key.len, length);
        ASSERT_EQ(std::string((const char*)key.bytes, 2u * length), PlainKey(name))
            << "unit " << (unsigned)c << " at " << at << " of " << length;
      }
    }
  }
  tv::cfb::NameKey tooLong;
  EXPECT_FALSE(tooLong.Set(std::u16string(fmt::kMaxNameUnits + 1, u'a')));
}

// The key made from an entry's stored bytes (units past the name left as the writer left them)
// equals the key made from the name alone, bytes and hash, whatever the units are.
TEST(NameKeyFromStored, EqualsTheKeyOfTheName) {
  const char16_t fills[] = {u'a', u'Z', 0x7F, 0x80, 0xE9, 0x100, 0x3B1, 0x7FFF, 0x8000, 0xFFFF, 0x0001};
  unsigned seed = 1;
  for (unsigned length = 0; length <= fmt::kMaxNameUnits; ++length) {
    for (char16_t fill : fills) {
      for (unsigned at = 0; at < std::max(length, 1u); ++at) {
        std::uint8_t stored[64];
        for (unsigned i = 0; i < 32; ++i) {
          seed = seed * 1103515245u + 12345u;
          Store(stored, i, (char16_t)(seed >> 9));  // past the name: anything
        }
        std::u16string name;
        for (unsigned i = 0; i < length; ++i) {
          char16_t c = i == at ? fill : (char16_t)(i % 2 ? u'a' + i % 26 : u'0' + i % 10);
          Store(stored, i, c);
          name.push_back(c);
        }
        tv::cfb::NameKey fromName, fromStored;
        ASSERT_TRUE(fromName.Set(name));
        fromStored.SetStored(stored, name);
        ASSERT_EQ(fromStored.len, length);
        ASSERT_EQ(std::memcmp(fromStored.bytes, fromName.bytes, sizeof fromName.bytes), 0) << "fill " << (unsigned)fill << " at " << at;
        ASSERT_EQ(fromStored.Hash(), fromName.Hash());
        ASSERT_TRUE(fromStored == fromName);
      }
    }
  }
}

// The key of a zero-terminated name equals the key of the same units given with their length,
// bytes and hash, for every length up to 31 at every place in a 16-byte block, with units past
// the terminator that are not zero; 32 units or more are refused. Each name ends just before an
// inaccessible page, so a scan that read past the block of its terminator would fault.
TEST(NameKeyFromTerminated, EqualsTheKeyOfTheNameAtEveryPlace) {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* map = ::mmap(nullptr, (std::size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(::mprotect((std::uint8_t*)map + page, (std::size_t)page, PROT_NONE), 0);
  std::uint8_t* const end = (std::uint8_t*)map + page;  // the first byte that cannot be read
  const char16_t fills[] = {u'a', u'Z', u'0', 0x7F, 0x80, 0xE9, 0xFF, 0x100, 0x3B1, 0x8000, 0xFFFF};
  for (char16_t fill : fills) {
    for (unsigned length = 0; length <= fmt::kMaxNameUnits + 2; ++length) {
      for (unsigned slack = 0; slack < 16; slack += 2) {  // bytes between the terminator and the page's end
        char16_t* name = (char16_t*)(end - slack - 2 * (length + 1));
        std::memset(end - 256, 0x5A, 256);  // not zero, before and after the name
        std::u16string plain;
        for (unsigned i = 0; i < length; ++i) {
          const char16_t c = i == length / 2 ? fill : (char16_t)(i % 2 ? u'a' + i % 26 : u'A' + i % 26);
          name[i] = c;
          plain.push_back(c);
        }
        name[length] = 0;
        tv::cfb::NameKey fromTerminated(tv::cfb::NameKey::Unset{}), fromName;
        const bool made = fromTerminated.SetTerminated(name);
        if (length > fmt::kMaxNameUnits) {
          EXPECT_FALSE(made) << length << " units";
          continue;
        }
        ASSERT_TRUE(made) << length << " units, " << slack << " bytes before the page's end";
        ASSERT_TRUE(fromName.Set(plain));
        ASSERT_EQ(fromTerminated.len, length);
        ASSERT_EQ(std::memcmp(fromTerminated.bytes, fromName.bytes, sizeof fromName.bytes), 0)
            << "fill " << (unsigned)fill << ", " << length << " units, " << slack << " bytes before the end";
        ASSERT_EQ(fromTerminated.Hash(), fromName.Hash());
      }
    }
  }
  // A name that runs on past 31 units to the end of the readable page (no terminator there at
  // all would fault: the scan must stop at 32 units).
  char16_t* longName = (char16_t*)(end - 2 * 40);
  for (unsigned i = 0; i < 39; ++i) longName[i] = u'x';
  longName[39] = 0;
  tv::cfb::NameKey key;
  EXPECT_FALSE(key.SetTerminated(longName));
  ::munmap(map, (std::size_t)page * 2);
}

// Two keys order as their names do (CompareNames): for names of every length that differ in
// one unit at any place, by the unit's high byte or its low one, either way round, and for
// equal names.
TEST(NameKeyOrder, AgreesWithTheNamesOrderAtEveryPlace) {
  const char16_t pairs[][2] = {{u'a', u'b'}, {u'A', u'b'}, {u'Z', u'a'}, {0x0141, 0x0241}, {0x01FF, 0x0200},
                               {0x00FF, 0x0100}, {u'0', u'_'}, {0x0430, 0x0431}, {0x7FFF, 0x8000}, {0xFFFE, 0xFFFF}};
  for (unsigned length = 1; length <= fmt::kMaxNameUnits; ++length) {
    for (unsigned at = 0; at < length; ++at) {
      for (const auto& pr : pairs) {
        std::u16string a, b;
        for (unsigned i = 0; i < length; ++i) {
          const char16_t c = (char16_t)(u'_' + i % 7);
          a.push_back(i == at ? pr[0] : c);
          b.push_back(i == at ? pr[1] : c);
        }
        tv::cfb::NameKey ka, kb;
        ASSERT_TRUE(ka.Set(a));
        ASSERT_TRUE(kb.Set(b));
        const int want = tv::cfb::CompareNames(a, b);
        EXPECT_EQ(ka < kb, want < 0) << "length " << length << ", unit " << at << ", " << (unsigned)pr[0] << " against " << (unsigned)pr[1];
        EXPECT_EQ(kb < ka, want > 0) << "length " << length << ", unit " << at << ", " << (unsigned)pr[1] << " against " << (unsigned)pr[0];
        EXPECT_EQ(ka == kb, want == 0) << "length " << length << ", unit " << at;
        EXPECT_FALSE(ka < ka);
      }
    }
  }
  // Shorter first, whatever the units.
  tv::cfb::NameKey shortKey, longKey;
  ASSERT_TRUE(shortKey.Set(u"\uFFFF\uFFFF"));
  ASSERT_TRUE(longKey.Set(u"aaa"));
  EXPECT_TRUE(shortKey < longKey);
  EXPECT_FALSE(longKey < shortKey);
}

TEST(LittleEndianFields, ReadAsStored) {
  const std::uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  fmt::Le64 v64;
  std::memcpy(v64.b, bytes, 8);
  EXPECT_EQ(v64.get(), 0xEFCDAB8967452301ull);
  fmt::Le64 back;
  back.set(0xEFCDAB8967452301ull);
  EXPECT_EQ(std::memcmp(back.b, bytes, 8), 0);
  fmt::Le32 v32;
  std::memcpy(v32.b, bytes, 4);
  EXPECT_EQ(v32.get(), 0x67452301u);
}

}  // namespace
