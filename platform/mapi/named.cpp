// Named properties: the map in the top-level message's storage __nameid_version1.0, read for
// GetNamesFromIDs and GetIDsFromNames.
//
//   __substg1.0_00020102  GUIDs of the property sets other than PS_MAPI and PS_PUBLIC_STRINGS
//   __substg1.0_00030102  8-byte entries: name id (or offset into the string stream), then the
//                         property index (high 16 bits), GUID index (bits 1-15) and kind (bit 0);
//                         the property id is 0x8000 + the property index
//   __substg1.0_00040102  names: a 4-byte byte length, the UTF-16LE name, padding to 4 bytes
// The map is read once per message tree, on first use. New names are not added.
#include "msg_internal.h"

#include <cstring>

#include "tv/bytes.h"

namespace tv::mapi {
namespace {

// Reads the message tree's named-property map once into a list of names and answers lookups in
// both directions from it. NamedMap::Load parses the three map streams into Name records, and both
// lookup functions call it before they search, so the first of them pays for the read and later
// calls use the list kept in the shared Context. Results go into buffers made with the caller's
// own allocator, with secondary blocks tied to the first one. A name or id that is not found does
// not fail the call: its slot gets a null or an error tag, and the answer is
// MAPI_W_ERRORS_RETURNED.
const GUID kPsMapi = {0x00020328, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID kPsPublicStrings = {0x00020329, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// A GUID as stored: Data1, Data2 and Data3 little-endian, then the 8 bytes of Data4.
GUID GuidFrom(const std::uint8_t* p) {
  GUID g;
  g.Data1 = tv::bytes::Load32(p);
  g.Data2 = tv::bytes::Load16(p + 4);
  g.Data3 = tv::bytes::Load16(p + 6);
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}

}  // namespace

// `loaded` is set only on the two successful ways out, so a failed read is tried again at the next
// call; clearing the list first drops names left by an attempt that was cut off.
HRESULT NamedMap::Load(IStorage* root) {
  if (loaded) return S_OK;
  names.clear();
  tv::ComPtr<IStorage> map;
  namespace format = tv::msg::format;
  HRESULT hr = root->OpenStorage(Ascii16(format::kNamedMapStorage).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                 nullptr, 0, map.put());
  // A message without the map storage has no named properties: that counts as loaded, with an
  // empty list.
  if (hr == STG_E_FILENOTFOUND) {
    loaded = true;
    return S_OK;
  }
  if (FAILED(hr)) return hr;
  std::vector<std::uint8_t> guids, entries, strings;
  hr = ReadWholeStream(map.get(), StreamName(format::kNamedGuidStreamTag), guids);
  // Each of the three streams may be missing; its vector then stays empty, and the bounds checks
  // below drop the entries that needed it. Any other failure skips the remaining reads and is
  // returned after the storage is closed.
  if (SUCCEEDED(hr) || hr == STG_E_FILENOTFOUND)
    hr = ReadWholeStream(map.get(), StreamName(format::kNamedEntryStreamTag), entries);
  if (SUCCEEDED(hr) || hr == STG_E_FILENOTFOUND)
    hr = ReadWholeStream(map.get(), StreamName(format::kNamedStringStreamTag), strings);
  map.reset();
  if (FAILED(hr) && hr != STG_E_FILENOTFOUND) return hr;
  // Whole entries; a short tail is ignored.
  for (std::size_t at = 0; at + sizeof(format::NamedEntry) <= entries.size(); at += sizeof(format::NamedEntry)) {
    format::NamedEntry e;
    std::memcpy(&e, &entries[at], sizeof e);
    const std::uint32_t key = e.nameOrOffset.get();
    const unsigned guidAndKind = e.guidAndKind.get();
    Name n;
    // Property index 5, for example, gives id 0x8005.
    n.id = ULONG(0x8000 + e.propertyIndex.get());
    // The low bit is the kind and the rest is the GUID index: a value of 7 means index 3 and a
    // string name. Indexes 1 and 2 stand for the two well-known sets, and index 3 is the first
    // GUID of the stream, at offset 0. Index 0 reaches the last branch, so its entry is left out.
    const std::size_t guidIndex = guidAndKind >> 1;
    if (guidIndex == 1) n.guid = kPsMapi;
    else if (guidIndex == 2) n.guid = kPsPublicStrings;
    else if (guidIndex >= 3 && tv::bytes::Fits(guids.size(), (guidIndex - 3) * format::kGuidSize, format::kGuidSize))
      n.guid = GuidFrom(&guids[(guidIndex - 3) * format::kGuidSize]);
    else continue;  // a GUID the map does not hold
    n.isString = (guidAndKind & 1) != 0;
    if (n.isString) {
      // At offset `key` of the string stream: a 4-byte byte length, then the UTF-16LE name.
      tv::bytes::Reader name(strings.data(), strings.size());
      name.Seek(key);
      const std::uint32_t len = name.U32();
      const auto text = name.Bytes(len);
      // One check covers the seek, the length and the text, so `text` may be read only after it.
      // An entry that points outside the string stream is skipped and the rest of the map stays
      // usable.
      if (name.failed()) continue;
      // The length counts bytes and the name counts 16-bit units: 10 bytes make 5 units, and an
      // odd last byte is dropped.
      n.name.resize(len / 2);
      for (std::size_t i = 0; i < len / 2; ++i) n.name[i] = WCHAR(tv::bytes::Load16(&text[2 * i]));
    } else {
      n.lid = key;
    }
    names.push_back(std::move(n));
  }
  loaded = true;
  return S_OK;
}

HRESULT GetNamesFromIds(Context& ctx, LPSPropTagArray* tags, LPGUID setGuid, ULONG flags, ULONG* count,
                        LPMAPINAMEID** out) {
  if (!tags || !count || !out) return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *out = nullptr;
  if (flags & ~(MAPI_NO_STRINGS | 0x00000002 /* MAPI_NO_IDS */)) return MAPI_E_UNKNOWN_FLAGS;
  HRESULT hr = ctx.names.Load(ctx.root);
  if (FAILED(hr)) return hr;
  const auto& names = ctx.names.names;
  // Applies the caller's filters: the property set if one is given, then the kinds excluded by the
  // flags. With both flags set no name passes.
  auto wanted = [&](const NamedMap::Name& n) {
    if (setGuid && !IsEqualGUID(*setGuid, n.guid)) return false;
    if ((flags & MAPI_NO_STRINGS) && n.isString) return false;
    if ((flags & 0x00000002) && !n.isString) return false;
    return true;
  };
  // Holds pointers into the shared list, which nothing changes during the call.
  std::vector<const NamedMap::Name*> found;
  std::vector<ULONG> ids;
  bool errors = false;
  if (!*tags) {
    for (const auto& n : names)
      if (wanted(n)) {
        found.push_back(&n);
        ids.push_back(n.id);
      }
  } else {
    for (ULONG i = 0; i < (*tags)->cValues; ++i) {
      const ULONG id = PROP_ID((*tags)->aulPropTag[i]);
      const NamedMap::Name* hit = nullptr;
      // The search runs to the end of the list, so when several entries share an id the last match
      // is used. A miss is stored as null to keep the results parallel to the caller's tags.
      for (const auto& n : names)
        if (n.id == id && wanted(n)) hit = &n;
      if (!hit) errors = true;
      found.push_back(hit);
    }
  }
  const ULONG n = ULONG(found.size());
  LPMAPINAMEID* arr = nullptr;
  // At least one element is requested, so that an empty result still gives the caller a buffer to
  // free.
  hr = ctx.allocateBuffer(ULONG((n ? n : 1) * sizeof(LPMAPINAMEID)), reinterpret_cast<LPVOID*>(&arr));
  if (FAILED(hr) || !arr) return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
  for (ULONG i = 0; i < n; ++i) {
    arr[i] = nullptr;
    const NamedMap::Name* src = found[i];
    if (!src) continue;
    LPMAPINAMEID e = nullptr;
    LPGUID g = nullptr;
    // Everything for one name is chained to `arr`, so a single free of `arr`, here on failure or
    // later by the caller, releases it all.
    hr = ctx.allocateMore(sizeof(MAPINAMEID), arr, reinterpret_cast<LPVOID*>(&e));
    if (SUCCEEDED(hr)) hr = ctx.allocateMore(sizeof(GUID), arr, reinterpret_cast<LPVOID*>(&g));
    if (SUCCEEDED(hr) && src->isString) {
      LPWSTR s = nullptr;
      hr = ctx.allocateMore(ULONG((src->name.size() + 1) * sizeof(WCHAR)), arr, reinterpret_cast<LPVOID*>(&s));
      if (SUCCEEDED(hr)) {
        std::memcpy(s, src->name.c_str(), (src->name.size() + 1) * sizeof(WCHAR));
        e->Kind.lpwstrName = s;
      }
    }
    if (FAILED(hr)) {
      ctx.freeBuffer(arr);
      return hr;
    }
    *g = src->guid;
    e->lpguid = g;
    e->ulKind = src->isString ? MNID_STRING : MNID_ID;
    if (!src->isString) e->Kind.lID = LONG(src->lid);
    arr[i] = e;
  }
  // When the caller gave no tags, the ids are returned too, entry by entry parallel to the names.
  // The outputs are set only after this last allocation, so a failure leaves them null and zero.
  if (!*tags) {
    LPSPropTagArray t = nullptr;
    hr = ctx.allocateBuffer(ULONG(CbNewSPropTagArray(ids.size() ? ids.size() : 1)), reinterpret_cast<LPVOID*>(&t));
    if (FAILED(hr) || !t) {
      ctx.freeBuffer(arr);
      return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    t->cValues = ULONG(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) t->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, ids[i]);
    *tags = t;
  }
  *count = n;
  *out = arr;
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT GetIdsFromNames(Context& ctx, ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (flags & ~(MAPI_CREATE)) return MAPI_E_UNKNOWN_FLAGS;
  if (count && !names) return MAPI_E_INVALID_PARAMETER;
  HRESULT hr = ctx.names.Load(ctx.root);
  if (FAILED(hr)) return hr;
  const auto& map = ctx.names.names;
  // A count of 0 asks for the ids of the whole map, in map order.
  const std::size_t n = count ? count : map.size();
  LPSPropTagArray t = nullptr;
  hr = ctx.allocateBuffer(ULONG(CbNewSPropTagArray(n ? n : 1)), reinterpret_cast<LPVOID*>(&t));
  if (FAILED(hr) || !t) return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
  t->cValues = ULONG(n);
  bool errors = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!count) {
      t->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, map[i].id);
      continue;
    }
    const MAPINAMEID* want = names[i];
    // The starting value is the answer for a name that is null, has no GUID or matches nothing,
    // and it stays so even with MAPI_CREATE.
    ULONG tag = PROP_TAG(PT_ERROR, PROP_ID_NULL);
    if (want && want->lpguid) {
      for (const auto& m : map) {
        if (!IsEqualGUID(m.guid, *want->lpguid)) continue;
        if (want->ulKind == MNID_ID && !m.isString && LONG(m.lid) == want->Kind.lID) tag = PROP_TAG(PT_UNSPECIFIED, m.id);
        // String names are compared unit by unit, so a difference in case is a different name.
        if (want->ulKind == MNID_STRING && m.isString && want->Kind.lpwstrName &&
            m.name == WString(want->Kind.lpwstrName))
          tag = PROP_TAG(PT_UNSPECIFIED, m.id);
        // The first match ends the search; a tag still of type PT_ERROR means none was found yet.
        if (PROP_TYPE(tag) != PT_ERROR) break;
      }
    }
    if (PROP_TYPE(tag) == PT_ERROR) errors = true;
    t->aulPropTag[i] = tag;
  }
  *out = t;
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

}  // namespace tv::mapi
