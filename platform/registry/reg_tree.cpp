// The registry tree and its registry-editor text form (see reg_tree.h).
#include "reg_tree.h"

#include <algorithm>
#include <cstdio>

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

void AppendAscii(std::u16string& out, const char* s) {
  while (*s) out.push_back(char16_t(static_cast<unsigned char>(*s++)));
}

void AppendQuoted(std::u16string& out, std::u16string_view s) {
  out.push_back(u'"');
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
}

// A REG_SZ is written in its quoted form only when that form gives back exactly its bytes.
bool PlainText(const Value& v, std::u16string& text) {
  const auto& d = v.data;
  if (d.size() < 2 || d.size() % 2 != 0) return false;
  std::size_t n = d.size() / 2;
  if (d[d.size() - 2] != 0 || d[d.size() - 1] != 0) return false;
  text.clear();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    char16_t c = char16_t(d[2 * i] | (d[2 * i + 1] << 8));
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    text.push_back(c);
  }
  return true;
}

void AppendHex(std::u16string& out, std::size_t lineStart, const std::vector<BYTE>& data) {
  char buf[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    AppendAscii(out, buf);
    if (i + 1 < data.size()) {
      out.push_back(u',');
      if (out.size() - lineStart > 76) {
        AppendAscii(out, "\\\r\n  ");
        lineStart = out.size() - 2;
      }
    }
  }
}

void WriteKey(std::u16string& out, const Key& k, const std::u16string& path) {
  out.push_back(u'[');
  out += path;
  AppendAscii(out, "]\r\n");
  for (const Value& v : k.values) {
    std::size_t lineStart = out.size();
    if (v.name.empty()) out.push_back(u'@');
    else AppendQuoted(out, v.name);
    out.push_back(u'=');
    std::u16string text;
    if (v.type == REG_SZ && PlainText(v, text)) {
      AppendQuoted(out, text);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
      char buf[16];
      unsigned d = unsigned(v.data[0]) | unsigned(v.data[1]) << 8 | unsigned(v.data[2]) << 16 | unsigned(v.data[3]) << 24;
      std::snprintf(buf, sizeof buf, "dword:%08x", d);
      AppendAscii(out, buf);
    } else {
      if (v.type == REG_BINARY) {
        AppendAscii(out, "hex:");
      } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", unsigned(v.type));
        AppendAscii(out, buf);
      }
      AppendHex(out, lineStart, v.data);
    }
    AppendAscii(out, "\r\n");
  }
  AppendAscii(out, "\r\n");
  for (const auto& sub : k.subkeys) WriteKey(out, *sub, path + u"\\" + sub->name);
}

}  // namespace

std::string Serialize(const Key& root, Hive hive) {
  std::u16string text;
  AppendAscii(text, "Windows Registry Editor Version 5.00\r\n\r\n");
  WriteKey(text, root, RootName(hive));
  std::string bytes;
  bytes.reserve(2 + text.size() * 2);
  bytes.push_back(char(0xFF));
  bytes.push_back(char(0xFE));
  for (char16_t c : text) {
    bytes.push_back(char(c & 0xFF));
    bytes.push_back(char(c >> 8));
  }
  return bytes;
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
    for (; i + 1 < b.size(); i += 2) out.push_back(char16_t(u(i) | (u(i + 1) << 8)));
    return out;
  }
  while (i < b.size()) {  // UTF-8; stray bytes are taken as Latin-1
    unsigned c = u(i);
    unsigned cp = c;
    std::size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < b.size()) { cp = ((c & 0x1F) << 6) | (u(i + 1) & 0x3F); len = 2; }
    else if (c >= 0xE0 && c < 0xF0 && i + 2 < b.size()) { cp = ((c & 0x0F) << 12) | ((u(i + 1) & 0x3F) << 6) | (u(i + 2) & 0x3F); len = 3; }
    else if (c >= 0xF0 && i + 3 < b.size()) {
      cp = ((c & 0x07) << 18) | ((u(i + 1) & 0x3F) << 12) | ((u(i + 2) & 0x3F) << 6) | (u(i + 3) & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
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
    if (d < 0) return false;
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

void ParseValueLine(Key& k, std::u16string_view line, bool regedit4) {
  std::u16string name;
  std::size_t pos = 0;
  if (line[0] == u'@') {
    pos = 1;
  } else if (!ReadQuoted(line, pos, name)) {
    return;
  }
  while (pos < line.size() && (line[pos] == u' ' || line[pos] == u'\t')) ++pos;
  if (pos >= line.size() || line[pos] != u'=') return;
  ++pos;
  while (pos < line.size() && (line[pos] == u' ' || line[pos] == u'\t')) ++pos;
  std::u16string_view rest = Trim(line.substr(pos));
  if (rest == u"-") { k.RemoveValue(name); return; }
  if (!rest.empty() && rest[0] == u'"') {
    std::u16string text;
    std::size_t p = 0;
    if (!ReadQuoted(rest, p, text)) return;
    std::vector<BYTE> d;
    for (char16_t c : text) { d.push_back(BYTE(c & 0xFF)); d.push_back(BYTE(c >> 8)); }
    d.push_back(0);
    d.push_back(0);
    k.SetValue(name, REG_SZ, d.data(), d.size());
    return;
  }
  if (StartsWithAscii(rest, "dword:")) {
    unsigned long long v;
    if (!ParseHexNumber(rest.substr(6), v) || v > 0xFFFFFFFFull) return;
    BYTE d[4] = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
    k.SetValue(name, REG_DWORD, d, 4);
    return;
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
      return;
    type = DWORD(t);
    list = rest.substr(close + 2);
  } else {
    return;
  }
  std::vector<BYTE> d;
  if (!ParseHexBytes(list, d)) return;
  if (regedit4 && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
    // Version 4 files hold these texts in the ANSI code page; widen them byte by byte.
    std::vector<BYTE> w;
    for (BYTE b : d) { w.push_back(b); w.push_back(0); }
    d.swap(w);
  }
  k.SetValue(name, type, d.data(), d.size());
}

}  // namespace

void Parse(std::string_view bytes, Key& root, Hive hive) {
  std::u16string text = Decode(bytes);
  std::vector<std::u16string> lines;
  {
    std::u16string cur;
    for (char16_t c : text) {
      if (c == u'\n') { lines.push_back(cur); cur.clear(); }
      else cur.push_back(c);
    }
    if (!cur.empty()) lines.push_back(cur);
  }
  bool regedit4 = false;
  Key* current = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::u16string line(Trim(lines[i]));
    // A line ending in a backslash outside quotes continues on the next one (long hex lists).
    // The '=' that matters is the one after the value's name, which may itself hold '=' and '"'.
    while (!line.empty() && line.back() == u'\\' && ValueSeparator(line) != std::u16string::npos &&
           ValueSeparator(line) + 1 < line.size() && line[ValueSeparator(line) + 1] != u'"' &&
           i + 1 < lines.size()) {
      line.pop_back();
      line += Trim(lines[++i]);
    }
    if (line.empty() || line[0] == u';') continue;
    if (i == 0 || (current == nullptr && (StartsWithAscii(line, "Windows Registry Editor") || StartsWithAscii(line, "REGEDIT")))) {
      if (StartsWithAscii(line, "REGEDIT4")) regedit4 = true;
      if (StartsWithAscii(line, "Windows Registry Editor") || StartsWithAscii(line, "REGEDIT")) continue;
    }
    if (line[0] == u'[') {
      auto close = line.rfind(u']');
      if (close == std::u16string::npos) { current = nullptr; continue; }
      std::u16string_view path(line.data() + 1, close - 1);
      if (!path.empty() && path[0] == u'-') {
        path.remove_prefix(1);
        auto slash = path.rfind(u'\\');
        current = nullptr;
        if (slash == std::u16string_view::npos) continue;
        Key* parent = FindSection(root, hive, path.substr(0, slash), false);
        if (parent) parent->RemoveSub(path.substr(slash + 1));
        continue;
      }
      current = FindSection(root, hive, path, true);
      continue;
    }
    if (current && (line[0] == u'@' || line[0] == u'"')) ParseValueLine(*current, line, regedit4);
  }
}

}  // namespace tv::reg
