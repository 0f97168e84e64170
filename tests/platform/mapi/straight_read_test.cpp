// Over this platform's storages, Unicode texts and binary values are read straight into the
// caller's buffer; over any other storage (here the same storage answering only as IStorage)
// they go through a stream's bytes and a copy. Every
// property of every corpus message and of each of its attachments, fetched whole and by tag,
// with and without MAPI_UNICODE, reads the same both ways (values, types and errors).
#include "helpers.h"
#include "msg_bytes.h"
#include "tv/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace tv::test {
namespace {

// A storage that answers only as IStorage: the message layer reads it through stream objects,
// as it reads a storage of another implementation. Its sub-storages are wrapped too.
class PlainStorage final : public IStorage {
 public:
  // Holds its own reference to the wrapped storage, so the caller may release its pointer at any
  // time.
  explicit PlainStorage(IStorage* inner) : inner_(inner) { inner_->AddRef(); }
  ~PlainStorage() { inner_->Release(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The refusal is what the class is for: a caller that asks for any further interface of the
    // storage gets E_NOINTERFACE and has to work through the IStorage methods.
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IStorage)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IStorage*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the member is gone after the delete.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE CreateStream(const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2, IStream** out) override {
    // Streams are handed out unwrapped; only storages need hiding, here and in OpenStream.
    return inner_->CreateStream(name, mode, r1, r2, out);
  }
  HRESULT STDMETHODCALLTYPE OpenStream(const OLECHAR* name, void* r1, DWORD mode, DWORD r2, IStream** out) override {
    return inner_->OpenStream(name, r1, mode, r2, out);
  }
  HRESULT STDMETHODCALLTYPE CreateStorage(const OLECHAR* name, DWORD mode, DWORD r1, DWORD r2, IStorage** out) override {
    // A sub-storage passed on bare would answer for its other interfaces again, and attachments
    // would then be read the straight way on both sides.
    return Wrap(inner_->CreateStorage(name, mode, r1, r2, out), out);
  }
  HRESULT STDMETHODCALLTYPE OpenStorage(const OLECHAR* name, IStorage* priority, DWORD mode, SNB exclude, DWORD r,
                                        IStorage** out) override {
    return Wrap(inner_->OpenStorage(name, priority, mode, exclude, r, out), out);
  }
  HRESULT STDMETHODCALLTYPE CopyTo(DWORD n, const IID* iids, SNB exclude, IStorage* dest) override {
    return inner_->CopyTo(n, iids, exclude, dest);
  }
  HRESULT STDMETHODCALLTYPE MoveElementTo(const OLECHAR* name, IStorage* dest, const OLECHAR* newName,
                                          DWORD flags) override {
    return inner_->MoveElementTo(name, dest, newName, flags);
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override { return inner_->Commit(flags); }
  HRESULT STDMETHODCALLTYPE Revert() override { return inner_->Revert(); }
  HRESULT STDMETHODCALLTYPE EnumElements(DWORD r1, void* r2, DWORD r3, IEnumSTATSTG** out) override {
    return inner_->EnumElements(r1, r2, r3, out);
  }
  HRESULT STDMETHODCALLTYPE DestroyElement(const OLECHAR* name) override { return inner_->DestroyElement(name); }
  HRESULT STDMETHODCALLTYPE RenameElement(const OLECHAR* from, const OLECHAR* to) override {
    return inner_->RenameElement(from, to);
  }
  HRESULT STDMETHODCALLTYPE SetElementTimes(const OLECHAR* name, const FILETIME* c, const FILETIME* a,
                                            const FILETIME* m) override {
    return inner_->SetElementTimes(name, c, a, m);
  }
  HRESULT STDMETHODCALLTYPE SetClass(REFCLSID clsid) override { return inner_->SetClass(clsid); }
  HRESULT STDMETHODCALLTYPE SetStateBits(DWORD bits, DWORD mask) override { return inner_->SetStateBits(bits, mask); }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flags) override { return inner_->Stat(st, flags); }

 private:
  // Replaces the storage in `*out` by a wrapper around it. A failed call or an empty result passes
  // through untouched, with the HRESULT unchanged either way.
  static HRESULT Wrap(HRESULT hr, IStorage** out) {
    if (SUCCEEDED(hr) && out && *out) {
      IStorage* inner = *out;
      *out = new PlainStorage(inner);
      // The wrapper added its own reference, so the one the inner call returned is given up here;
      // otherwise the inner storage would outlive its wrapper.
      inner->Release();
    }
    return hr;
  }
  IStorage* inner_;
  // Starts at 1 for the creator, so a new object is adopted and not given a further AddRef.
  ULONG refs_ = 1;
};

// A value as comparable text: its tag and every byte it points to.
std::string Dump(const SPropValue& v) {
  std::string out = std::to_string(v.ulPropTag) + ":";
  // Writes the length before the bytes so that neighbouring values cannot run together: "ab", "c"
  // gives 2[ab]1[c] and "a", "bc" gives 1[a]2[bc]. A null pointer gives 0[null] and an empty text
  // 0[], so the two stay distinct.
  auto bytes = [&](const void* p, std::size_t n) {
    out += std::to_string(n) + "[";
    if (p) out.append(static_cast<const char*>(p), n);
    else out += "null";
    out += "]";
  };
  // The length is that of the text up to its terminator, in bytes; a null text is passed on with
  // length 0 and not measured.
  auto wide = [&](const WCHAR* s) { bytes(s, s ? tv::wlen(s) * sizeof(WCHAR) : 0); };
  auto narrow = [&](const char* s) { bytes(s, s ? std::strlen(s) : 0); };
  const ULONG type = PROP_TYPE(v.ulPropTag);
  switch (type) {
    case PT_UNICODE: wide(v.Value.lpszW); break;
    case PT_STRING8: narrow(v.Value.lpszA); break;
    case PT_BINARY: bytes(v.Value.bin.lpb, v.Value.bin.cb); break;
    case PT_CLSID: bytes(v.Value.lpguid, 16); break;
    case PT_MV_UNICODE:
      for (ULONG i = 0; i < v.Value.MVszW.cValues; ++i) wide(v.Value.MVszW.lppszW[i]);
      break;
    case PT_MV_STRING8:
      for (ULONG i = 0; i < v.Value.MVszA.cValues; ++i) narrow(v.Value.MVszA.lppszA[i]);
      break;
    case PT_MV_BINARY:
      for (ULONG i = 0; i < v.Value.MVbin.cValues; ++i) bytes(v.Value.MVbin.lpbin[i].lpb, v.Value.MVbin.lpbin[i].cb);
      break;
    default:
      if (type & MV_FLAG) {
        // Multi-values of fixed size lie in one block, so count times element size covers it:
        // three PT_MV_LONG values are 12 bytes. Types not named here count as 8 bytes an element.
        const std::size_t elem = type == PT_MV_I2 ? 2 : type == PT_MV_LONG || type == PT_MV_R4 ? 4 : type == PT_MV_CLSID ? 16 : 8;
        // The multi-value members of the union share one layout, a count and then a pointer, so
        // MVl serves for the other element types too.
        bytes(v.Value.MVl.lpl, v.Value.MVl.cValues * elem);
      } else if (type == PT_NULL || type == PT_I2 || type == PT_LONG || type == PT_R4 || type == PT_DOUBLE ||
                 type == PT_CURRENCY || type == PT_APPTIME || type == PT_ERROR || type == PT_BOOLEAN ||
                 type == PT_I8 || type == PT_SYSTIME || type == PT_OBJECT) {
        // Compares the whole union, including the part a short type such as PT_I2 does not use, so
        // both ways of reading must fill the unused bytes alike.
        bytes(&v.Value, sizeof v.Value);
      } else {
        bytes(v.Value.bin.lpb, v.Value.bin.cb);  // a type this layer does not know: its bytes
      }
      break;
  }
  return out;
}

// One GetProps call: its result and, when it succeeded, the dumped values in the order returned.
struct Fetched {
  HRESULT hr = S_OK;
  std::vector<std::string> values;
};

// A null `tags` fetches all properties of the object.
Fetched Fetch(IMAPIProp* obj, LPSPropTagArray tags, ULONG flags) {
  Fetched f;
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> v;
  f.hr = obj->GetProps(tags, flags, &n, v.put());
  // MAPI_W_ERRORS_RETURNED counts as success, so values that came back as errors are dumped and
  // compared as well. After a real failure only the HRESULT is kept.
  if (SUCCEEDED(f.hr))
    for (ULONG i = 0; i < n; ++i) f.values.push_back(Dump(v[i]));
  return f;
}

// Every property of `obj`, whole and by tag (as listed, and with the text types swapped), in
// both text widths.
std::vector<Fetched> FetchAll(IMAPIProp* obj) {
  std::vector<Fetched> out;
  for (const ULONG flags : {ULONG(MAPI_UNICODE), ULONG(0)}) {
    out.push_back(Fetch(obj, nullptr, flags));
    tv::UniqueMapiBuffer<SPropTagArray> list;
    // Without a list there is nothing to ask for by tag, but the whole fetch above is already
    // recorded for this width.
    if (FAILED(obj->GetPropList(flags, list.put())) || !list) continue;
    for (ULONG i = 0; i < list->cValues; ++i) {
      const ULONG tag = list->aulPropTag[i];
      // Asks for each property three times in one call: as listed, with the type left to the
      // object, and in a third form that stays the listed tag unless changed below. For 0x0037001F
      // that gives 0x0037001F, 0x00370000 and 0x0037001E.
      SizedSPropTagArray(3, tags) = {3, {tag, PROP_TAG(PT_UNSPECIFIED, PROP_ID(tag)), tag}};
      // The conditions test the listed `tag`, not the changed entry, so at most one of the three
      // applies and a swapped type is not swapped back.
      if (PROP_TYPE(tag) == PT_UNICODE) tags.aulPropTag[2] = CHANGE_PROP_TYPE(tag, PT_STRING8);
      if (PROP_TYPE(tag) == PT_STRING8) tags.aulPropTag[2] = CHANGE_PROP_TYPE(tag, PT_UNICODE);
      // A binary asked for as text: what matters is that both ways give the same answer, be it a
      // value or an error.
      if (PROP_TYPE(tag) == PT_BINARY) tags.aulPropTag[2] = CHANGE_PROP_TYPE(tag, PT_UNICODE);
      out.push_back(Fetch(obj, reinterpret_cast<LPSPropTagArray>(&tags), flags));
    }
  }
  return out;
}

// The message's values and those of every attachment, in table order.
std::vector<Fetched> ReadMessage(IMessage* msg) {
  std::vector<Fetched> out = FetchAll(msg);
  tv::ComPtr<IMAPITable> t;
  // Giving up early shortens the result, so a table that opens on one side only shows up when the
  // caller compares the sizes.
  if (FAILED(msg->GetAttachmentTable(MAPI_UNICODE, t.put()))) return out;
  tv::UniqueRowSet rows;
  if (FAILED(HrQueryAllRows(t.get(), nullptr, nullptr, nullptr, 0, rows.put())) || !rows) return out;
  for (ULONG r = 0; r < rows.get()->cRows; ++r) {
    const SRow& row = rows.get()->aRow[r];
    // The table row is recorded as one more fetch, with its default S_OK, so the table columns are
    // compared along with the properties.
    Fetched cols;
    for (ULONG c = 0; c < row.cValues; ++c) cols.values.push_back(Dump(row.lpProps[c]));
    out.push_back(cols);
    tv::ComPtr<IAttach> a;
    // The first default column serves as the attachment number. An attachment that does not open
    // leaves only its row behind, and a difference between the two sides again changes the size.
    if (FAILED(msg->OpenAttach(row.lpProps[0].Value.ul, nullptr, 0, a.put()))) continue;
    for (auto& f : FetchAll(a.get())) out.push_back(std::move(f));
  }
  return out;
}

class StraightReadTest : public MapiTest {};

TEST_F(StraightReadTest, CorpusValuesReadTheSameStraightAndThroughStreams) {
  if (!fs::is_directory(TV_CORPUS_DIR)) GTEST_SKIP() << "no corpus at " << TV_CORPUS_DIR;
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(TV_CORPUS_DIR))
    if (e.is_regular_file() && e.path().extension() == ".msg") paths.push_back(e.path().string());
  // Directory iteration has no fixed order; sorting makes runs on the same corpus go through the
  // files alike.
  std::sort(paths.begin(), paths.end());
  // Keeps a nearly empty corpus directory from passing as a full comparison.
  ASSERT_GT(paths.size(), 100u);
  int compared = 0;
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const std::u16string wpath = tv::FromUtf8(path);
    tv::ComPtr<IStorage> file;
    // Files that are not readable storages are passed over; the count at the end makes sure that
    // enough remain.
    if (FAILED(StgOpenStorage(wpath.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, file.put())))
      continue;
    // Both messages read the same open file, one directly and one through the wrapper, so the way
    // of reading is the only difference between them.
    tv::ComPtr<IStorage> plain = tv::Adopt<IStorage>(new PlainStorage(file.get()));
    tv::ComPtr<IMessage> straight, streamed;
    const HRESULT hrStraight = OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                              MAPIGetDefaultMalloc(), nullptr, file.get(), nullptr, 0, 0, straight.put());
    const HRESULT hrStreamed = OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                                              MAPIGetDefaultMalloc(), nullptr, plain.get(), nullptr, 0, 0, streamed.put());
    // A damaged message has to be refused with the same code both ways, and only then is it left
    // out.
    ASSERT_EQ(hrStraight, hrStreamed);
    if (FAILED(hrStraight)) continue;
    const auto a = ReadMessage(straight.get()), b = ReadMessage(streamed.get());
    // Fetches are paired by index, so unequal lists stop here instead of being read past the end.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].hr, b[i].hr) << "fetch " << i;
      ASSERT_EQ(a[i].values.size(), b[i].values.size()) << "fetch " << i;
      for (std::size_t k = 0; k < a[i].values.size(); ++k) {
        EXPECT_EQ(a[i].values[k], b[i].values[k]) << "fetch " << i << " value " << k;
      }
    }
    ++compared;
  }
  // Counts only the files that opened and were read both ways, so a run in which most files were
  // skipped fails.
  EXPECT_GT(compared, 100);
}

// Values whose stored form is not plain: Unicode texts with a 0 unit inside, an odd number of
// bytes, empty streams, a missing stream, an 8-bit text and binaries of every small size.
TEST_F(StraightReadTest, UnusualStoredValuesReadTheSameStraightAndThroughStreams) {
  TempDir dir("straight");
  const std::u16string path = tv::FromUtf8(dir.path("odd.msg"));
  struct Value {
    ULONG tag;
    std::vector<std::uint8_t> bytes;
    // False writes the property entry but no stream for it.
    bool present;
  };
  const std::vector<Value> values = {
      {0x0037001F, {'a', 0, 'b', 0, 'c', 0, 0, 0, 'd', 0, 'e', 0}, true},  // cut at the 0 unit
      {0x1000001F, {'x', 0, 'y', 0, 'z'}, true},                          // an odd last byte
      {0x3001001F, {}, true},                                             // empty
      {0x0070001F, {0, 0}, true},                                         // only a 0 unit
      {0x0E1D001F, {}, false},                                            // no stream
      {0x0042001E, {'8', 'b', 'i', 't', 0, 'x'}, true},
      {0x300B0102, {1, 2, 3, 4, 5}, true},
      {0x10090102, {}, true},
      {0x0FFF0102, {0}, true},
  };
  {
    // In a block of its own because the file is opened exclusively; it has to be closed before it
    // is opened again for reading.
    tv::ComPtr<IStorage> stg;
    ASSERT_EQ(S_OK, StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, stg.put()));
    std::vector<std::uint8_t> props = PropertyStreamHeader<tv::msg::format::MessageHeader>();
    for (const Value& v : values) {
      // Comes before the check of `present`, so a missing stream still has its entry. The size
      // given is the raw byte count, odd or zero sizes included.
      AppendStreamEntry(props, v.tag, 6, std::uint32_t(v.bytes.size()));
      if (!v.present) continue;
      tv::ComPtr<IStream> s;
      ASSERT_EQ(S_OK, stg->CreateStream(tv::FromUtf8(ValueStreamName(v.tag)).c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                        0, 0, s.put()));
      ULONG wrote = 0;
      // An empty value still gets its stream, created above and left without bytes, which is a
      // different case from the missing one.
      if (!v.bytes.empty()) {
        ASSERT_EQ(S_OK, s->Write(v.bytes.data(), ULONG(v.bytes.size()), &wrote));
      }
    }
    tv::ComPtr<IStream> s;
    ASSERT_EQ(S_OK, stg->CreateStream(tv::FromUtf8(tv::msg::format::kPropertyStream).c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                      0, 0, s.put()));
    ULONG wrote = 0;
    // Written last, when the entries of all the values have been collected.
    ASSERT_EQ(S_OK, s->Write(props.data(), ULONG(props.size()), &wrote));
    ASSERT_EQ(S_OK, stg->Commit(STGC_DEFAULT));
  }
  tv::ComPtr<IStorage> file;
  ASSERT_EQ(S_OK, StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, file.put()));
  tv::ComPtr<IStorage> plain = tv::Adopt<IStorage>(new PlainStorage(file.get()));
  tv::ComPtr<IMessage> straight, streamed;
  ASSERT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(),
                                 nullptr, file.get(), nullptr, 0, 0, straight.put()));
  ASSERT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(),
                                 nullptr, plain.get(), nullptr, 0, 0, streamed.put()));
  const auto a = FetchAll(straight.get()), b = FetchAll(streamed.get());
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].hr, b[i].hr) << "fetch " << i;
    EXPECT_EQ(a[i].values, b[i].values) << "fetch " << i;
  }
  // And what they are.
  ULONG n = 0;
  tv::UniqueMapiBuffer<SPropValue> v;
  // The one missing stream turns the result into a warning; S_OK would mean that it went
  // unnoticed.
  ASSERT_EQ(MAPI_W_ERRORS_RETURNED, straight->GetProps(nullptr, MAPI_UNICODE, &n, v.put()));
  // The failed value keeps its place, so v[i] below belongs to values[i].
  ASSERT_EQ(values.size(), n);
  EXPECT_EQ(std::u16string(u"abc"), std::u16string(v[0].Value.lpszW));
  // Five bytes are two whole units and a spare byte, and the spare byte is dropped.
  EXPECT_EQ(std::u16string(u"xy"), std::u16string(v[1].Value.lpszW));
  EXPECT_EQ(std::u16string(u""), std::u16string(v[2].Value.lpszW));
  EXPECT_EQ(std::u16string(u""), std::u16string(v[3].Value.lpszW));
  // The entry says the property exists but its bytes cannot be found, so it comes back as an error
  // and not as an empty text.
  EXPECT_EQ(ULONG(PROP_TAG(PT_ERROR, 0x0E1D)), v[4].ulPropTag);
  // Stored as 8-bit text, also ended at its 0 byte, and widened because MAPI_UNICODE was asked
  // for.
  EXPECT_EQ(std::u16string(u"8bit"), std::u16string(v[5].Value.lpszW));
  ASSERT_EQ(5u, v[6].Value.bin.cb);
  EXPECT_EQ(0, std::memcmp(v[6].Value.bin.lpb, "\x01\x02\x03\x04\x05", 5));
  EXPECT_EQ(0u, v[7].Value.bin.cb);
  // A single 0 byte is a binary of length 1: binaries keep their stored length and do not end at a
  // zero.
  EXPECT_EQ(1u, v[8].Value.bin.cb);
}

// A Unicode text ends at its first 0 unit wherever that lies among a long stored text (the scan
// for it goes many units at a time): the 8-bit form of the text, read as a stream, has as many
// bytes as the units before it.
TEST_F(StraightReadTest, UnicodeTextsEndAtTheirFirstZeroUnitWhereverItIs) {
  constexpr std::size_t kUnits = 100;
  // Runs to kUnits inclusive: in the last round no unit is 0, so the text must end with its stored
  // bytes although no terminator follows.
  for (std::size_t zeroAt = 0; zeroAt <= kUnits; ++zeroAt) {
    SCOPED_TRACE(zeroAt);
    auto root = std::make_shared<MemNode>();
    root->storage = true;
    root->name = u"Root Entry";
    auto props = std::make_shared<MemNode>();
    props->name = u"__properties_version1.0";
    props->data = PropertyStreamHeader<tv::msg::format::MessageHeader>();
    // The entry claims the full 200 bytes in every round, so the length of the text can only come
    // from the scan.
    AppendStreamEntry(props->data, 0x0037001F, 6, std::uint32_t(2 * kUnits));
    // The map key is the upper-case form of the name; lookups go by the key, while the node keeps
    // the name as written.
    root->kids[u"__PROPERTIES_VERSION1.0"] = props;
    auto value = std::make_shared<MemNode>();
    value->name = u"__substg1.0_0037001F";
    for (std::size_t i = 0; i < kUnits; ++i) {
      // Low byte first, then a 0 high byte. Each letter thus contains a zero byte without being a
      // 0 unit, so a scan that looked at bytes instead of whole units would stop too early.
      value->data.push_back(i == zeroAt ? 0 : std::uint8_t('a' + i % 26));
      value->data.push_back(0);
    }
    root->kids[u"__SUBSTG1.0_0037001F"] = value;
    tv::ComPtr<IStorage> stg = tv::Adopt<IStorage>(NewMemStorage(root));
    tv::ComPtr<IMessage> msg;
    ASSERT_EQ(S_OK, OpenIMsgOnIStg(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, MAPIGetDefaultMalloc(),
                                   nullptr, stg.get(), nullptr, 0, 0, msg.put()));
    tv::ComPtr<IUnknown> unk;
    // The stored Unicode text is asked for as 8-bit, so the stream holds the converted text. The
    // letters are ASCII and take one byte each, which makes the stream's size the number of units
    // read.
    ASSERT_EQ(S_OK, msg->OpenProperty(PROP_TAG(PT_STRING8, 0x0037), &IID_IStream, 0, 0, unk.put()));
    tv::ComPtr<IStream> s;
    ASSERT_EQ(S_OK, unk->QueryInterface(IID_IStream, s.put_void()));
    STATSTG st{};
    // Without the name there is no string in the result to free.
    ASSERT_EQ(S_OK, s->Stat(&st, STATFLAG_NONAME));
    // A 0 at unit 0 gives size 0, one at unit 37 gives 37, and none at all gives 100.
    EXPECT_EQ(ULONGLONG(zeroAt), st.cbSize.QuadPart);
  }
}

}  // namespace
}  // namespace tv::test
