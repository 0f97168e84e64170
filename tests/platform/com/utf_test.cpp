// The one UTF-8 <-> UTF-16 codec (tv/utf.h) over the hard cases, under each of its policies.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "utf_cases.h"
#include "tv/utf.h"

namespace {

using tv::UtfPolicy;

// A UTF-16 text from code units (a literal cannot hold a lone surrogate).
std::u16string U(std::initializer_list<unsigned> units) {
  std::u16string s;
  for (unsigned u : units) s.push_back(char16_t(u));
  return s;
}

constexpr std::size_t kWhole = std::string::npos;  // kFail converts the whole text

std::string Hex(const std::string& b) {
  std::string out;
  char buf[4];
  for (unsigned char c : b) std::snprintf(buf, sizeof buf, "%02X ", c), out += buf;
  return out;
}

struct Utf8Case {
  std::string bytes;
  std::u16string replace;   // kReplace
  std::size_t failAt;       // kFail: offset of the first ill-formed part, kWhole when none
  std::u16string escape;    // kEscapeBytes
  std::u16string wtf8;      // kWtf8Latin1
};

const Utf8Case kUtf8Cases[] = {
    {"A", u"A", kWhole, u"A", u"A"},
    {"\xC3\xA9", u"\u00E9", kWhole, u"\u00E9", u"\u00E9"},
    {"\xE2\x82\xAC", u"\u20AC", kWhole, u"\u20AC", u"\u20AC"},
    {"\xF0\x9F\x98\x80", U({0xD83D, 0xDE00}), kWhole, U({0xD83D, 0xDE00}), U({0xD83D, 0xDE00})},
    {std::string("a\0b", 3), U({'a', 0, 'b'}), kWhole, U({'a', 0, 'b'}), U({'a', 0, 'b'})},
    // Overlong forms: the lead byte is a part of its own, each continuation byte another.
    {"\xC0\xAF", u"\uFFFD\uFFFD", 0, U({0xDCC0, 0xDCAF}), u"\u00C0\u00AF"},
    {"\xC0\x80", u"\uFFFD\uFFFD", 0, U({0xDCC0, 0xDC80}), u"\u00C0\u0080"},
    {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", 0, U({0xDCE0, 0xDC80, 0xDCAF}), u"\u00E0\u0080\u00AF"},
    {"\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", 0, U({0xDCF0, 0xDC8F, 0xDCBF, 0xDCBF}), u"\u00F0\u008F\u00BF\u00BF"},
    // Surrogates encoded in UTF-8: ill-formed, except that kWtf8Latin1 takes them as surrogates
    // (so a pair encoded half by half is that pair again).
    {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", 0, U({0xDCED, 0xDCA0, 0xDC80}), U({0xD800})},
    {"\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD", 0, U({0xDCED, 0xDCBF, 0xDCBF}), U({0xDFFF})},
    {"\xED\xA0\xBD\xED\xB8\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", 0,
     U({0xDCED, 0xDCA0, 0xDCBD, 0xDCED, 0xDCB8, 0xDC80}), U({0xD83D, 0xDE00})},
    // Past U+10FFFF.
    {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", 0, U({0xDCF4, 0xDC90, 0xDC80, 0xDC80}), u"\u00F4\u0090\u0080\u0080"},
    {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", 0, U({0xDCF5, 0xDC80, 0xDC80, 0xDC80}), u"\u00F5\u0080\u0080\u0080"},
    // Truncated sequences: the start of a sequence is one part however long it is.
    {"\xF0\x9F\x98", u"\uFFFD", 0, U({0xDCF0, 0xDC9F, 0xDC98}), u"\u00F0\u009F\u0098"},
    {"\xE2\x82" "A", u"\uFFFDA", 0, U({0xDCE2, 0xDC82, 'A'}), u"\u00E2\u0082A"},
    {"x\xC3", u"x\uFFFD", 1, U({'x', 0xDCC3}), u"x\u00C3"},
    {"\x80", u"\uFFFD", 0, U({0xDC80}), u"\u0080"},
    {"\xFF\xFE", u"\uFFFD\uFFFD", 0, U({0xDCFF, 0xDCFE}), u"\u00FF\u00FE"},
    {"caf\xE9 ok", u"caf\uFFFD ok", 3, U({'c', 'a', 'f', 0xDCE9, ' ', 'o', 'k'}), u"caf\u00E9 ok"},
    {"ab\xE2\x82\xAC\xF0\x9F\x98\xC3\xA9", u"ab\u20AC\uFFFD\u00E9", 5,
     U({'a', 'b', 0x20AC, 0xDCF0, 0xDC9F, 0xDC98, 0xE9}), u"ab\u20AC\u00F0\u009F\u0098\u00E9"},
};

TEST(Utf, Utf8ToUtf16UnderEachPolicy) {
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(Hex(c.bytes));
    WString out;
    ASSERT_TRUE(tv::Utf8ToUtf16(c.bytes, UtfPolicy::kReplace, out));
    EXPECT_EQ(c.replace, out);
    EXPECT_EQ(c.escape, tv::FromUtf8(c.bytes, UtfPolicy::kEscapeBytes));
    EXPECT_EQ(c.escape, tv::FromUtf8(c.bytes));  // the default
    EXPECT_EQ(c.wtf8, tv::FromUtf8(c.bytes, UtfPolicy::kWtf8Latin1));
    std::size_t at = 12345;
    out = u"stale";
    const bool whole = tv::Utf8ToUtf16(c.bytes, UtfPolicy::kFail, out, &at);
    EXPECT_EQ(c.failAt == kWhole, whole);
    if (whole) {
      EXPECT_EQ(c.replace, out);
    } else {
      EXPECT_EQ(c.failAt, at);
      EXPECT_TRUE(out.empty());
    }
    std::size_t badAt = 12345;
    EXPECT_EQ(whole, tv::IsUtf8(c.bytes, &badAt));
    if (!whole) {
      EXPECT_EQ(c.failAt, badAt);
    }
  }
}

struct Utf16Case {
  std::u16string text;
  std::string replace;    // kReplace
  std::size_t failAt;     // kFail: index of the first unpaired surrogate, kWhole when none
  std::string escape;     // kEscapeBytes
  std::string wtf8;       // kWtf8Latin1
};

const Utf16Case kUtf16Cases[] = {
    {u"A", "A", kWhole, "A", "A"},
    {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC", kWhole, "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
    {u"\U0001F600", "\xF0\x9F\x98\x80", kWhole, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {U({'a', 0, 'b'}), std::string("a\0b", 3), kWhole, std::string("a\0b", 3), std::string("a\0b", 3)},
    {U({'a', 0xD800}), "a\xEF\xBF\xBD", 1, "a\xEF\xBF\xBD", "a\xED\xA0\x80"},
    {U({0xD800, 'a'}), "\xEF\xBF\xBD" "a", 0, "\xEF\xBF\xBD" "a", "\xED\xA0\x80" "a"},
    {U({0xDC00, 'a'}), "\xEF\xBF\xBD" "a", 0, "\xEF\xBF\xBD" "a", "\xED\xB0\x80" "a"},
    {U({0xDCE9}), "\xEF\xBF\xBD", 0, "\xE9", "\xED\xB3\xA9"},
    {U({0xDC00, 0xD800}), "\xEF\xBF\xBD\xEF\xBF\xBD", 0, "\xEF\xBF\xBD\xEF\xBF\xBD", "\xED\xB0\x80\xED\xA0\x80"},
    {U({0xD800, 0xD800, 0xDC00}), "\xEF\xBF\xBD\xF0\x90\x80\x80", 0, "\xEF\xBF\xBD\xF0\x90\x80\x80",
     "\xED\xA0\x80\xF0\x90\x80\x80"},
    {U({'x', 'y', 0xDFFF}), "xy\xEF\xBF\xBD", 2, "xy\xEF\xBF\xBD", "xy\xED\xBF\xBF"},
};

TEST(Utf, Utf16ToUtf8UnderEachPolicy) {
  for (const Utf16Case& c : kUtf16Cases) {
    SCOPED_TRACE(Hex(tv::ToUtf8(c.text, UtfPolicy::kWtf8Latin1)));
    std::string out;
    ASSERT_TRUE(tv::Utf16ToUtf8(c.text.data(), c.text.size(), UtfPolicy::kReplace, out));
    EXPECT_EQ(c.replace, out);
    EXPECT_EQ(c.escape, tv::ToUtf8(c.text, UtfPolicy::kEscapeBytes));
    EXPECT_EQ(c.escape, tv::ToUtf8(c.text));  // the default
    EXPECT_EQ(c.wtf8, tv::ToUtf8(c.text, UtfPolicy::kWtf8Latin1));
    std::size_t at = 12345;
    out = "stale";
    const bool whole = tv::Utf16ToUtf8(c.text.data(), c.text.size(), UtfPolicy::kFail, out, &at);
    EXPECT_EQ(c.failAt == kWhole, whole);
    if (whole) {
      EXPECT_EQ(c.replace, out);
    } else {
      EXPECT_EQ(c.failAt, at);
      EXPECT_TRUE(out.empty());
    }
  }
}

// What each policy promises of a round trip, over every hard case.
TEST(Utf, RoundTripsThatThePoliciesPromise) {
  for (const std::string& b : tv::testing::Utf8HardCases()) {
    SCOPED_TRACE(Hex(b));
    // Native names keep their bytes.
    EXPECT_EQ(b, tv::ToUtf8(tv::FromUtf8(b, UtfPolicy::kEscapeBytes), UtfPolicy::kEscapeBytes));
    // kReplace always gives well-formed UTF-16, which then goes to UTF-8 without a failure.
    const WString replaced = tv::FromUtf8(b, UtfPolicy::kReplace);
    std::string back;
    EXPECT_TRUE(tv::Utf16ToUtf8(replaced.data(), replaced.size(), UtfPolicy::kFail, back));
    EXPECT_TRUE(tv::IsUtf8(back));
  }
  for (const std::u16string& w : tv::testing::Utf16HardCases()) {
    SCOPED_TRACE(Hex(tv::ToUtf8(w, UtfPolicy::kWtf8Latin1)));
    // Any UTF-16, lone surrogates included, survives a trip through generalized UTF-8.
    EXPECT_EQ(w, tv::FromUtf8(tv::ToUtf8(w, UtfPolicy::kWtf8Latin1), UtfPolicy::kWtf8Latin1));
    // kReplace always gives well-formed UTF-8.
    EXPECT_TRUE(tv::IsUtf8(tv::ToUtf8(w, UtfPolicy::kReplace)));
  }
}

// Long texts cross the ASCII shortcut and the general path many times in one call.
TEST(Utf, LongMixedTextsConvertWhole) {
  std::string bytes;
  std::u16string text;
  for (int i = 0; i < 1000; ++i) {
    bytes += "abc\xC3\xA9\xF0\x9F\x98\x80\xFF";
    text += u"abc\u00E9\U0001F600\uFFFD";
  }
  EXPECT_EQ(text, tv::FromUtf8(bytes, UtfPolicy::kReplace));
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "abc\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD";
  EXPECT_EQ(expected, tv::ToUtf8(text, UtfPolicy::kReplace));
}

}  // namespace
