#include "host/text.h"

#include <cstdio>

namespace host {
namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsHigh(WCHAR c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(WCHAR c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Walks UTF-16 text; calls onChar for each scalar value and onLone for each unpaired surrogate.
template <typename OnChar, typename OnLone>
void WalkUtf16(const WCHAR* s, std::size_t n, OnChar onChar, OnLone onLone) {
  for (std::size_t i = 0; i < n; ++i) {
    WCHAR c = s[i];
    if (IsHigh(c) && i + 1 < n && IsLow(s[i + 1])) {
      onChar(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00));
      ++i;
    } else if (IsHigh(c) || IsLow(c)) {
      onLone(c);
    } else {
      onChar(static_cast<char32_t>(c));
    }
  }
}

}  // namespace

WString Widen(std::string_view in) {
  WString out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    char32_t c = 0;
    std::size_t len = 0;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      len = 4;
    }
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char cb = static_cast<unsigned char>(in[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (ok && ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out += static_cast<WCHAR>(0xFFFD);
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<WCHAR>(0xD800 + (c >> 10));
      out += static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<WCHAR>(c);
    }
    i += len;
  }
  return out;
}

std::string Narrow(const WCHAR* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  WalkUtf16(
      s, n, [&](char32_t c) { AppendUtf8(out, c); }, [&](WCHAR) { AppendUtf8(out, 0xFFFD); });
  return out;
}

std::string NarrowBstr(BSTR b) { return b ? Narrow(b, SysStringLen(b)) : std::string(); }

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
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    out += buf;
  } else {
    AppendUtf8(out, c);
  }
}
}  // namespace

std::string JsonQuote(const WCHAR* s, std::size_t n) {
  std::string out = "\"";
  WalkUtf16(
      s, n, [&](char32_t c) { AppendJsonChar(out, c); },
      [&](WCHAR c) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        out += buf;
      });
  out += '"';
  return out;
}

std::string JsonQuote(std::string_view utf8) {
  WString w = Widen(utf8);
  return JsonQuote(w.data(), w.size());
}

}  // namespace host

namespace host {
namespace {

// Length of the well-formed UTF-8 sequence at `i` and its scalar value; 0 when none starts there.
std::size_t Utf8SequenceAt(std::string_view in, std::size_t i, char32_t* value) {
  unsigned char b = static_cast<unsigned char>(in[i]);
  char32_t c = 0;
  std::size_t len = 0;
  if (b < 0x80) {
    *value = b;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    c = b & 0x1F;
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    c = b & 0x0F;
    len = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    c = b & 0x07;
    len = 4;
  } else {
    return 0;
  }
  if (i + len > in.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cb = static_cast<unsigned char>(in[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)))
    return 0;
  *value = c;
  return len;
}

void AppendUtf16(WString& out, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out += static_cast<WCHAR>(0xD800 + (c >> 10));
    out += static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
  } else {
    out += static_cast<WCHAR>(c);
  }
}

void AppendHexEscape(std::string& out, const char* format, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, v);
  out += buf;
}

}  // namespace

bool WidenStrict(std::string_view in, WString* out, std::size_t* badAt) {
  WString w;
  w.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char32_t c = 0;
    std::size_t len = Utf8SequenceAt(in, i, &c);
    if (len == 0) {
      if (badAt) *badAt = i;
      return false;
    }
    AppendUtf16(w, c);
    i += len;
  }
  *out = std::move(w);
  return true;
}

bool IsUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    std::size_t len = Utf8SequenceAt(bytes, i, &c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

WString WidenPath(std::string_view in) {
  WString w;
  w.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char32_t c = 0;
    std::size_t len = Utf8SequenceAt(in, i, &c);
    if (len == 0) {
      w += static_cast<WCHAR>(0xDC00 + static_cast<unsigned char>(in[i]));
      ++i;
      continue;
    }
    AppendUtf16(w, c);
    i += len;
  }
  return w;
}

std::string NarrowPath(const WCHAR* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  WalkUtf16(
      s, n, [&](char32_t c) { AppendUtf8(out, c); },
      [&](WCHAR c) {
        if (c >= 0xDC80 && c <= 0xDCFF) out += static_cast<char>(c - 0xDC00);
        else AppendUtf8(out, 0xFFFD);
      });
  return out;
}

std::string JsonQuotePath(std::string_view bytes) {
  WString w = WidenPath(bytes);
  return JsonQuote(w.data(), w.size());
}

std::string TerminalText(std::string_view in, bool keepLines) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char32_t c = 0;
    std::size_t len = Utf8SequenceAt(in, i, &c);
    if (len == 0) {
      AppendHexEscape(out, "\\x%02x", static_cast<unsigned char>(in[i]));
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      if (keepLines) out += static_cast<char>(c);
      else out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(out, "\\x%02x", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
      AppendHexEscape(out, "\\u%04x", static_cast<unsigned>(c));
    } else {
      out.append(in.substr(i, len));
    }
    i += len;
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
