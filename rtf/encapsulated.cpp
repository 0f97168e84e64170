#include "rtf/encapsulated.h"

#include <cstdint>
#include <map>
#include <vector>

namespace rtf {
namespace {

// ---- tokens -------------------------------------------------------------------------------------

enum class Kind { kEnd, kOpen, kClose, kWord, kSymbol, kHex, kText, kBin };

struct Token {
  Kind kind = Kind::kEnd;
  std::string_view word;   // kWord: the letters; kText: the run of plain bytes; kBin: the data
  bool hasParam = false;
  long param = 0;
  char symbol = 0;         // kSymbol: the character after the backslash; kHex: the byte
};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Token Next() {
    Token t;
    for (;;) {
      if (pos_ >= s_.size()) return t;
      const char c = s_[pos_];
      if (c == '\r' || c == '\n') {  // line ends in RTF are not text
        ++pos_;
        continue;
      }
      if (c == '{') {
        ++pos_;
        t.kind = Kind::kOpen;
        return t;
      }
      if (c == '}') {
        ++pos_;
        t.kind = Kind::kClose;
        return t;
      }
      if (c != '\\') {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != '\\' && s_[pos_] != '{' && s_[pos_] != '}' && s_[pos_] != '\r' &&
               s_[pos_] != '\n')
          ++pos_;
        t.kind = Kind::kText;
        t.word = s_.substr(start, pos_ - start);
        return t;
      }
      ++pos_;  // the backslash
      if (pos_ >= s_.size()) return t;  // a lone backslash at the end
      const char d = s_[pos_];
      if (IsLetter(d)) return Word();
      ++pos_;
      if (d == '\'') {
        // \'hh: one byte; a broken escape is dropped.
        if (pos_ + 2 <= s_.size() && HexValue(s_[pos_]) >= 0 && HexValue(s_[pos_ + 1]) >= 0) {
          t.kind = Kind::kHex;
          t.symbol = static_cast<char>(HexValue(s_[pos_]) * 16 + HexValue(s_[pos_ + 1]));
          pos_ += 2;
          return t;
        }
        continue;
      }
      t.kind = Kind::kSymbol;
      t.symbol = d == '\n' || d == '\r' ? 'P' : d;  // a backslash before a line end is \par
      return t;
    }
  }

  std::size_t Position() const { return pos_; }

 private:
  Token Word() {
    Token t;
    t.kind = Kind::kWord;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && IsLetter(s_[pos_])) ++pos_;
    t.word = s_.substr(start, pos_ - start);
    bool negative = false;
    if (pos_ < s_.size() && s_[pos_] == '-' && pos_ + 1 < s_.size() && IsDigit(s_[pos_ + 1])) {
      negative = true;
      ++pos_;
    }
    if (pos_ < s_.size() && IsDigit(s_[pos_])) {
      t.hasParam = true;
      long v = 0;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) {
        if (v < 100000000L) v = v * 10 + (s_[pos_] - '0');  // longer numbers saturate
        ++pos_;
      }
      t.param = negative ? -v : v;
    }
    if (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;  // the delimiter belongs to the word
    if (t.word == "bin" && t.hasParam) {
      const std::size_t n = t.param > 0 ? static_cast<std::size_t>(t.param) : 0;
      const std::size_t take = n < s_.size() - pos_ ? n : s_.size() - pos_;
      t.kind = Kind::kBin;
      t.word = s_.substr(pos_, take);
      pos_ += take;
    }
    return t;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---- code pages ---------------------------------------------------------------------------------

unsigned CodePageOfCharset(long charset, unsigned fallback) {
  switch (charset) {
    case 0: return fallback;  // ANSI: the document's code page
    case 2: return 1252;      // symbol fonts: their bytes as they are
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 850;
    default: return fallback;
  }
}

void AppendUtf8(std::string* out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Windows-1252's characters at 0x80..0x9F (0 where it has none: those bytes stay C1 controls).
const std::uint16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Control words that start a destination whose text is not part of the document's text.
bool IsSkippedDestination(std::string_view w) {
  static const char* const names[] = {
      "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "header", "footer", "headerl", "headerr",
      "headerf", "footerl", "footerr", "footerf", "ftnsep", "ftnsepc", "ftncn", "aftnsep", "aftnsepc", "aftncn",
      "filetbl", "listtable", "listoverridetable", "revtbl", "rsidtbl", "xmlnstbl", "pntext", "pntxta", "pntxtb",
      "fldinst", "themedata", "colorschememapping", "latentstyles", "datastore", "generator", "mmathPr",
      "listtext", "bkmkstart", "bkmkend", "xe", "tc", "txe", "field_inst", "private", "userprops", "docvar"};
  for (const char* n : names)
    if (w == n) return true;
  return false;
}

// The text a control word stands for, or null.
const char* WordText(std::string_view w) {
  struct Entry {
    const char* word;
    const char* text;
  };
  static const Entry entries[] = {{"par", "\r\n"},           {"line", "\r\n"},          {"tab", "\t"},
                                  {"lquote", "\u2018"},      {"rquote", "\u2019"},      {"ldblquote", "\u201C"},
                                  {"rdblquote", "\u201D"},   {"bullet", "\u2022"},      {"endash", "\u2013"},
                                  {"emdash", "\u2014"},      {"emspace", "\u2003"},     {"enspace", "\u2002"},
                                  {"qmspace", "\u2005"},     {"zwj", "\u200D"},         {"zwnj", "\u200C"},
                                  {"ltrmark", "\u200E"},     {"rtlmark", "\u200F"}};
  for (const Entry& e : entries)
    if (w == e.word) return e.text;
  return nullptr;
}

struct Group {
  bool skip = false;       // no text of this group is output
  bool rtfOnly = false;    // between \htmlrtf and \htmlrtf0
  bool tag = false;        // inside {\*\htmltag ...}
  bool fontTable = false;  // inside {\fonttbl ...}
  bool fresh = true;       // nothing but \* seen in the group yet
  bool star = false;       // the group began with \*
  long font = -1;
  long uc = 1;
};

class Unwrapper {
 public:
  Unwrapper(const Decoder& decode, Source source) : decode_(decode), source_(source) {}

  std::string Run(std::string_view rtf, unsigned* codePage) {
    Lexer lex(rtf);
    std::vector<Group> groups;
    groups.emplace_back();
    groups.back().skip = true;  // outside the document's group nothing counts
    long fallback = 0;          // bytes still to skip after a \uN
    for (Token t = lex.Next(); t.kind != Kind::kEnd; t = lex.Next()) {
      Group& g = groups.back();
      if (t.kind == Kind::kOpen) {
        Group inner = g;
        inner.fresh = true;
        inner.star = false;
        inner.tag = false;
        if (groups.size() == 1) inner.skip = false;  // the document's own group
        if (g.fontTable) fontDef_ = -1;
        groups.push_back(inner);
        fallback = 0;
        continue;
      }
      if (t.kind == Kind::kClose) {
        if (groups.size() > 1) groups.pop_back();
        fallback = 0;
        continue;
      }
      const bool wasFresh = g.fresh;
      g.fresh = false;
      if (fallback > 0) {
        if (t.kind == Kind::kText && static_cast<std::size_t>(fallback) < t.word.size()) {
          t.word.remove_prefix(static_cast<std::size_t>(fallback));
          fallback = 0;
        } else {
          fallback -= t.kind == Kind::kText ? static_cast<long>(t.word.size()) : 1;
          if (fallback < 0) fallback = 0;
          continue;
        }
      }
      switch (t.kind) {
        case Kind::kText:
          if (Shown(g)) Bytes(t.word, CodePageOf(g));
          break;
        case Kind::kHex:
          if (Shown(g)) Bytes(std::string_view(&t.symbol, 1), CodePageOf(g));
          break;
        case Kind::kBin:
          break;
        case Kind::kSymbol:
          if (t.symbol == '*') {
            g.star = true;
            g.fresh = wasFresh;
          } else if (Shown(g)) {
            switch (t.symbol) {
              case '\\': case '{': case '}': Bytes(std::string_view(&t.symbol, 1), CodePageOf(g)); break;
              case '~': Text("\u00A0"); break;
              case '_': Text("\u2011"); break;
              case 'P': Text("\r\n"); break;
              default: break;  // \- (optional hyphen), \| \: and the rest have no text
            }
          }
          break;
        case Kind::kWord:
          Word(t, g, wasFresh, &fallback);
          break;
        default:
          break;
      }
    }
    Flush();
    *codePage = codePage_;
    return std::move(out_);
  }

 private:
  bool Shown(const Group& g) const { return !g.skip && !g.rtfOnly; }

  unsigned CodePageOf(const Group& g) const {
    if (g.tag) return codePage_;
    auto it = fonts_.find(g.font >= 0 ? g.font : defaultFont_);
    return it != fonts_.end() && it->second ? it->second : codePage_;
  }

  void Word(const Token& t, Group& g, bool wasFresh, long* fallback) {
    const std::string_view w = t.word;
    if (g.fontTable) {
      if (w == "f" && t.hasParam) {
        fontDef_ = t.param;
        fonts_[fontDef_] = 0;
      } else if (w == "fcharset" && t.hasParam && fontDef_ >= 0) {
        fonts_[fontDef_] = CodePageOfCharset(t.param, 0);
      } else if (w == "cpg" && t.hasParam && fontDef_ >= 0 && t.param > 0 && t.param < 65536) {
        fonts_[fontDef_] = static_cast<unsigned>(t.param);
      }
      return;
    }
    if (g.star && wasFresh) {
      // {\*\word ...}: an htmltag group holds HTML; every other such destination is skipped.
      if (w == "htmltag" && source_ == Source::kHtml) g.tag = true;
      else g.skip = true;
      return;
    }
    if (w == "fonttbl") {
      g.fontTable = true;
      g.skip = true;
      return;
    }
    if (IsSkippedDestination(w)) {
      g.skip = true;
      return;
    }
    if (w == "htmlrtf") {
      g.rtfOnly = !t.hasParam || t.param != 0;
      return;
    }
    if (w == "ansicpg" && t.hasParam && t.param > 0 && t.param < 65536) {
      codePage_ = static_cast<unsigned>(t.param);
      return;
    }
    if (w == "f" && t.hasParam) {
      g.font = t.param;
      return;
    }
    if (w == "deff" && t.hasParam) {
      defaultFont_ = t.param;
      return;
    }
    if (w == "uc" && t.hasParam) {
      g.uc = t.param < 0 ? 0 : t.param > 16 ? 16 : t.param;
      return;
    }
    if (w == "u" && t.hasParam) {
      *fallback = g.uc;
      if (!Shown(g)) return;
      // \uN is a signed 16-bit number; anything outside that range is no character.
      if (t.param < -32768 || t.param > 65535) Text("\uFFFD");
      else Unicode(static_cast<std::uint32_t>(t.param < 0 ? t.param + 65536 : t.param));
      return;
    }
    if (!Shown(g)) return;
    if (const char* text = WordText(w)) Text(text);
  }

  void Unicode(std::uint32_t unit) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      LoneHigh();
      Flush();
      high_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF && high_) {
      Flush();
      AppendUtf8(&out_, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
      high_ = 0;
      return;
    }
    std::string s;
    AppendUtf8(&s, unit);
    Text(s);
  }

  void Bytes(std::string_view b, unsigned cp) {
    LoneHigh();
    if (!pending_.empty() && cp != pendingPage_) Flush();
    pendingPage_ = cp;
    pending_.append(b);
  }

  void Text(std::string_view s) {
    LoneHigh();
    Flush();
    out_.append(s);
  }

  void LoneHigh() {
    if (!high_) return;
    high_ = 0;
    Flush();
    AppendUtf8(&out_, 0xFFFD);
  }

  void Flush() {
    if (pending_.empty()) return;
    out_ += decode_(pendingPage_, pending_);
    pending_.clear();
  }

  const Decoder& decode_;
  Source source_;
  std::string out_, pending_;
  unsigned pendingPage_ = 0;
  unsigned codePage_ = 1252;
  std::uint32_t high_ = 0;
  std::map<long, unsigned> fonts_;
  long fontDef_ = -1;
  long defaultFont_ = -1;
};

}  // namespace

std::string DecodeLatin(unsigned codePage, std::string_view bytes) {
  if (codePage == 65001) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    std::uint32_t cp = c;
    if (codePage != 28591 && c >= 0x80 && c < 0xA0 && kCp1252High[c - 0x80]) cp = kCp1252High[c - 0x80];
    AppendUtf8(&out, cp);
  }
  return out;
}

Source Recognize(std::string_view rtf) {
  Lexer lex(rtf);
  Token t = lex.Next();
  while (t.kind == Kind::kText && t.word.find_first_not_of(" \t") == std::string_view::npos) t = lex.Next();
  if (t.kind != Kind::kOpen) return Source::kRtf;
  t = lex.Next();
  if (t.kind != Kind::kWord || t.word != "rtf") return Source::kRtf;
  // The header's first control words, before any text or group.
  for (int words = 0; words < 10; ++words) {
    t = lex.Next();
    if (t.kind != Kind::kWord) break;
    if (t.word == "fromhtml" && t.hasParam && t.param == 1) return Source::kHtml;
    if (t.word == "fromtext") return Source::kText;
  }
  return Source::kRtf;
}

Unwrapped Unwrap(std::string_view rtf, const Decoder& decode) {
  Unwrapped r;
  r.source = Recognize(rtf);
  if (r.source == Source::kRtf) return r;
  Unwrapper u(decode, r.source);
  r.text = u.Run(rtf, &r.codePage);
  return r;
}

}  // namespace rtf
