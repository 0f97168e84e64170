// The property core's writing half: values made from the caller's form (MakeRaw), kept as
// changes (SetProps, DeleteProps), and written back to the property stream and the value streams
// (Save). Reading and delivering values is propcore.cpp.
#include "msg_internal.h"

#ifndef _WIN32
#include "tv/nls.h"
#endif
#include "tv/seams/mapi.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>

#include "tv/bytes.h"

namespace tv::mapi {
namespace {
const char* const kPropStream = tv::msg::format::kPropertyStream;
constexpr ULONG kFlagsNew = 0x00000006;  // a new property: readable and writable
using tv::bytes::Store16;
using tv::bytes::Store32;
using tv::bytes::Store64;

// One value being made into its stored form: the rows of kMakeTypes fill `raw` from `v`, or set
// `problem`.
struct Making {
  const SPropValue& v;
  Raw& raw;
  SCODE& problem;
  UINT acp;       // the caller's 8-bit texts are in the ANSI code page
  UINT codePage;  // the message's

  // An 8-bit text in the message's code page; `lossy` when that code page cannot hold it.
  void To8(const char* s, std::vector<std::uint8_t>& out, bool& lossy) const {
    const std::size_t len = std::strlen(s);
    if (acp == codePage) {
      out.assign(s, s + len);
      return;
    }
    WString w = Decode8(reinterpret_cast<const std::uint8_t*>(s), len, acp);
    bool l = false;
    std::string e = Encode8(w, codePage, &l);
    if (l) lossy = true;
    out.assign(e.begin(), e.end());
  }
  std::vector<std::uint8_t> ToW(const char* s) const {
    return EncodeUtf16Le(Decode8(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s), acp));
  }
  void PutArray(const void* p, std::size_t n, std::size_t elem) {
    if (n && !p) {
      problem = MAPI_E_INVALID_PARAMETER;
      return;
    }
    raw.bytes.resize(n * elem);
    if (n) std::memcpy(raw.bytes.data(), p, n * elem);
  }
};

void MakeI2(Making& m) { Store16(m.raw.fixed, USHORT(m.v.Value.i)); }
void MakeLong(Making& m) { Store32(m.raw.fixed, ULONG(m.v.Value.l)); }
void MakeR4(Making& m) { Store32(m.raw.fixed, std::bit_cast<std::uint32_t>(m.v.Value.flt)); }
void MakeDouble(Making& m) { Store64(m.raw.fixed, std::bit_cast<std::uint64_t>(m.v.Value.dbl)); }
void MakeAppTime(Making& m) { Store64(m.raw.fixed, std::bit_cast<std::uint64_t>(m.v.Value.at)); }
void MakeCurrency(Making& m) { Store64(m.raw.fixed, ULONGLONG(m.v.Value.cur.int64)); }
void MakeI8(Making& m) { Store64(m.raw.fixed, ULONGLONG(m.v.Value.li.QuadPart)); }
void MakeSysTime(Making& m) {
  Store32(m.raw.fixed, m.v.Value.ft.dwLowDateTime);
  Store32(m.raw.fixed + 4, m.v.Value.ft.dwHighDateTime);
}
void MakeBoolean(Making& m) { m.raw.fixed[0] = m.v.Value.b ? 1 : 0; }
void MakeString8(Making& m) {
  const char* s = m.v.Value.lpszA;
  if (!s) {
    m.problem = MAPI_E_INVALID_PARAMETER;
    return;
  }
  bool lossy = false;
  m.To8(s, m.raw.bytes, lossy);
  if (lossy) {  // keep every character: store the text as Unicode instead
    m.raw.type = PT_UNICODE;
    m.raw.bytes = m.ToW(s);
  }
}
void MakeUnicode(Making& m) {
  if (!m.v.Value.lpszW) m.problem = MAPI_E_INVALID_PARAMETER;
  else m.raw.bytes = EncodeUtf16Le(WString(m.v.Value.lpszW));
}
void MakeBinary(Making& m) { m.PutArray(m.v.Value.bin.lpb, m.v.Value.bin.cb, 1); }
void MakeClsid(Making& m) { m.PutArray(m.v.Value.lpguid, 1, 16); }
// A multi-valued fixed-size type: its elements as given, one after the other.
template <auto Array, auto Items>
void MakeFixedArray(Making& m) {
  const auto& a = m.v.Value.*Array;
  m.PutArray(a.*Items, a.cValues, sizeof *(a.*Items));
}
void MakeString8s(Making& m) {
  const ULONG n = m.v.Value.MVszA.cValues;
  LPSTR* const texts = m.v.Value.MVszA.lppszA;
  if (n && !texts) {
    m.problem = MAPI_E_INVALID_PARAMETER;
    return;
  }
  bool lossy = false;
  m.raw.items.resize(n);
  for (ULONG i = 0; i < n && !m.problem; ++i) {
    if (!texts[i]) m.problem = MAPI_E_INVALID_PARAMETER;
    else m.To8(texts[i], m.raw.items[i], lossy);
  }
  if (!m.problem && lossy) {  // as for a single text
    m.raw.type = PT_MV_UNICODE;
    for (ULONG i = 0; i < n; ++i) m.raw.items[i] = m.ToW(texts[i]);
  }
}
void MakeUnicodes(Making& m) {
  const ULONG n = m.v.Value.MVszW.cValues;
  LPWSTR* const texts = m.v.Value.MVszW.lppszW;
  if (n && !texts) {
    m.problem = MAPI_E_INVALID_PARAMETER;
    return;
  }
  m.raw.items.resize(n);
  for (ULONG i = 0; i < n && !m.problem; ++i) {
    if (!texts[i]) m.problem = MAPI_E_INVALID_PARAMETER;
    else m.raw.items[i] = EncodeUtf16Le(WString(texts[i]));
  }
}
void MakeBinaries(Making& m) {
  const ULONG n = m.v.Value.MVbin.cValues;
  if (n && !m.v.Value.MVbin.lpbin) {
    m.problem = MAPI_E_INVALID_PARAMETER;
    return;
  }
  m.raw.items.resize(n);
  for (ULONG i = 0; i < n && !m.problem; ++i) {
    const SBinary& b = m.v.Value.MVbin.lpbin[i];
    if (b.cb && !b.lpb) m.problem = MAPI_E_INVALID_PARAMETER;
    else m.raw.items[i].assign(b.lpb, b.lpb + b.cb);
  }
}
void MakeObject(Making& m) { m.problem = MAPI_E_NO_SUPPORT; }

// How each type a caller may set is made into its stored form. PT_ERROR, PT_NULL,
// PT_UNSPECIFIED and unknown types have no row: they are refused as MAPI_E_INVALID_TYPE.
struct MakeType {
  ULONG type;
  void (*make)(Making& m);
};
constexpr MakeType kMakeRows[] = {
    {PT_I2, MakeI2},
    {PT_LONG, MakeLong},
    {PT_R4, MakeR4},
    {PT_DOUBLE, MakeDouble},
    {PT_CURRENCY, MakeCurrency},
    {PT_APPTIME, MakeAppTime},
    {PT_BOOLEAN, MakeBoolean},
    {PT_OBJECT, MakeObject},
    {PT_I8, MakeI8},
    {PT_SYSTIME, MakeSysTime},
    {PT_STRING8, MakeString8},
    {PT_UNICODE, MakeUnicode},
    {PT_BINARY, MakeBinary},
    {PT_CLSID, MakeClsid},
    {PT_MV_I2, MakeFixedArray<&_PV::MVi, &SShortArray::lpi>},
    {PT_MV_LONG, MakeFixedArray<&_PV::MVl, &SLongArray::lpl>},
    {PT_MV_R4, MakeFixedArray<&_PV::MVflt, &SRealArray::lpflt>},
    {PT_MV_DOUBLE, MakeFixedArray<&_PV::MVdbl, &SDoubleArray::lpdbl>},
    {PT_MV_CURRENCY, MakeFixedArray<&_PV::MVcur, &SCurrencyArray::lpcur>},
    {PT_MV_APPTIME, MakeFixedArray<&_PV::MVat, &SAppTimeArray::lpat>},
    {PT_MV_SYSTIME, MakeFixedArray<&_PV::MVft, &SDateTimeArray::lpft>},
    {PT_MV_I8, MakeFixedArray<&_PV::MVli, &SLargeIntegerArray::lpli>},
    {PT_MV_CLSID, MakeFixedArray<&_PV::MVguid, &SGuidArray::lpguid>},
    {PT_MV_STRING8, MakeString8s},
    {PT_MV_UNICODE, MakeUnicodes},
    {PT_MV_BINARY, MakeBinaries},
};
constexpr TypeTable kMakeTypes{kMakeRows};
}  // namespace

HRESULT PropCore::MakeRaw(const SPropValue& v, Raw& raw, SCODE& problem) {
  raw = Raw{};
  problem = S_OK;
  const ULONG type = PROP_TYPE(v.ulPropTag);
  raw.type = type;
  const MakeType* row = kMakeTypes.Find(type);
  if (!row) {
    problem = MAPI_E_INVALID_TYPE;
    return S_OK;
  }
  Making m{v, raw, problem, GetACP(), codePage_};
  row->make(m);
  return S_OK;
}

HRESULT PropCore::SetProps(ULONG n, LPSPropValue values, LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (n && !values) return MAPI_E_INVALID_PARAMETER;
  std::vector<SPropProblem> found;
  for (ULONG i = 0; i < n; ++i) {
    const SPropValue& v = values[i];
    const ULONG id = PROP_ID(v.ulPropTag);
    Raw raw;
    SCODE problem = S_OK;
    if (id == PROP_ID_NULL || id == PROP_ID_INVALID) problem = MAPI_E_INVALID_PARAMETER;
    else MakeRaw(v, raw, problem);
    if (problem != S_OK) {
      found.push_back(SPropProblem{i, v.ulPropTag, problem});
      continue;
    }
    Prop* existing = nullptr;
    for (auto& p : props_) {
      if (PROP_ID(p.tag) == id) {
        existing = &p;
        break;
      }
    }
    // Memory is found before anything changes: a refusal leaves the object as it was.
    auto held = std::make_unique<Raw>(std::move(raw));
    if (!existing) props_.reserve(props_.size() + 1);
    pendings_.push_back(std::move(held));
    const Raw* value = pendings_.back().get();
    if (existing) {
      const Raw* old = existing->pending;
      existing->tag = PROP_TAG(value->type, id);
      existing->pending = value;
      if (old) DropPending(old);
    } else {
      Prop p{};
      p.tag = PROP_TAG(value->type, id);
      p.flags = kFlagsNew;
      p.pending = value;
      props_.push_back(p);  // room was reserved
      structureChanged_ = true;
    }
  }
  if (problems && !found.empty()) {
    LPSPropProblemArray arr = nullptr;
    const ULONG cb = ULONG(offsetof(SPropProblemArray, aProblem) + found.size() * sizeof(SPropProblem));
    HRESULT hr = ctx_->allocateBuffer(cb, reinterpret_cast<LPVOID*>(&arr));
    if (FAILED(hr) || !arr) return FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY;
    arr->cProblem = ULONG(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) arr->aProblem[i] = found[i];
    *problems = arr;
  }
  return S_OK;
}

void PropCore::DropPending(const Raw* raw) {
  for (std::size_t i = 0; i < pendings_.size(); ++i) {
    if (pendings_[i].get() == raw) {
      pendings_[i].swap(pendings_.back());
      pendings_.pop_back();
      return;
    }
  }
}

HRESULT PropCore::DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (!tags) return MAPI_E_INVALID_PARAMETER;
  for (ULONG i = 0; i < tags->cValues; ++i) {
    const ULONG id = PROP_ID(tags->aulPropTag[i]);
    for (auto it = props_.begin(); it != props_.end(); ++it) {
      if (PROP_ID(it->tag) == id) {
        if (it->fileTag) removed_.push_back(it->fileTag);
        const Raw* old = it->pending;
        props_.erase(it);
        if (old) DropPending(old);
        structureChanged_ = true;
        break;
      }
    }
  }
  return S_OK;
}

HRESULT PropCore::FindStreams(ULONG tag, std::vector<WString>& names) {
  if (IsFixedType(PROP_TYPE(tag)) || PROP_TYPE(tag) == PT_OBJECT) return S_OK;
  // The value stream itself, and for multi-valued texts and binaries every value stream.
  tv::ComPtr<IEnumSTATSTG> en;
  HRESULT hr = stg_->EnumElements(0, nullptr, 0, en.put());
  if (FAILED(hr)) return hr;
  const WString base = StreamName(tag);
  for (;;) {
    STATSTG st{};
    ULONG got = 0;
    hr = en->Next(1, &st, &got);
    if (FAILED(hr) || got == 0) break;
    if (!st.pwcsName) continue;
    tv::UniqueTaskMem<WCHAR> held(st.pwcsName);
    WString name(held.get());
    held.reset();
    if (st.type != STGTY_STREAM || name.size() < base.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < base.size() && same; ++i) {
      WCHAR a = name[i], b = base[i];
      if (a >= u'a' && a <= u'z') a = WCHAR(a - 32);
      if (b >= u'a' && b <= u'z') b = WCHAR(b - 32);
      same = a == b;
    }
    if (same && (name.size() == base.size() || name[base.size()] == u'-')) names.push_back(std::move(name));
  }
  return FAILED(hr) ? hr : S_OK;
}

namespace {
HRESULT WriteStream(IStorage* stg, const WString& name, const std::vector<std::uint8_t>& data) {
  tv::ComPtr<IStream> s;
  HRESULT hr = stg->CreateStream(name.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, s.put());
  if (FAILED(hr)) return hr;
  std::size_t done = 0;
  while (SUCCEEDED(hr) && done < data.size()) {
    ULONG wrote = 0;
    const ULONG chunk = ULONG(std::min<std::size_t>(data.size() - done, 1u << 20));
    hr = s->Write(data.data() + done, chunk, &wrote);
    if (SUCCEEDED(hr) && wrote == 0) hr = STG_E_WRITEFAULT;
    done += wrote;
  }
  return FAILED(hr) ? hr : S_OK;
}
}  // namespace

HRESULT PropCore::PlanProp(Prop& p, SavePlan& plan) {
  const Raw& raw = *p.pending;
  const ULONG type = raw.type;
  if (p.fileTag && p.fileTag != p.tag) {
    HRESULT hr = FindStreams(p.fileTag, plan.removals);
    if (FAILED(hr)) return hr;
  }
  std::uint8_t entry[8] = {};
  if (IsFixedType(type)) {
    std::memcpy(entry, raw.fixed, 8);
  } else if (IsMvVariableType(type)) {
    HRESULT hr = FindStreams(p.tag, plan.removals);
    if (FAILED(hr)) return hr;
    std::vector<std::uint8_t> lengths;
    tv::bytes::BasicWriter out(lengths);
    const std::size_t term = type == PT_MV_STRING8 ? 1 : type == PT_MV_UNICODE ? 2 : 0;
    for (std::size_t i = 0; i < raw.items.size(); ++i) {
      std::vector<std::uint8_t> item = raw.items[i];
      item.insert(item.end(), term, 0);
      out.U32(std::uint32_t(item.size()));
      if (type == PT_MV_BINARY) out.U32(0);
      plan.writes.push_back({StreamName(p.tag, ULONG(i)), std::move(item), nullptr});
    }
    Store32(entry, std::uint32_t(lengths.size()));
    plan.writes.push_back({StreamName(p.tag), std::move(lengths), nullptr});
  } else {
    // The value is held by the pending Raw, which the core keeps until the save has written it.
    plan.writes.push_back({StreamName(p.tag), {}, &raw.bytes});
    const std::size_t extra = type == PT_STRING8 ? 1 : type == PT_UNICODE ? 2 : 0;
    Store32(entry, std::uint32_t(raw.bytes.size() + extra));
  }
  std::memcpy(p.entry, entry, 8);
  return S_OK;
}

// A save runs in two steps. First everything this layer needs memory for is made: the names of
// the streams to remove and of those to write, their bytes, the new property stream and the new
// entries. Only then is the storage changed, by calls that need no memory of this layer: a
// failure before the storage is changed leaves everything as it was, and one after it leaves a
// storage that the caller must not publish (*changing tells it). Entries are updated only once
// every stream is written, so a failed save leaves the object as before the attempt and a later
// save starts again with the whole change.
HRESULT PropCore::Save(bool* changing) {
  if (changing) *changing = false;
  if (!Dirty()) return S_OK;
  SavePlan plan;
  for (ULONG tag : removed_) {
    // A property deleted and set again under the same tag keeps its new streams.
    bool reused = false;
    for (const auto& p : props_)
      if (p.tag == tag && p.pending) reused = true;
    if (!reused) {
      HRESULT hr = FindStreams(tag, plan.removals);
      if (FAILED(hr)) return hr;
    }
  }
  PropList next = props_;
  for (auto& p : next) {
    if (!p.pending) continue;
    HRESULT hr = PlanProp(p, plan);
    if (FAILED(hr)) return hr;
  }
  const std::size_t hs = HeaderSize(kind_);
  std::vector<std::uint8_t> propStream;
  propStream.reserve(hs + next.size() * 16 + (structureChanged_ ? 0 : trailing_.size()));
  propStream.assign(header_.begin(), header_.begin() + hs);
  tv::bytes::BasicWriter out(propStream);
  for (const auto& p : next) {
    out.U32(p.tag);
    out.U32(p.flags);
    out.Bytes(p.entry, 8);
  }
  if (!structureChanged_) propStream.insert(propStream.end(), trailing_.begin(), trailing_.end());
  plan.writes.push_back({Ascii16(kPropStream), std::move(propStream), nullptr});

  // From here on the storage changes.
  if (changing) *changing = true;
  for (const auto& n : plan.removals) {
    HRESULT r = stg_->DestroyElement(n.c_str());
    if (FAILED(r) && r != STG_E_FILENOTFOUND) return r;
  }
  for (const auto& w : plan.writes) {
    HRESULT hr = WriteStream(stg_.get(), w.name, w.held ? *w.held : w.bytes);
    if (FAILED(hr)) return hr;
  }
  props_.swap(next);
  for (auto& p : props_) {
    p.fileTag = p.tag;
    p.pending = nullptr;
  }
  pendings_.clear();
  removed_.clear();
  trailing_.clear();
  structureChanged_ = false;
  return S_OK;
}

}  // namespace tv::mapi
