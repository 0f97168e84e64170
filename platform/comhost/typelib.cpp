// Type libraries on POSIX: loaded from the text of their interface definition, kept in a file of
// its own or in the ".tvtypelib" section of an ELF module; registered and unregistered under
// HKEY_CLASSES_ROOT\TypeLib as Windows does.
//
// The text is read with a small parser for the part of the interface definition language that
// describes a library: attribute lists ([uuid(...), version(x.y), helpstring("..."), lcid(n),
// restricted, control, hidden, default, ...]), `import`, `importlib`, `interface` definitions and
// forward references (their bodies are skipped), `coclass` definitions and one `library`. The
// library's entries are its own coclasses and interfaces in order, each coclass followed by the
// interfaces it names that aren't entries yet (as the interface compiler lays them out).
#include <elf.h>
// Not the program header type: the messaging headers (through the owners) name a property type so.
#undef PT_NULL

#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "reg_util.h"
#include "tv/com_object.h"
#include "tv/oleauto_owners.h"
#include "tv/comhost.h"
#include "tv/seams/comhost.h"
#include "tv/utf.h"
#include "tv/wstr.h"

// Turns the text of an interface definition into an ITypeLib and keeps the registry entries of
// such libraries. LoadTypeLib reads the file, LibraryText picks the text out of it, Parser fills a
// Library, and a TypeLib object takes that over and answers from it. RegisterTypeLib works through
// the ITypeLib methods alone and never looks at the parsed data. Registration and removal must
// build the same key paths, so both go through VersionKey, Hex and SysKindName.
extern "C" const IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

// One type of the library, a coclass or an interface. Its place in Library::entries is the index
// that ITypeLib callers use.
struct Entry {
  std::string name;
  TYPEKIND kind = TKIND_INTERFACE;
  GUID guid = {};
  WORD major = 0, minor = 0;
  std::string help;
};

struct Library {
  std::string name;
  GUID guid = {};
  WORD major = 0, minor = 0;
  LCID lcid = 0;
  WORD flags = 0;
  std::string help;
  std::string helpFile;
  std::vector<Entry> entries;
};

// ---- the definition text ---------------------------------------------------------------------

class Parser {
 public:
  // Keeps a reference to the text, so the string must outlive the parser.
  explicit Parser(const std::string& text) : s_(text) {}

  // Reads the text once from front to back, with an attribute list, if there is one, before the
  // keyword it belongs to. On false, `lib` may be partly filled and must be thrown away. True
  // needs exactly one library, and that library must have a uuid.
  bool Parse(Library* lib) {
    std::vector<Entry> interfaces;  // every interface defined in the text
    bool haveLibrary = false;
    // Space is skipped before the end test, so blank lines or comments after the last definition
    // don't count as another statement.
    while (SkipSpace(), pos_ < s_.size()) {
      Attributes attrs;
      if (!ParseAttributes(&attrs)) return false;
      std::string word = Word();
      if (word.empty()) return false;
      if (word == "import" || word == "importlib" || word == "cpp_quote") {
        if (!SkipStatement()) return false;
      } else if (word == "interface" || word == "dispinterface") {
        Entry e;
        if (!ParseInterface(attrs, &e)) return false;
        // Interfaces defined outside the library are only remembered here; they become entries
        // when a coclass of the library names them.
        if (!e.name.empty()) interfaces.push_back(e);
      } else if (word == "coclass") {
        return false;  // a coclass belongs inside the library
      } else if (word == "library") {
        if (haveLibrary || !attrs.hasUuid) return false;
        haveLibrary = true;
        lib->name = Word();
        if (lib->name.empty()) return false;
        lib->guid = attrs.uuid;
        lib->major = attrs.major;
        lib->minor = attrs.minor;
        lib->lcid = attrs.lcid;
        lib->flags = attrs.flags;
        lib->help = attrs.help;
        lib->helpFile = attrs.helpFile;
        if (!ParseLibraryBody(lib, &interfaces)) return false;
      } else {
        return false;
      }
    }
    return haveLibrary;
  }

 private:
  // The attributes gathered from one bracketed list. hasUuid tells a missing uuid from one that is
  // all zeros.
  struct Attributes {
    bool hasUuid = false;
    GUID uuid = {};
    WORD major = 0, minor = 0;
    LCID lcid = 0;
    WORD flags = 0;
    std::string help;
    std::string helpFile;
  };

  // Comments count as space, and so does the rest of a line from a '#' on, which passes over
  // preprocessor lines.
  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (s_.compare(pos_, 2, "//") == 0 || c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (s_.compare(pos_, 2, "/*") == 0) {
        size_t end = s_.find("*/", pos_ + 2);
        // A comment that is never closed runs to the end of the text, so callers then see the end
        // of input.
        pos_ = end == std::string::npos ? s_.size() : end + 2;
      } else {
        break;
      }
    }
  }
  bool Peek(char c) {
    SkipSpace();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  // Consumes the character only when it is the next one after space. On false the caller can try
  // another token at the same place.
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  static bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  // Returns an empty string when the next character can't be part of a word or the text has ended;
  // callers treat that as a syntax error where a name is required.
  std::string Word() {
    SkipSpace();
    size_t start = pos_;
    while (pos_ < s_.size() && IsWordChar(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    out->clear();
    while (pos_ < s_.size() && s_[pos_] != '"') {
      // A backslash makes the next character literal, so an escaped quote doesn't end the string.
      // The bounds test keeps a backslash at the very end of the text from moving pos_ past it.
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
      out->push_back(s_[pos_++]);
    }
    if (pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  // The raw text between the parentheses of an attribute argument, strings kept whole.
  bool Argument(std::string* out) {
    if (!Take('(')) return false;
    size_t start = pos_;
    int depth = 1;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"') {
        // The string is read only to step over it, so that a parenthesis inside quotes doesn't
        // change the depth.
        std::string ignored;
        if (!String(&ignored)) return false;
        continue;
      }
      ++pos_;
      if (c == '(') ++depth;
      // pos_ is already past the closing parenthesis, hence the 1 taken off the length: `(a(b)c)`
      // gives `a(b)c`.
      if (c == ')' && --depth == 0) {
        *out = s_.substr(start, pos_ - 1 - start);
        return true;
      }
    }
    return false;
  }
  static std::string Trim(const std::string& t) {
    size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
  }
  // The text has the bare 36-character form, while CLSIDFromString wants braces. The buffer holds
  // 1 + 36 + 1 characters and the terminator, 39 in all.
  static bool ParseGuid(const std::string& text, GUID* out) {
    std::string t = Trim(text);
    if (t.size() != 36) return false;
    WCHAR buf[39];
    buf[0] = u'{';
    for (size_t i = 0; i < 36; ++i) buf[i + 1] = static_cast<WCHAR>(static_cast<unsigned char>(t[i]));
    buf[37] = u'}';
    buf[38] = 0;
    return CLSIDFromString(buf, out) == S_OK;
  }
  // Reads a decimal number, or a hexadecimal one after 0x, and refuses a value above `max`. A
  // leading 0 alone doesn't mean octal: "010" is 10.
  static bool ParseNumber(const std::string& text, unsigned long max, unsigned long* out) {
    std::string t = Trim(text);
    // Ten characters are enough for the largest 32-bit value in both notations, 4294967295 and
    // 0xFFFFFFFF.
    if (t.empty() || t.size() > 10) return false;
    unsigned long v = 0;
    int base = 10;
    size_t i = 0;
    // For "0x1F" the digits start at index 2 and give 1 * 16 + 15 = 31. A bare "0x" stays decimal
    // and fails at the 'x'.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) base = 16, i = 2;
    for (; i < t.size(); ++i) {
      char c = t[i];
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                     : -1;
      if (d < 0) return false;
      v = v * base + d;
      if (v > max) return false;
    }
    *out = v;
    return true;
  }
  // A missing list is no error and leaves the defaults; callers that need a uuid test hasUuid
  // themselves. A name not handled below, such as `default`, is accepted and its argument dropped.
  // An empty list or a comma before the closing bracket fails, because a name must follow.
  bool ParseAttributes(Attributes* a) {
    if (!Take('[')) return true;
    for (;;) {
      std::string name = Word();
      if (name.empty()) return false;
      std::string arg;
      bool hasArg = Peek('(');
      if (hasArg && !Argument(&arg)) return false;
      if (name == "uuid") {
        if (!hasArg || !ParseGuid(arg, &a->uuid)) return false;
        a->hasUuid = true;
      } else if (name == "version") {
        std::string t = Trim(arg);
        size_t dot = t.find('.');
        unsigned long major = 0, minor = 0;
        // "1.2" is cut at the dot into 1 and 2. Without a dot the whole text is the major number,
        // so "3" means 3.0.
        if (!ParseNumber(t.substr(0, dot), 0xFFFF, &major)) return false;
        if (dot != std::string::npos && !ParseNumber(t.substr(dot + 1), 0xFFFF, &minor)) return false;
        a->major = static_cast<WORD>(major);
        a->minor = static_cast<WORD>(minor);
      } else if (name == "helpstring" || name == "helpfile") {
        std::string t = Trim(arg);
        if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
        (name == "helpstring" ? a->help : a->helpFile) = t.substr(1, t.size() - 2);
      } else if (name == "lcid") {
        unsigned long v = 0;
        if (!ParseNumber(arg, 0xFFFFFFFFul, &v)) return false;
        a->lcid = static_cast<LCID>(v);
      } else if (name == "restricted") {
        a->flags |= LIBFLAG_FRESTRICTED;
      } else if (name == "control") {
        a->flags |= LIBFLAG_FCONTROL;
      } else if (name == "hidden") {
        a->flags |= LIBFLAG_FHIDDEN;
      }
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }
  // Skips to the end of a statement: a ';' outside parentheses.
  bool SkipStatement() {
    int depth = 0;
    while (pos_ < s_.size()) {
      // Strings are stepped over whole, so a ';' in a file name doesn't end the statement.
      if (s_[pos_] == '"') {
        std::string ignored;
        if (!String(&ignored)) return false;
        continue;
      }
      char c = s_[pos_++];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == ';' && depth <= 0) return true;
    }
    return false;
  }
  // Steps over a body in braces with the blocks nested in it, such as a structure inside an
  // interface. False means that the text ended before the closing brace.
  bool SkipBlock() {
    if (!Take('{')) return false;
    int depth = 1;
    while (pos_ < s_.size()) {
      if (s_[pos_] == '"') {
        std::string ignored;
        if (!String(&ignored)) return false;
        continue;
      }
      char c = s_[pos_++];
      if (c == '{') ++depth;
      if (c == '}' && --depth == 0) return true;
    }
    return false;
  }
  // After the word `interface`: a forward reference (name ';') leaves `e` unnamed.
  bool ParseInterface(const Attributes& attrs, Entry* e) {
    std::string name = Word();
    if (name.empty()) return false;
    if (Take(';')) return true;
    // The base interface is optional and its name is read but not kept.
    if (Take(':') && Word().empty()) return false;
    if (!SkipBlock()) return false;
    Take(';');
    // Tested only now because a forward reference, which has returned above, needs no uuid.
    if (!attrs.hasUuid) return false;
    e->name = name;
    e->kind = TKIND_INTERFACE;
    e->guid = attrs.uuid;
    e->major = attrs.major;
    e->minor = attrs.minor;
    e->help = attrs.help;
    return true;
  }
  // Names are compared exactly, with case, across coclasses and interfaces alike.
  static bool Has(const Library& lib, const std::string& name) {
    for (const Entry& e : lib.entries)
      if (e.name == name) return true;
    return false;
  }
  // Fills lib->entries in index order. `interfaces` arrives with the definitions that came before
  // the library and grows with those inside it, so a coclass can name only interfaces defined
  // earlier in the text.
  bool ParseLibraryBody(Library* lib, std::vector<Entry>* interfaces) {
    if (!Take('{')) return false;
    while (!Take('}')) {
      // Take has skipped the space, so being at the end here means that the closing brace is
      // missing.
      if (pos_ >= s_.size()) return false;
      Attributes attrs;
      if (!ParseAttributes(&attrs)) return false;
      std::string word = Word();
      if (word == "importlib" || word == "import") {
        if (!SkipStatement()) return false;
      } else if (word == "interface" || word == "dispinterface") {
        Entry e;
        if (!ParseInterface(attrs, &e)) return false;
        if (!e.name.empty()) {
          interfaces->push_back(e);
          // An interface that is already an entry keeps its first place and data.
          if (!Has(*lib, e.name)) lib->entries.push_back(e);
        }
      } else if (word == "coclass") {
        Entry c;
        c.name = Word();
        if (c.name.empty() || !attrs.hasUuid) return false;
        c.kind = TKIND_COCLASS;
        c.guid = attrs.uuid;
        c.major = attrs.major;
        c.minor = attrs.minor;
        c.help = attrs.help;
        if (Has(*lib, c.name)) return false;
        // The coclass goes in before its interfaces. With A naming I1 and I2, and then B naming I1
        // and I3, the entries become A, I1, I2, B, I3.
        lib->entries.push_back(c);
        if (!Take('{')) return false;
        while (!Take('}')) {
          // Attributes such as `default` on a coclass member are parsed to get past them and then
          // dropped.
          Attributes ia;
          if (!ParseAttributes(&ia)) return false;
          std::string kw = Word();
          if (kw != "interface" && kw != "dispinterface") return false;
          std::string ref = Word();
          if (ref.empty() || !Take(';')) return false;
          // Points into `interfaces`, which stays unchanged inside this loop; the push below goes
          // to a different vector. If a name was defined twice, the last definition is taken.
          const Entry* def = nullptr;
          for (const Entry& e : *interfaces)
            if (e.name == ref) def = &e;
          if (!def) return false;  // an interface the text doesn't define
          if (!Has(*lib, ref)) lib->entries.push_back(*def);
        }
        Take(';');
      } else {
        return false;
      }
    }
    Take(';');
    return true;
  }

  const std::string& s_;
  size_t pos_ = 0;
};

// ---- the file ----------------------------------------------------------------------------------

bool ReadFile(const WCHAR* path, std::string* out) {
  std::FILE* f = std::fopen(tv::ToUtf8(path).c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart, so a
  // partly read file isn't taken for a whole one.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// One body for the 32-bit and 64-bit forms of ELF, which differ in their header types. Finds the
// section called `wanted` by way of the section name table and copies its text.
template <class Ehdr, class Shdr>
bool FindSection(const std::string& file, const char* wanted, std::string* out) {
  if (file.size() < sizeof(Ehdr)) return false;
  Ehdr eh;
  // Headers are copied out rather than read in place, since the file's bytes need not be aligned
  // for the header type.
  std::memcpy(&eh, file.data(), sizeof eh);
  if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) return false;
  const unsigned long long tableEnd = static_cast<unsigned long long>(eh.e_shoff) + 1ull * eh.e_shnum * sizeof(Shdr);
  if (eh.e_shoff == 0 || tableEnd > file.size()) return false;
  auto section = [&](unsigned i) {
    Shdr sh;
    std::memcpy(&sh, file.data() + eh.e_shoff + 1ull * i * sizeof(Shdr), sizeof sh);
    return sh;
  };
  const Shdr names = section(eh.e_shstrndx);
  // Written as a subtraction because offset plus size could wrap around and pass a simple
  // comparison. The section's own contents are tested the same way below.
  if (names.sh_offset > file.size() || names.sh_size > file.size() - names.sh_offset) return false;
  const size_t wantedLen = std::strlen(wanted);
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const Shdr sh = section(i);
    // The name and its terminator must fit in what is left of the name table: ".tvtypelib" has 10
    // characters, so at least 11 bytes.
    if (sh.sh_name >= names.sh_size || names.sh_size - sh.sh_name < wantedLen + 1) continue;
    const char* name = file.data() + names.sh_offset + sh.sh_name;
    // The terminator is compared too, so a longer name that merely starts with `wanted` doesn't
    // match.
    if (std::memcmp(name, wanted, wantedLen + 1) != 0) continue;
    // A section of this type takes up no bytes in the file, so there is no text to copy.
    if (sh.sh_type == SHT_NOBITS) return false;
    if (sh.sh_offset > file.size() || sh.sh_size > file.size() - sh.sh_offset) return false;
    out->assign(file.data() + sh.sh_offset, sh.sh_size);
    // The section holds the text and its terminator.
    size_t end = out->find('\0');
    // Without a terminator the whole section is taken as the text.
    if (end != std::string::npos) out->resize(end);
    return true;
  }
  return false;
}

// The library text of a file: the ".tvtypelib" section of an ELF file, else the whole file.
bool LibraryText(const std::string& file, std::string* text) {
  if (file.size() >= EI_NIDENT && std::memcmp(file.data(), ELFMAG, SELFMAG) == 0) {
    if (file[EI_CLASS] == ELFCLASS64) return FindSection<Elf64_Ehdr, Elf64_Shdr>(file, tv::kTypeLibSection, text);
    if (file[EI_CLASS] == ELFCLASS32) return FindSection<Elf32_Ehdr, Elf32_Shdr>(file, tv::kTypeLibSection, text);
    return false;
  }
  *text = file;
  return true;
}

// ---- the library object ------------------------------------------------------------------------

BSTR NewBstr(const std::string& utf8) {
  std::u16string w = tv::FromUtf8(utf8);
  return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.c_str()), static_cast<UINT>(w.size()));
}

// Answers from a Library that it takes over at construction and that none of its methods changes.
class TypeLib final : public tv::com::Object<TypeLib, ITypeLib> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<TypeLib, ITypeLib>(IID_ITypeLib), {}};
    return table;
  }
  explicit TypeLib(Library lib) : lib_(std::move(lib)) {}
  UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return static_cast<UINT>(lib_.entries.size()); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, ITypeInfo** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) override {
    if (!kind) return E_INVALIDARG;
    // The index is unsigned, so -1, which GetDocumentation takes as the library itself, is out of
    // range here.
    if (index >= lib_.entries.size()) return TYPE_E_ELEMENTNOTFOUND;
    *kind = lib_.entries[index].kind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID, ITypeInfo** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  // Allocates a fresh copy that belongs to the caller until it is given back through
  // ReleaseTLibAttr, the counterpart that deletes it.
  HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** out) override {
    if (!out) return E_INVALIDARG;
    TLIBATTR* a = new (std::nothrow) TLIBATTR;
    if (!a) return E_OUTOFMEMORY;
    a->guid = lib_.guid;
    a->lcid = lib_.lcid;
    // Fixed on POSIX too; RegisterTypeLib derives the last part of its key, "win32", from it.
    a->syskind = SYS_WIN32;
    a->wMajorVerNum = lib_.major;
    a->wMinorVerNum = lib_.minor;
    // Set for every library served here and not part of the parsed flags; RegisterTypeLib masks it
    // out again before it writes FLAGS.
    a->wLibFlags = static_cast<WORD>(lib_.flags | LIBFLAG_FHASDISKIMAGE);
    *out = a;
    return S_OK;
  }
  void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* a) override { delete a; }
  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* helpContext,
                                             BSTR* helpFile) override {
    // The text conversion can throw when memory runs out, and an exception must not cross a COM
    // method, so it becomes E_OUTOFMEMORY.
    return tv::com::NoThrow(E_OUTOFMEMORY, [&]() -> HRESULT {
      const std::string* n;
      const std::string* h;
      if (index == -1) {
        n = &lib_.name;
        h = &lib_.help;
      } else if (index >= 0 && static_cast<size_t>(index) < lib_.entries.size()) {
        n = &lib_.entries[index].name;
        h = &lib_.entries[index].help;
      } else {
        return TYPE_E_ELEMENTNOTFOUND;
      }
      if (name) *name = NewBstr(*n);
      // An empty help string is answered as null, which lets RegisterTypeLib tell that it should
      // use the name as the title.
      if (doc) *doc = h->empty() ? nullptr : NewBstr(*h);
      if (helpContext) *helpContext = 0;
      // Entries have no help file of their own, so the library's is given for them as well.
      if (helpFile) *helpFile = lib_.helpFile.empty() ? nullptr : NewBstr(lib_.helpFile);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE IsName(LPOLESTR, ULONG, BOOL* found) override {
    if (found) *found = FALSE;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindName(LPOLESTR, ULONG, ITypeInfo**, LONG*, USHORT* found) override {
    if (found) *found = 0;
    return E_NOTIMPL;
  }

 private:
  Library lib_;
};

// The version numbers are written in hexadecimal: version 10.1 gives the key name "a.1".
WString VersionKey(REFGUID lib, WORD major, WORD minor) {
  char v[32];
  std::snprintf(v, sizeof v, "%x.%x", major, minor);
  return u"TypeLib\\" + tv::comhost::GuidText(lib) + u"\\" + tv::comhost::Ascii(v);
}

// Gives the locale key's name, without prefix or padding: 1033 becomes "409" and 0 becomes "0".
WString Hex(unsigned long v) {
  char t[16];
  std::snprintf(t, sizeof t, "%lx", v);
  return tv::comhost::Ascii(t);
}

const char16_t* SysKindName(SYSKIND k) {
  switch (k) {
    case SYS_WIN16: return u"win16";
    case SYS_WIN32: return u"win32";
    case SYS_MAC: return u"mac";
    case SYS_WIN64: return u"win64";
  }
  // Reached for a value outside the enumeration; callers answer E_INVALIDARG instead of building a
  // key path from it.
  return nullptr;
}

}  // namespace

namespace tv::comhost {
// The parser alone, for the fuzz targets: true when `text` describes a library.
bool ParseTypeLibText(const std::string& text) {
  Library lib;
  return Parser(text).Parse(&lib);
}
}  // namespace tv::comhost

STDAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  return tv::com::NoThrow(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (auto& hook = tv::seams::comhost().LoadTypeLib) return hook(szFile, pptlib);
    if (!pptlib) return E_POINTER;
    *pptlib = nullptr;
    if (!szFile || !*szFile) return TYPE_E_CANTLOADLIBRARY;
    std::string file, text;
    // A file that can't be read and a module without a library share one answer; malformed text
    // gets a different one below.
    if (!ReadFile(szFile, &file) || !LibraryText(file, &text)) return TYPE_E_CANTLOADLIBRARY;
    Library lib;
    if (!Parser(text).Parse(&lib)) return TYPE_E_INVDATAREAD;
    // The new object's first reference passes to the caller through *pptlib, so there is no
    // release here.
    TypeLib* t = new (std::nothrow) TypeLib(std::move(lib));
    if (!t) return E_OUTOFMEMORY;
    *pptlib = t;
    return S_OK;
  });
}

STDAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  return tv::com::NoThrow(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (auto& hook = tv::seams::comhost().RegisterTypeLib) return hook(ptlib, szFullPath, szHelpDir);
    if (!ptlib || !szFullPath) return E_INVALIDARG;
    TLIBATTR* attr = nullptr;
    HRESULT hr = ptlib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    // Copied so that the library's allocation can be given back at once and no later return has to
    // release it.
    const TLIBATTR a = *attr;
    ptlib->ReleaseTLibAttr(attr);
    const char16_t* sys = SysKindName(a.syskind);
    if (!sys) return E_INVALIDARG;
    tv::UniqueBstr doc, name;
    ptlib->GetDocumentation(-1, name.put(), doc.put(), nullptr, nullptr);
    // The help string is the title; a library without one is listed under its name.
    const WString title = doc ? WString(doc.get()) : (name ? WString(name.get()) : WString());

    const WString key = VersionKey(a.guid, a.wMajorVerNum, a.wMinorVerNum);
    const WString path(szFullPath);
    // With control and the disk image flag set, 0x2 | 0x8 = 0xA loses the 0x8 and is written as
    // "2".
    const WString flags = tv::comhost::Ascii(std::to_string(a.wLibFlags & ~LIBFLAG_FHASDISKIMAGE).c_str());
    LSTATUS rc = tv::comhost::WriteKey(HKEY_CLASSES_ROOT, key, &title);
    if (rc == ERROR_SUCCESS)
      rc = tv::comhost::WriteKey(HKEY_CLASSES_ROOT, key + u"\\" + Hex(a.lcid) + u"\\" + sys, &path);
    if (rc == ERROR_SUCCESS) rc = tv::comhost::WriteKey(HKEY_CLASSES_ROOT, key + u"\\FLAGS", &flags);
    if (rc == ERROR_SUCCESS && szHelpDir) {
      const WString dir(szHelpDir);
      rc = tv::comhost::WriteKey(HKEY_CLASSES_ROOT, key + u"\\HELPDIR", &dir);
    }
    return rc == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
  });
}

STDAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  return tv::com::NoThrow(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (auto& hook = tv::seams::comhost().UnRegisterTypeLib) return hook(libID, wVerMajor, wVerMinor, lcid, syskind);
    const char16_t* sys = SysKindName(syskind);
    if (!sys) return E_INVALIDARG;
    const WString libKey = u"TypeLib\\" + tv::comhost::GuidText(libID);
    const WString key = VersionKey(libID, wVerMajor, wVerMinor);
    const WString lcidKey = key + u"\\" + Hex(lcid);
    // Tested first because DeleteTree counts a missing key as success and would hide that this
    // version was never registered.
    if (!tv::comhost::KeyExists(HKEY_CLASSES_ROOT, lcidKey + u"\\" + sys)) return TYPE_E_REGISTRYACCESS;
    LSTATUS rc = tv::comhost::DeleteTree(HKEY_CLASSES_ROOT, lcidKey + u"\\" + sys);
    // The locale key stays if it still holds an entry for another system kind, and then also keeps
    // the version key below.
    if (rc == ERROR_SUCCESS) rc = tv::comhost::DeleteKeyIfNoSubKeys(HKEY_CLASSES_ROOT, lcidKey);
    if (rc != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
    // The version key goes once no locale is left under it; FLAGS and HELPDIR belong to it.
    bool otherLocale = false;
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
      WCHAR sub[256];
      for (DWORD i = 0;; ++i) {
        // Set anew on each pass, because the call replaces it with the length of the name it
        // returned.
        DWORD len = 256;
        if (RegEnumKeyExW(k, i, sub, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // With locales 0 and 409 registered, removing 0 still finds 409 here, so the version key
        // is kept.
        if (_wcsicmp(sub, u"FLAGS") != 0 && _wcsicmp(sub, u"HELPDIR") != 0) otherLocale = true;
      }
      RegCloseKey(k);
    }
    if (!otherLocale) {
      if (tv::comhost::DeleteTree(HKEY_CLASSES_ROOT, key) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
      // Other versions of the library are sub-keys of this key, so it goes only with the last of
      // them.
      if (tv::comhost::DeleteKeyIfNoSubKeys(HKEY_CLASSES_ROOT, libKey) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
    }
    return S_OK;
  });
}
