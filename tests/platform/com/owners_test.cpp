// The owners of tv/owners.h and the COM object base of tv/com_object.h: what each releases and
// when, reference counts across copies and moves, interface tables and aggregation.
#include <gtest/gtest.h>

#include <vector>

#include "win32.h"
#include "tv/com_object.h"
#include "tv/owners.h"
#include "tv/seams/mapi.h"

namespace {

tv::com::LiveCount g_live{0};

// A stream whose only behaviour is its identity and its count; every other method fails.
class Probe final : public tv::com::Object<Probe, IStream> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<Probe, IStream>(IID_IStream),
                                                        tv::com::Entry<Probe, IStream>(IID_ISequentialStream), {}};
    return table;
  }
  explicit Probe(std::vector<const char*>* events = nullptr) : Object(&g_live), events_(events) {}
  ~Probe() override {
    if (events_) events_->push_back("destroyed");
  }
  ULONG Count() {
    AddRef();
    return Release();
  }

  HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  std::vector<const char*>* events_;
};

// An [out] argument as the system services fill it: a new object, one reference for the caller.
HRESULT MakeProbe(IStream** out, std::vector<const char*>* events = nullptr) {
  if (events) events->push_back("made");
  *out = new Probe(events);
  return S_OK;
}

class OwnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live0_ = g_live.load();
    buffers0_ = tv::seams::MapiLiveBuffers();
  }
  void TearDown() override {
    EXPECT_EQ(live0_, g_live.load()) << "objects left alive";
    EXPECT_EQ(buffers0_, tv::seams::MapiLiveBuffers()) << "MAPI buffers left allocated";
  }
  long live0_ = 0;
  long buffers0_ = 0;
};

}  // namespace

TEST_F(OwnersTest, ComPtrPutReleasesWhatItHeldBeforeHandingOutTheAddress) {
  std::vector<const char*> events;
  tv::ComPtr<IStream> p;
  ASSERT_EQ(S_OK, MakeProbe(p.put(), &events));
  ASSERT_TRUE(p);
  // Reusing the owner for a second [out] argument: the first object goes before the second is made.
  ASSERT_EQ(S_OK, MakeProbe(p.put(), &events));
  EXPECT_EQ((std::vector<const char*>{"made", "destroyed", "made"}), events);
  EXPECT_EQ(live0_ + 1, g_live.load());
  // put() on its own leaves the owner empty, the object released.
  IStream** slot = p.put();
  EXPECT_EQ(nullptr, *slot);
  EXPECT_FALSE(p);
  EXPECT_EQ(live0_, g_live.load());
}

TEST_F(OwnersTest, ComPtrCopiesShareMovesTransferAttachAndDetachTakeNoReference) {
  auto* raw = new Probe;  // one reference, ours
  {
    tv::ComPtr<IStream> a = tv::Adopt<IStream>(raw);
    EXPECT_EQ(1u, raw->Count());
    tv::ComPtr<IStream> b = a;  // copy: AddRef
    EXPECT_EQ(2u, raw->Count());
    tv::ComPtr<IStream> c = std::move(b);  // move: no change
    EXPECT_EQ(2u, raw->Count());
    EXPECT_FALSE(b);  // NOLINT: the moved-from owner is empty by contract
    EXPECT_EQ(a, c);
    c = a;  // assigning the same object keeps the count
    EXPECT_EQ(2u, raw->Count());
    c = nullptr;
    EXPECT_EQ(1u, raw->Count());
    tv::ComPtr<IStream> shared(raw);  // from a raw pointer: a reference of its own
    EXPECT_EQ(2u, raw->Count());
    IStream* given = shared.detach();  // gives up without Release
    EXPECT_FALSE(shared);
    EXPECT_EQ(2u, raw->Count());
    shared.attach(given);  // takes over without AddRef
    EXPECT_EQ(2u, raw->Count());
    IStream* out = nullptr;
    ASSERT_EQ(S_OK, shared.copy_to(&out));
    EXPECT_EQ(raw, out);
    EXPECT_EQ(3u, raw->Count());
    out->Release();
  }
  EXPECT_EQ(live0_, g_live.load());
}

namespace {
// An object whose destruction looks at the owner that held it.
class Watched final : public tv::com::Object<Watched, ISequentialStream> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {
        tv::com::Entry<Watched, ISequentialStream>(IID_ISequentialStream), {}};
    return table;
  }
  Watched(tv::ComPtr<ISequentialStream>* owner, bool* sawEmpty) : owner_(owner), sawEmpty_(sawEmpty) {}
  ~Watched() override { *sawEmpty_ = !*owner_; }
  HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }

 private:
  tv::ComPtr<ISequentialStream>* owner_;
  bool* sawEmpty_;
};
}  // namespace

TEST_F(OwnersTest, ComPtrIsEmptyBeforeTheObjectItHeldGoes) {
  // Code that the last Release reaches (a destructor, a release callback) never sees a pointer
  // to an object being destroyed, whichever way the owner lets go.
  using Step = void (*)(tv::ComPtr<ISequentialStream>&);
  const Step steps[] = {
      [](tv::ComPtr<ISequentialStream>& p) { p.reset(); },
      [](tv::ComPtr<ISequentialStream>& p) { (void)p.put(); },
      [](tv::ComPtr<ISequentialStream>& p) { p = nullptr; },
  };
  for (Step step : steps) {
    tv::ComPtr<ISequentialStream> owner;
    bool sawEmpty = false;
    owner.attach(new Watched(&owner, &sawEmpty));
    step(owner);
    EXPECT_TRUE(sawEmpty);
    EXPECT_FALSE(owner);
  }
}

TEST_F(OwnersTest, ComPtrQueryHelpersAnswerTheTableAndReleaseWhatTheyHeld) {
  tv::ComPtr<IStream> s;
  ASSERT_EQ(S_OK, MakeProbe(s.put()));
  tv::ComPtr<ISequentialStream> seq = s.try_query<ISequentialStream>(IID_ISequentialStream);
  ASSERT_TRUE(seq);
  EXPECT_EQ(static_cast<ISequentialStream*>(s.get()), seq.get());
  tv::ComPtr<IUnknown> unknown;
  ASSERT_EQ(S_OK, s.query(IID_IUnknown, unknown));
  EXPECT_EQ(static_cast<IUnknown*>(s.get()), unknown.get());
  // A refused query leaves the out-owner empty, having released what it held.
  ASSERT_EQ(S_OK, s.query(IID_IUnknown, unknown));
  EXPECT_EQ(E_NOINTERFACE, s.query(IID_IMalloc, unknown));
  EXPECT_FALSE(unknown);
  EXPECT_FALSE(s.try_query<IMalloc>(IID_IMalloc));
  IMalloc* m = reinterpret_cast<IMalloc*>(&s);  // any non-null value: must be overwritten
  EXPECT_EQ(E_NOINTERFACE, s.query_to(IID_IMalloc, &m));
  EXPECT_EQ(nullptr, m);
  tv::ComPtr<IStream> empty;
  EXPECT_EQ(E_POINTER, empty.query(IID_IUnknown, unknown));
  // Widening copy to IUnknown shares the reference.
  tv::ComPtr<IUnknown> wide = seq;
  EXPECT_EQ(static_cast<IUnknown*>(seq.get()), wide.get());
}

TEST_F(OwnersTest, MapiBuffersAndRowSetsAreFreedOnceWhateverTheOwnerDoes) {
  {
    tv::UniqueMapiBuffer<SPropValue> props;
    ASSERT_EQ(S_OK, MAPIAllocateBuffer(2 * sizeof(SPropValue), props.put_void()));
    void* more = nullptr;
    ASSERT_EQ(S_OK, MAPIAllocateMore(64, props.get(), &more));  // freed with its root
    props[1].ulPropTag = PR_SUBJECT;
    EXPECT_EQ(ULONG(PR_SUBJECT), props.get()[1].ulPropTag);
    EXPECT_EQ(buffers0_ + 1, tv::seams::MapiLiveBuffers());
    // put() again: the first buffer goes before the second comes.
    ASSERT_EQ(S_OK, MAPIAllocateBuffer(16, props.put_void()));
    EXPECT_EQ(buffers0_ + 1, tv::seams::MapiLiveBuffers());
    tv::UniqueMapiBuffer<SPropValue> moved = std::move(props);
    EXPECT_FALSE(props);  // NOLINT
    EXPECT_TRUE(moved);
    SPropValue* raw = moved.detach();
    EXPECT_EQ(buffers0_ + 1, tv::seams::MapiLiveBuffers());
    moved.attach(raw);
  }
  EXPECT_EQ(buffers0_, tv::seams::MapiLiveBuffers());
  {
    tv::UniqueRowSet rows;
    ASSERT_EQ(S_OK, MAPIAllocateBuffer(ULONG(CbNewSRowSet(2)), rows.put_void()));
    rows->cRows = 2;
    for (ULONG i = 0; i < 2; ++i) {
      rows->aRow[i] = SRow{};
      ASSERT_EQ(S_OK, MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&rows->aRow[i].lpProps)));
      rows->aRow[i].cValues = 1;
    }
    EXPECT_EQ(buffers0_ + 3, tv::seams::MapiLiveBuffers());
  }
  EXPECT_EQ(buffers0_, tv::seams::MapiLiveBuffers());  // the rows' values went with the set
}

TEST_F(OwnersTest, BstrVariantAndTaskMemoryOwners) {
  tv::UniqueBstr text(SysAllocString(u"hello"));
  EXPECT_EQ(5u, text.length());
  BSTR taken = text.detach();
  EXPECT_FALSE(text);
  EXPECT_EQ(0u, text.length());
  text.attach(taken);
  *text.put() = SysAllocString(u"again");  // the first string is freed by put()
  EXPECT_EQ(std::u16string(u"again"), std::u16string(text.get()));

  tv::UniqueVariant v;
  EXPECT_EQ(VT_EMPTY, v.vt());
  VARIANT* out = v.put();
  out->vt = VT_BSTR;
  out->bstrVal = SysAllocString(u"value");
  tv::UniqueVariant copy;
  ASSERT_EQ(S_OK, copy.copy_from(*v.get()));
  EXPECT_EQ(VT_BSTR, copy.vt());
  EXPECT_NE(v->bstrVal, copy->bstrVal);  // a deep copy
  EXPECT_EQ(VT_EMPTY, v.put()->vt);       // put() cleared the string
  VARIANT raw = copy.detach();
  EXPECT_EQ(VT_EMPTY, copy.vt());
  v.attach(raw);
  EXPECT_EQ(VT_EMPTY, raw.vt);  // the contents moved; raw owns nothing
  tv::UniqueVariant moved = std::move(v);
  EXPECT_EQ(VT_BSTR, moved.vt());
  EXPECT_EQ(VT_EMPTY, v.vt());  // NOLINT
  VARIANT target;
  VariantInit(&target);
  ASSERT_EQ(S_OK, moved.copy_to(&target));
  EXPECT_EQ(std::u16string(u"value"), std::u16string(target.bstrVal));
  VariantClear(&target);

  tv::UniqueTaskMem<WCHAR> mem(static_cast<WCHAR*>(CoTaskMemAlloc(8 * sizeof(WCHAR))));
  ASSERT_TRUE(mem);
  mem[0] = u'x';
  EXPECT_EQ(u'x', *mem.get());
  *mem.put_void() = CoTaskMemAlloc(4);  // the first block is freed by put()
  ASSERT_TRUE(mem);
  mem.reset();
  EXPECT_FALSE(mem);
  // Under the sanitizer stage, anything these owners failed to free is a reported leak.
}

// ---- the object base --------------------------------------------------------------------------

TEST_F(OwnersTest, ObjectAnswersItsTableCountsAtomicallyAndGoesAtZero) {
  auto* p = new Probe;
  EXPECT_EQ(live0_ + 1, g_live.load());
  struct Case {
    const IID* iid;
    HRESULT hr;
    void* expected;
  } cases[] = {
      {&IID_IUnknown, S_OK, static_cast<IUnknown*>(static_cast<IStream*>(p))},
      {&IID_IStream, S_OK, static_cast<IStream*>(p)},
      {&IID_ISequentialStream, S_OK, static_cast<ISequentialStream*>(p)},
      {&IID_IMalloc, E_NOINTERFACE, nullptr},
      {&IID_IStorage, E_NOINTERFACE, nullptr},
  };
  for (const Case& c : cases) {
    void* out = p;
    EXPECT_EQ(c.hr, p->QueryInterface(*c.iid, &out));
    EXPECT_EQ(c.expected, out);
    if (out) static_cast<IUnknown*>(out)->Release();
  }
  EXPECT_EQ(E_POINTER, p->QueryInterface(IID_IUnknown, nullptr));
  EXPECT_EQ(2u, p->AddRef());
  EXPECT_EQ(1u, p->Release());
  EXPECT_EQ(0u, p->Release());
  EXPECT_EQ(live0_, g_live.load());
}

namespace {
// An aggregable object and an outer object that aggregates it.
class Aggregated final : public tv::com::Aggregable<Aggregated, ISequentialStream> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {
        tv::com::Entry<Aggregated, ISequentialStream>(IID_ISequentialStream), {}};
    return table;
  }
  explicit Aggregated(IUnknown* outer) : Aggregable(outer, &g_live) {}
  HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG*) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
};

class Outer final : public tv::com::StaticObject<Outer, IMalloc> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {tv::com::Entry<Outer, IMalloc>(IID_IMalloc), {}};
    return table;
  }
  void* STDMETHODCALLTYPE Alloc(SIZE_T) override { return nullptr; }
  void* STDMETHODCALLTYPE Realloc(void*, SIZE_T) override { return nullptr; }
  void STDMETHODCALLTYPE Free(void*) override {}
  SIZE_T STDMETHODCALLTYPE GetSize(void*) override { return 0; }
  int STDMETHODCALLTYPE DidAlloc(void*) override { return 0; }
  void STDMETHODCALLTYPE HeapMinimize() override {}
};
}  // namespace

TEST_F(OwnersTest, AggregableDelegatesToItsOuterObjectAndStaticObjectsNeverGo) {
  Outer outer;
  auto* inner = new Aggregated(&outer);
  IUnknown* innerUnknown = inner->InnerUnknown();
  // The inner unknown answers itself for IUnknown and the inner interfaces through the outer.
  void* out = nullptr;
  ASSERT_EQ(S_OK, innerUnknown->QueryInterface(IID_ISequentialStream, &out));
  auto* seq = static_cast<ISequentialStream*>(out);
  EXPECT_EQ(S_FALSE, seq->Read(nullptr, 0, nullptr));
  // The interface's IUnknown is the outer object's: its queries see the outer table.
  ASSERT_EQ(S_OK, seq->QueryInterface(IID_IMalloc, &out));
  EXPECT_EQ(static_cast<IMalloc*>(&outer), out);
  EXPECT_EQ(E_NOINTERFACE, seq->QueryInterface(IID_ISequentialStream, &out));
  seq->Release();  // goes to the outer object: the inner object stays
  EXPECT_EQ(live0_ + 1, g_live.load());
  ASSERT_EQ(S_OK, innerUnknown->QueryInterface(IID_IUnknown, &out));
  EXPECT_EQ(innerUnknown, out);
  EXPECT_EQ(1u, innerUnknown->Release());
  EXPECT_EQ(0u, innerUnknown->Release());
  EXPECT_EQ(live0_, g_live.load());

  // Stand-alone, the object controls itself.
  auto* alone = new Aggregated(nullptr);
  ASSERT_EQ(S_OK, alone->InnerUnknown()->QueryInterface(IID_ISequentialStream, &out));
  auto* s = static_cast<ISequentialStream*>(out);
  ASSERT_EQ(S_OK, s->QueryInterface(IID_IUnknown, &out));
  EXPECT_EQ(alone->InnerUnknown(), out);
  static_cast<IUnknown*>(out)->Release();
  s->Release();
  EXPECT_EQ(0u, alone->InnerUnknown()->Release());
  EXPECT_EQ(live0_, g_live.load());

  // The one task allocator is the same object for COM and for MAPI.
  IMalloc* task = nullptr;
  ASSERT_EQ(S_OK, CoGetMalloc(MEMCTX_TASK, &task));
  EXPECT_EQ(task, MAPIGetDefaultMalloc());
  task->Release();
  task->Release();
  ASSERT_EQ(S_OK, task->QueryInterface(IID_IUnknown, &out));
  EXPECT_EQ(static_cast<IUnknown*>(task), out);
}

namespace {
// An object whose table passes IID_IMalloc on to another object, as a wrapper does for an
// aggregated inner object; the delegate's answer is chosen per case.
class Delegating final : public tv::com::Object<Delegating, ISequentialStream> {
 public:
  static const tv::com::InterfaceEntry* Interfaces() {
    static constexpr tv::com::InterfaceEntry table[] = {
        tv::com::Entry<Delegating, ISequentialStream>(IID_ISequentialStream),
        {&IID_IMalloc, nullptr,
         [](void* self, REFIID iid, void** ppv) -> HRESULT {
           auto* me = static_cast<Delegating*>(self);
           if (me->answer_ == S_OK) return me->delegate_.QueryInterface(iid, ppv);
           *ppv = me;  // a careless delegate that writes its [out] argument before failing
           return me->answer_;
         }},
        {}};
    return table;
  }
  Delegating() : Object(&g_live) {}
  HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT answer_ = S_OK;
  Outer delegate_;
};
}  // namespace

// The one table lookup of every object framework: delegating entries, their failures, and the
// identity an aggregating wrapper names for IUnknown.
TEST_F(OwnersTest, QueryByTableDelegatesAndAnswersTheNamedIdentity) {
  tv::ComPtr<Delegating> d = tv::Adopt(new Delegating);
  struct Case {
    const char* what;
    HRESULT answer;
    const IID* iid;
    IUnknown* identity;
    HRESULT hr;
    void* expected;
  };
  Outer other;
  const Case cases[] = {
      {"delegated", S_OK, &IID_IMalloc, nullptr, S_OK, static_cast<IMalloc*>(&d->delegate_)},
      {"delegate fails", E_ACCESSDENIED, &IID_IMalloc, nullptr, E_ACCESSDENIED, nullptr},
      {"own entry", S_OK, &IID_ISequentialStream, nullptr, S_OK, static_cast<ISequentialStream*>(d.get())},
      {"first entry is the identity", S_OK, &IID_IUnknown, nullptr, S_OK, static_cast<ISequentialStream*>(d.get())},
      {"named identity", S_OK, &IID_IUnknown, &other, S_OK, static_cast<IUnknown*>(&other)},
      {"named identity, other IID", S_OK, &IID_ISequentialStream, &other, S_OK,
       static_cast<ISequentialStream*>(d.get())},
      {"not listed", S_OK, &IID_IStream, nullptr, E_NOINTERFACE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d->answer_ = c.answer;
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(c.hr, tv::com::QueryByTable(d.get(), Delegating::Interfaces(), *c.iid, &out, c.identity));
    EXPECT_EQ(c.expected, out);
    if (out) static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(2u, d->AddRef()) << "a failed or answered query leaves the count as it was";
    d->Release();
  }
  EXPECT_EQ(E_POINTER, tv::com::QueryByTable(d.get(), Delegating::Interfaces(), IID_IUnknown, nullptr));
}
