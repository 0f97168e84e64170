// Code pages on POSIX: the ANSI code page setting, UTF-8 through the code base's one codec
// (tv/utf.h: kReplace without flags, kFail with MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS),
// the simple single-byte Windows code pages through tables compiled in (made from and held to
// glibc's iconv, with the bytes Windows maps where iconv has none), every other code page
// through glibc's iconv.
//
// The ANSI code page is 65001 (UTF-8) unless TRELVANE_ACP names a Windows code page that we can
// convert; it is read at every call so that a process (or a test) may change it. Characters that
// cannot be converted become U+FFFD on the way to UTF-16 (or fail the call with
// MB_ERR_INVALID_CHARS), and the default character ('?' unless given) on the way to an 8-bit
// code page (U+FFFD in UTF-8, or failure with WC_ERR_INVALID_CHARS).
//
// Texts made only of characters below 0x80 skip iconv in the code pages that map those to
// themselves both ways (asked of iconv once per code page); iconv's descriptors are kept for
// reuse instead of being opened for every call.
#include "tv/nls.h"
#include "tv/bytes.h"
#include "tv/seams/kernel.h"
#include "tv/utf.h"

#include <iconv.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <new>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using tv::nls::CodePageName;

// Windows code pages and the iconv names of their character sets.
constexpr CodePageName kCodePages[] = {
    {437, "CP437"},        {737, "CP737"},         {775, "CP775"},       {850, "CP850"},
    {852, "CP852"},        {857, "CP857"},         {862, "CP862"},       {866, "CP866"},
    {874, "CP874"},        {932, "CP932"},         {936, "CP936"},       {949, "CP949"},
    {950, "CP950"},        {1250, "CP1250"},       {1251, "CP1251"},     {1252, "CP1252"},
    {1253, "CP1253"},      {1254, "CP1254"},       {1255, "CP1255"},     {1256, "CP1256"},
    {1257, "CP1257"},      {1258, "CP1258"},       {1361, "JOHAB"},      {10000, "MACINTOSH"},
    {20127, "ASCII"},      {20866, "KOI8-R"},      {20932, "EUC-JP"},    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"}, {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"}, {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {50220, "ISO-2022-JP"},
    {51932, "EUC-JP"},     {51949, "EUC-KR"},      {54936, "GB18030"},   {65000, "UTF-7"},
    {65001, "UTF-8"},
};

// kCodePages is in ascending order of code page: looked up by halving.
constexpr bool Ascending(const CodePageName* p, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i)
    if (p[i - 1].cp >= p[i].cp) return false;
  return true;
}
static_assert(Ascending(kCodePages, sizeof kCodePages / sizeof kCodePages[0]));

// The entry of the code page last looked up is kept (its index and its number in one word):
// texts come in runs of one code page.
std::atomic<std::uint32_t> g_lastEntry{0};

const CodePageName* Entry(UINT cp) {
  const std::uint32_t last = g_lastEntry.load(std::memory_order_relaxed);
  if (last != 0 && (last >> 8) == cp) return &kCodePages[last & 0xFF];
  const auto* end = kCodePages + sizeof kCodePages / sizeof kCodePages[0];
  const auto* it = std::lower_bound(kCodePages, end, cp, [](const CodePageName& e, UINT c) { return e.cp < c; });
  if (it == end || it->cp != cp) return nullptr;
  g_lastEntry.store((std::uint32_t(cp) << 8) | std::uint32_t(it - kCodePages), std::memory_order_relaxed);
  return it;
}
static_assert(sizeof kCodePages / sizeof kCodePages[0] <= 0xFF);

const char* IconvName(UINT cp) {
  const CodePageName* e = Entry(cp);
  return e ? e->iconvName : nullptr;
}

// The OEM code page Windows pairs with an ANSI code page.
UINT OemFor(UINT acp) {
  switch (acp) {
    case 1250: return 852;
    case 1251: return 866;
    case 1252: return 437;
    case 1253: return 737;
    case 1254: return 857;
    case 1255: return 862;
    case 1257: return 775;
    default: return acp;
  }
}

bool IsDbcs(UINT cp) { return cp == 932 || cp == 936 || cp == 949 || cp == 950 || cp == 1361; }

// The code page TRELVANE_ACP names, 0 when none.
UINT NamedCodePage() {
  const char* s = std::getenv("TRELVANE_ACP");
  if (!s || !*s) return 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (*end || v == 0 || v > 65535 || !IconvName(UINT(v))) return 0;
  return UINT(v);
}

UINT AnsiCodePage() {
  const UINT named = NamedCodePage();
  return named ? named : CP_UTF8;
}

UINT Resolve(UINT cp) {
  switch (cp) {
    case CP_ACP: return AnsiCodePage();
    case CP_THREAD_ACP: {
      const auto& thread = tv::seams::kernel().threadAnsiCodePage;
      return thread ? *thread : AnsiCodePage();
    }
    case CP_OEMCP: return OemFor(AnsiCodePage());
    case CP_MACCP: return 10000;
    default: return cp;
  }
}

// Conversion descriptors are costly to open (the character set tables are looked up each time):
// the ones given back are kept, a few for each direction, and handed out again in their initial
// state. Each is used by one caller at a time.
class IconvPool {
 public:
  ~IconvPool() {
    for (const Item& i : items_) iconv_close(i.cd);
  }
  iconv_t Take(const char* to, const char* from) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (std::size_t k = items_.size(); k-- > 0;) {
        if (std::strcmp(items_[k].to, to) == 0 && std::strcmp(items_[k].from, from) == 0) {
          iconv_t cd = items_[k].cd;
          items_.erase(items_.begin() + std::ptrdiff_t(k));
          return cd;
        }
      }
    }
    return iconv_open(to, from);
  }
  void Give(const char* to, const char* from, iconv_t cd) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() < kKept) {
      items_.push_back({to, from, cd});
      return;
    }
    iconv_close(cd);
  }

 private:
  static constexpr std::size_t kKept = 16;
  struct Item {
    const char* to;  // names from kCodePages or literals: they outlive the pool
    const char* from;
    iconv_t cd;
  };
  std::mutex mu_;
  std::vector<Item> items_;
};

IconvPool& Pool() {
  static IconvPool pool;
  return pool;
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : m_to(to), m_from(from), m_cd(Pool().Take(to, from)) {}
  ~Iconv() {
    if (ok()) Pool().Give(m_to, m_from, m_cd);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return m_cd != (iconv_t)-1; }
  iconv_t get() const { return m_cd; }

 private:
  const char* m_to;
  const char* m_from;
  iconv_t m_cd;
};

// The code pages that keep 0x00-0x7F as U+0000-U+007F both ways by their definition, which
// iconv follows: the Windows ANSI and OEM pages, the East Asian double-byte pages (their lead
// bytes all lie above 0x7F), US-ASCII and the ISO 8859 pages. Answering for them without asking
// iconv spares a process that meets only plain texts in such a code page the loading of two
// converter modules. (CodePages.PlainCharactersConvertAsInsideALongerText holds the answer to
// what iconv gives.)
bool AsciiByDefinition(UINT cp) {
  static constexpr UINT kPages[] = {437,  737,  775,  850,  852,  857,  862,  866,   874,   932,   936,
                                    949,  950,  1250, 1251, 1252, 1253, 1254, 1255,  1256,  1257,  1258,
                                    20127, 28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599,
                                    28603, 28605};
  return std::binary_search(std::begin(kPages), std::end(kPages), cp);
}

// Whether the code page's bytes 0x00-0x7F are the characters U+0000-U+007F in both directions,
// as iconv converts them; a text made of those alone then converts unit for byte without iconv.
// Known for the pages above, asked of iconv once for any other. The stateful encodings (UTF-7,
// ISO-2022-JP) never qualify.
bool AsciiTransparent(UINT cp) {
  if (cp == CP_UTF8) return true;
  if (cp == CP_UTF7 || cp == 50220) return false;
  const CodePageName* const entry = Entry(cp);
  if (!entry) return false;
  const std::size_t index = std::size_t(entry - kCodePages);
  // Known for the pages that are so by definition, asked of iconv once for any other.
  static std::atomic<signed char> known[sizeof kCodePages / sizeof kCodePages[0]];
  signed char k = known[index].load(std::memory_order_relaxed);
  if (k != 0) return k > 0;
  if (AsciiByDefinition(cp)) {
    known[index].store(1, std::memory_order_relaxed);
    return true;
  }
  const char* name = kCodePages[index].iconvName;
  bool same = true;
  char ascii[128], wide[256];
  for (int i = 0; i < 128; ++i) {
    ascii[i] = char(i);
    wide[2 * i] = char(i);
    wide[2 * i + 1] = 0;
  }
  auto convert = [](const char* to, const char* from, char* in, std::size_t inLen, char* out, std::size_t outLen) {
    Iconv cd(to, from);
    if (!cd.ok()) return std::size_t(-1);
    std::size_t room = outLen;
    char* dst = out;
    if (iconv(cd.get(), &in, &inLen, &dst, &room) == std::size_t(-1) || inLen != 0) return std::size_t(-1);
    if (iconv(cd.get(), nullptr, nullptr, &dst, &room) == std::size_t(-1)) return std::size_t(-1);
    return std::size_t(dst - out);
  };
  char out[1024];
  same = convert("UTF-16LE", name, ascii, sizeof ascii, out, sizeof out) == sizeof wide &&
         std::memcmp(out, wide, sizeof wide) == 0;
  same = same && convert(name, "UTF-16LE", wide, sizeof wide, out, sizeof out) == sizeof ascii &&
         std::memcmp(out, ascii, sizeof ascii) == 0;
  known[index].store(same ? 1 : -1, std::memory_order_relaxed);
  return same;
}

template <class T>
bool AllBelow80(const T* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<std::make_unsigned_t<T>>(p[i]) >= 0x80) return false;
  return true;
}

// How many of the first bytes of `p` are below 0x80: eight at a time.
std::size_t LeadingAscii(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// Bytes below 0x80 as the UTF-16 units of the same value (sixteen at a time where SSE2 is).
void WidenAscii(const char* p, std::size_t n, WCHAR* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little) {
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(b, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(b, zero));
    }
  }
#endif
  for (; i < n; ++i) out[i] = WCHAR(static_cast<unsigned char>(p[i]));
}

// The stateless multi-byte code pages whose every byte after the first of a character follows a
// byte at or above 0x80, and whose bytes below 0x80 are single characters mapping to themselves:
// in them a byte below 0x80 that follows another byte below 0x80 always begins a character, and
// the converter's answer for what comes before it does not depend on what comes after it.
// Their runs of plain bytes can so be converted without the converter, the rest by it.
bool PlainRunsSplit(UINT cp) {
  switch (cp) {
    case 932: case 936: case 949: case 950: case 1361: case 20932: case 51932: case 51949: return true;
    default: return false;
  }
}
// Plain runs shorter than this stay with the converter: a call of it costs more than it spares.
constexpr std::size_t kMinPlainRun = 16;

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Converts to UTF-16 code units through one descriptor, piece after piece (pieces cut where a
// character begins, for the stateless code pages), appending to `out`.
class ToUtf16Converter {
 public:
  ToUtf16Converter(const char* iconvName, bool strict, std::u16string& out)
      : cd_("UTF-16LE", iconvName), strict_(strict), out_(out) {}
  bool ok() const { return cd_.ok(); }
  // False when an invalid sequence is met and `strict`.
  bool Add(const char* in, std::size_t inLen) {
    char* src = const_cast<char*>(in);
    std::size_t left = inLen;
    while (left > 0) {
      char* dst = buf_;
      std::size_t room = sizeof buf_;
      const std::size_t r = iconv(cd_.get(), &src, &left, &dst, &room);
      Flush(dst);
      if (r != (std::size_t)-1) continue;
      if (errno == E2BIG) continue;
      // EILSEQ (invalid or unconvertible) or EINVAL (incomplete sequence at the end).
      if (strict_) return false;
      out_.push_back(u'\uFFFD');
      ++src;
      --left;
      iconv(cd_.get(), nullptr, nullptr, nullptr, nullptr);
    }
    return true;
  }
  // Plain bytes (below 0x80) appended as they are, without the converter.
  void AddPlain(const char* in, std::size_t n) {
    const std::size_t at = out_.size();
    out_.resize(at + n);
    WidenAscii(in, n, out_.data() + at);
  }
  void Finish() {
    char* dst = buf_;
    std::size_t room = sizeof buf_;
    iconv(cd_.get(), nullptr, nullptr, &dst, &room);  // shift back to the initial state
    Flush(dst);
  }

 private:
  void Flush(char* end) {
    const std::size_t units = std::size_t(end - buf_) / 2, at = out_.size();
    out_.resize(at + units);
    tv::bytes::LoadUnits16(buf_, units, out_.data() + at);
  }
  Iconv cd_;
  bool strict_;
  std::u16string& out_;
  char buf_[1024];
};

// Converts `in` to UTF-16 code units. False when an invalid sequence is met and `strict`.
bool ToUtf16(const char* iconvName, const char* in, std::size_t inLen, bool strict, std::u16string& out) {
  ToUtf16Converter conv(iconvName, strict, out);
  if (!conv.ok()) return false;
  out.clear();
  if (!conv.Add(in, inLen)) return false;
  conv.Finish();
  return true;
}

// The same for a code page of PlainRunsSplit: runs of at least kMinPlainRun plain bytes that
// begin where a character begins are copied, the pieces between them converted. A maximal run of
// plain bytes begins a character at the start of the text; after a byte at or above 0x80 its
// first byte may end that byte's character, and its second byte begins one. Every piece handed
// to the converter so begins and ends where a character does.
bool ToUtf16PlainRuns(const char* iconvName, const char* in, std::size_t inLen, bool strict, std::u16string& out) {
  ToUtf16Converter conv(iconvName, strict, out);
  if (!conv.ok()) return false;
  out.clear();
  out.reserve(inLen);
  std::size_t done = 0;  // converted or copied up to here
  for (std::size_t i = 0; i < inLen;) {
    const std::size_t end = i + LeadingAscii(in + i, inLen - i);  // in[i, end) plain, maximal
    const std::size_t start = i == 0 ? 0 : i + 1;
    if (end > start && end - start >= kMinPlainRun) {
      if (start > done && !conv.Add(in + done, start - done)) return false;
      conv.AddPlain(in + start, end - start);
      done = end;
    }
    i = end + 1;  // past the byte at or above 0x80 that ends the run
  }
  if (done < inLen && !conv.Add(in + done, inLen - done)) return false;
  conv.Finish();
  return true;
}

// The single-byte code pages whose converter maps each byte on its own, with no state and no
// composition (the Windows pages 1255 and 1258 compose, and are left to iconv): a table of what
// iconv gives for each byte converts their texts byte for unit. The tables are compiled in
// (scripts/gen_byte_tables.py writes them from iconv, and a test holds them to iconv byte for
// byte), so that a text in one of these pages loads none of iconv's converter modules. Where
// Windows converts a byte that iconv refuses (the five bytes 1252 leaves undefined: 0x81, 0x8D,
// 0x8F, 0x90 and 0x9D, to the control characters of the same value), the table gives Windows'
// answer, and WideCharToMultiByte turns those characters back into their bytes.
// kNoUnit marks a byte iconv refuses.
constexpr char16_t kNoUnit = 0xFFFF;
struct ByteTable {
  UINT cp;
  char16_t unit[256];
};
constexpr ByteTable kByteTables[] = {
#include "byte_tables.inc"
};

const ByteTable* SingleByteTable(UINT cp) {
  for (const ByteTable& t : kByteTables)
    if (t.cp == cp) return &t;
  return nullptr;
}

// Whether each table gives every byte below 0x80 as the unit of the same value: its texts then
// convert sixteen plain bytes at a time as WidenAscii does, and only the others through the table.
constexpr std::size_t kByteTableCount = sizeof kByteTables / sizeof kByteTables[0];
constexpr std::array<bool, kByteTableCount> kPlainAsIs = [] {
  std::array<bool, kByteTableCount> plain{};
  for (std::size_t t = 0; t < kByteTableCount; ++t) {
    plain[t] = true;
    for (int b = 0; b < 0x80; ++b)
      if (kByteTables[t].unit[b] != char16_t(b)) plain[t] = false;
  }
  return plain;
}();
bool PlainAsIs(const ByteTable* table) { return kPlainAsIs[std::size_t(table - kByteTables)]; }

// `n` bytes through `table` (a refused byte becomes U+FFFD); with `plainAsIs`, blocks of sixteen
// bytes below 0x80 are widened without the table where SSE2 is.
void FromTable(const ByteTable& table, bool plainAsIs, const char* p, std::size_t n, WCHAR* out) {
  auto unit = [&](char b) {
    const char16_t u = table.unit[static_cast<unsigned char>(b)];
    return u == kNoUnit ? u'\uFFFD' : u;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little) {
    if (plainAsIs) {
      const __m128i zero = _mm_setzero_si128();
      for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (_mm_movemask_epi8(b)) {
          for (std::size_t k = i; k < i + 16; ++k) out[k] = unit(p[k]);
          continue;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(b, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(b, zero));
      }
    }
  }
#endif
  for (; i < n; ++i) out[i] = unit(p[i]);
}

// The byte of a single-byte table that gives `unit` where iconv has none for it (one that
// Windows adds to the code page), or -1.
int AddedByte(const ByteTable* table, WCHAR unit) {
  if (!table || unit < 0x80) return -1;
  for (int b = 0x80; b < 0x100; ++b)
    if (table->unit[b] == unit) return b;
  return -1;
}

// Converts UTF-16 code units to `iconvName`. Unconvertible characters become `defaultChar`
// (or fail the call when `strict`); `usedDefault` tells whether that happened. A character that
// iconv cannot convert but `table` (the code page's byte table, if it has one) gives a byte for
// becomes that byte, as Windows converts it.
bool FromUtf16(const char* iconvName, const ByteTable* table, const WCHAR* in, std::size_t inLen, bool strict,
               const std::string& defaultChar, bool* usedDefault, std::string& out) {
  Iconv cd(iconvName, "UTF-16LE");
  if (!cd.ok()) return false;
  out.clear();
  std::vector<char> bytes(inLen * 2);
  tv::bytes::StoreUnits16(bytes.data(), in, inLen);
  char* src = bytes.data();
  std::size_t left = bytes.size();
  char buf[1024];
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    const std::size_t r = iconv(cd.get(), &src, &left, &dst, &room);
    out.append(buf, dst);
    if (r != (std::size_t)-1) continue;
    if (errno == E2BIG) continue;
    const std::size_t at = std::size_t(src - bytes.data()) / 2;
    if (const int added = at < inLen ? AddedByte(table, in[at]) : -1; added >= 0) {
      out += char(added);
      src += 2;
      left -= 2;
      continue;
    }
    if (strict) return false;
    out += defaultChar;
    if (usedDefault) *usedDefault = true;
    // Skip one character: a valid surrogate pair is two code units.
    const bool pair = at < inLen && tv::Utf16At(in + at, inLen - at).len == 2;
    const std::size_t skip = (pair ? 4 : 2) > left ? left : (pair ? 4 : 2);
    src += skip;
    left -= skip;
  }
  char* dst = buf;
  std::size_t room = sizeof buf;
  iconv(cd.get(), nullptr, nullptr, &dst, &room);
  out.append(buf, dst);
  return true;
}

}  // namespace

UINT tv::NamedAnsiCodePage() { return NamedCodePage(); }

std::span<const tv::nls::CodePageName> tv::nls::KnownCodePages() { return kCodePages; }

extern "C" UINT WINAPI GetACP(void) { return AnsiCodePage(); }
extern "C" UINT WINAPI GetOEMCP(void) { return OemFor(AnsiCodePage()); }
extern "C" BOOL WINAPI IsValidCodePage(UINT cp) { return IconvName(cp) != nullptr; }

extern "C" int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH mb, int cbMultiByte, LPWSTR wide,
                                          int cchWideChar) {
  if (!mb || cbMultiByte == 0 || cchWideChar < 0 || (cchWideChar > 0 && !wide) ||
      (wide && static_cast<const void*>(mb) == static_cast<const void*>(wide)))
    return Fail(ERROR_INVALID_PARAMETER);
  const UINT cp = Resolve(codePage);
  const char* name = IconvName(cp);
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD allowed = (cp == CP_UTF8 || cp == 54936) ? DWORD(MB_ERR_INVALID_CHARS)
                        : (cp == CP_UTF7 || cp == 50220) ? 0
                        : DWORD(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
  if ((flags & ~allowed) || ((flags & MB_PRECOMPOSED) && (flags & MB_COMPOSITE))) return Fail(ERROR_INVALID_FLAGS);
  const std::size_t inLen = cbMultiByte < 0 ? std::strlen(mb) + 1 : std::size_t(cbMultiByte);
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  const ByteTable* const table = inLen <= 0x7FFFFFFF ? SingleByteTable(cp) : nullptr;
  // A single-byte page whose table keeps the plain bytes as they are gives a plain text what the
  // path below gives it: it goes through the table at once, without looking for other bytes first.
  if (!table || !PlainAsIs(table)) {
    if (inLen <= 0x7FFFFFFF && LeadingAscii(mb, inLen) == inLen && AsciiTransparent(cp)) {
      // Byte for unit, as the converter would have given it.
      if (cchWideChar == 0) return int(inLen);
      const std::size_t n = inLen < std::size_t(cchWideChar) ? inLen : std::size_t(cchWideChar);
      WidenAscii(mb, n, wide);
      if (n < inLen) return Fail(ERROR_INSUFFICIENT_BUFFER);
      return int(inLen);
    }
  }
  if (table) {
    // One unit a byte, as the converter gives them: a refused byte fails a strict call and
    // becomes U+FFFD otherwise.
    if (strict)
      for (std::size_t i = 0; i < inLen; ++i)
        if (table->unit[static_cast<unsigned char>(mb[i])] == kNoUnit) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (cchWideChar == 0) return int(inLen);
    const std::size_t n = inLen < std::size_t(cchWideChar) ? inLen : std::size_t(cchWideChar);
    FromTable(*table, PlainAsIs(table), mb, n, wide);
    if (n < inLen) return Fail(ERROR_INSUFFICIENT_BUFFER);
    return int(inLen);
  }
  std::u16string out;
  const bool converted = cp == CP_UTF8 ? tv::Utf8ToUtf16(mb, inLen, strict ? tv::UtfPolicy::kFail : tv::UtfPolicy::kReplace, out)
                       : PlainRunsSplit(cp) && AsciiTransparent(cp) ? ToUtf16PlainRuns(name, mb, inLen, strict, out)
                                            : ToUtf16(name, mb, inLen, strict, out);
  if (!converted)
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  if (out.size() > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER);
  if (cchWideChar == 0) return int(out.size());
  if (out.size() > std::size_t(cchWideChar)) {
    std::memcpy(wide, out.data(), std::size_t(cchWideChar) * sizeof(WCHAR));
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
  return int(out.size());
}

extern "C" int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int cchWideChar, LPSTR mb,
                                          int cbMultiByte, LPCCH defaultChar, LPBOOL usedDefaultChar) {
  if (!wide || cchWideChar == 0 || cbMultiByte < 0 || (cbMultiByte > 0 && !mb) ||
      (mb && static_cast<const void*>(mb) == static_cast<const void*>(wide)))
    return Fail(ERROR_INVALID_PARAMETER);
  const UINT cp = Resolve(codePage);
  const char* name = IconvName(cp);
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  const bool unicodeTarget = cp == CP_UTF8 || cp == CP_UTF7 || cp == 54936;
  if (unicodeTarget) {
    if (defaultChar || usedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD allowed = cp == CP_UTF7 ? 0 : DWORD(WC_ERR_INVALID_CHARS);
    if (flags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
  } else {
    const DWORD allowed = WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;
    if (flags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
  }
  const std::size_t inLen = cchWideChar < 0 ? tv::wlen(wide) + 1 : std::size_t(cchWideChar);
  if (inLen <= 0x7FFFFFFF && AllBelow80(wide, inLen) && AsciiTransparent(cp)) {
    // Unit for byte, as the converter would have given it; nothing needs the default character.
    if (usedDefaultChar) *usedDefaultChar = FALSE;
    if (cbMultiByte == 0) return int(inLen);
    const std::size_t n = inLen < std::size_t(cbMultiByte) ? inLen : std::size_t(cbMultiByte);
    for (std::size_t i = 0; i < n; ++i) mb[i] = char(wide[i]);
    if (n < inLen) return Fail(ERROR_INSUFFICIENT_BUFFER);
    return int(inLen);
  }
  // The default character is one character of the target code page: at most two bytes.
  const std::string def = unicodeTarget ? std::string("\xEF\xBF\xBD")
                          : defaultChar ? std::string(defaultChar, IsDbcs(cp) && (defaultChar[0] & 0x80) && defaultChar[1] ? 2 : 1)
                                        : std::string("?");
  bool used = false;
  std::string out;
  const bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
  const bool converted = cp == CP_UTF8 ? tv::Utf16ToUtf8(wide, inLen, strict ? tv::UtfPolicy::kFail : tv::UtfPolicy::kReplace, out)
                                       : FromUtf16(name, SingleByteTable(cp), wide, inLen, strict, def, &used, out);
  if (!converted)
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
  if (out.size() > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER);
  if (cbMultiByte == 0) return int(out.size());
  if (out.size() > std::size_t(cbMultiByte)) {
    std::memcpy(mb, out.data(), std::size_t(cbMultiByte));
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(mb, out.data(), out.size());
  return int(out.size());
}
