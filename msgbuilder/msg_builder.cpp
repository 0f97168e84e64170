// The .msg writer used by tests: every object becomes a storage with a property stream and one
// stream per stream-held value, as the message layer reads them.
#include "msgbuilder/msg_builder.h"

#include "tv/com_owners.h"
#include "tv/utf.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "tv/bytes.h"
#include "tv/msg_format.h"

namespace tv::test {

// WriteNamedMap gives the first two sets fixed indexes; kPsetidCommon is stored in the map's GUID
// stream like other sets.
const GUID kPsPublicStrings = {0x00020329, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID kPsMapi = {0x00020328, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID kPsetidCommon = {0x00062008, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

using tv::bytes::Store32;
// Appends v to out, little-endian.
void Append32(std::vector<std::uint8_t>& out, std::uint32_t v) { tv::bytes::BasicWriter(out).U32(v); }
// Adds no terminator; callers append one where the layout wants it. u"Hi" gives 48 00 69 00.
std::vector<std::uint8_t> Utf16Le(const std::u16string& s) {
  std::vector<std::uint8_t> out(2 * s.size());
  tv::bytes::StoreUnits16(out.data(), s.data(), s.size());
  return out;
}
// The values of a multi-valued fixed-size property as its stream holds them: each little-endian.
template <class T>
std::vector<std::uint8_t> Pack(const std::vector<T>& v) {
  // Other sizes are refused at compile time; GUIDs go through MvClsid instead. The bit casts below
  // keep the exact bits of floating-point and negative values.
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  std::vector<std::uint8_t> out;
  out.reserve(v.size() * sizeof(T));
  tv::bytes::BasicWriter w(out);
  for (const T& x : v) {
    if constexpr (sizeof(T) == 2) w.U16(std::bit_cast<std::uint16_t>(x));
    else if constexpr (sizeof(T) == 4) w.U32(std::bit_cast<std::uint32_t>(x));
    else w.U64(std::bit_cast<std::uint64_t>(x));
  }
  return out;
}
// The first three fields are little-endian and the last eight bytes go as they stand, so kPsMapi
// begins 28 03 02 00. out must have room for 16 bytes.
void GuidBytes(const GUID& g, std::uint8_t* out) {
  tv::bytes::SpanWriter w(out, 16);
  w.U32(g.Data1);
  w.U16(g.Data2);
  w.U16(g.Data3);
  w.Bytes(g.Data4, 8);
}

std::u16string Name16(const char* s) {
  std::u16string out;
  while (*s) out.push_back(char16_t(static_cast<unsigned char>(*s++)));
  return out;
}
namespace mf = tv::msg::format;

std::u16string StreamName(ULONG tag) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%08X", mf::kValueStreamPrefix, unsigned(tag));
  return Name16(buf);
}
std::u16string ItemName(ULONG tag, ULONG i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%08X-%08X", mf::kValueStreamPrefix, unsigned(tag), unsigned(i));
  return Name16(buf);
}

// Compound files require exclusive sharing for the streams and storages inside them. STGM_CREATE
// replaces an element of the same name.
constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

HRESULT PutStream(IStorage* stg, const std::u16string& name, const std::vector<std::uint8_t>& data) {
  tv::ComPtr<IStream> s;
  HRESULT hr = stg->CreateStream(name.c_str(), kCreate, 0, 0, s.put());
  if (FAILED(hr)) return hr;
  std::size_t done = 0;
  while (SUCCEEDED(hr) && done < data.size()) {
    ULONG wrote = 0;
    hr = s->Write(data.data() + done, ULONG(std::min<std::size_t>(data.size() - done, 1u << 20)), &wrote);
    if (SUCCEEDED(hr) && wrote == 0) hr = STG_E_WRITEFAULT;
    done += wrote;
  }
  return FAILED(hr) ? hr : S_OK;
}

// These types keep their value inside the 16-byte entry. PT_CLSID is not among them: its 16 bytes
// don't fit the 8-byte value field, so it gets a stream.
bool IsFixed(ULONG type) {
  switch (type) {
    case PT_NULL: case PT_I2: case PT_LONG: case PT_R4: case PT_DOUBLE: case PT_CURRENCY: case PT_APPTIME:
    case PT_ERROR: case PT_BOOLEAN: case PT_I8: case PT_SYSTIME:
      return true;
    default:
      return false;
  }
}

// Writes the value streams of `props` and answers the property stream's entries.
HRESULT WriteProps(IStorage* stg, const PropSet& props, std::vector<std::uint8_t>& entries) {
  for (const auto& p : props.All()) {
    const ULONG type = PROP_TYPE(p.tag);
    mf::PropertyEntry entry = {};
    entry.tag.set(p.tag);
    entry.flags.set(p.flags);
    if (IsFixed(type)) {
      std::memcpy(entry.value, p.fixed, 8);
    } else if (type == PT_OBJECT) {
      entry.setSize(0xFFFFFFFF);
    } else if (type == PT_MV_STRING8 || type == PT_MV_UNICODE || type == PT_MV_BINARY) {
      std::vector<std::uint8_t> lengths;
      for (std::size_t i = 0; i < p.items.size(); ++i) {
        Append32(lengths, std::uint32_t(p.items[i].size()));
        if (type == PT_MV_BINARY) Append32(lengths, 0);
        if (!p.streamless) {
          HRESULT hr = PutStream(stg, ItemName(p.tag, ULONG(i)), p.items[i]);
          if (FAILED(hr)) return hr;
        }
      }
      if (!p.streamless) {
        HRESULT hr = PutStream(stg, StreamName(p.tag), lengths);
        if (FAILED(hr)) return hr;
      }
      entry.setSize(std::uint32_t(lengths.size()));
    } else {
      if (!p.streamless) {
        HRESULT hr = PutStream(stg, StreamName(p.tag), p.bytes);
        if (FAILED(hr)) return hr;
      }
      const std::size_t extra = type == PT_STRING8 ? 1 : type == PT_UNICODE ? 2 : 0;
      entry.setSize(std::uint32_t(p.bytes.size() + extra));
    }
    if (p.sizeOverridden) entry.setSize(p.sizeField);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry);
    entries.insert(entries.end(), bytes, bytes + sizeof entry);
  }
  return S_OK;
}

HRESULT WriteObject(IStorage* stg, const MessageSpec& m, bool embedded);

HRESULT WriteSub(IStorage* parent, const std::u16string& name, tv::ComPtr<IStorage>& out) {
  return parent->CreateStorage(name.c_str(), kCreate, 0, 0, out.put());
}

// Starts from 0 and does not invert the result, unlike the common CRC-32, so a ready-made routine
// with the usual start and end steps gives other values.
std::uint32_t Crc32(const std::vector<std::uint8_t>& data) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

HRESULT WriteNamedMap(IStorage* root, const std::vector<NamedPropSpec>& named) {
  tv::ComPtr<IStorage> map;
  HRESULT hr = WriteSub(root, Name16(mf::kNamedMapStorage), map);
  if (FAILED(hr)) return hr;
  std::vector<std::uint8_t> guids, entries, strings;
  std::vector<std::vector<std::uint8_t>> buckets(0x1F);
  std::vector<GUID> seen;
  for (std::size_t i = 0; i < named.size(); ++i) {
    const auto& n = named[i];
    ULONG guidIndex;
    if (IsEqualGUID(n.guid, kPsMapi)) {
      guidIndex = 1;
    } else if (IsEqualGUID(n.guid, kPsPublicStrings)) {
      guidIndex = 2;
    } else {
      auto it = std::find_if(seen.begin(), seen.end(), [&](const GUID& g) { return IsEqualGUID(g, n.guid); });
      if (it == seen.end()) {
        seen.push_back(n.guid);
        std::uint8_t b[mf::kGuidSize];
        GuidBytes(n.guid, b);
        guids.insert(guids.end(), b, b + mf::kGuidSize);
        it = seen.end() - 1;
      }
      guidIndex = ULONG(3 + (it - seen.begin()));
    }
    const std::uint32_t indexKind = (std::uint32_t(i) << 16) | (guidIndex << 1) | (n.isString ? 1u : 0u);
    std::uint32_t key;
    std::uint32_t hashBase;
    if (n.isString) {
      key = std::uint32_t(strings.size());
      std::vector<std::uint8_t> name = Utf16Le(n.name);
      Append32(strings, std::uint32_t(name.size()));
      strings.insert(strings.end(), name.begin(), name.end());
      while (strings.size() % 4) strings.push_back(0);
      hashBase = Crc32(name);
      const std::uint32_t bucket = (hashBase ^ ((guidIndex << 1) | 1)) % 0x1F;
      Append32(buckets[bucket], hashBase);
      Append32(buckets[bucket], indexKind);
    } else {
      key = n.lid;
      const std::uint32_t bucket = (n.lid ^ (guidIndex << 1)) % 0x1F;
      Append32(buckets[bucket], n.lid);
      Append32(buckets[bucket], indexKind);
    }
    mf::NamedEntry entry;
    entry.nameOrOffset.set(key);
    entry.guidAndKind.set(std::uint16_t((guidIndex << 1) | (n.isString ? 1u : 0u)));
    entry.propertyIndex.set(std::uint16_t(i));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry);
    entries.insert(entries.end(), bytes, bytes + sizeof entry);
  }
  if (SUCCEEDED(hr)) hr = PutStream(map.get(), StreamName(mf::kNamedGuidStreamTag), guids);
  if (SUCCEEDED(hr)) hr = PutStream(map.get(), StreamName(mf::kNamedEntryStreamTag), entries);
  if (SUCCEEDED(hr)) hr = PutStream(map.get(), StreamName(mf::kNamedStringStreamTag), strings);
  for (ULONG b = 0; b < 0x1F && SUCCEEDED(hr); ++b)
    if (!buckets[b].empty()) hr = PutStream(map.get(), StreamName(((0x1000 + b) << 16) | 0x0102), buckets[b]);
  return hr;
}

// A recipient's or attachment's storage (`prefix` and its number name it) with its property
// stream (the 8-byte header of those objects, then the entries); `out` holds the storage.
HRESULT WriteSubObject(IStorage* stg, const char* prefix, ULONG number, const PropSet& props, tv::ComPtr<IStorage>& out) {
  char name[48];
  std::snprintf(name, sizeof name, "%s%08X", prefix, unsigned(number));
  tv::ComPtr<IStorage> sub;
  HRESULT hr = WriteSub(stg, Name16(name), sub);
  if (FAILED(hr)) return hr;
  std::vector<std::uint8_t> ps(sizeof(mf::SubObjectHeader), 0);
  hr = WriteProps(sub.get(), props, ps);
  if (SUCCEEDED(hr)) hr = PutStream(sub.get(), Name16(mf::kPropertyStream), ps);
  if (FAILED(hr)) return hr;
  out = std::move(sub);
  return S_OK;
}

HRESULT WriteObject(IStorage* stg, const MessageSpec& m, bool embedded) {
  std::vector<std::uint8_t> stream(embedded ? sizeof(mf::EmbeddedHeader) : sizeof(mf::MessageHeader), 0);
  ULONG nextRecip = 0, nextAttach = 0;
  for (const auto& r : m.recipients) nextRecip = std::max(nextRecip, r.number + 1);
  for (const auto& a : m.attachments) nextAttach = std::max(nextAttach, a.number + 1);
  const bool given = m.headerOverridden;
  // The fields the two headers share lie at the same places (the message's has 8 bytes more).
  static_assert(offsetof(mf::MessageHeader, attachmentCount) == offsetof(mf::EmbeddedHeader, attachmentCount));
  auto* header = reinterpret_cast<mf::EmbeddedHeader*>(stream.data());
  header->nextRecipientId.set(given ? m.nextRecipientId : nextRecip);
  header->nextAttachmentId.set(given ? m.nextAttachmentId : nextAttach);
  header->recipientCount.set(given ? m.recipientCount : ULONG(m.recipients.size()));
  header->attachmentCount.set(given ? m.attachmentCount : ULONG(m.attachments.size()));
  HRESULT hr = WriteProps(stg, m.props, stream);
  if (FAILED(hr)) return hr;
  hr = PutStream(stg, Name16(mf::kPropertyStream), stream);
  if (FAILED(hr)) return hr;
  if (!embedded && !m.named.empty()) {
    hr = WriteNamedMap(stg, m.named);
    if (FAILED(hr)) return hr;
  }
  for (const auto& r : m.recipients) {
    tv::ComPtr<IStorage> sub;
    hr = WriteSubObject(stg, mf::kRecipientPrefix, r.number, r.props, sub);
    if (FAILED(hr)) return hr;
  }
  for (const auto& a : m.attachments) {
    tv::ComPtr<IStorage> sub;
    hr = WriteSubObject(stg, mf::kAttachmentPrefix, a.number, a.props, sub);
    if (FAILED(hr)) return hr;
    if (a.embedded) {
      tv::ComPtr<IStorage> inner;
      hr = WriteSub(sub.get(), StreamName(PR_ATTACH_DATA_OBJ), inner);
      if (SUCCEEDED(hr)) hr = WriteObject(inner.get(), *a.embedded, true);
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

PropSet& PropSet::Add(BuiltProp p) {
  props_.push_back(std::move(p));
  return *this;
}
PropSet& PropSet::Fixed(ULONG tag, const void* p, std::size_t n) {
  BuiltProp b;
  b.tag = tag;
  std::memcpy(b.fixed, p, n);
  return Add(std::move(b));
}
// A fixed-size value as the property stream holds it: the low n bytes of v, little-endian.
static BuiltProp FixedLe(ULONG tag, std::uint64_t v, std::size_t n) {
  BuiltProp b;
  b.tag = tag;
  // The bytes beyond n stay zero, as BuiltProp starts with a cleared value: I2 with -1 gives FF FF
  // and six zeros.
  if (n == 1) b.fixed[0] = std::uint8_t(v);
  else if (n == 2) tv::bytes::Store16(b.fixed, std::uint16_t(v));
  else if (n == 4) Store32(b.fixed, std::uint32_t(v));
  else tv::bytes::Store64(b.fixed, v);
  return b;
}
template <class T>
static BuiltProp Packed(ULONG tag, const std::vector<T>& v) {
  BuiltProp b;
  b.tag = tag;
  b.bytes = Pack(v);
  return b;
}
PropSet& PropSet::I2(ULONG tag, short v) { return Add(FixedLe(tag, std::uint16_t(v), 2)); }
PropSet& PropSet::Long(ULONG tag, LONG v) { return Add(FixedLe(tag, std::uint32_t(v), 4)); }
PropSet& PropSet::R4(ULONG tag, float v) { return Add(FixedLe(tag, std::bit_cast<std::uint32_t>(v), 4)); }
PropSet& PropSet::Double(ULONG tag, double v) { return Add(FixedLe(tag, std::bit_cast<std::uint64_t>(v), 8)); }
PropSet& PropSet::Currency(ULONG tag, LONGLONG v) { return Add(FixedLe(tag, std::uint64_t(v), 8)); }
PropSet& PropSet::AppTime(ULONG tag, double v) { return Add(FixedLe(tag, std::bit_cast<std::uint64_t>(v), 8)); }
PropSet& PropSet::Error(ULONG tag, SCODE v) { return Add(FixedLe(tag, std::uint32_t(v), 4)); }
// One byte, 1 or 0, rather than the 16-bit form of other COM booleans.
PropSet& PropSet::Bool(ULONG tag, bool v) { return Add(FixedLe(tag, v ? 1 : 0, 1)); }
PropSet& PropSet::I8(ULONG tag, LONGLONG v) { return Add(FixedLe(tag, std::uint64_t(v), 8)); }
PropSet& PropSet::Systime(ULONG tag, ULONGLONG ft) { return Add(FixedLe(tag, ft, 8)); }
// No terminator is stored; WriteProps adds it to the size field only.
PropSet& PropSet::String8(ULONG tag, const std::string& bytes) {
  BuiltProp b;
  b.tag = tag;
  b.bytes.assign(bytes.begin(), bytes.end());
  return Add(std::move(b));
}
PropSet& PropSet::Unicode(ULONG tag, const std::u16string& text) {
  BuiltProp b;
  b.tag = tag;
  b.bytes = Utf16Le(text);
  return Add(std::move(b));
}
PropSet& PropSet::Utf8AsUnicode(ULONG tag, const std::string& utf8) { return Unicode(tag, tv::FromUtf8(utf8)); }
PropSet& PropSet::Clsid(ULONG tag, const GUID& g) {
  BuiltProp b;
  b.tag = tag;
  b.bytes.resize(16);
  GuidBytes(g, b.bytes.data());
  return Add(std::move(b));
}
PropSet& PropSet::Binary(ULONG tag, const std::vector<std::uint8_t>& bytes) {
  BuiltProp b;
  b.tag = tag;
  b.bytes = bytes;
  return Add(std::move(b));
}
// Only the entry is made here. The storage it speaks of is written by WriteObject when the
// attachment has an embedded message.
PropSet& PropSet::Object(ULONG tag) {
  BuiltProp b;
  b.tag = tag;
  b.streamless = true;
  return Add(std::move(b));
}
PropSet& PropSet::MvI2(ULONG tag, const std::vector<short>& v) { return Add(Packed(tag, v)); }
PropSet& PropSet::MvLong(ULONG tag, const std::vector<LONG>& v) { return Add(Packed(tag, v)); }
PropSet& PropSet::MvR4(ULONG tag, const std::vector<float>& v) { return Add(Packed(tag, v)); }
PropSet& PropSet::MvDouble(ULONG tag, const std::vector<double>& v) { return Add(Packed(tag, v)); }
PropSet& PropSet::MvCurrency(ULONG tag, const std::vector<LONGLONG>& v) { return Add(Packed(tag, v)); }
// Shares the packing of doubles; only the tag tells the types apart.
PropSet& PropSet::MvAppTime(ULONG tag, const std::vector<double>& v) { return MvDouble(tag, v); }
PropSet& PropSet::MvSystime(ULONG tag, const std::vector<ULONGLONG>& v) { return Add(Packed(tag, v)); }
PropSet& PropSet::MvI8(ULONG tag, const std::vector<LONGLONG>& v) { return MvCurrency(tag, v); }
PropSet& PropSet::MvClsid(ULONG tag, const std::vector<GUID>& v) {
  BuiltProp b;
  b.tag = tag;
  b.bytes.resize(v.size() * 16);
  for (std::size_t i = 0; i < v.size(); ++i) GuidBytes(v[i], &b.bytes[16 * i]);
  return Add(std::move(b));
}
// Unlike String8, each item carries its terminator, which its stored length therefore counts: "ab"
// takes 3 bytes.
PropSet& PropSet::MvString8(ULONG tag, const std::vector<std::string>& v) {
  BuiltProp b;
  b.tag = tag;
  for (const auto& s : v) {
    std::vector<std::uint8_t> item(s.begin(), s.end());
    item.push_back(0);
    b.items.push_back(std::move(item));
  }
  return Add(std::move(b));
}
// The terminator is two zero bytes here, so u"ab" takes 6 bytes.
PropSet& PropSet::MvUnicode(ULONG tag, const std::vector<std::u16string>& v) {
  BuiltProp b;
  b.tag = tag;
  for (const auto& s : v) {
    std::vector<std::uint8_t> item = Utf16Le(s);
    item.push_back(0);
    item.push_back(0);
    b.items.push_back(std::move(item));
  }
  return Add(std::move(b));
}
PropSet& PropSet::MvBinary(ULONG tag, const std::vector<std::vector<std::uint8_t>>& v) {
  BuiltProp b;
  b.tag = tag;
  b.items = v;
  return Add(std::move(b));
}

// The reference lasts only until the next recipient is added, since the vector may move its
// elements.
RecipientSpec& MessageSpec::AddRecipient(ULONG number) {
  recipients.push_back(RecipientSpec{number, {}});
  return recipients.back();
}
// As with AddRecipient, a further attachment may invalidate the reference.
AttachmentSpec& MessageSpec::AddAttachment(ULONG number) {
  attachments.push_back(AttachmentSpec{number, {}, nullptr});
  return attachments.back();
}
// The message lives behind a shared pointer, so this reference survives later attachments. Copies
// of the outer spec share the same embedded message.
MessageSpec& MessageSpec::EmbedMessage(ULONG number) {
  AttachmentSpec& a = AddAttachment(number);
  a.props.Long(PR_ATTACH_METHOD, 5).Object(PR_ATTACH_DATA_OBJ);
  a.embedded = std::make_shared<MessageSpec>();
  return *a.embedded;
}
// Equal names are not merged: each call adds an entry and answers a new id, 0x8000 for the first.
ULONG MessageSpec::AddNamed(const GUID& guid, ULONG lid) {
  named.push_back(NamedPropSpec{guid, false, lid, {}});
  return ULONG(0x8000 + named.size() - 1);
}
ULONG MessageSpec::AddNamed(const GUID& guid, const std::u16string& name) {
  named.push_back(NamedPropSpec{guid, true, 0, name});
  return ULONG(0x8000 + named.size() - 1);
}

// Commits only after the whole tree was written; a failure returns without a commit.
HRESULT WriteMessage(IStorage* root, const MessageSpec& m) {
  HRESULT hr = WriteObject(root, m, false);
  if (FAILED(hr)) return hr;
  return root->Commit(STGC_DEFAULT);
}

std::u16string MakeText(std::size_t units, char16_t first) {
  std::u16string s;
  s.reserve(units);
  // Unit 63 of each block of 64 is a line feed. The others cycle through 26 characters by their
  // absolute index, so with 'a' as first, index 64 gives 'm' (64 % 26 = 12).
  for (std::size_t i = 0; i < units; ++i) s.push_back(i % 64 == 63 ? u'\n' : char16_t(first + i % 26));
  return s;
}

}  // namespace tv::test
