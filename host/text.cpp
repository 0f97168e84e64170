#include "host/text.h"

#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host {

std::string NarrowBstr(BSTR b) { return b ? Narrow(b, SysStringLen(b)) : std::string(); }

// Compares bytes, so letters outside ASCII must match exactly: "É" and "é" differ.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

namespace {
// Printable ASCII other than the quote and the backslash: written as itself.
constexpr bool PlainJsonChar(unsigned c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

namespace {
// How each ASCII character is written in a JSON string: 0 as itself, else the letter after the
// backslash of its escape ('u' for \u00XX).
struct JsonEscapes {
  char letter[128];
  constexpr JsonEscapes() : letter() {
    for (unsigned c = 0; c < 128; ++c) letter[c] = PlainJsonChar(c) ? 0 : 'u';
    letter[static_cast<unsigned char>('"')] = '"';
    letter[static_cast<unsigned char>('\\')] = '\\';
    letter[static_cast<unsigned char>('\n')] = 'n';
    letter[static_cast<unsigned char>('\r')] = 'r';
    letter[static_cast<unsigned char>('\t')] = 't';
    letter[static_cast<unsigned char>('\b')] = 'b';
    letter[static_cast<unsigned char>('\f')] = 'f';
  }
};
constexpr JsonEscapes kJsonEscapes;

char* PutHexEscape(char* d, unsigned v) {  // \uXXXX, lower-case digits
  static const char kDigits[] = "0123456789abcdef";
  *d++ = '\\';
  *d++ = 'u';
  for (int shift = 12; shift >= 0; shift -= 4) *d++ = kDigits[(v >> shift) & 0xF];
  return d;
}

#if defined(__SSE2__)
// How many of the eight code units at s, from the first, are printable ASCII (0x20 to 0x7E; for
// JSON not the quote and the backslash either); those are also written to d as bytes (all eight
// bytes are stored, whatever the count). The one vector loop of the tool's text output: JSON
// strings and terminal text both copy their plain runs through it.
inline unsigned PlainUnits8(const WCHAR* s, char* d, bool json) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // As signed 16-bit numbers, units from 0x8000 up are below 0x20 too.
  __m128i bad = _mm_or_si128(_mm_cmplt_epi16(v, _mm_set1_epi16(0x20)), _mm_cmpgt_epi16(v, _mm_set1_epi16(0x7E)));
  if (json)
    bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('"')),
                                         _mm_cmpeq_epi16(v, _mm_set1_epi16('\\'))));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, v));
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
  return mask ? static_cast<unsigned>(__builtin_ctz(mask)) / 2 : 8;
}
#endif
}  // namespace

void AppendJsonQuote(std::string& out, const WCHAR* s, std::size_t n, Drain* drain) {
  if (!drain) out.reserve(out.size() + n + 2);
  // The text is written into `run` and goes into `out` a block at a time; a character takes at
  // most six bytes (an escape), and a run of plain characters is copied eight at a time.
  char run[512];
  char* d = run;
  char* const flushAt = run + sizeof run - 8;
  *d++ = '"';
  for (std::size_t i = 0; i < n;) {
    if (d >= flushAt) {
      out.append(run, static_cast<std::size_t>(d - run));
      d = run;
      if (drain) drain->Offer(out);
    }
#if defined(__SSE2__)
    if (n - i >= 8) {
      // After a part of a block, back to the check for room before the character that ended it.
      const unsigned plain = PlainUnits8(s + i, d, true);
      i += plain;
      d += plain;
      if (plain) continue;
    }
#endif
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      const char letter = kJsonEscapes.letter[c];
      if (!letter) {
        *d++ = static_cast<char>(c);
      } else if (letter != 'u') {
        *d++ = '\\';
        *d++ = letter;
      } else {
        d = PutHexEscape(d, c);
      }
      continue;
    }
    // Beyond ASCII: UTF-8, or the escape of an unpaired surrogate.
    const tv::Utf16Sequence seq = tv::Utf16At(s + i, n - i);
    i += seq.len;
    d = seq.lone ? PutHexEscape(d, static_cast<unsigned>(seq.cp)) : tv::PutUtf8(d, seq.cp);
  }
  *d++ = '"';
  out.append(run, static_cast<std::size_t>(d - run));
}

void AppendJsonQuote(std::string& out, std::string_view utf8, std::string_view after) {
  bool plain = true;
  for (char c : utf8) plain = plain && PlainJsonChar(static_cast<unsigned char>(c));
  if (!plain) {  // through UTF-16, for the escapes and the code units of JsonQuote(WCHAR*)
    WString w = Widen(utf8);
    AppendJsonQuote(out, w.data(), w.size());
    out.append(after);
    return;
  }
  char buf[128];
  const std::size_t n = utf8.size() + 2 + after.size();
  if (n > sizeof buf) {
    out.reserve(out.size() + n);
    out += '"';
    out.append(utf8);
    out += '"';
    out.append(after);
    return;
  }
  buf[0] = '"';
  // An empty view may hold no pointer at all, which memcpy must not be given.
  if (!utf8.empty()) std::memcpy(buf + 1, utf8.data(), utf8.size());
  buf[1 + utf8.size()] = '"';
  if (!after.empty()) std::memcpy(buf + 2 + utf8.size(), after.data(), after.size());
  out.append(buf, n);
}

void AppendJsonQuotePath(std::string& out, std::string_view bytes) {
  WString w = WidenPath(bytes);
  AppendJsonQuote(out, w.data(), w.size());
}

std::string JsonQuote(const WCHAR* s, std::size_t n) {
  std::string out;
  AppendJsonQuote(out, s, n);
  return out;
}

std::string JsonQuote(std::string_view utf8) {
  std::string out;
  AppendJsonQuote(out, utf8);
  return out;
}

std::string JsonQuotePath(std::string_view bytes) {
  std::string out;
  AppendJsonQuotePath(out, bytes);
  return out;
}

namespace {

void AppendHexEscape(std::string& out, const char* format, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, v);
  out += buf;
}

}  // namespace

// Backslashes of the input are not doubled, so the result is meant for reading and not for
// decoding. With `keepLines` line breaks and tabs stay as they are; without it the result is a
// single line.
std::string TerminalText(std::string_view in, bool keepLines) {
  std::string out;
  out.reserve(in.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
  for (std::size_t i = 0; i < in.size();) {
    const tv::Utf8Sequence s = tv::Utf8At(p + i, in.size() - i);
    // Length 0 marks malformed input, and `bad` tells how many bytes to spell out and skip before
    // decoding resumes.
    if (s.len == 0) {
      for (unsigned k = 0; k < s.bad; ++k) AppendHexEscape(out, "\\x%02x", p[i + k]);
      i += s.bad;
      continue;
    }
    const char32_t c = s.cp;
    if (c == '\n' || c == '\r' || c == '\t') {
      if (keepLines) out += static_cast<char>(c);
      else out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(out, "\\x%02x", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
      AppendHexEscape(out, "\\u%04x", static_cast<unsigned>(c));
    } else {
      out.append(in.substr(i, s.len));
    }
    i += s.len;
  }
  return out;
}

void AppendTerminalText(std::string& out, const WCHAR* s, std::size_t n, bool keepLines, bool indent, Drain* drain) {
  static const char kDigits[] = "0123456789abcdef";
  // As AppendJsonQuote: a block at a time through `run`; a character takes at most eight bytes
  // (two of indentation and an escape of six).
  char run[512];
  char* d = run;
  char* const flushAt = run + sizeof run - 16;
  bool lineStart = indent;
  for (std::size_t i = 0; i < n;) {
    if (d >= flushAt) {
      out.append(run, static_cast<std::size_t>(d - run));
      d = run;
      if (drain) drain->Offer(out);
    }
    const unsigned unit = s[i];
    if (indent && (unit == '\r' || unit == '\n')) {
      *d++ = '\n';
      i += (unit == '\r' && i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      lineStart = true;
      continue;
    }
    if (lineStart) {
      *d++ = ' ';
      *d++ = ' ';
      lineStart = false;
    }
#if defined(__SSE2__)
    if (n - i >= 8) {
      const unsigned plain = PlainUnits8(s + i, d, false);
      i += plain;
      d += plain;
      if (plain) continue;
    }
#endif
    const tv::Utf16Sequence seq = tv::Utf16At(s + i, n - i);
    i += seq.len;
    const char32_t c = seq.lone ? U'\uFFFD' : seq.cp;
    if (c == '\n' || c == '\r' || c == '\t') {
      if (keepLines) {
        *d++ = static_cast<char>(c);
      } else {
        *d++ = '\\';
        *d++ = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      }
    } else if (c < 0x20 || c == 0x7F) {
      *d++ = '\\';
      *d++ = 'x';
      *d++ = kDigits[c >> 4];
      *d++ = kDigits[c & 0xF];
    } else if ((c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
      *d++ = '\\';
      *d++ = 'u';
      for (int shift = 12; shift >= 0; shift -= 4) *d++ = kDigits[(c >> shift) & 0xF];
    } else {
      d = tv::PutUtf8(d, c);
    }
  }
  if (indent && !lineStart) *d++ = '\n';
  out.append(run, static_cast<std::size_t>(d - run));
  if (drain) drain->Offer(out);
}

namespace {
std::string standardInputCopy;  // set before any thread starts, cleared after they end
}  // namespace

void SetStandardInputCopy(const std::string& path) { standardInputCopy = path; }

bool IsStandardInputCopy(std::string_view bytes) {
  return !standardInputCopy.empty() && bytes == standardInputCopy;
}

std::string ShownPath(std::string_view bytes) {
  return IsStandardInputCopy(bytes) ? std::string("-") : TerminalText(bytes, false);
}

std::string BytesOf(const std::filesystem::path& p) {
#ifdef _WIN32
  std::wstring w = p.wstring();
  return NarrowPath(WString(w.begin(), w.end()));
#else
  return p.string();
#endif
}

}  // namespace host
