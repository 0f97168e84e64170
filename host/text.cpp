/*
 * Prepares text for two kinds of reader, JSON documents and terminals. For JSON, UTF-8 input that
 * needs more than quotes is widened first, so that one loop over UTF-16 does the escaping; it
 * copies runs of plain characters and treats the rest one by one. For the terminal the UTF-8 bytes
 * are walked directly, and control characters, direction marks and malformed bytes are spelled
 * out. Case changes touch ASCII letters alone and depend on no locale.
 */
#include "host/text.h"

#include <cstdio>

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
// Printable ASCII other than the quote and the backslash: written as itself. Texts are mostly
// made of these, so runs of them are copied at once.
constexpr bool PlainJsonChar(unsigned c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void AppendJsonChar(std::string& out, char32_t c) {
  char buf[16];
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  // DEL is escaped as well, though JSON would allow it raw. Surrogates do not get this far, since
  // JsonQuote writes unpaired ones itself.
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    out += buf;
  } else {
    tv::AppendUtf8(out, c);
  }
}
}  // namespace

std::string JsonQuote(const WCHAR* s, std::size_t n) {
  std::string out;
  out.reserve(n + 2);
  out += '"';
  for (std::size_t i = 0; i < n;) {
    if (PlainJsonChar(s[i])) {
      std::size_t end = i + 1;
      while (end < n && PlainJsonChar(s[end])) ++end;
      const std::size_t at = out.size();
      out.resize(at + (end - i));
      for (std::size_t k = i; k < end; ++k) out[at + (k - i)] = static_cast<char>(s[k]);
      i = end;
      continue;
    }
    const tv::Utf16Sequence c = tv::Utf16At(s + i, n - i);
    i += c.len;
    if (c.lone) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c.cp));
      out += buf;
    } else {
      AppendJsonChar(out, c.cp);
    }
  }
  out += '"';
  return out;
}

// The scan finds text that needs nothing but the quotes; such ASCII would come out of the long way
// unchanged. In other text Widen replaces malformed bytes by U+FFFD.
std::string JsonQuote(std::string_view utf8) {
  bool plain = true;
  for (char c : utf8) plain = plain && PlainJsonChar(static_cast<unsigned char>(c));
  if (plain) {  // as below, without the way through UTF-16
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    out.append(utf8);
    out += '"';
    return out;
  }
  WString w = Widen(utf8);
  return JsonQuote(w.data(), w.size());
}

namespace {

void AppendHexEscape(std::string& out, const char* format, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, v);
  out += buf;
}

}  // namespace

std::string JsonQuotePath(std::string_view bytes) {
  WString w = WidenPath(bytes);
  return JsonQuote(w.data(), w.size());
}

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

std::string ShownPath(std::string_view bytes) { return TerminalText(bytes, false); }

std::string BytesOf(const std::filesystem::path& p) {
#ifdef _WIN32
  std::wstring w = p.wstring();
  return NarrowPath(WString(w.begin(), w.end()));
#else
  return p.string();
#endif
}

}  // namespace host
