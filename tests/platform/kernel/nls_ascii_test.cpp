// Texts made only of characters below 0x80 are converted without the character-set converter
// when the code page maps them to themselves. These tests hold that shortcut to what the
// converter gives for the same characters inside a longer text, in every code page we know, and
// show that the stateful encodings, whose plain bytes can mean other characters, never take it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32.h"

namespace {

std::u16string Wide(UINT cp, const std::string& bytes) {
  const int n = MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  if (n <= 0) return u"<fail>";
  std::u16string out(std::size_t(n), u'\0');
  EXPECT_EQ(n, MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), out.data(), n));
  return out;
}

std::string Narrow(UINT cp, const std::u16string& text, BOOL* used = nullptr) {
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
    EXPECT_EQ(Narrow(cp, wide + accented, &usedAll), Narrow(cp, wide, &usedPlain) + Narrow(cp, accented, &usedAccented));
    EXPECT_EQ(bool(usedAll), usedPlain || usedAccented);
  }
}

TEST(CodePages, StatefulEncodingsReadTheirEscapesInPlainText) {
  EXPECT_EQ(u"a", Wide(CP_UTF7, "+AGE-"));
  EXPECT_EQ(u"1+1", Wide(CP_UTF7, "1+-1"));
  EXPECT_EQ(u"\u4e9c", Wide(50220, "\x1B$B0!\x1B(B"));
  EXPECT_EQ("1+-1", Narrow(CP_UTF7, u"1+1"));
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
