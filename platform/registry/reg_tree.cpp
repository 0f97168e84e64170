// The registry tree and its registry-editor text form (see reg_tree.h).
#include "reg_tree.h"

#include "tv/utf.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "tv/bytes.h"

namespace tv::reg {

// Simple upper-case folding: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic. Enough for
// the names a registry holds; other characters compare as they are.
char16_t FoldChar(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : char16_t(c - 1);
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c & 1) ? char16_t(c - 1) : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return char16_t(c - 32);
  if (c >= 0x430 && c <= 0x44F) return char16_t(c - 32);
  if (c >= 0x450 && c <= 0x45F) return char16_t(c - 80);
  return c;
}

int CompareNames(std::u16string_view a, std::u16string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = FoldChar(a[i]), y = FoldChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

Key* Key::FindSub(std::u16string_view n) const {
  auto it = std::lower_bound(subkeys.begin(), subkeys.end(), n,
                             [](const std::unique_ptr<Key>& k, std::u16string_view v) { return CompareNames(k->name, v) < 0; });
  return (it != subkeys.end() && SameName((*it)->name, n)) ? it->get() : nullptr;
}

Key* Key::AddSub(std::u16string_view n) {
  auto it = std::lower_bound(subkeys.begin(), subkeys.end(), n,
                             [](const std::unique_ptr<Key>& k, std::u16string_view v) { return CompareNames(k->name, v) < 0; });
  if (it != subkeys.end() && SameName((*it)->name, n)) return it->get();
  auto k = std::make_unique<Key>();
  k->name = std::u16string(n);
  return subkeys.insert(it, std::move(k))->get();
}

bool Key::RemoveSub(std::u16string_view n) {
  for (auto it = subkeys.begin(); it != subkeys.end(); ++it)
    if (SameName((*it)->name, n)) { subkeys.erase(it); return true; }
  return false;
}

Value* Key::FindValue(std::u16string_view n) {
  for (auto& v : values)
    if (SameName(v.name, n)) return &v;
  return nullptr;
}

Value& Key::SetValue(std::u16string_view n, DWORD type, const BYTE* data, std::size_t size) {
  Value* v = FindValue(n);
  if (!v) {
    values.emplace_back();
    v = &values.back();
    v->name = std::u16string(n);
  }
  v->type = type;
  v->data.assign(data, data + size);
  return *v;
}

bool Key::RemoveValue(std::u16string_view n) {
  for (auto it = values.begin(); it != values.end(); ++it)
    if (SameName(it->name, n)) { values.erase(it); return true; }
  return false;
}

// ---- writing ---------------------------------------------------------------------------------

namespace {

const char16_t* RootName(Hive h) { return h == Hive::Machine ? u"HKEY_LOCAL_MACHINE" : u"HKEY_CURRENT_USER"; }

// The file's bytes, UTF-16LE, written straight into one growing buffer: the text is never held
// a second time, and each code unit costs two stores.
class Writer {
 public:
  explicit Writer(std::size_t expected) { buf_.resize(std::max<std::size_t>(expected, 4096)); }
  std::size_t Units() const { return len_ / 2; }
  void Unit(char16_t c) {
    Room(2);
    tv::bytes::Store16(buf_.data() + len_, c);
    len_ += 2;
  }
  void Ascii(const char* s) {
    for (; *s; ++s) Unit(char16_t(static_cast<unsigned char>(*s)));
  }
  void Text(std::u16string_view t) {
    Room(2 * t.size());
    tv::bytes::StoreUnits16(buf_.data() + len_, t.data(), t.size());
    len_ += 2 * t.size();
  }
  void Quoted(std::u16string_view t) {
    Unit(u'"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == u'\\' || t[i] == u'"') {
        Text(t.substr(start, i - start));
        Unit(u'\\');
        start = i;
      }
    }
    Text(t.substr(start));
    Unit(u'"');
  }
  std::string Take() {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  void Room(std::size_t n) {
    if (len_ + n > buf_.size()) buf_.resize(std::max(buf_.size() * 2, len_ + n));
  }
  std::string buf_;
  std::size_t len_ = 0;
};

// A REG_SZ is written in its quoted form only when that form gives back exactly its bytes.
bool PlainText(const Value& v, std::u16string& text) {
  const auto& d = v.data;
  if (d.size() < 2 || d.size() % 2 != 0) return false;
  std::size_t n = d.size() / 2;
  if (d[d.size() - 2] != 0 || d[d.size() - 1] != 0) return false;
  text.resize(n - 1);
  tv::bytes::LoadUnits16(d.data(), n - 1, text.data());
  return text.find_first_of(std::u16string_view(u"\0\r\n", 3)) == std::u16string::npos;
}

void AppendHex(Writer& out, std::size_t lineStart, const std::vector<BYTE>& data) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < data.size(); ++i) {
    out.Unit(char16_t(kDigits[data[i] >> 4]));
    out.Unit(char16_t(kDigits[data[i] & 0xF]));
    if (i + 1 < data.size()) {
      out.Unit(u',');
      if (out.Units() - lineStart > 76) {
        out.Ascii("\\\r\n  ");
        lineStart = out.Units() - 2;
      }
    }
  }
}

void WriteKey(Writer& out, const Key& k, std::u16string& path) {
  out.Unit(u'[');
  out.Text(path);
  out.Ascii("]\r\n");
  std::u16string text;
  for (const Value& v : k.values) {
    std::size_t lineStart = out.Units();
    if (v.name.empty()) out.Unit(u'@');
    else out.Quoted(v.name);
    out.Unit(u'=');
    if (v.type == REG_SZ && PlainText(v, text)) {
      out.Quoted(text);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "dword:%08x", unsigned(tv::bytes::Load32(v.data.data())));
      out.Ascii(buf);
    } else {
      if (v.type == REG_BINARY) {
        out.Ascii("hex:");
      } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", unsigned(v.type));
        out.Ascii(buf);
      }
      AppendHex(out, lineStart, v.data);
    }
    out.Ascii("\r\n");
  }
  out.Ascii("\r\n");
  // One path buffer for the whole walk: each subkey appends its name and takes it off again.
  for (const auto& sub : k.subkeys) {
    const std::size_t keep = path.size();
    path += u'\\';
    path += sub->name;
    WriteKey(out, *sub, path);
    path.resize(keep);
  }
}

}  // namespace

std::string Serialize(const Key& root, Hive hive, std::size_t expectedBytes) {
  Writer out(expectedBytes + expectedBytes / 8);
  out.Unit(u'\xFEFF');
  out.Ascii("Windows Registry Editor Version 5.00\r\n\r\n");
  std::u16string path = RootName(hive);
  WriteKey(out, root, path);
  return out.Take();
}

// ---- reading ---------------------------------------------------------------------------------

namespace {

std::u16string Decode(std::string_view b) {
  std::u16string out;
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  bool utf16 = false;
  std::size_t i = 0;
  if (b.size() >= 2 && u(0) == 0xFF && u(1) == 0xFE) { utf16 = true; i = 2; }
  else if (b.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) i = 3;
  else if (b.size() >= 2 && u(1) == 0) utf16 = true;
  if (utf16) {
    out.resize((b.size() - i) / 2);
    tv::bytes::LoadUnits16(b.data() + i, out.size(), out.data());
    return out;
  }
  // UTF-8: surrogates in their three-byte form are kept (a file written as
  // generalized UTF-8 gives back its lone surrogates), and a byte that is not UTF-8 is taken as
  // Latin-1 (hand-made and REGEDIT4 files in an 8-bit code page keep their accented letters).
  Utf8ToUtf16(b.substr(i), UtfPolicy::kWtf8Latin1, out);
  return out;
}

bool StartsWithAscii(std::u16string_view s, const char* p) {
  std::size_t i = 0;
  for (; p[i]; ++i)
    if (i >= s.size() || FoldChar(s[i]) != FoldChar(char16_t(p[i]))) return false;
  return true;
}

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'\r')) s.remove_suffix(1);
  return s;
}

// Whether a section's first name is a root of this hive's file.
bool OfHive(std::u16string_view top, Hive hive) {
  if (hive == Hive::Machine)
    return SameName(top, u"HKEY_LOCAL_MACHINE") || SameName(top, u"HKLM") || SameName(top, u"HKEY_CLASSES_ROOT") ||
           SameName(top, u"HKCR");
  return SameName(top, u"HKEY_CURRENT_USER") || SameName(top, u"HKCU");
}

// Resolves a section path to its key under root (created when create is set). Answers null for
// a section of another hive.
Key* FindSection(Key& root, Hive hive, std::u16string_view path, bool create) {
  std::vector<std::u16string_view> parts;
  while (true) {
    auto p = path.find(u'\\');
    parts.push_back(path.substr(0, p));
    if (p == std::u16string_view::npos) break;
    path.remove_prefix(p + 1);
  }
  auto top = parts.front();
  std::vector<std::u16string_view> names;
  if (hive == Hive::Machine && (SameName(top, u"HKEY_LOCAL_MACHINE") || SameName(top, u"HKLM"))) {
  } else if (hive == Hive::Machine && (SameName(top, u"HKEY_CLASSES_ROOT") || SameName(top, u"HKCR"))) {
    names = {u"Software", u"Classes"};
  } else if (hive == Hive::User && (SameName(top, u"HKEY_CURRENT_USER") || SameName(top, u"HKCU"))) {
  } else {
    return nullptr;
  }
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (!parts[i].empty()) names.push_back(parts[i]);
  Key* k = &root;
  for (auto n : names) {
    Key* next = create ? k->AddSub(n) : k->FindSub(n);
    if (!next) return nullptr;
    k = next;
  }
  return k;
}

// Reads a quoted text at s[pos] (which is the opening quote); pos ends after the closing quote.
bool ReadQuoted(std::u16string_view s, std::size_t& pos, std::u16string& out) {
  if (pos >= s.size() || s[pos] != u'"') return false;
  out.clear();
  for (++pos; pos < s.size(); ++pos) {
    char16_t c = s[pos];
    if (c == u'\\' && pos + 1 < s.size()) {
      char16_t n = s[pos + 1];
      if (n == u'\\' || n == u'"') { out.push_back(n); ++pos; continue; }
      out.push_back(c);
      continue;
    }
    if (c == u'"') { ++pos; return true; }
    out.push_back(c);
  }
  return false;
}

// Where the '=' between a value line's name ("name" or @) and its data lies; npos when none.
std::size_t ValueSeparator(std::u16string_view line) {
  std::size_t pos = 0;
  if (!line.empty() && line[0] == u'@') {
    pos = 1;
  } else {
    std::u16string name;
    if (!ReadQuoted(line, pos, name)) return std::u16string_view::npos;
  }
  return pos < line.size() && line[pos] == u'=' ? pos : std::u16string_view::npos;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool ParseHexNumber(std::u16string_view s, unsigned long long& v) {
  if (s.empty()) return false;
  v = 0;
  for (char16_t c : s) {
    int d = HexDigit(c);
    if (d < 0 || v > (~0ull >> 4)) return false;
    v = v * 16 + unsigned(d);
  }
  return true;
}

bool ParseHexBytes(std::u16string_view s, std::vector<BYTE>& out) {
  out.clear();
  int hi = -1;
  for (char16_t c : s) {
    if (c == u',' || c == u' ' || c == u'\t' || c == u'\\') {
      if (hi >= 0) { out.push_back(BYTE(hi)); hi = -1; }
      continue;
    }
    int d = HexDigit(c);
    if (d < 0) return false;
    hi = hi < 0 ? d : hi * 16 + d;
    if (hi > 255) return false;
  }
  if (hi >= 0) out.push_back(BYTE(hi));
  return true;
}

// The values of the section being read, by case-folded name, so that a key with many values
// reads in linear time. Built when the key has more than a few values; dropped when a value is
// removed or the section changes.
class ValueIndex {
 public:
  void Reset() {
    if (!key_) return;
    key_ = nullptr;
    // A fresh table: clear() would wipe all the buckets of a large key at every later section.
    std::unordered_map<std::u16string, std::size_t>().swap(map_);
  }
  Value* Find(Key& k, std::u16string_view name) {
    if (k.values.size() < 16) return k.FindValue(name);
    if (key_ != &k || map_.size() != k.values.size()) Build(k);
    auto it = map_.find(Folded(name));
    return it == map_.end() ? nullptr : &k.values[it->second];
  }
  void Set(Key& k, std::u16string_view name, DWORD type, std::vector<BYTE>&& data) {
    Value* v = Find(k, name);
    if (!v) {
      k.values.emplace_back();
      v = &k.values.back();
      v->name = std::u16string(name);
      if (key_ == &k) map_.emplace(Folded(name), k.values.size() - 1);
    }
    v->type = type;
    v->data = std::move(data);
  }
  void Remove(Key& k, std::u16string_view name) {
    if (k.RemoveValue(name)) Reset();
  }

 private:
  static std::u16string Folded(std::u16string_view n) {
    std::u16string f(n);
    for (auto& c : f) c = FoldChar(c);
    return f;
  }
  void Build(Key& k) {
    std::unordered_map<std::u16string, std::size_t>().swap(map_);
    map_.reserve(k.values.size() * 2);
    key_ = &k;
    for (std::size_t i = 0; i < k.values.size(); ++i) map_.emplace(Folded(k.values[i].name), i);
  }
  Key* key_ = nullptr;
  std::unordered_map<std::u16string, std::size_t> map_;
};

bool OnlyBlanks(std::u16string_view s) {
  for (char16_t c : s)
    if (c != u' ' && c != u'\t' && c != u'\r') return false;
  return true;
}

// Reads one value line into k; false when the line does not read as a whole.
bool ParseValueLine(Key& k, ValueIndex& index, std::u16string_view line, bool regedit4) {
  std::u16string name;
  std::size_t pos = 0;
  if (line[0] == u'@') {
    pos = 1;
  } else if (!ReadQuoted(line, pos, name)) {
    return false;
  }
  while (pos < line.size() && (line[pos] == u' ' || line[pos] == u'\t')) ++pos;
  if (pos >= line.size() || line[pos] != u'=') return false;
  ++pos;
  while (pos < line.size() && (line[pos] == u' ' || line[pos] == u'\t')) ++pos;
  std::u16string_view rest = Trim(line.substr(pos));
  if (rest == u"-") {
    index.Remove(k, name);
    return true;
  }
  std::vector<BYTE> d;
  if (!rest.empty() && rest[0] == u'"') {
    std::u16string text;
    std::size_t p = 0;
    if (!ReadQuoted(rest, p, text) || !OnlyBlanks(rest.substr(p))) return false;
    d.reserve(text.size() * 2 + 2);
    tv::bytes::BasicWriter w(d);
    w.Units16(text.data(), text.size());
    w.U16(0);
    index.Set(k, name, REG_SZ, std::move(d));
    return true;
  }
  if (StartsWithAscii(rest, "dword:")) {
    unsigned long long v;
    if (!ParseHexNumber(rest.substr(6), v) || v > 0xFFFFFFFFull) return false;
    d.assign(4, 0);
    tv::bytes::Store32(d.data(), std::uint32_t(v));
    index.Set(k, name, REG_DWORD, std::move(d));
    return true;
  }
  DWORD type = REG_BINARY;
  std::u16string_view list;
  if (StartsWithAscii(rest, "hex:")) {
    list = rest.substr(4);
  } else if (StartsWithAscii(rest, "hex(")) {
    auto close = rest.find(u')');
    unsigned long long t;
    if (close == std::u16string_view::npos || close + 1 >= rest.size() || rest[close + 1] != u':' ||
        !ParseHexNumber(rest.substr(4, close - 4), t) || t > 0xFFFFFFFFull)
      return false;
    type = DWORD(t);
    list = rest.substr(close + 2);
  } else {
    return false;
  }
  if (!ParseHexBytes(list, d)) return false;
  if (regedit4 && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
    // Version 4 files hold these texts in the ANSI code page; widen them byte by byte.
    std::vector<BYTE> w;
    w.reserve(d.size() * 2);
    for (BYTE b : d) { w.push_back(b); w.push_back(0); }
    d.swap(w);
  }
  index.Set(k, name, type, std::move(d));
  return true;
}

// Whether a logical line (after continuations are joined) is a value line whose data goes on
// after a trailing backslash: a hex list, not a quoted text.
bool Continues(std::u16string_view line) {
  if (line.empty() || line.back() != u'\\') return false;
  std::size_t eq = ValueSeparator(line);
  return eq != std::u16string_view::npos && eq + 1 < line.size() && line[eq + 1] != u'"';
}

}  // namespace

ParseReport Parse(std::string_view bytes, Key& root, Hive hive) {
  ParseReport report;
  const std::u16string text = Decode(bytes);
  // A UTF-16 file of an odd number of bytes has lost its last byte in the decoding.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE &&
      bytes.size() % 2 != 0) {
    report.whole = false;
    report.firstBadLine = std::size_t(std::count(text.begin(), text.end(), u'\n')) + 1;
  }
  auto bad = [&](std::size_t lineNo) {
    if (report.whole || lineNo < report.firstBadLine) report.firstBadLine = lineNo;
    report.whole = false;
  };

  // Lines are views into text; a value continued over several lines is joined into `joined`.
  std::size_t at = 0;
  std::size_t lineNo = 0;
  auto nextLine = [&](std::u16string_view& out) -> bool {
    if (at >= text.size()) return false;
    std::size_t end = text.find(u'\n', at);
    if (end == std::u16string::npos) end = text.size();
    out = std::u16string_view(text.data() + at, end - at);
    at = end + 1;
    ++lineNo;
    return true;
  };

  bool regedit4 = false;
  bool inSection = false;  // a section of this hive (or a deletion) has been read
  Key* current = nullptr;
  ValueIndex index;
  std::u16string joined;
  std::u16string_view raw;
  while (nextLine(raw)) {
    const std::size_t firstLine = lineNo;
    std::u16string_view line = Trim(raw);
    if (Continues(line) && at < text.size()) {
      joined.assign(line);
      std::u16string_view more;
      while (Continues(joined) && nextLine(more)) {
        joined.pop_back();
        joined += Trim(more);
      }
      line = joined;
    }
    if (line.empty()) continue;
    if (!inSection && (StartsWithAscii(line, "Windows Registry Editor") || StartsWithAscii(line, "REGEDIT"))) {
      if (StartsWithAscii(line, "REGEDIT4")) regedit4 = true;
      continue;
    }
    if (line[0] == u'[') {
      index.Reset();
      current = nullptr;
      inSection = true;
      auto close = line.rfind(u']');
      if (close == std::u16string_view::npos || !OnlyBlanks(line.substr(close + 1))) {
        bad(firstLine);
        continue;
      }
      std::u16string_view path = line.substr(1, close - 1);
      if (!path.empty() && path[0] == u'-') {
        path.remove_prefix(1);
        auto slash = path.rfind(u'\\');
        // A deletion of a root, or of a key of another hive, has no place in this file.
        if (slash == std::u16string_view::npos || !OfHive(path.substr(0, path.find(u'\\')), hive)) {
          bad(firstLine);
          continue;
        }
        if (Key* parent = FindSection(root, hive, path.substr(0, slash), false)) parent->RemoveSub(path.substr(slash + 1));
        continue;
      }
      current = FindSection(root, hive, path, true);
      if (!current) bad(firstLine);
      continue;
    }
    // Comments, values outside a section of this hive and stray text would be lost by a rewrite.
    if (!current || (line[0] != u'@' && line[0] != u'"') || !ParseValueLine(*current, index, line, regedit4))
      bad(firstLine);
  }
  return report;
}

}  // namespace tv::reg
