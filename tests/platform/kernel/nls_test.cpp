// Code-page conversions and the ANSI code page setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "env.h"
#include "utf_cases.h"
#include "tv/nls.h"
#include "tv/seams/kernel.h"
#include "tv/utf.h"
#include "win32.h"

namespace {

using AcpGuard = tv::test::ScopedAnsiCodePage;

// Converts in the two steps callers of the API use: a call with no buffer asks for the size, then
// a second call fills a string of that size and must report the same count. The length is passed
// explicitly, so the result carries no terminator. A failure in the sizing call comes back as the
// text "<fail>"; empty input ends there too, because a length of zero is refused.
std::u16string ToWide(UINT cp, const std::string& bytes, DWORD flags = 0) {
  const int n = MultiByteToWideChar(cp, flags, bytes.data(), int(bytes.size()), nullptr, 0);
  if (n <= 0) return u"<fail>";
  std::u16string out(std::size_t(n), u'\0');
  EXPECT_EQ(n, MultiByteToWideChar(cp, flags, bytes.data(), int(bytes.size()), out.data(), n));
  return out;
}

// The reverse of ToWide, with the same two steps. Both default-character arguments stay null:
// CP_UTF8 refuses a used-default pointer, and without a character named by the caller a missing
// one comes out as '?'.
std::string ToBytes(UINT cp, const std::u16string& text) {
  const int n = WideCharToMultiByte(cp, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "<fail>";
  std::string out(std::size_t(n), '\0');
  EXPECT_EQ(n, WideCharToMultiByte(cp, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr));
  return out;
}

TEST(CodePages, RoundTrips) {
  // Each case is checked in both directions, so its bytes must be the ones the code page writes
  // for that text. Some trail bytes lie below 0x80, such as 0x7B in the 932 text and 0x63 in the
  // 950 text, and must not be read as characters of their own. The emoji takes four bytes in UTF-8
  // and two units in UTF-16.
  struct Case { UINT cp; std::string bytes; std::u16string text; } cases[] = {
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", u"Привет"},
      {932, "\x93\xFA\x96\x7B\x8C\xEA", u"日本語"},
      {950, "\xA4\xA4\xA4\xE5\xC1\x63\xC5\xE9", u"中文繁體"},
      {1252, "caf\xE9 \x80", u"café €"},
      {CP_UTF8, "\xE2\x82\xAC \xF0\x9F\x98\x80", u"€ 😀"},
      {20127, "plain", u"plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, ToWide(c.cp, c.bytes)) << c.cp;
    EXPECT_EQ(c.bytes, ToBytes(c.cp, c.text)) << c.cp;
  }
}

TEST(CodePages, TerminatedInputCountsTheTerminator) {
  WCHAR buf[8];
  // A length of -1 means the input runs up to its terminator, which is converted and counted as
  // well: three letters and the NUL give 4.
  EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0));
  EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, buf, 8));
  EXPECT_EQ(std::u16string(u"abc"), std::u16string(buf));
  // An empty terminated string yields 1, for the NUL alone, which keeps it apart from the 0 of a
  // failure.
  EXPECT_EQ(1, MultiByteToWideChar(CP_UTF8, 0, "", -1, buf, 8));
  EXPECT_EQ(0, buf[0]);
  char out[8];
  EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, 0, u"ab", -1, out, 8, nullptr, nullptr));
  EXPECT_STREQ("ab", out);
}

TEST(CodePages, InsufficientBufferAndBadArguments) {
  WCHAR buf[3];
  // The last error is cleared before each failing call, so that a code left by an earlier one
  // can't satisfy the check.
  SetLastError(0);
  // Four letters and the terminator need five units, and the buffer holds three.
  EXPECT_EQ(0, MultiByteToWideChar(1251, 0, "\xCF\xF0\xE8\xE2", -1, buf, 3));
  EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  char small[2];
  SetLastError(0);
  // Each of the two characters takes two bytes in 932, so four are needed and only the first
  // character would fit.
  EXPECT_EQ(0, WideCharToMultiByte(932, 0, u"日本", 2, small, 2, nullptr, nullptr));
  EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  // In order: null input with a length, a length of zero, a negative output size and an unknown
  // code page.
  struct Bad { UINT cp; const char* in; int cb; int cch; } bad[] = {
      {CP_UTF8, nullptr, 3, 0}, {CP_UTF8, "abc", 0, 0}, {CP_UTF8, "abc", 3, -1}, {12345, "abc", 3, 0},
  };
  for (const auto& b : bad) {
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(b.cp, 0, b.in, b.cb, nullptr, b.cch));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError()) << b.cp;
  }
  SetLastError(0);
  // CP_UTF8 refuses this flag with an error of its own, not the one for a bad parameter.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "abc", 3, nullptr, 0));
  EXPECT_EQ(DWORD(ERROR_INVALID_FLAGS), GetLastError());
  BOOL used = FALSE;
  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, nullptr, &used));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(CodePages, InvalidInput) {
  // Without MB_ERR_INVALID_CHARS a bad byte becomes U+FFFD; with it the call fails.
  EXPECT_EQ(u"a\uFFFDb", ToWide(CP_UTF8, "a\xFF" "b"));
  SetLastError(0);
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF" "b", 3, nullptr, 0));
  EXPECT_EQ(DWORD(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
  // An unpaired surrogate becomes U+FFFD in UTF-8.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  char out[16];
  // The array has no terminator, so its length of 3 must be given.
  const int n = WideCharToMultiByte(CP_UTF8, 0, lone, 3, out, 16, nullptr, nullptr);
  EXPECT_EQ(std::string("a\xEF\xBF\xBD" "b"), std::string(out, std::size_t(n)));
  // A character the code page lacks becomes the default character.
  BOOL used = FALSE;
  const int m = WideCharToMultiByte(1252, 0, u"a日", 2, out, 16, "#", &used);
  EXPECT_EQ(std::string("a#"), std::string(out, std::size_t(m)));
  EXPECT_TRUE(used);
  EXPECT_EQ("a?", ToBytes(1251, u"a日"));
}

TEST(CodePages, Utf8IllFormedPartsBecomeOneReplacementEach) {
  // A replacement stands for the longest start of a valid sequence, not for each byte: E2 82 could
  // still have become a character and gives one. After ED a second byte of A0 is out of range, as
  // is 90 after F4, so there the sequence breaks at once and every byte gets its own. The first
  // literal is split because 'A' would otherwise be read as part of the hex escape.
  struct Case { std::string bytes; std::u16string text; } cases[] = {
      {"\xE2\x82" "A", u"\uFFFDA"},             // truncated three-byte sequence: one U+FFFD
      {"\xC0\xAF", u"\uFFFD\uFFFD"},           // overlong lead byte and a lone continuation
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xF0\x9F\x98", u"\uFFFD"},            // truncated at the end
      {"\xEF\xBB\xBFx", u"\uFEFFx"},           // a byte-order mark is a character
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, ToWide(CP_UTF8, c.bytes)) << c.bytes.size();
}

// CP_UTF8 is the codec's kReplace without flags and its kFail with MB_ERR_INVALID_CHARS /
// WC_ERR_INVALID_CHARS (the codec's own test pins what those give for each case).
TEST(CodePages, Utf8TreatsIllFormedInputAsTheCodecsReplaceAndFailPolicies) {
  for (const std::string& b : tv::testing::Utf8HardCases()) {
    SCOPED_TRACE(b);
    EXPECT_EQ(tv::FromUtf8(b, tv::UtfPolicy::kReplace), ToWide(CP_UTF8, b));
    SetLastError(0);
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, b.data(), int(b.size()), nullptr, 0);
    if (tv::IsUtf8(b)) {
      // On well-formed input the strict flag must change nothing.
      EXPECT_EQ(tv::FromUtf8(b, tv::UtfPolicy::kReplace), ToWide(CP_UTF8, b, MB_ERR_INVALID_CHARS));
    } else {
      EXPECT_EQ(0, n);
      EXPECT_EQ(DWORD(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    }
  }
  for (const std::u16string& w : tv::testing::Utf16HardCases()) {
    SCOPED_TRACE(tv::ToUtf8(w, tv::UtfPolicy::kWtf8Latin1));
    EXPECT_EQ(tv::ToUtf8(w, tv::UtfPolicy::kReplace), ToBytes(CP_UTF8, w));
    std::string strict;
    const bool whole = tv::Utf16ToUtf8(w.data(), w.size(), tv::UtfPolicy::kFail, strict);
    // A UTF-16 unit needs at most three bytes in UTF-8, so 64 bytes hold any case of up to 21
    // units.
    char out[64];
    SetLastError(0);
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), int(w.size()), out, int(sizeof out),
                                      nullptr, nullptr);
    if (whole) {
      // A count of zero or less becomes an empty string here, so a failed call shows up as a
      // mismatch instead of a huge length.
      EXPECT_EQ(strict, std::string(out, std::size_t(n > 0 ? n : 0)));
    } else {
      EXPECT_EQ(0, n);
      EXPECT_EQ(DWORD(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    }
  }
}

TEST(CodePages, AnsiCodePageSetting) {
  {
    // Each guard lives in its own block, so one setting ends before the next begins.
    AcpGuard acp(nullptr);
    EXPECT_EQ(65001u, GetACP());
    EXPECT_EQ(u"€", ToWide(CP_ACP, "\xE2\x82\xAC"));
    EXPECT_EQ(u"€", ToWide(CP_THREAD_ACP, "\xE2\x82\xAC"));
  }
  {
    AcpGuard acp("1251");
    EXPECT_EQ(1251u, GetACP());
    // The OEM code page follows the ANSI one: 1251 brings 866.
    EXPECT_EQ(866u, GetOEMCP());
    EXPECT_EQ(u"Привет", ToWide(CP_ACP, "\xCF\xF0\xE8\xE2\xE5\xF2"));
    EXPECT_EQ(u"Привет", ToWide(CP_THREAD_ACP, "\xCF\xF0\xE8\xE2\xE5\xF2"));
  }
  {
    AcpGuard acp("932");
    EXPECT_EQ(u"日本語", ToWide(CP_ACP, "\x93\xFA\x96\x7B\x8C\xEA"));
  }
  // Settings that can't serve as an ANSI code page fall back to UTF-8, just as when none is set:
  // empty, not a number, beyond 65535, UTF-16 (1200) and an unknown number.
  for (const char* unusable : {"", "abc", "99999", "1200", "42"}) {
    AcpGuard acp(unusable);
    EXPECT_EQ(65001u, GetACP()) << unusable;
  }
  EXPECT_TRUE(IsValidCodePage(1252));
  EXPECT_FALSE(IsValidCodePage(4242));
}

// GetACP gives 65001 both when nothing usable is set and when 65001 is named. NamedAnsiCodePage
// separates the two by returning 0 for the first.
TEST(CodePages, ANamedAnsiCodePageIsToldApartFromNoneNamed) {
  {
    AcpGuard acp(nullptr);
    EXPECT_EQ(0u, tv::NamedAnsiCodePage());
  }
  for (const char* unusable : {"", "abc", "99999"}) {
    AcpGuard acp(unusable);
    EXPECT_EQ(0u, tv::NamedAnsiCodePage()) << unusable;
  }
  {
    AcpGuard acp("1251");
    EXPECT_EQ(1251u, tv::NamedAnsiCodePage());
  }
  {
    AcpGuard acp("65001");
    EXPECT_EQ(65001u, tv::NamedAnsiCodePage());
  }
}

TEST(CodePages, TheThreadsAnsiCodePageMayDifferFromTheSystems) {
  AcpGuard acp("1252");
  // The seam is shared state that outlives this statement, so it has to be reset before the last
  // check and before other tests run. While it is set, byte CF reads as U+041F for the thread and
  // as U+00CF for the system.
  tv::seams::kernel().threadAnsiCodePage = 1251;
  const std::string bytes = "\xCF\xF0\xE8\xE2\xE5\xF2";
  EXPECT_EQ(u"Привет", ToWide(CP_THREAD_ACP, bytes));
  EXPECT_EQ(u"\u00CF\u00F0\u00E8\u00E2\u00E5\u00F2", ToWide(CP_ACP, bytes));
  EXPECT_EQ(bytes, ToBytes(CP_THREAD_ACP, u"Привет"));
  EXPECT_EQ(1252u, GetACP());
  tv::seams::ResetKernel();
  EXPECT_EQ(ToWide(CP_ACP, bytes), ToWide(CP_THREAD_ACP, bytes)) << "without the seam the thread's is the system's";
}

TEST(CodePages, BytesThatCodePage1252LeavesUndefinedAreTheControlsOfTheSameValue) {
  // Windows maps them to U+0081, U+008D, U+008F, U+0090 and U+009D and back, strict or not.
  const std::string bytes = "a\x81\x8D\x8F\x90\x9D\x80z";
  const std::u16string text = u"a\u0081\u008D\u008F\u0090\u009D\u20ACz";
  EXPECT_EQ(text, ToWide(1252, bytes));
  EXPECT_EQ(text, ToWide(1252, bytes, MB_ERR_INVALID_CHARS));
  // Starts as TRUE so that FALSE afterwards proves the call wrote it.
  BOOL usedDefault = TRUE;
  char out[16] = {};
  const int n = WideCharToMultiByte(1252, 0, text.data(), int(text.size()), out, sizeof out, nullptr, &usedDefault);
  EXPECT_EQ(bytes, std::string(out, std::size_t(n > 0 ? n : 0)));
  EXPECT_FALSE(usedDefault);
  // The same characters have no byte in another code page.
  EXPECT_EQ("?", ToBytes(1251, u"\u0081"));
}

TEST(CodePages, LongTextCrossesTheConversionBuffer) {
  std::string bytes;
  std::u16string text;
  // 3000 rounds make 6000 bytes and as many units. The two letters differ, so a character lost,
  // repeated or swapped where one piece meets the next would show.
  for (int i = 0; i < 3000; ++i) {
    bytes += "\xCF\xF0";
    text += u"Пр";
  }
  EXPECT_EQ(text, ToWide(1251, bytes));
  EXPECT_EQ(bytes, ToBytes(1251, text));
}

}  // namespace
