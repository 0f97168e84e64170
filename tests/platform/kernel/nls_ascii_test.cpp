// Texts made only of characters below 0x80 are converted without the character-set converter
// when the code page maps them to themselves. These tests hold that shortcut to what the
// converter gives for the same characters inside a longer text, in every code page we know, and
// show that the stateful encodings, whose plain bytes can mean other characters, never take it.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "tv/bytes.h"
#include "win32.h"

namespace {

std::u16string Wide(UINT cp, const std::string& bytes) {
  const int n = MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  if (n <= 0) return u"<fail>";
  std::u16string out(std::size_t(n), u'\0');
  EXPECT_EQ(n, MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), out.data(), n));
  return out;
}

std::string ToCodePage(UINT cp, const std::u16string& text, BOOL* used = nullptr) {
  const bool unicodeTarget = cp == CP_UTF8 || cp == CP_UTF7 || cp == 54936;
  BOOL u = FALSE;
  const int n = WideCharToMultiByte(cp, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                                    unicodeTarget ? nullptr : &u);
  if (n <= 0) return "<fail>";
  std::string out(std::size_t(n), '\0');
  EXPECT_EQ(n, WideCharToMultiByte(cp, 0, text.data(), int(text.size()), out.data(), n, nullptr,
                                   unicodeTarget ? nullptr : &u));
  if (used) *used = u;
  return out;
}

std::vector<UINT> KnownCodePages() {
  std::vector<UINT> cps;
  for (UINT cp = 1; cp < 65536; ++cp)
    if (IsValidCodePage(cp)) cps.push_back(cp);
  return cps;
}

TEST(CodePages, PlainCharactersConvertAsInsideALongerText) {
  std::string ascii;
  std::u16string wide;
  for (int c = 1; c < 0x80; ++c) {
    if (c == 0x1B || c == '+' || c == '~') continue;  // escapes of the stateful encodings
    ascii += char(c);
    wide += char16_t(c);
  }
  const std::vector<UINT> cps = KnownCodePages();
  ASSERT_GT(cps.size(), 30u);
  for (UINT cp : cps) {
    if (cp == CP_UTF7 || cp == 50220) continue;  // stateful: below
    SCOPED_TRACE(cp);
    // A byte pair that is not plain forces the converter; what comes before it is unchanged.
    const std::string other = "\xA1\xA1";
    EXPECT_EQ(Wide(cp, ascii + other), Wide(cp, ascii) + Wide(cp, other));
    const std::u16string accented = u"\u00e9";
    BOOL usedAll = FALSE, usedPlain = FALSE, usedAccented = FALSE;
    EXPECT_EQ(ToCodePage(cp, wide + accented, &usedAll), ToCodePage(cp, wide, &usedPlain) + ToCodePage(cp, accented, &usedAccented));
    EXPECT_EQ(bool(usedAll), usedPlain || usedAccented);
  }
}

TEST(CodePages, StatefulEncodingsReadTheirEscapesInPlainText) {
  EXPECT_EQ(u"a", Wide(CP_UTF7, "+AGE-"));
  EXPECT_EQ(u"1+1", Wide(CP_UTF7, "1+-1"));
  EXPECT_EQ(u"\u4e9c", Wide(50220, "\x1B$B0!\x1B(B"));
  EXPECT_EQ("1+-1", ToCodePage(CP_UTF7, u"1+1"));
}

TEST(CodePages, PlainTextInTooSmallABufferFailsAsOtherTexts) {
  WCHAR wide[4];
  SetLastError(0);
  EXPECT_EQ(0, MultiByteToWideChar(1252, 0, "abcdef", 6, wide, 4));
  EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(std::u16string(u"abcd"), std::u16string(wide, 4));
  char bytes[3];
  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(1252, 0, u"abcdef", 6, bytes, 3, nullptr, nullptr));
  EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(7, MultiByteToWideChar(932, 0, "abcdef", -1, nullptr, 0));  // the terminator counts
  EXPECT_EQ(7, WideCharToMultiByte(936, 0, u"abcdef", -1, nullptr, 0, nullptr, nullptr));
}

}  // namespace

// The Windows single-byte code pages are converted byte for unit from compiled tables made of
// what the converter gives for each byte alone. Every byte, NUL included, in a text that holds
// all of them, converts as the converter converts it, refused bytes included (U+FFFD, or a
// failure when invalid characters are asked to fail), except the bytes Windows converts where
// the converter refuses them.
TEST(CodePages, SingleBytePagesConvertEveryByteAsTheConverter) {
  struct Page {
    UINT cp;
    const char* iconvName;
  } pages[] = {{874, "CP874"},   {1250, "CP1250"}, {1251, "CP1251"}, {1252, "CP1252"},
               {1253, "CP1253"}, {1254, "CP1254"}, {1256, "CP1256"}, {1257, "CP1257"}};
  // The bytes a code page leaves undefined that Windows maps to the control character of the
  // same value, where iconv refuses them.
  auto windowsAddition = [](UINT cp, unsigned char b) {
    return cp == 1252 && (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D);
  };
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  for (const Page& p : pages) {
    SCOPED_TRACE(p.cp);
    // What iconv makes of the text, a refused byte standing for U+FFFD.
    std::u16string expected;
    bool refused = false;
    iconv_t cd = iconv_open("UTF-16LE", p.iconvName);
    ASSERT_NE(cd, (iconv_t)-1);
    for (char c : all) {
      char in = c, out[8];
      char *src = &in, *dst = out;
      std::size_t left = 1, room = sizeof out;
      if (windowsAddition(p.cp, static_cast<unsigned char>(c))) {
        expected += char16_t(static_cast<unsigned char>(c));
      } else if (iconv(cd, &src, &left, &dst, &room) == (std::size_t)-1 || dst - out != 2) {
        expected += u'\uFFFD';
        refused = true;
      } else {
        expected += char16_t(tv::bytes::Load16(out));
      }
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    EXPECT_EQ(Wide(p.cp, all), expected);
    EXPECT_EQ(Wide(p.cp, "caf\xE9 " + all.substr(200)), Wide(p.cp, "caf\xE9 ") + Wide(p.cp, all.substr(200)));
    WCHAR buf[300];
    SetLastError(0);
    const int strict = MultiByteToWideChar(p.cp, MB_ERR_INVALID_CHARS, all.data(), int(all.size()), buf, 300);
    if (refused) {
      EXPECT_EQ(strict, 0);
      EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
    } else {
      EXPECT_EQ(strict, int(all.size()));
    }
  }
}

namespace {

// Texts of single-byte pages whose plain bytes and others are mixed in every arrangement a
// conversion of sixteen bytes at a time meets: whole plain blocks, blocks with one other byte at
// either end or inside, other bytes in a row, and tails shorter than a block.
TEST(CodePages, MixedTextsInSingleBytePagesConvertByteForByte) {
  const UINT pages[] = {437, 850, 866, 874, 1250, 1251, 1252, 1253, 1254, 1256, 1257, 10000, 20866, 28591, 28605};
  for (UINT cp : pages) {
    if (!IsValidCodePage(cp)) continue;
    SCOPED_TRACE(cp);
    unsigned x = cp;
    for (int round = 0; round < 40; ++round) {
      std::string text;
      const std::size_t length = std::size_t(round * 7 % 61) + 1;
      for (std::size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        const bool other = ((x >> 16) % 9) == 0 || (round % 5 == 0 && i % 16 == 15);
        text += other ? char(0x80 | ((x >> 8) & 0x7F)) : char(0x20 + ((x >> 8) % 0x5F));
      }
      std::u16string expected;
      for (char c : text) expected += Wide(cp, std::string(1, c));
      EXPECT_EQ(expected, Wide(cp, text)) << round;
    }
  }
}

}  // namespace
