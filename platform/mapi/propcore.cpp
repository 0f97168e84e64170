// The property core of messages, attachments and recipients, its reading half: the property
// stream read, values delivered in the caller's form (GetProps, GetPropList) and value streams
// opened. Keeping changes and writing them back is propcore_write.cpp.
#include "msg_internal.h"

#ifndef _WIN32
#include "tv/nls.h"
#endif
#include "tv/seams/mapi.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "tv/bytes.h"
#include "tv/owners.h"
#include "tv/status.h"

namespace tv::mapi {
namespace {

namespace format = tv::msg::format;
constexpr auto kPropStreamName = format::Units<WCHAR>(format::kPropertyStream);
constexpr const WCHAR* kPropStreamW = kPropStreamName.c_str();
constexpr ULONG kEntrySize = sizeof(format::PropertyEntry);

using tv::bytes::Load16;
using tv::bytes::Load32;
using tv::bytes::Load64;
using tv::bytes::Store16;
using tv::bytes::Store32;
using tv::bytes::Store64;

bool IsText(ULONG type) { return type == PT_STRING8 || type == PT_UNICODE; }
// Strips the multi-value bit, so that lists and single values can be tested alike: PT_MV_UNICODE,
// 0x101F, gives PT_UNICODE, 0x001F.
ULONG BaseType(ULONG type) { return type & ~ULONG(MV_FLAG); }

// How a property of stored type `stored` is delivered when `wanted` is asked with `flags`:
// the delivered type, or 0 when the two do not match.
ULONG DeliveredType(ULONG stored, ULONG wanted, ULONG flags) {
  const ULONG mv = stored & MV_FLAG;
  if (IsText(BaseType(stored))) {
    // The multi-value bit is carried over: a stored PT_MV_STRING8, 0x101E, asked without a type
    // but with MAPI_UNICODE gives 0x1000 | 0x001F, which is PT_MV_UNICODE.
    if (wanted == PT_UNSPECIFIED) return mv | ((flags & MAPI_UNICODE) ? PT_UNICODE : PT_STRING8);
    // Text converts freely between 8-bit and Unicode, but a list is not delivered as a single text
    // or the reverse.
    if ((wanted & MV_FLAG) == mv && IsText(BaseType(wanted))) return wanted;
    return 0;
  }
  if (wanted == PT_UNSPECIFIED || wanted == stored) return stored;
  return 0;
}

// Room made with the caller's buffer for the values of one fetch: the fetch sizes it from the
// entries (the stored sizes of the values it delivers) and allocates it with the array of values,
// so that most values cost no allocation of their own. A value that does not fit (its stream is
// larger than its entry says, or the room was capped) gets an allocation of the caller's
// allocator as before. Pieces are 8-byte aligned.
struct Spare {
  // The largest room one fetch makes: it is one block with the values, and a block above the C
  // run-time's threshold for mapped memory would cost a mapping of its own.
  static constexpr std::size_t kCap = 96 * 1024;
  std::uint8_t* next = nullptr;
  std::size_t left = 0;

  static std::size_t Piece(std::size_t n) { return (n + 7) / 8 * 8; }
  void Start(void* at, std::size_t size) {
    next = static_cast<std::uint8_t*>(at);
    left = size;
  }
  void* Take(std::size_t n) {
    const std::size_t piece = Piece(n);
    if (piece > left) return nullptr;
    void* p = next;
    next += piece;
    left -= piece;
    return p;
  }
};

struct Filler {
  const std::shared_ptr<Context>& ctx;
  void* root;
  Spare* spare = nullptr;
  HRESULT hr = S_OK;
  void* More(std::size_t n) {
    void* p = nullptr;
    if (FAILED(hr)) return nullptr;
    if (n > 0xFFFFFFF0u) {
      hr = MAPI_E_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    if (spare)
      if (void* cut = spare->Take(n ? n : 1)) return cut;
    HRESULT r = ctx->allocateMore(ULONG(n ? n : 1), root, &p);
    if (FAILED(r) || !p) {
      hr = FAILED(r) ? r : MAPI_E_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    return p;
  }
  LPSTR Str(const std::string& s) {
    auto* p = static_cast<char*>(More(s.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    return p;
  }
  LPWSTR WStr(const WString& s) {
    auto* p = static_cast<WCHAR*>(More((s.size() + 1) * sizeof(WCHAR)));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    p[s.size()] = 0;
    return p;
  }
};

void SetError(SPropValue& out, ULONG id, SCODE code) {
  out.ulPropTag = PROP_TAG(PT_ERROR, id);
  out.dwAlignPad = 0;
  // The union is cleared first, because the value may already be half filled and a leftover
  // pointer or count should not show behind the error code.
  std::memset(&out.Value, 0, sizeof out.Value);
  out.Value.err = code;
}

// Length up to the first zero byte, or the full size when there is none: 41 42 00 43 gives 2. An
// empty value skips memchr, as its pointer may be null.
std::size_t TextLen8(const std::uint8_t* b, std::size_t size) {
  const void* nul = size ? std::memchr(b, 0, size) : nullptr;
  return nul ? std::size_t(static_cast<const std::uint8_t*>(nul) - b) : size;
}

}  // namespace

size_t HeaderSize(ObjKind kind) {
  switch (kind) {
    case ObjKind::Message: return sizeof(format::MessageHeader);
    case ObjKind::Embedded: return sizeof(format::EmbeddedHeader);
    default: return sizeof(format::SubObjectHeader);
  }
}

PropCore::PropCore(IStorage* stg, ObjKind kind, std::shared_ptr<Context> ctx, UINT inheritedCodePage)
    : stg_(stg), kind_(kind), ctx_(std::move(ctx)), codePage_(inheritedCodePage ? inheritedCodePage : SystemCodePage()) {}

PropCore::~PropCore() = default;

// Asks the storage for its direct read interface once and remembers the answer, including a
// refusal, so that reading many values does not repeat the query. Null means the ordinary storage
// calls must do.
tv::ITvStorageRead* PropCore::Direct() {
  if (!directAsked_) {
    directAsked_ = true;
    if (FAILED(stg_->QueryInterface(tv::IID_ITvStorageRead, direct_.put_void()))) direct_.reset();
  }
  return direct_.get();
}

// Looks up by id and ignores the type, so callers have to compare types themselves. The pointer
// leads into props_ and must not be kept across a SetProps, DeleteProps or Save.
const PropCore::Prop* PropCore::Find(ULONG id) const {
  for (const auto& p : props_)
    if (PROP_ID(p.tag) == id) return &p;
  return nullptr;
}

namespace {
// The room of the property stream's bytes: a buffer of the caller's when they fit (the streams
// of most objects are a few hundred bytes), a vector otherwise. Running out of memory is kept
// and raised once the storage has answered.
struct PropStreamRoom {
  std::uint8_t* small;
  std::size_t smallSize;
  std::vector<std::uint8_t>* large;
  bool refused = false;
  static void* Make(void* context, ULONGLONG size) {
    auto* self = static_cast<PropStreamRoom*>(context);
    if (size <= self->smallSize) return self->small;
    try {
      if (size > self->large->max_size()) throw std::bad_alloc();
      self->large->resize(std::size_t(size));
      return self->large->data();
    } catch (const std::bad_alloc&) {
      self->refused = true;
      return nullptr;
    }
  }
};
}  // namespace

// The code of damage found in this object's property stream; the damage (where it was found)
// is told on standard error when TRELVANE_STORAGE_DIAG asks for it:
//   trelvane message: <storage>: property stream shorter than its header (offset 0x14)
HRESULT PropCore::Damaged(const tv::Status& damage) {
  if (tv::DiagnosticsWanted()) {
    std::string name = "(message)";
    STATSTG st{};
    if (SUCCEEDED(stg_->Stat(&st, STATFLAG_DEFAULT)) && st.pwcsName) {
      const tv::UniqueTaskMem<WCHAR> owned(st.pwcsName);
      name = tv::ToUtf8(owned.get());
    }
    std::fprintf(stderr, "trelvane message: %s: %s\n", name.c_str(), damage.Describe().c_str());
  }
  return damage.code();
}

HRESULT PropCore::Load() {
  std::uint8_t small[4096];
  std::vector<std::uint8_t> large;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  const std::size_t hs = HeaderSize(kind_);
  bool tooLarge = false;
  HRESULT hr;
  if (tv::ITvStorageRead* direct = Direct()) {
    // Read whole, as ReadStreamUpTo would, into `small` when it fits.
    PropStreamRoom room{small, sizeof small, &large};
    ULONGLONG got = 0;
    hr = direct->ReadChildStream(kPropStreamW, 0x7FFFFFFF, &PropStreamRoom::Make, &room, &got);
    if (room.refused) throw std::bad_alloc();
    if (SUCCEEDED(hr)) {
      hr = S_OK;
      if (got > 0x7FFFFFFF) {
        tooLarge = true;
      } else if (got > 0) {
        bytes = got <= sizeof small ? small : large.data();
        size = std::size_t(got);
      }
    }
  } else {
    hr = ReadStreamUpTo(stg_.get(), nullptr, kPropStreamW, 0x7FFFFFFF, large, &tooLarge);
    bytes = large.data();
    size = large.size();
  }
  if (SUCCEEDED(hr) && tooLarge) hr = MAPI_E_NOT_ENOUGH_MEMORY;
  props_.clear();
  pendings_.clear();
  trailing_.clear();
  // The first entry of each of the three tags that choose the code page.
  const Prop* cpidAt = nullptr;
  const Prop* icpidAt = nullptr;
  const Prop* lcidAt = nullptr;
  if (hr == STG_E_FILENOTFOUND) {
    header_.fill(0);
  } else if (FAILED(hr)) {
    return hr;
  } else {
    tv::bytes::Reader in(bytes, size);
    const auto header = in.Bytes(hs);
    if (in.failed())
      return Damaged(tv::Status(MAPI_E_CORRUPT_DATA, "property stream shorter than its header", tv::kNoNumber, tv::kNoNumber,
                                size));
    header_.fill(0);
    std::copy(header.begin(), header.end(), header_.begin());  // at most the 32 of a message
    // Whole 16-byte entries (tag, flags, 8 bytes of value or size); bytes after the last whole
    // entry are kept as they are.
    const std::size_t count = in.remaining() / kEntrySize;
    // Each entry is made once, from its bytes (the list's allocator does not clear them first):
    // an entry's 16 bytes are the first 16 of a Prop. The same pass finds the first entry of
    // each of the three tags that choose the code page (PT_LONG tags with ids 0x3FC0-0x3FFF
    // are looked at more closely).
    static_assert(offsetof(Prop, tag) == offsetof(format::PropertyEntry, tag) &&
                  offsetof(Prop, flags) == offsetof(format::PropertyEntry, flags) &&
                  offsetof(Prop, entry) == offsetof(format::PropertyEntry, value));
    static_assert(((PR_MESSAGE_CODEPAGE | PR_INTERNET_CPID | PR_MESSAGE_LOCALE_ID) & 0xFFC0FFFFu) == 0x3FC00003u &&
                  ((PR_MESSAGE_CODEPAGE & PR_INTERNET_CPID & PR_MESSAGE_LOCALE_ID) & 0xFFC0FFFFu) == 0x3FC00003u);
    props_.resize(count);
    const std::uint8_t* e = bytes + in.offset();
    for (Prop& p : props_) {
      std::memcpy(&p, e, kEntrySize);
      const ULONG tag = Load32(e);
      if constexpr (std::endian::native != std::endian::little) {
        p.tag = tag;
        p.flags = Load32(e + 4);
      }
      p.fileTag = tag;
      p.pending = nullptr;
      e += kEntrySize;
      if ((tag & 0xFFC0FFFFu) == 0x3FC00003u) [[unlikely]] {
        switch (tag) {
          case PR_MESSAGE_CODEPAGE: if (!cpidAt) cpidAt = &p; break;
          case PR_INTERNET_CPID: if (!icpidAt) icpidAt = &p; break;
          case PR_MESSAGE_LOCALE_ID: if (!lcidAt) lcidAt = &p; break;
          default: break;
        }
      }
    }
    trailing_.assign(bytes + in.offset() + count * kEntrySize, bytes + size);
  }
  if (kind_ == ObjKind::Message || kind_ == ObjKind::Embedded) {
    const ULONG cpid = cpidAt ? Load32(cpidAt->entry) : 0, icpid = icpidAt ? Load32(icpidAt->entry) : 0,
                lcid = lcidAt ? Load32(lcidAt->entry) : 0;
    // An embedded message that says nothing about its texts is read like the message holding it.
    if (!(kind_ == ObjKind::Embedded && cpid == 0 && icpid == 0 && lcid == 0))
      codePage_ = MessageCodePage(cpid, icpid, lcid);
  }
  return S_OK;
}

// A value set again to what it already was still counts as a change, because the pending value is
// not compared with the stored one.
bool PropCore::Dirty() const {
  if (structureChanged_ || !removed_.empty()) return true;
  for (const auto& p : props_)
    if (p.pending) return true;
  return false;
}

// Measures a value before it is loaded, so that an oversized one is refused without reading it
// into memory. For a pending value it is the size of the bytes held.
HRESULT PropCore::StoredSize(const Prop& p, ULONGLONG& size) {
  size = 0;
  const ULONG type = PROP_TYPE(p.tag);
  if (p.pending) {
    size = p.pending->bytes.size();
    for (const auto& i : p.pending->items) size += i.size();
    return S_OK;
  }
  if (IsFixedType(type)) {
    size = 8;
    return S_OK;
  }
  if (IsMvVariableType(type)) {
    ULONGLONG lenSize = 0;
    HRESULT hr = StreamSize(stg_.get(), StreamName(p.fileTag), lenSize);
    if (FAILED(hr)) return hr;
    size = lenSize;
    // The stream named after the tag holds one record per item: 8 bytes for a binary, 4 for a
    // text. Twelve bytes therefore announce three texts.
    const ULONGLONG count = lenSize / (type == PT_MV_BINARY ? 8 : 4);
    // Stops once the limit is passed, as the caller just compares with it; the size is then a
    // partial sum. An item stream that cannot be measured adds nothing.
    for (ULONGLONG i = 0; i < count && size <= kSingleFetchLimit; ++i) {
      ULONGLONG s = 0;
      if (SUCCEEDED(StreamSize(stg_.get(), StreamName(p.fileTag, ULONG(i)), s))) size += s;
    }
    return S_OK;
  }
  return StreamSize(stg_.get(), StreamName(p.fileTag), size);
}

HRESULT PropCore::LoadRaw(const Prop& p, Raw& raw) {
  // The pending value is copied, so the caller may move parts out of its Raw without harming the
  // change that waits to be saved.
  if (p.pending) {
    raw = *p.pending;
    return S_OK;
  }
  raw = Raw{};
  raw.type = PROP_TYPE(p.tag);
  if (IsFixedType(raw.type)) {
    std::memcpy(raw.fixed, p.entry, 8);
    return S_OK;
  }
  // An object has no value bytes to deliver here, so an empty Raw counts as success.
  if (raw.type == PT_OBJECT) return S_OK;
  HRESULT hr = ReadWholeStream(stg_.get(), StreamName(p.fileTag), raw.bytes);
  if (FAILED(hr)) return hr;
  if (IsMvVariableType(raw.type)) {
    const std::size_t step = raw.type == PT_MV_BINARY ? 8 : 4;
    const std::size_t count = raw.bytes.size() / step;
    raw.items.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      HRESULT r = ReadWholeStream(stg_.get(), StreamName(p.fileTag, ULONG(i)), raw.items[i]);
      // A missing item stream leaves an empty item and keeps the others in their places. Other
      // read failures end the load.
      if (FAILED(r) && r != STG_E_FILENOTFOUND) return r;
    }
    // The length records have served their purpose; the values now are in items, the same form a
    // pending list has.
    raw.bytes.clear();
  }
  return S_OK;
}

namespace {

// The stored bytes of one variable-size value and what it is delivered with: the rows of
// kReadTypes fill `out` from them.
struct ValueBytes {
  Filler& f;
  const std::uint8_t* data;  // a single value's bytes
  std::size_t size;
  const Raw& raw;  // a multi-valued text's or binary's items
  ULONG stored, type;  // stored and delivered types
  UINT cp;  // the message's code page
  UINT& acp;  // the ANSI code page, asked for when first needed

  // One stored text item to the delivered 8-bit text.
  LPSTR Text8(const std::uint8_t* b, std::size_t n, bool storedUnicode) {
    if (!acp) acp = GetACP();
    if (!storedUnicode && cp == acp) return f.Str(std::string(reinterpret_cast<const char*>(b), TextLen8(b, n)));
    WString w = storedUnicode ? DecodeUtf16Le(b, n) : Decode8(b, n, cp);
    return f.Str(Encode8(w, acp, nullptr));
  }
  // One stored text item to the delivered Unicode text, straight into the caller's buffer.
  LPWSTR TextW(const std::uint8_t* b, std::size_t n, bool storedUnicode) {
    if (!storedUnicode) {
      // Decoded once, with the message's code page: no code page gives more UTF-16 units than it
      // has bytes.
      const std::size_t len = TextLen8(b, n);
      auto* w = static_cast<WCHAR*>(f.More((len + 1) * sizeof(WCHAR)));
      if (!w) return nullptr;
      const std::size_t got = Decode8Into(b, len, cp, w);
      w[got] = 0;
      return w;
    }
    // UTF-16LE up to the first 0 unit.
    const std::size_t units = tv::FindZeroUnit(b, n / 2);
    auto* w = static_cast<WCHAR*>(f.More((units + 1) * sizeof(WCHAR)));
    if (!w) return nullptr;
    CopyUtf16Le(w, b, units);
    w[units] = 0;
    return w;
  }
};

// How one property type is delivered: `fixed` from its eight little-endian bytes (an entry's, or a
// pending value's) for the types held in the entry, `bytes` from its stored bytes for the others
// (S_FALSE when it set a PT_ERROR value in `out`).
struct ReadType {
  ULONG type;
  void (*fixed)(const std::uint8_t* b, SPropValue& out);
  HRESULT (*bytes)(ValueBytes& v, SPropValue& out);
};

void ReadNull(const std::uint8_t*, SPropValue& out) { out.Value.x = 0; }
void ReadI2(const std::uint8_t* b, SPropValue& out) { out.Value.i = SHORT(Load16(b)); }
void ReadLong(const std::uint8_t* b, SPropValue& out) { out.Value.l = LONG(Load32(b)); }
void ReadR4(const std::uint8_t* b, SPropValue& out) { out.Value.flt = std::bit_cast<float>(Load32(b)); }
void ReadDouble(const std::uint8_t* b, SPropValue& out) { out.Value.dbl = std::bit_cast<double>(Load64(b)); }
void ReadAppTime(const std::uint8_t* b, SPropValue& out) { out.Value.at = std::bit_cast<double>(Load64(b)); }
void ReadCurrency(const std::uint8_t* b, SPropValue& out) { out.Value.cur.int64 = LONGLONG(Load64(b)); }
void ReadI8(const std::uint8_t* b, SPropValue& out) { out.Value.li.QuadPart = LONGLONG(Load64(b)); }
void ReadSysTime(const std::uint8_t* b, SPropValue& out) {
  out.Value.ft.dwLowDateTime = Load32(b);
  out.Value.ft.dwHighDateTime = Load32(b + 4);
}
void ReadError(const std::uint8_t* b, SPropValue& out) { out.Value.err = SCODE(Load32(b)); }
void ReadBoolean(const std::uint8_t* b, SPropValue& out) { out.Value.b = b[0] != 0 ? 1 : 0; }

HRESULT ReadText(ValueBytes& v, SPropValue& out) {
  const bool storedUnicode = v.stored == PT_UNICODE;
  if (v.type == PT_UNICODE) out.Value.lpszW = v.TextW(v.data, v.size, storedUnicode);
  else out.Value.lpszA = v.Text8(v.data, v.size, storedUnicode);
  return S_OK;
}
// PT_BINARY, and every type this layer does not know: the stored bytes.
HRESULT ReadBinary(ValueBytes& v, SPropValue& out) {
  out.Value.bin.cb = ULONG(v.size);
  out.Value.bin.lpb = static_cast<LPBYTE>(v.f.More(v.size));
  if (out.Value.bin.lpb && v.size) std::memcpy(out.Value.bin.lpb, v.data, v.size);
  return S_OK;
}
HRESULT ReadClsid(ValueBytes& v, SPropValue& out) {
  if (v.size < 16) {
    SetError(out, PROP_ID(out.ulPropTag), MAPI_E_CORRUPT_DATA);
    return S_FALSE;
  }
  out.Value.lpguid = static_cast<LPGUID>(v.f.More(16));
  if (out.Value.lpguid) std::memcpy(out.Value.lpguid, v.data, 16);
  return S_OK;
}
// A multi-valued fixed-size type: its elements as stored, one after the other.
template <auto Array, auto Items>
HRESULT ReadFixedArray(ValueBytes& v, SPropValue& out) {
  auto& a = out.Value.*Array;
  auto*& items = a.*Items;
  constexpr std::size_t elem = sizeof *items;
  const std::size_t n = v.size / elem;
  a.cValues = ULONG(n);
  items = static_cast<std::remove_reference_t<decltype(items)>>(v.f.More(n * elem));
  if (items && n) std::memcpy(items, v.data, n * elem);
  return S_OK;
}
HRESULT ReadTexts(ValueBytes& v, SPropValue& out) {
  const std::size_t n = v.raw.items.size();
  const bool storedUnicode = v.stored == PT_MV_UNICODE;
  if (v.type == PT_MV_UNICODE) {
    out.Value.MVszW.cValues = ULONG(n);
    out.Value.MVszW.lppszW = static_cast<LPWSTR*>(v.f.More(n * sizeof(LPWSTR)));
    for (std::size_t i = 0; i < n && out.Value.MVszW.lppszW; ++i)
      out.Value.MVszW.lppszW[i] = v.TextW(v.raw.items[i].data(), v.raw.items[i].size(), storedUnicode);
  } else {
    out.Value.MVszA.cValues = ULONG(n);
    out.Value.MVszA.lppszA = static_cast<LPSTR*>(v.f.More(n * sizeof(LPSTR)));
    for (std::size_t i = 0; i < n && out.Value.MVszA.lppszA; ++i)
      out.Value.MVszA.lppszA[i] = v.Text8(v.raw.items[i].data(), v.raw.items[i].size(), storedUnicode);
  }
  return S_OK;
}
HRESULT ReadBinaries(ValueBytes& v, SPropValue& out) {
  const std::size_t n = v.raw.items.size();
  out.Value.MVbin.cValues = ULONG(n);
  out.Value.MVbin.lpbin = static_cast<SBinary*>(v.f.More(n * sizeof(SBinary)));
  for (std::size_t i = 0; i < n && out.Value.MVbin.lpbin; ++i) {
    const auto& item = v.raw.items[i];
    out.Value.MVbin.lpbin[i].cb = ULONG(item.size());
    out.Value.MVbin.lpbin[i].lpb = static_cast<LPBYTE>(v.f.More(item.size()));
    if (out.Value.MVbin.lpbin[i].lpb && !item.empty())
      std::memcpy(out.Value.MVbin.lpbin[i].lpb, item.data(), item.size());
  }
  return S_OK;
}

constexpr ReadType kReadRows[] = {
    {PT_NULL, ReadNull, nullptr},
    {PT_I2, ReadI2, nullptr},
    {PT_LONG, ReadLong, nullptr},
    {PT_R4, ReadR4, nullptr},
    {PT_DOUBLE, ReadDouble, nullptr},
    {PT_CURRENCY, ReadCurrency, nullptr},
    {PT_APPTIME, ReadAppTime, nullptr},
    {PT_ERROR, ReadError, nullptr},
    {PT_BOOLEAN, ReadBoolean, nullptr},
    {PT_I8, ReadI8, nullptr},
    {PT_SYSTIME, ReadSysTime, nullptr},
    {PT_STRING8, nullptr, ReadText},
    {PT_UNICODE, nullptr, ReadText},
    {PT_BINARY, nullptr, ReadBinary},
    {PT_CLSID, nullptr, ReadClsid},
    {PT_MV_I2, nullptr, ReadFixedArray<&_PV::MVi, &SShortArray::lpi>},
    {PT_MV_LONG, nullptr, ReadFixedArray<&_PV::MVl, &SLongArray::lpl>},
    {PT_MV_R4, nullptr, ReadFixedArray<&_PV::MVflt, &SRealArray::lpflt>},
    {PT_MV_DOUBLE, nullptr, ReadFixedArray<&_PV::MVdbl, &SDoubleArray::lpdbl>},
    {PT_MV_CURRENCY, nullptr, ReadFixedArray<&_PV::MVcur, &SCurrencyArray::lpcur>},
    {PT_MV_APPTIME, nullptr, ReadFixedArray<&_PV::MVat, &SAppTimeArray::lpat>},
    {PT_MV_SYSTIME, nullptr, ReadFixedArray<&_PV::MVft, &SDateTimeArray::lpft>},
    {PT_MV_I8, nullptr, ReadFixedArray<&_PV::MVli, &SLargeIntegerArray::lpli>},
    {PT_MV_CLSID, nullptr, ReadFixedArray<&_PV::MVguid, &SGuidArray::lpguid>},
    {PT_MV_STRING8, nullptr, ReadTexts},
    {PT_MV_UNICODE, nullptr, ReadTexts},
    {PT_MV_BINARY, nullptr, ReadBinaries},
};
constexpr TypeTable kReadTypes{kReadRows};

// A fixed-size value from its eight little-endian bytes (an entry's, or a pending value's).
inline void FillFixed(ULONG stored, const std::uint8_t* fixed, SPropValue& out) {
  const ReadType* row = kReadTypes.Find(stored);
  if (row && row->fixed) row->fixed(fixed, out);
}

// The room of a value read straight into the caller's buffer: the stream's bytes and `extra`
// bytes after them (a text's terminator), from the caller's allocator. A refusal is kept in the
// filler and fails the call, as it would when the bytes were copied in after the read.
struct RoomInCallerBuffer {
  Filler* f;
  std::size_t extra;
  void* got = nullptr;
  static void* Make(void* context, ULONGLONG size) {
    auto* self = static_cast<RoomInCallerBuffer*>(context);
    if (size > 0xFFFFFFF0u) {
      self->f->hr = MAPI_E_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    self->got = self->f->More(std::size_t(size) + self->extra);
    return self->got;
  }
};

// A Unicode text delivered as Unicode (`text`), or a binary value, of `p` (as in the file, not
// pending) read straight into the caller's buffer through `direct`; `out` is cleared and has its
// tag. The stored bytes are what is delivered (UTF-16LE is this platform's WCHAR), a text cut at
// its first 0 unit and given its terminator after the bytes read. The answers of FillFromProp.
HRESULT ReadStraight(const std::shared_ptr<Context>& ctx, tv::ITvStorageRead* direct, const PropCore::Prop& p,
                     bool text, SPropValue& out, void* root, Spare* spare) {
  Filler f{ctx, root, spare};
  RoomInCallerBuffer dest{&f, text ? sizeof(WCHAR) : 0};
  ULONGLONG size = 0;
  HRESULT hr = direct->ReadChildStream(ValueStreamName(p.fileTag).c_str(), kSingleFetchLimit,
                                       &RoomInCallerBuffer::Make, &dest, &size);
  if (FAILED(f.hr)) return f.hr;
  const ULONG id = PROP_ID(p.tag);
  if (FAILED(hr)) {
    SetError(out, id, hr == STG_E_FILENOTFOUND ? MAPI_E_NOT_FOUND : MAPI_E_CORRUPT_DATA);
    return S_FALSE;
  }
  if (size > kSingleFetchLimit) {
    SetError(out, id, MAPI_E_NOT_ENOUGH_MEMORY);
    return S_FALSE;
  }
  if (size == 0 || !dest.got) {
    // An empty stream (the room was never asked for): an empty text, or no bytes.
    if (text) {
      auto* w = static_cast<WCHAR*>(f.More(sizeof(WCHAR)));
      if (w) w[0] = 0;
      out.Value.lpszW = w;
    } else {
      out.Value.bin.cb = 0;
      out.Value.bin.lpb = static_cast<LPBYTE>(f.More(0));
    }
    return f.hr;
  }
  auto* bytes = static_cast<std::uint8_t*>(dest.got);
  if (!text) {
    out.Value.bin.cb = ULONG(size);
    out.Value.bin.lpb = bytes;
    return S_OK;
  }
  const std::size_t units = tv::FindZeroUnit(bytes, std::size_t(size) / 2);
  auto* w = static_cast<WCHAR*>(dest.got);
  if constexpr (std::endian::native != std::endian::little)
    for (std::size_t i = 0; i < units; ++i) w[i] = WCHAR(Load16(bytes + 2 * i));
  w[units] = 0;
  out.Value.lpszW = w;
  return S_OK;
}

}  // namespace

// Fills `out` with the value of `p` delivered as `wanted` (PT_UNSPECIFIED: as stored, texts as
// `flags` say). S_OK: a value; S_FALSE: a PT_ERROR value; negative: the call must fail. `acp` is
// the ANSI code page, asked for (and kept there) only when a text is delivered in it; 0 before.
static HRESULT FillFromProp(PropCore& core, const PropCore::Prop& p, ULONG wanted, ULONG flags, SPropValue& out,
                            void* root, UINT& acp, ReadRoom& room, Spare* spare) {
  const ULONG id = PROP_ID(p.tag);
  const ULONG stored = PROP_TYPE(p.tag);
  const ULONG type = DeliveredType(stored, wanted, flags);
  std::memset(&out, 0, sizeof out);
  if (type == 0) {
    SetError(out, id, MAPI_E_NOT_FOUND);
    return S_FALSE;
  }
  out.ulPropTag = PROP_TAG(type, id);
  if (stored == PT_OBJECT) {
    out.Value.x = 0;
    return S_OK;
  }
  const bool fixedType = IsFixedType(stored);
  if (fixedType && !p.pending) {
    // A fixed-size value as stored is read from its entry.
    FillFixed(stored, p.entry, out);
    return S_OK;
  }
  Filler f{core.Ctx(), root, spare};
  const bool oneStream = !fixedType && !p.pending && !IsMvVariableType(stored);
  tv::ITvStorageRead* const direct = oneStream ? core.Direct() : nullptr;
  // A Unicode text delivered as Unicode and a binary value are read straight into the caller's
  // buffer.
  if (direct && ((stored == PT_UNICODE && type == PT_UNICODE) || stored == PT_BINARY))
    return ReadStraight(core.Ctx(), direct, p, stored == PT_UNICODE, out, root, spare);
  Raw raw;  // the bytes of a one-stream value go to `room`, which keeps its buffer from value to value
  if (oneStream) {
    // A value in one stream: its size and its bytes from one open of the stream.
    bool tooLarge = false;
    raw.type = stored;
    HRESULT hr = ReadStreamUpTo(core.Storage(), core.Direct(), ValueStreamName(p.fileTag).c_str(), kSingleFetchLimit,
                                room, &tooLarge);
    if (FAILED(hr)) {
      SetError(out, id, hr == STG_E_FILENOTFOUND ? MAPI_E_NOT_FOUND : MAPI_E_CORRUPT_DATA);
      return S_FALSE;
    }
    if (tooLarge) {
      SetError(out, id, MAPI_E_NOT_ENOUGH_MEMORY);
      return S_FALSE;
    }
  } else {
    if (!fixedType) {
      ULONGLONG size = 0;
      HRESULT hr = core.StoredSize(p, size);
      if (FAILED(hr)) {
        SetError(out, id, hr == STG_E_FILENOTFOUND ? MAPI_E_NOT_FOUND : MAPI_E_CORRUPT_DATA);
        return S_FALSE;
      }
      if (size > kSingleFetchLimit) {
        SetError(out, id, MAPI_E_NOT_ENOUGH_MEMORY);
        return S_FALSE;
      }
    }
    HRESULT hr = core.LoadRaw(p, raw);
    if (FAILED(hr)) {
      SetError(out, id, hr == STG_E_FILENOTFOUND ? MAPI_E_NOT_FOUND : MAPI_E_CORRUPT_DATA);
      return S_FALSE;
    }
    if (fixedType) {
      FillFixed(stored, raw.fixed, out);
      return S_OK;
    }
  }
  // The single value's bytes: from the room of a one-stream read, from raw.bytes otherwise.
  const std::uint8_t* const data = oneStream ? room.data : raw.bytes.data();
  const std::size_t dataSize = oneStream ? room.size : raw.bytes.size();
  // Fixed-size values were delivered above.
  ValueBytes v{f, data, dataSize, raw, stored, type, core.CodePage(), acp};
  const ReadType* row = kReadTypes.Find(stored);
  const HRESULT hr = row && row->bytes ? row->bytes(v, out) : ReadBinary(v, out);
  if (hr == S_FALSE) return S_FALSE;
  return f.hr;
}

bool PropCore::FillValue(ULONG wanted, ULONG flags, SPropValue& out, void* root) {
  const Prop* p = Find(PROP_ID(wanted));
  if (!p) {
    SetError(out, PROP_ID(wanted), MAPI_E_NOT_FOUND);
    return false;
  }
  ReadRoom scratch;
  UINT acp = 0;
  HRESULT hr = FillFromProp(*this, *p, PROP_TYPE(wanted), flags, out, root, acp, scratch, nullptr);
  if (FAILED(hr)) {
    SetError(out, PROP_ID(wanted), hr);
    return false;
  }
  return hr == S_OK;
}

namespace {
// The room a fetch makes ahead for the value of `p` delivered as `wanted` with `flags`: what the
// value takes of the caller's buffer when its stream is as large as its entry says. Nothing for
// values that take none (fixed sizes, errors), for changed values, for multi-valued texts and
// binaries (many pieces), for 8-bit deliveries (their size depends on the conversion), and for
// values too large for a single fetch.
std::size_t SpareFor(const PropCore::Prop& p, ULONG wanted, ULONG flags) {
  if (p.pending) return 0;
  const ULONG stored = PROP_TYPE(p.tag);
  if (IsFixedType(stored) || stored == PT_OBJECT || IsMvVariableType(stored)) return 0;
  const ULONG type = DeliveredType(stored, wanted, flags);
  if (type == 0) return 0;
  const std::size_t size = Load32(p.entry);
  if (size > kSingleFetchLimit) return 0;
  switch (stored) {
    case PT_UNICODE: return type == PT_UNICODE ? Spare::Piece(size + sizeof(WCHAR)) : 0;
    case PT_STRING8: return type == PT_UNICODE ? Spare::Piece((size + 1) * sizeof(WCHAR)) : 0;
    case PT_CLSID: return Spare::Piece(16);
    default: return Spare::Piece(size ? size : 1);  // binaries, fixed-size arrays, unknown types
  }
}
}  // namespace


HRESULT PropCore::GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) {
  if (!count || !values) return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *values = nullptr;
  if (flags & ~(MAPI_UNICODE | MAPI_DEFERRED_ERRORS)) return MAPI_E_UNKNOWN_FLAGS;
  const std::size_t n = tags ? tags->cValues : props_.size();
  // The values' room comes in the same block as the array.
  std::size_t spareBytes = 0;
  // The entries of a short list of tags, found once for both passes.
  constexpr std::size_t kFoundOnce = 8;
  const Prop* found[kFoundOnce];
  const bool foundOnce = tags && n <= kFoundOnce;
  if (!tags && (flags & MAPI_UNICODE)) {
    // Every value as stored, texts as Unicode: what SpareFor gives each, but for a few bytes
    // more (every stream-held value is given a terminator's room), in a shorter loop.
    for (const Prop& p : props_) {
      const ULONG type = PROP_TYPE(p.tag);
      if (IsFixedType(type) || p.pending) continue;
      std::size_t size = Load32(p.entry);
      if (size > kSingleFetchLimit) continue;  // an object's entry among them (0xFFFFFFFF)
      if (type == PT_STRING8) size *= sizeof(WCHAR);
      const std::size_t more = Spare::Piece(size + sizeof(WCHAR));
      if (spareBytes + more <= Spare::kCap) spareBytes += more;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const Prop* p = tags ? Find(PROP_ID(tags->aulPropTag[i])) : &props_[i];
      if (foundOnce) found[i] = p;
      if (!p) continue;
      const std::size_t more = SpareFor(*p, tags ? PROP_TYPE(tags->aulPropTag[i]) : PT_UNSPECIFIED, flags);
      if (more && spareBytes + more <= Spare::kCap) spareBytes += more;
    }
  }
  const std::size_t arrayBytes = (n ? n : 1) * sizeof(SPropValue);
  static_assert(sizeof(SPropValue) % 8 == 0, "the room after the array stays 8-byte aligned");
  if (arrayBytes > 0xFFFFFFF0u - spareBytes) return MAPI_E_NOT_ENOUGH_MEMORY;
  tv::UniqueCallerBuffer<SPropValue> arr(ctx_->freeBuffer);  // given back on any failure
  HRESULT hr = ctx_->allocateBuffer(ULONG(arrayBytes + spareBytes), arr.put_void());
  if (FAILED(hr) || !arr) return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
  Spare spare;
  spare.Start(reinterpret_cast<std::uint8_t*>(arr.get()) + arrayBytes, spareBytes);
  bool errors = false;
  UINT acp = 0;  // asked for when a text is delivered in it
  ReadRoom scratch;
  SPropValue* const out = arr.get();
  if (tags) {
    for (std::size_t i = 0; i < n; ++i) {
      const ULONG tag = tags->aulPropTag[i];
      const Prop* p = foundOnce ? found[i] : Find(PROP_ID(tag));
      HRESULT r;
      if (!p) {
        SetError(out[i], PROP_ID(tag), MAPI_E_NOT_FOUND);
        r = S_FALSE;
      } else {
        r = FillFromProp(*this, *p, PROP_TYPE(tag), flags, out[i], out, acp, scratch, &spare);
      }
      if (FAILED(r)) return r;
      if (r == S_FALSE || PROP_TYPE(out[i].ulPropTag) == PT_ERROR) errors = true;
    }
  } else {
    tv::ITvStorageRead* const direct = Direct();
    const bool unicode = (flags & MAPI_UNICODE) != 0;
    const Prop* const props = props_.data();
    for (std::size_t i = 0; i < n; ++i) {
      const Prop& p = props[i];
      SPropValue& o = out[i];
      const ULONG type = PROP_TYPE(p.tag);
      HRESULT r;
      if (!p.pending && IsFixedType(type)) {
        // A fixed-size value as stored, from its entry (what FillFromProp gives it, without the
        // call).
        std::memset(&o, 0, sizeof o);
        o.ulPropTag = p.tag;
        FillFixed(type, p.entry, o);
        if (type == PT_ERROR) errors = true;
        continue;
      }
      if (direct && !p.pending && (type == PT_BINARY || (type == PT_UNICODE && unicode))) {
        // Delivered as stored, straight into the buffer (as FillFromProp does).
        std::memset(&o, 0, sizeof o);
        o.ulPropTag = p.tag;
        r = ReadStraight(ctx_, direct, p, type == PT_UNICODE, o, out, &spare);
      } else {
        r = FillFromProp(*this, p, PT_UNSPECIFIED, flags, o, out, acp, scratch, &spare);
      }
      if (FAILED(r)) return r;
      if (r == S_FALSE || PROP_TYPE(o.ulPropTag) == PT_ERROR) errors = true;
    }
  }
  *count = ULONG(n);
  *values = arr.detach();
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// Lists the types GetProps would deliver for the same MAPI_UNICODE choice, not the stored ones: a
// stored PT_UNICODE text is listed as PT_STRING8 without the flag. With no properties the list is
// valid and has a count of 0.
HRESULT PropCore::GetPropList(ULONG flags, LPSPropTagArray* list) {
  if (!list) return MAPI_E_INVALID_PARAMETER;
  *list = nullptr;
  if (flags & ~MAPI_UNICODE) return MAPI_E_UNKNOWN_FLAGS;
  LPSPropTagArray arr = nullptr;
  HRESULT hr = ctx_->allocateBuffer(ULONG(CbNewSPropTagArray(props_.size() ? props_.size() : 1)),
                                    reinterpret_cast<LPVOID*>(&arr));
  if (FAILED(hr) || !arr) return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
  arr->cValues = ULONG(props_.size());
  for (std::size_t i = 0; i < props_.size(); ++i)
    arr->aulPropTag[i] = PROP_TAG(DeliveredType(PROP_TYPE(props_[i].tag), PT_UNSPECIFIED, flags), PROP_ID(props_[i].tag));
  *list = arr;
  return S_OK;
}


HRESULT PropCore::OpenValueStream(ULONG tag, IStream** out) {
  *out = nullptr;
  const Prop* p = Find(PROP_ID(tag));
  if (!p) return MAPI_E_NOT_FOUND;
  const ULONG stored = PROP_TYPE(p->tag);
  ULONG wanted = PROP_TYPE(tag);
  if (wanted == PT_UNSPECIFIED) wanted = stored;
  // Checked before the types are compared, so asking for a long or a list gives MAPI_E_NO_SUPPORT
  // whatever type the tag names.
  if (IsFixedType(stored) || (stored & MV_FLAG) || stored == PT_OBJECT) return MAPI_E_NO_SUPPORT;
  const bool textConversion = IsText(stored) && IsText(wanted);
  // As in GetProps, a type that does not match counts as not found; between the two text types a
  // conversion is made.
  if (wanted != stored && !textConversion) return MAPI_E_NOT_FOUND;
  const UINT acp = GetACP();
  // The stored stream can be handed out directly if nothing is pending and no byte would change.
  // An 8-bit text qualifies when the message's code page is also the system's; Unicode text,
  // binaries and GUIDs qualify when asked for in their own type.
  const bool passThrough = !p->pending && (stored != PT_STRING8 || (wanted == PT_STRING8 && codePage_ == acp)) &&
                           wanted == stored;
  if (passThrough) {
    tv::ComPtr<IStream> inner;
    HRESULT hr = stg_->OpenStream(StreamName(p->fileTag).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                  inner.put());
    if (FAILED(hr)) return hr == STG_E_FILENOTFOUND ? MAPI_E_NOT_FOUND : hr;
    return CreatePassThroughStream(stg_.get(), inner.get(), out);
  }
  // The other cases load the whole value and serve it from memory. The stream is thus a snapshot:
  // a later SetProps does not show in it.
  Raw raw;
  HRESULT hr = LoadRaw(*p, raw);
  if (FAILED(hr)) return hr == STG_E_FILENOTFOUND ? MAPI_E_NOT_FOUND : hr;
  std::vector<std::uint8_t> data;
  if (wanted == stored && stored != PT_STRING8) {
    // A pending value that needs no conversion is moved out of raw, which is a copy, so the change
    // itself stays intact.
    data = std::move(raw.bytes);
  } else {
    WString w = stored == PT_UNICODE ? DecodeUtf16Le(raw.bytes.data(), raw.bytes.size())
                                            : Decode8(raw.bytes.data(), raw.bytes.size(), codePage_);
    if (wanted == PT_UNICODE) {
      data = EncodeUtf16Le(w);
    } else {
      // No flag for lost characters is passed, so a text that does not fit the system code page is
      // delivered without a sign of the loss. Asking for PT_UNICODE avoids this step.
      std::string s = Encode8(w, acp, nullptr);
      data.assign(s.begin(), s.end());
    }
  }
  return CreateMemoryStream(std::move(data), out);
}

}  // namespace tv::mapi
