// Code pages of messages, text conversions and stream helpers of the message layer.
#include "msg_internal.h"

#ifndef _WIN32
#include "tv/nls.h"
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "tv/storage_read.h"

#include "tv/bytes.h"

namespace tv::mapi {

UINT AnsiCodePageOfLocale(ULONG lcid) {
  const ULONG lang = lcid & 0xFFFF;
  const ULONG primary = lang & 0x3FF;
  const ULONG sub = lang >> 10;
  switch (primary) {
    case 0x11: return 932;  // Japanese
    case 0x12: return 949;  // Korean
    case 0x1E: return 874;  // Thai
    case 0x04:              // Chinese: PRC and Singapore simplified, the rest traditional
      return (sub == 0x02 || sub == 0x04) ? 936 : (sub == 0x00 ? 936 : 950);
    case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x1C: case 0x24:
      return 1250;  // Czech, Hungarian, Polish, Romanian, Slovak, Albanian, Slovenian
    case 0x1A:      // Croatian, Serbian, Bosnian: the Cyrillic forms use 1251
      return (sub == 3 || sub == 7 || sub == 8 || sub == 10 || sub == 12) ? 1251 : 1250;
    case 0x19: case 0x22: case 0x23: case 0x02: case 0x2F: case 0x3F: case 0x40: case 0x44:
    case 0x50: case 0x28: case 0x6D: case 0x85:
      return 1251;  // Russian, Ukrainian, Belarusian, Bulgarian, Macedonian, Kazakh, Kyrgyz, Tatar,
                    // Mongolian, Tajik, Bashkir, Sakha
    case 0x08: return 1253;  // Greek
    case 0x1F: return 1254;  // Turkish
    case 0x2C: case 0x43:    // Azerbaijani, Uzbek: Latin forms 1254, Cyrillic forms 1251
      return sub == 0x02 ? 1251 : 1254;
    case 0x0D: return 1255;  // Hebrew
    case 0x01: case 0x29: case 0x20: case 0x8C: case 0x92: case 0x80:
      return 1256;  // Arabic, Persian, Urdu, Dari, Central Kurdish, Uyghur
    case 0x25: case 0x26: case 0x27: return 1257;  // Estonian, Latvian, Lithuanian
    case 0x2A: return 1258;                         // Vietnamese
    case 0x09: case 0x07: case 0x0C: case 0x10: case 0x13: case 0x0A: case 0x16: case 0x1D:
    case 0x14: case 0x06: case 0x0B: case 0x0F: case 0x03: case 0x2D: case 0x56: case 0x36:
    case 0x21: case 0x3E: case 0x41: case 0x38: case 0x62: case 0x3C: case 0x6E: case 0x52:
    case 0x91: case 0x83: case 0x3B: case 0x2E: case 0x32: case 0x34: case 0x35: case 0x6C:
    case 0x87: case 0x88: case 0x84: case 0x6A: case 0x70:
      return 1252;  // Western European languages and others written in Latin-1
    default: return 0;
  }
}

namespace {
bool IsWindowsAnsiOrDbcs(ULONG cp) {
  return cp == 874 || cp == 932 || cp == 936 || cp == 949 || cp == 950 || (cp >= 1250 && cp <= 1258);
}
}  // namespace

UINT MessageCodePage(ULONG messageCodePage, ULONG internetCpid, ULONG localeId) {
  if (messageCodePage != 0) return messageCodePage;
  if (internetCpid >= 50220 && internetCpid <= 50222) return 932;
  if (IsWindowsAnsiOrDbcs(internetCpid)) return internetCpid;
  if (localeId != 0) {
    UINT cp = AnsiCodePageOfLocale(localeId);
    if (cp) return cp;
  }
  return SystemCodePage();
}

UINT SystemCodePage() {
#ifdef _WIN32
  return GetACP();
#else
  const UINT named = tv::NamedAnsiCodePage();
  return named ? named : 1252;
#endif
}

ULONG FixedElementSize(ULONG type) {
  switch (type & ~ULONG(MV_FLAG)) {
    case PT_I2: return 2;
    case PT_LONG: case PT_R4: case PT_ERROR: return 4;
    case PT_BOOLEAN: return 2;
    case PT_DOUBLE: case PT_CURRENCY: case PT_APPTIME: case PT_I8: case PT_SYSTIME: return 8;
    case PT_CLSID: return 16;
    default: return 0;
  }
}

WString Ascii16(const char* s) {
  WString out(std::strlen(s), u'\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = WCHAR(static_cast<unsigned char>(s[i]));
  return out;
}

// The two hexadecimal digits of every byte: a name's eight digits are four look-ups.
namespace {
constexpr HexDigitPairs MakeHexDigitPairs() {
  HexDigitPairs t{};
  constexpr char kHex[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    t.pair[b][0] = WCHAR(kHex[b >> 4]);
    t.pair[b][1] = WCHAR(kHex[b & 0xF]);
  }
  return t;
}
}  // namespace
constinit const HexDigitPairs kHexDigitPairs = MakeHexDigitPairs();

namespace {
constexpr auto kSubstg = tv::msg::format::Units<WCHAR>(tv::msg::format::kValueStreamPrefix);
constexpr const WCHAR* kSubstgPrefix = kSubstg.c_str();
constexpr std::size_t kSubstgLen = kSubstg.size();

void PutHex8(WCHAR* p, ULONG v) {
  std::memcpy(p, kHexDigitPairs.pair[(v >> 24) & 0xFF], 2 * sizeof(WCHAR));
  std::memcpy(p + 2, kHexDigitPairs.pair[(v >> 16) & 0xFF], 2 * sizeof(WCHAR));
  std::memcpy(p + 4, kHexDigitPairs.pair[(v >> 8) & 0xFF], 2 * sizeof(WCHAR));
  std::memcpy(p + 6, kHexDigitPairs.pair[v & 0xFF], 2 * sizeof(WCHAR));
}
}  // namespace

WString StreamName(ULONG tag) {
  WString out(kSubstgLen + 8, u'\0');
  std::memcpy(out.data(), kSubstgPrefix, kSubstgLen * sizeof(WCHAR));
  PutHex8(out.data() + kSubstgLen, tag);
  return out;
}

static_assert(sizeof(ValueStreamName::text) / sizeof(WCHAR) == kSubstgLen + 9);

WString StreamName(ULONG tag, ULONG index) {
  WString out(kSubstgLen + 17, u'\0');
  std::memcpy(out.data(), kSubstgPrefix, kSubstgLen * sizeof(WCHAR));
  PutHex8(out.data() + kSubstgLen, tag);
  out[kSubstgLen + 8] = u'-';
  PutHex8(out.data() + kSubstgLen + 9, index);
  return out;
}

WString Decode8(const std::uint8_t* p, std::size_t n, UINT cp) {
  std::size_t len = 0;
  while (len < n && p[len]) ++len;
  if (len == 0) return {};
  const char* s = reinterpret_cast<const char*>(p);
  // No code page gives more UTF-16 units than it has bytes: one call mostly does.
  WString out(len, u'\0');
  int got = len <= 0x7FFFFFFF ? MultiByteToWideChar(cp, 0, s, int(len), out.data(), int(len)) : 0;
  if (got > 0) {
    out.resize(std::size_t(got));
    return out;
  }
  int need = MultiByteToWideChar(cp, 0, s, int(len), nullptr, 0);
  if (need <= 0) {
    // An unknown code page: keep the text readable as Latin-1 rather than losing it.
    for (std::size_t i = 0; i < len; ++i) out[i] = WCHAR(p[i]);
    return out;
  }
  out.assign(std::size_t(need), u'\0');
  MultiByteToWideChar(cp, 0, s, int(len), out.data(), need);
  return out;
}

std::size_t Decode8Into(const std::uint8_t* p, std::size_t len, UINT cp, WCHAR* out) {
  if (len == 0) return 0;
  const int got = len <= 0x7FFFFFFF
                      ? MultiByteToWideChar(cp, 0, reinterpret_cast<const char*>(p), int(len), out, int(len))
                      : 0;
  if (got > 0) return std::size_t(got);
  // An unknown code page: keep the text readable as Latin-1 rather than losing it.
  for (std::size_t i = 0; i < len; ++i) out[i] = WCHAR(p[i]);
  return len;
}

void CopyUtf16Le(WCHAR* out, const std::uint8_t* p, std::size_t units) { tv::bytes::LoadUnits16(p, units, out); }

std::string Encode8(const WString& s, UINT cp, bool* lossy) {
  if (lossy) *lossy = false;
  if (s.empty()) return {};
  const bool unicodeTarget = cp == CP_UTF8 || cp == CP_UTF7 || cp == 54936;
  BOOL used = FALSE;
  const DWORD flags = unicodeTarget ? 0 : WC_NO_BEST_FIT_CHARS;
  // A first try with room for the longest usual result (three bytes a unit in UTF-8, two in the
  // double-byte code pages); the exact size is asked only when that is not enough.
  std::string out;
  if (s.size() <= 0x10000000) {
    out.assign(s.size() * 3 + 4, '\0');
    int got = WideCharToMultiByte(cp, flags, s.data(), int(s.size()), out.data(), int(out.size()), nullptr,
                                  unicodeTarget ? nullptr : &used);
    if (got > 0) {
      out.resize(std::size_t(got));
      if (lossy && used) *lossy = true;
      return out;
    }
  }
  used = FALSE;
  int need = WideCharToMultiByte(cp, flags, s.data(), int(s.size()), nullptr, 0, nullptr,
                                 unicodeTarget ? nullptr : &used);
  if (need <= 0) {
    if (lossy) *lossy = true;
    return {};
  }
  out.assign(std::size_t(need), '\0');
  WideCharToMultiByte(cp, flags, s.data(), int(s.size()), out.data(), need, nullptr,
                      unicodeTarget ? nullptr : &used);
  if (lossy && used) *lossy = true;
  return out;
}

WString DecodeUtf16Le(const std::uint8_t* p, std::size_t n) {
  WString out(tv::FindZeroUnit(p, n / 2), u'\0');
  tv::bytes::LoadUnits16(p, out.size(), out.data());
  return out;
}

std::vector<std::uint8_t> EncodeUtf16Le(const WString& s) {
  std::vector<std::uint8_t> out(s.size() * 2);
  tv::bytes::StoreUnits16(out.data(), s.data(), s.size());
  return out;
}

HRESULT StreamSize(IStorage* stg, const WString& name, ULONGLONG& size) {
  size = 0;
  tv::ComPtr<IStream> s;
  HRESULT hr = stg->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put());
  if (FAILED(hr)) return hr;
  STATSTG st{};
  hr = s->Stat(&st, STATFLAG_NONAME);
  if (SUCCEEDED(hr)) size = st.cbSize.QuadPart;
  return hr;
}

namespace {
// The caller's vector as the room of a whole-stream read. Running out of memory is kept and
// raised once the storage has answered, as growing the vector here would raise it.
struct RoomInVector {
  std::vector<std::uint8_t>* out;
  bool refused = false;
  static void* Make(void* context, ULONGLONG size) {
    auto* self = static_cast<RoomInVector*>(context);
    try {
      if (size > self->out->max_size()) throw std::bad_alloc();
      self->out->resize(std::size_t(size));
      return self->out->data();
    } catch (const std::bad_alloc&) {
      self->refused = true;
      return nullptr;
    }
  }
};
// A ReadRoom as the room of a whole-stream read, grown (never cleared) to the stream's size.
struct RoomInReadRoom {
  ReadRoom* out;
  bool refused = false;
  static void* Make(void* context, ULONGLONG size) {
    auto* self = static_cast<RoomInReadRoom*>(context);
    ReadRoom& r = *self->out;
    std::uint8_t* room = size <= std::numeric_limits<std::size_t>::max() ? r.Make(std::size_t(size)) : nullptr;
    if (!room) self->refused = true;
    return room;
  }
};
}  // namespace

HRESULT ReadStreamUpTo(IStorage* stg, tv::ITvStorageRead* direct, const WCHAR* name, ULONGLONG limit, ReadRoom& out,
                       bool* tooLarge) {
  out.size = 0;
  if (!direct) {
    std::vector<std::uint8_t> bytes;
    HRESULT hr = ReadStreamUpTo(stg, nullptr, name, limit, bytes, tooLarge);
    if (FAILED(hr) || bytes.empty()) return hr;
    if (!out.Make(bytes.size())) throw std::bad_alloc();
    std::memcpy(out.data, bytes.data(), bytes.size());
    out.size = bytes.size();
    return S_OK;
  }
  *tooLarge = false;
  RoomInReadRoom room{&out};
  ULONGLONG size = 0;
  HRESULT hr = direct->ReadChildStream(name, limit, &RoomInReadRoom::Make, &room, &size);
  if (room.refused) throw std::bad_alloc();
  if (FAILED(hr)) return hr;
  if (size > limit || size == 0) {
    *tooLarge = size > limit;
    return S_OK;
  }
  out.size = std::size_t(size);
  return S_OK;
}

HRESULT ReadStreamUpTo(IStorage* stg, const WCHAR* name, ULONGLONG limit, std::vector<std::uint8_t>& out,
                       bool* tooLarge) {
  // This platform's storages read a child stream whole without a stream object.
  tv::ComPtr<tv::ITvStorageRead> direct;
  if (FAILED(stg->QueryInterface(tv::IID_ITvStorageRead, direct.put_void()))) direct.reset();
  return ReadStreamUpTo(stg, direct.get(), name, limit, out, tooLarge);
}

HRESULT ReadStreamUpTo(IStorage* stg, tv::ITvStorageRead* direct, const WCHAR* name, ULONGLONG limit,
                       std::vector<std::uint8_t>& out, bool* tooLarge) {
  *tooLarge = false;
  if (direct) {
    // The vector is resized to the stream's size and read over: a vector used for one value
    // after another clears only the bytes by which it grows.
    RoomInVector room{&out};
    ULONGLONG size = 0;
    HRESULT hr = direct->ReadChildStream(name, limit, &RoomInVector::Make, &room, &size);
    if (room.refused) {
      out.clear();
      throw std::bad_alloc();
    }
    if (FAILED(hr)) {
      out.clear();
      return hr;
    }
    if (size > limit || size == 0) {
      *tooLarge = size > limit;
      out.clear();
    } else {
      out.resize(std::size_t(size));
    }
    return S_OK;
  }
  out.clear();
  tv::ComPtr<IStream> s;
  HRESULT hr = stg->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, s.put());
  if (FAILED(hr)) return hr;
  STATSTG st{};
  hr = s->Stat(&st, STATFLAG_NONAME);
  if (SUCCEEDED(hr)) {
    if (st.cbSize.QuadPart > limit) {
      *tooLarge = true;
      hr = S_OK;
    } else {
      out.resize(std::size_t(st.cbSize.QuadPart));
      std::size_t done = 0;
      while (done < out.size()) {
        ULONG got = 0;
        hr = s->Read(out.data() + done, ULONG(out.size() - done), &got);
        if (FAILED(hr)) break;
        if (got == 0) break;
        done += got;
      }
      if (SUCCEEDED(hr)) {
        out.resize(done);
        hr = S_OK;
      }
    }
  }
  s.reset();
  if (FAILED(hr)) out.clear();
  return hr;
}

HRESULT ReadWholeStream(IStorage* stg, const WString& name, std::vector<std::uint8_t>& out) {
  bool tooLarge = false;
  HRESULT hr = ReadStreamUpTo(stg, name.c_str(), 0x7FFFFFFF, out, &tooLarge);
  return SUCCEEDED(hr) && tooLarge ? MAPI_E_NOT_ENOUGH_MEMORY : hr;
}

namespace {
// A child named `prefix` (ASCII letters compared without case) and eight hexadecimal digits:
// its number.
bool NumberedName(const WCHAR* name, std::size_t len, std::basic_string_view<WCHAR> pre, ULONG* number) {
  if (len != pre.size() + 8) return false;
  // Mostly spelt as the prefix is: compared whole first, letter by letter without case only
  // when that fails.
  if (std::memcmp(name, pre.data(), pre.size() * sizeof(WCHAR)) != 0) {
    for (std::size_t i = 0; i < pre.size(); ++i) {
      WCHAR a = name[i], b = pre[i];
      if (a >= u'a' && a <= u'z') a = WCHAR(a - 32);
      if (b >= u'a' && b <= u'z') b = WCHAR(b - 32);
      if (a != b) return false;
    }
  }
  ULONG num = 0;
  for (std::size_t i = pre.size(); i < len; ++i) {
    WCHAR c = name[i];
    ULONG d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else return false;
    num = num * 16 + d;
  }
  *number = num;
  return true;
}

struct NumberedList {
  std::basic_string_view<WCHAR> pre;
  std::vector<NumberedStorage>* out;
  bool refused = false;
  // Streams, most of the children, are turned away at once, before the work a storage takes
  // (kept out of line, so that the turning away costs little more than the call).
  static void Each(void* context, const OLECHAR* name, ULONG length, DWORD type) {
    if (type == STGTY_STORAGE) EachStorage(context, name, length);
  }
#if defined(__GNUC__)
  __attribute__((noinline))
#endif
  static void EachStorage(void* context, const OLECHAR* name, ULONG length) {
    auto* self = static_cast<NumberedList*>(context);
    ULONG num = 0;
    if (self->refused || !NumberedName(name, length, self->pre, &num)) return;
    try {
      self->out->emplace_back(num, name, std::size_t(length));
    } catch (const std::bad_alloc&) {
      self->refused = true;
    }
  }
};
}  // namespace

HRESULT ListNumbered(IStorage* stg, const char* prefix, std::vector<NumberedStorage>& out) {
  out.clear();
  // The prefix's units, made without an allocation (the prefixes are short constants).
  WCHAR preUnits[64];
  const std::size_t preLen = std::strlen(prefix);
  if (preLen > sizeof preUnits / sizeof preUnits[0]) return E_INVALIDARG;
  for (std::size_t i = 0; i < preLen; ++i) preUnits[i] = WCHAR(static_cast<unsigned char>(prefix[i]));
  const std::basic_string_view<WCHAR> pre(preUnits, preLen);
  auto byNumber = [](const NumberedStorage& a, const NumberedStorage& b) { return a.number < b.number; };
  // This platform's storages list their children without a name allocated for each.
  tv::ComPtr<tv::ITvStorageRead> direct;
  if (SUCCEEDED(stg->QueryInterface(tv::IID_ITvStorageRead, direct.put_void())) && direct) {
    NumberedList list{pre, &out};
    HRESULT hr = direct->ListChildren(&NumberedList::Each, &list);
    if (list.refused) {
      out.clear();
      throw std::bad_alloc();
    }
    if (FAILED(hr)) {
      out.clear();
      return hr;
    }
    std::sort(out.begin(), out.end(), byNumber);
    return S_OK;
  }
  tv::ComPtr<IEnumSTATSTG> en;
  HRESULT hr = stg->EnumElements(0, nullptr, 0, en.put());
  if (FAILED(hr)) return hr;
  for (;;) {
    STATSTG st{};
    ULONG got = 0;
    hr = en->Next(1, &st, &got);
    if (FAILED(hr)) break;
    if (got == 0) {
      hr = S_OK;
      break;
    }
    tv::UniqueTaskMem<WCHAR> held(st.pwcsName);
    ULONG num = 0;
    if (held && st.type == STGTY_STORAGE) {  // streams are never numbered objects
      const WCHAR* name = held.get();
      std::size_t len = 0;
      while (name[len]) ++len;
      if (NumberedName(name, len, pre, &num)) out.emplace_back(num, name, len);
    }
  }
  en.reset();
  if (FAILED(hr)) {
    out.clear();
    return hr;
  }
  std::sort(out.begin(), out.end(), byNumber);
  return S_OK;
}

}  // namespace tv::mapi
