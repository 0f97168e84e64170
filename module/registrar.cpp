/*
 * Carries out registry scripts in three stages: variables are replaced, the result is parsed into
 * a tree of roots, keys and values, and the tree is walked against the registry.
 * CRegObject::Process drives the stages and finishes parsing before the first registry call. Both
 * modes walk the same tree, which is how a failed registration can be taken back. The parser keeps
 * its position, one looked-ahead token and its first failure as members, so one ScriptParser
 * serves one pass over one text.
 */
#include "module/registrar.h"

#include <new>

namespace trelvane {
namespace {

#ifndef DISP_E_EXCEPTION
#define DISP_E_EXCEPTION _HRESULT_TYPEDEF_(0x80020009L)
#endif

bool IsSpace(WCHAR c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Folds the ASCII letters only; other characters must match exactly, whatever the locale.
WCHAR Lower(WCHAR c) { return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c - 'A' + 'a') : c; }

bool EqualsNoCase(const WString& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (Lower(a[i]) != Lower(static_cast<WCHAR>(static_cast<unsigned char>(b[i])))) return false;
  // Both texts must end together, so HKCRX does not match HKCR.
  return i == a.size() && !b[i];
}

bool EqualsNoCase(const WString& a, const WString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// One token: a bare word or a quoted text (quotes removed, doubled quotes undone).
struct Token {
  WString text;
  // Keeps a quoted '{' or 'val' apart from the brace and the keyword of the same spelling.
  bool quoted = false;
  // Position of the token's first character, the opening quote included, for error reports.
  size_t offset = 0;
};

// A recursive-descent parser: ParseScript reads the roots, ParseKeys the braced lists and calls
// itself for sub-keys, ParseAssignment the values. The text is borrowed and must outlive the
// parser.
class ScriptParser {
 public:
  ScriptParser(const WCHAR* text, size_t length) : s_(text), n_(length) {}

  HRESULT Parse(RegScript* out, RegScriptError* error) {
    HRESULT hr = ParseScript(out);
    if (FAILED(hr) && error) {
      error->offset = failAt_;
      error->reason = reason_;
    }
    return hr;
  }

 private:
  HRESULT Fail(const char* reason, size_t at) {
    // The first failure is kept; a later call cannot replace its reason or position.
    if (!reason_) {
      reason_ = reason;
      failAt_ = at;
    }
    return DISP_E_EXCEPTION;
  }

  // Reads the next token; false at the end of the text or on an unterminated quote.
  bool Next(Token* t) {
    // A token that Peek has read is handed out before any more text is read.
    if (havePeek_) {
      *t = peek_;
      havePeek_ = false;
      return true;
    }
    while (pos_ < n_ && IsSpace(s_[pos_])) ++pos_;
    if (pos_ >= n_) return false;
    t->offset = pos_;
    t->text.clear();
    t->quoted = false;
    if (s_[pos_] == '\'') {
      t->quoted = true;
      ++pos_;
      for (;;) {
        if (pos_ >= n_) {
          // Callers see false both here and at the end of the text; this flag lets them report the
          // right reason.
          unterminated_ = true;
          return false;
        }
        WCHAR c = s_[pos_++];
        if (c == '\'') {
          // Two quotes in a row stand for one and the text goes on; a single one ends it. So '' is
          // an empty text and '''' is one quote.
          if (pos_ < n_ && s_[pos_] == '\'') {
            t->text.push_back('\'');
            ++pos_;
            continue;
          }
          break;
        }
        t->text.push_back(c);
      }
      return true;
    }
    while (pos_ < n_ && !IsSpace(s_[pos_])) t->text.push_back(s_[pos_++]);
    return true;
  }
  // Looks at the next token without consuming it. If the read fails on an unterminated quote, the
  // position is at the end and the flag is set, so the following Next fails too and the caller
  // reports the quote.
  bool Peek(Token* t) {
    if (!havePeek_) {
      if (!Next(&peek_)) return false;
      havePeek_ = true;
    }
    *t = peek_;
    return true;
  }
  static bool Is(const Token& t, const char* word) { return !t.quoted && EqualsNoCase(t.text, word); }

  HRESULT ParseScript(RegScript* out) {
    Token t;
    while (Next(&t)) {
      RegScriptRoot root;
      if (t.quoted) return Fail("a root key name is expected", t.offset);
      if (Is(t, "HKCR") || Is(t, "HKEY_CLASSES_ROOT"))
        root.root = HKEY_CLASSES_ROOT;
      else if (Is(t, "HKCU") || Is(t, "HKEY_CURRENT_USER"))
        root.root = HKEY_CURRENT_USER;
      else if (Is(t, "HKLM") || Is(t, "HKEY_LOCAL_MACHINE"))
        root.root = HKEY_LOCAL_MACHINE;
      else if (Is(t, "HKU") || Is(t, "HKEY_USERS"))
        root.root = HKEY_USERS;
      else
        return Fail("unknown root key", t.offset);
      Token brace;
      // The error points at the root's name, because there may be no further token to point at.
      if (!Next(&brace) || !Is(brace, "{")) return Fail("'{' expected after the root key", t.offset);
      // With no owner, `val` directly under a root is read as a key name, since a root takes no
      // named values.
      HRESULT hr = ParseKeys(&root.keys, nullptr, 1);
      if (FAILED(hr)) return hr;
      out->roots.push_back(std::move(root));
    }
    // The loop also ends when a quote is left open, which must not pass for a complete script.
    if (unterminated_) return Fail("unterminated quoted text", pos_);
    return S_OK;
  }

  // Keys (and, inside a key, named values) up to the closing brace.
  HRESULT ParseKeys(std::vector<RegScriptKey>* keys, RegScriptKey* owner, int depth) {
    // A root's own keys are at depth 1, so braces opened by a key at depth 64 are refused. The
    // limit bounds this recursion and also that of RegisterKeys and UnregisterKeys over the
    // finished tree.
    if (depth > kMaxScriptDepth) return Fail("keys nested too deeply", pos_);
    Token t;
    for (;;) {
      if (!Next(&t)) return Fail(unterminated_ ? "unterminated quoted text" : "'}' expected", pos_);
      if (Is(t, "}")) return S_OK;
      if (Is(t, "{")) return Fail("a key name is expected", t.offset);
      // Inside a key's braces a sub-key called val has to be quoted.
      if (owner && Is(t, "val")) {
        Token name;
        if (!Next(&name) || (!name.quoted && (Is(name, "{") || Is(name, "}"))))
          return Fail("a value name is expected", t.offset);
        RegScriptValue v;
        v.name = name.text;
        HRESULT hr = ParseAssignment(&v);
        if (FAILED(hr)) return hr;
        owner->values.push_back(std::move(v));
        continue;
      }
      RegScriptKey key;
      // Modifiers may come in any order and number. A key that is itself called Delete must be
      // quoted, or the word is taken as a modifier.
      for (;;) {
        if (Is(t, "ForceRemove"))
          key.forceRemove = true;
        else if (Is(t, "NoRemove"))
          key.noRemove = true;
        else if (Is(t, "Delete"))
          key.deleteKey = true;
        else
          break;
        if (!Next(&t)) return Fail("a key name is expected", pos_);
      }
      if (!t.quoted && (Is(t, "{") || Is(t, "}") || Is(t, "="))) return Fail("a key name is expected", t.offset);
      // The registry takes an empty sub-key name as the parent itself, so a ForceRemove on it
      // would clear out the parent.
      if (t.text.empty()) return Fail("a key name may not be empty", t.offset);
      for (WCHAR c : t.text)
        if (c == '\\' || c == 0) return Fail("a key name may not hold a backslash", t.offset);
      key.name = t.text;
      Token next;
      // Only a look ahead: without an assignment or braces, this token already belongs to the next
      // key or closes the list.
      if (Peek(&next) && Is(next, "=")) {
        HRESULT hr = ParseAssignment(&key.defaultValue);
        if (FAILED(hr)) return hr;
        key.hasDefault = true;
      }
      if (Peek(&next) && Is(next, "{")) {
        Next(&next);
        // The key is still a local object here, so the pointer given as owner stays valid while
        // its children and values are added.
        HRESULT hr = ParseKeys(&key.children, &key, depth + 1);
        if (FAILED(hr)) return hr;
      }
      keys->push_back(std::move(key));
    }
  }

  // "= type value".
  HRESULT ParseAssignment(RegScriptValue* v) {
    Token eq, type, value;
    if (!Next(&eq) || !Is(eq, "=")) return Fail("'=' expected", pos_);
    if (!Next(&type) || type.quoted) return Fail("a value type is expected", eq.offset);
    if (!Next(&value)) return Fail("a value is expected", type.offset);
    if (Is(type, "s") || Is(type, "e")) {
      // Numbers and binary values may be bare words, texts may not.
      if (!value.quoted) return Fail("a text value must be quoted", value.offset);
      v->type = Is(type, "s") ? REG_SZ : REG_EXPAND_SZ;
      v->text = value.text;
      for (WCHAR c : v->text)
        if (c == 0) return Fail("a text value may not hold a null character", value.offset);
      return S_OK;
    }
    if (Is(type, "d")) {
      v->type = REG_DWORD;
      if (!ParseNumber(value.text, &v->number)) return Fail("a number is expected", value.offset);
      return S_OK;
    }
    if (Is(type, "b")) {
      v->type = REG_BINARY;
      const WString& h = value.text;
      // Two digits make one byte: 0aFF gives the bytes 10 and 255, and an empty text gives a value
      // of no bytes.
      if (h.size() % 2 != 0) return Fail("binary values take pairs of hexadecimal digits", value.offset);
      for (size_t i = 0; i < h.size(); i += 2) {
        int hi = Hex(h[i]), lo = Hex(h[i + 1]);
        if (hi < 0 || lo < 0) return Fail("binary values take hexadecimal digits", value.offset);
        v->bytes.push_back(static_cast<BYTE>(hi * 16 + lo));
      }
      return S_OK;
    }
    return Fail("unknown value type", type.offset);
  }

  // Returns -1 for anything that is not a hexadecimal digit. ParseNumber uses it for decimal
  // numbers too and rejects a to f there by comparing with the base.
  static int Hex(WCHAR c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static bool ParseNumber(const WString& t, DWORD* out) {
    if (t.empty()) return false;
    unsigned long long v = 0;
    size_t i = 0;
    unsigned base = 10;
    // The prefix needs at least one digit after it; a bare 0x stays decimal and fails at the x.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) base = 16, i = 2;
    for (; i < t.size(); ++i) {
      int d = Hex(t[i]);
      if (d < 0 || static_cast<unsigned>(d) >= base) return false;
      v = v * base + static_cast<unsigned>(d);
      // Tested after each digit, so the 64-bit sum cannot overflow however long the text is.
      // 4294967295 is accepted and 4294967296 refused.
      if (v > 0xFFFFFFFFull) return false;
    }
    *out = static_cast<DWORD>(v);
    return true;
  }

  const WCHAR* s_;
  size_t n_;
  size_t pos_ = 0;
  bool havePeek_ = false;
  Token peek_;
  bool unterminated_ = false;
  const char* reason_ = nullptr;
  size_t failAt_ = 0;
};

HRESULT FromStatus(LONG rc) {
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(rc));
}

// The value sizes given to the registry: 4 bytes for a REG_DWORD and 2 for each unit of a text,
// on the 32-bit and the 64-bit target alike.
static_assert(sizeof(DWORD) == 4 && sizeof(WCHAR) == 2, "registry value sizes");
LONG SetValue(HKEY key, const RegScriptValue& v) {
  // The registry addresses a key's default value by a null name.
  const WCHAR* name = v.name.empty() ? nullptr : v.name.c_str();
  switch (v.type) {
    case REG_DWORD:
      return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number), sizeof(DWORD));
    case REG_BINARY:
      return RegSetValueExW(key, name, 0, REG_BINARY, v.bytes.empty() ? nullptr : v.bytes.data(),
                            static_cast<DWORD>(v.bytes.size()));
    default:
      // The size counts the terminating null: the text abc is written as (3 + 1) * 2 = 8 bytes.
      return RegSetValueExW(key, name, 0, v.type, reinterpret_cast<const BYTE*>(v.text.c_str()),
                            static_cast<DWORD>((v.text.size() + 1) * sizeof(WCHAR)));
  }
}

// Deletes a key with everything under it, depth first.
LONG DeleteTree(HKEY parent, const WCHAR* name, int depth = 0) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(parent, name, 0, KEY_READ | KEY_WRITE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  // Bounds the recursion. At the limit sub-keys are not visited, and the deletion below fails if
  // the key has some.
  if (depth < 512) {
    for (;;) {
      WCHAR sub[256];
      DWORD len = 256;
      // Always asks for index 0, because each deletion moves the next sub-key to the front. An
      // increasing index would skip every other one.
      if (RegEnumKeyExW(key, 0, sub, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      // A sub-key that cannot be deleted would be returned at index 0 again and again, so the loop
      // ends here.
      if (DeleteTree(key, sub, depth + 1) != ERROR_SUCCESS) break;
    }
  }
  // Closed before the deletion, since a deleted key lingers until its last handle is closed.
  RegCloseKey(key);
  return RegDeleteKeyW(parent, name);
}

HRESULT RegisterKeys(HKEY parent, const std::vector<RegScriptKey>& keys) {
  for (const RegScriptKey& k : keys) {
    if (k.deleteKey) {
      // The result is ignored, as the key is often not there.
      DeleteTree(parent, k.name.c_str());
      continue;
    }
    if (k.forceRemove) DeleteTree(parent, k.name.c_str());
    HKEY key = nullptr;
    // Opens the key when it exists, so registering again overwrites the script's values and leaves
    // others alone.
    LONG rc = RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return FromStatus(rc);
    if (k.hasDefault) rc = SetValue(key, k.defaultValue);
    // Stops at the first value that fails; rc then carries that error past the sub-keys to the
    // close and the return.
    for (size_t i = 0; rc == ERROR_SUCCESS && i < k.values.size(); ++i) rc = SetValue(key, k.values[i]);
    HRESULT hr = FromStatus(rc);
    if (SUCCEEDED(hr)) hr = RegisterKeys(key, k.children);
    RegCloseKey(key);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Of the modifiers only NoRemove counts here. A ForceRemove key is treated like any other, so
// sub-keys that the script does not name survive together with the keys above them.
HRESULT UnregisterKeys(HKEY parent, const std::vector<RegScriptKey>& keys) {
  for (const RegScriptKey& k : keys) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_READ | KEY_WRITE, &key);
    if (rc == ERROR_FILE_NOT_FOUND) continue;
    if (rc != ERROR_SUCCESS) return FromStatus(rc);
    // Sub-keys go first because RegDeleteKeyW refuses a key that still has some.
    HRESULT hr = UnregisterKeys(key, k.children);
    for (size_t i = 0; SUCCEEDED(hr) && i < k.values.size(); ++i) {
      rc = RegDeleteValueW(key, k.values[i].name.c_str());
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) hr = FromStatus(rc);
    }
    DWORD subKeys = 0;
    if (SUCCEEDED(hr)) {
      // Counted after the script's own sub-keys were handled, so what is left is either marked
      // NoRemove, kept for its own sub-keys, or not from this script.
      rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
      hr = FromStatus(rc);
    }
    RegCloseKey(key);
    if (FAILED(hr)) return hr;
    // Leaving the key in place is not an error; the work goes on with the next one.
    if (k.noRemove || subKeys != 0) continue;
    rc = RegDeleteKeyW(parent, k.name.c_str());
    // A key that has vanished since it was opened counts as deleted.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return FromStatus(rc);
  }
  return S_OK;
}

}  // namespace

HRESULT ParseRegistryScript(const WCHAR* text, size_t length, RegScript* out, RegScriptError* error) {
  if (!out || (!text && length)) return E_POINTER;
  try {
    *out = RegScript{};
    // An error offset counts characters of the text passed in, that is, after variables were
    // replaced.
    return ScriptParser(text, length).Parse(out, error);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

bool SubstituteScriptVariables(const WString& text, const std::vector<WString>& names,
                               const std::vector<WString>& texts, WString* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // For %MODULE% at position 0 the closing sign is at 7, and the name is the 6 characters
    // between.
    size_t end = text.find('%', i + 1);
    if (end == WString::npos) return false;
    if (end == i + 1) {
      out->push_back('%');
      i = end;
      continue;
    }
    const WString name = text.substr(i + 1, end - i - 1);
    size_t found = names.size();
    // The search does not stop at the first match, so of two replacements with the same name the
    // later one wins.
    for (size_t j = 0; j < names.size() && j < texts.size(); ++j)
      if (EqualsNoCase(names[j], name)) found = j;
    if (found == names.size()) return false;
    *out += texts[found];
    // Goes on after the closing sign. The inserted text is not scanned again, so a % in a module
    // path stays as it is.
    i = end;
  }
  return true;
}

bool ScriptTextFromUtf8(const char* text, size_t length, WString* out) {
  return tv::Utf8ToUtf16(text, length, tv::UtfPolicy::kFail, *out);
}

bool IsPerViewClassKey(const WString& name) {
  for (const char* perView : {"CLSID", "Interface", "DirectShow", "Media Type", "MediaFoundation"})
    if (EqualsNoCase(name, perView)) return true;
  return false;
}

HRESULT CRegObject::AddReplacement(LPCWSTR key, LPCWSTR item) {
  if (!key || !item) return E_INVALIDARG;
  try {
    // A name and its text share the same index in the two lists, which is how
    // SubstituteScriptVariables pairs them.
    m_names.push_back(WString(key));
    m_texts.push_back(WString(item));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CRegObject::Process(LPCWSTR script, bool doRegister) {
  if (!script) return E_INVALIDARG;
  try {
    WString text;
    // Replacement precedes parsing, so inserted text is parsed as script: a text meant for a
    // quoted value must have its quotes doubled by the caller.
    if (!SubstituteScriptVariables(WString(script), m_names, m_texts, &text)) return DISP_E_EXCEPTION;
    RegScript parsed;
    HRESULT hr = ParseRegistryScript(text.c_str(), text.size(), &parsed);
    if (FAILED(hr)) return hr;
    if (!doRegister) {
      for (RegScriptRoot& root : parsed.roots) {
        // Drops the shared keys from the parsed tree before the walk. Only top-level names are
        // tested: CLSID stays in the tree with all its sub-keys, while a ProgID goes from it and
        // so remains in the registry.
        if (m_keepSharedClassKeys && root.root == HKEY_CLASSES_ROOT)
          std::erase_if(root.keys, [](const RegScriptKey& k) { return !IsPerViewClassKey(k.name); });
        hr = UnregisterKeys(root.root, root.keys);
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    }
    for (const RegScriptRoot& root : parsed.roots) {
      hr = RegisterKeys(root.root, root.keys);
      // All roots are walked, also those not reached yet; keys that were never made are skipped as
      // missing.
      if (FAILED(hr)) {
        // Take the script's keys away again; the failure that began this is the result.
        for (const RegScriptRoot& r : parsed.roots) UnregisterKeys(r.root, r.keys);
        return hr;
      }
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace trelvane
