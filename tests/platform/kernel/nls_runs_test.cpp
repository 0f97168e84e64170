// In the stateless multi-byte code pages, long runs of plain bytes (below 0x80) inside a text
// that also holds other bytes are copied without the character-set converter, and only the
// pieces between them are converted. These tests hold every code page we know to what the
// converter gives for the whole text in one piece (U+FFFD and one byte skipped for what it
// refuses, or a failure when invalid characters are asked to fail; the bytes Windows converts
// where the converter refuses them as Windows converts them), with every lead byte followed
// by every byte, the runs placed right after a lead byte, after a lone high byte and at the ends.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "tv/bytes.h"
#include "tv/nls.h"
#include "win32.h"

namespace {

using Page = tv::nls::CodePageName;

// The code pages converted by the converter (not by the code base's UTF-8 codec), as nls knows them.
std::vector<Page> ConverterPages() {
  std::vector<Page> pages;
  for (const Page& p : tv::nls::KnownCodePages())
    if (p.cp != CP_UTF8) pages.push_back(p);
  return pages;
}

// A byte that code page `cp` leaves undefined and the converter refuses, which Windows converts
// to the control character of the same value.
bool WindowsAddition(UINT cp, unsigned char b) {
  return cp == 1252 && (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D);
}

// The whole text through the converter in one piece, with Windows' additions; false when
// `strict` and it refuses a byte.
bool Reference(UINT cp, const char* name, const std::string& in, bool strict, std::u16string& out) {
  out.clear();
  iconv_t cd = iconv_open("UTF-16LE", name);
  if (cd == (iconv_t)-1) return false;
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  char buf[4096];
  auto flush = [&](char* end) {
    for (char* p = buf; p + 1 < end; p += 2) out += char16_t(tv::bytes::Load16(p));
  };
  bool ok = true;
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    const std::size_t r = iconv(cd, &src, &left, &dst, &room);
    flush(dst);
    if (r != (std::size_t)-1 || errno == E2BIG) continue;
    if (WindowsAddition(cp, static_cast<unsigned char>(*src))) {
      out += char16_t(static_cast<unsigned char>(*src));
      ++src;
      --left;
      continue;
    }
    if (strict) {
      ok = false;
      break;
    }
    out += u'\uFFFD';
    ++src;
    --left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = buf;
  std::size_t room = sizeof buf;
  iconv(cd, nullptr, nullptr, &dst, &room);
  flush(dst);
  iconv_close(cd);
  return ok;
}

// What MultiByteToWideChar gives, asked for the size first, then into a buffer of that size.
bool Converted(UINT cp, DWORD flags, const std::string& in, std::u16string& out) {
  out.clear();
  const int n = MultiByteToWideChar(cp, flags, in.data(), int(in.size()), nullptr, 0);
  if (n <= 0) return false;
  out.assign(std::size_t(n), u'\0');
  return MultiByteToWideChar(cp, flags, in.data(), int(in.size()), out.data(), n) == n;
}

void ExpectAsConverter(const Page& p, const std::string& text) {
  for (const bool strict : {false, true}) {
    std::u16string want, got;
    const bool wantOk = Reference(p.cp, p.iconvName, text, strict, want);
    const bool gotOk = Converted(p.cp, strict ? MB_ERR_INVALID_CHARS : 0, text, got);
    if (strict && !gotOk && (p.cp == CP_UTF7 || p.cp == 50220)) continue;  // no strict mode there
    ASSERT_EQ(wantOk, gotOk) << "strict " << strict;
    if (wantOk) {
      ASSERT_EQ(want, got) << "strict " << strict;
    }
  }
}

// Longer than any run left to the converter.
const std::string kRun = "The quick brown fox jumps";

bool MultiByte(UINT cp) {
  for (UINT m : {932u, 936u, 949u, 950u, 1361u, 20932u, 51932u, 51949u, 54936u})
    if (m == cp) return true;
  return false;
}

TEST(CodePages, PlainRunsConvertAsTheWholeTextInOnePiece) {
  const std::vector<Page> pages = ConverterPages();
  ASSERT_FALSE(pages.empty());
  for (const Page& p : pages) {
    SCOPED_TRACE(p.cp);
    // In the multi-byte pages, every lead byte followed by every byte, a long run of plain bytes
    // after each pair: a run that begins on the trail byte of a pair, or right after a lone
    // high byte. (A single-byte page meets every byte in the first round.)
    for (int lead = 0x80; lead < (MultiByte(p.cp) ? 0x100 : 0x81); ++lead) {
      std::string text = kRun;
      for (int b = 0; b < 0x100; ++b) {
        text += char(lead);
        text += char(b);
        text += kRun;
      }
      text += char(lead);  // a lead byte at the very end
      ASSERT_NO_FATAL_FAILURE(ExpectAsConverter(p, text)) << "lead " << std::hex << lead;
      // Runs of every length round the threshold right after the lead byte.
      std::string lengths;
      for (std::size_t n = 1; n < 40; ++n) {
        lengths += char(lead);
        lengths += kRun.substr(0, n % kRun.size());
      }
      ASSERT_NO_FATAL_FAILURE(ExpectAsConverter(p, lengths)) << "lead " << std::hex << lead;
    }
    // Random texts: mostly plain, with high bytes scattered singly and in clusters.
    std::mt19937 rng(p.cp);
    for (int round = 0; round < 200; ++round) {
      std::string text;
      const int len = 1 + int(rng() % 300);
      for (int i = 0; i < len; ++i) {
        const unsigned r = rng() % 100;
        text += r < 70 ? char(0x20 + rng() % 0x5F) : r < 75 ? char(rng() % 0x80) : char(0x80 + rng() % 0x80);
      }
      ASSERT_NO_FATAL_FAILURE(ExpectAsConverter(p, text)) << "round " << round;
    }
  }
}

}  // namespace
