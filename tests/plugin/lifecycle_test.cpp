// The navigator object: messaging initialisation and its one log entry, destruction, the module
// lock count, interface identity, and a navigator that was never opened.
#include "fixture.h"

namespace navtest {
namespace {

const char16_t kInitFailure[] = u"MAPIInitialize with MAPI_NO_COINIT and MAPI_MULTITHREAD_NOTIFICATIONS failed.";

using Lifecycle = NavigatorTest;

TEST_F(Lifecycle, FirstInitialisationSucceedsWithoutEntryAndIsBalancedByDestruction) {
  std::vector<bool> nullArgument;
  tv::seams::mapi().MAPIInitialize = [&](LPVOID init) {
    nullArgument.push_back(init == nullptr);
    return S_OK;
  };
  const long initBefore = tv::seams::MapiInitCount();
  const LONG lockBefore = trelvane::ModuleLockCount();
  {
    Navigator nav;
    EXPECT_EQ(std::vector<bool>{true}, nullArgument);
    EXPECT_EQ(initBefore + 1, tv::seams::MapiInitCount());
    EXPECT_EQ(lockBefore + 1, trelvane::ModuleLockCount());
  }
  EXPECT_EQ(initBefore, tv::seams::MapiInitCount());
  EXPECT_EQ(lockBefore, trelvane::ModuleLockCount());
  EXPECT_EQ(1, tv::seams::mapi().uninitializeCalls);
  EXPECT_TRUE(Log().empty());
}

TEST_F(Lifecycle, SecondAttemptUsesVersion0AndFlags9AndLogsNothingWhenItSucceeds) {
  std::vector<std::pair<ULONG, ULONG>> records;  // version, flags of each non-null attempt
  int nullAttempts = 0;
  tv::seams::mapi().MAPIInitialize = [&](LPVOID init) -> HRESULT {
    if (!init) {
      ++nullAttempts;
      return MAPI_E_CALL_FAILED;
    }
    const MAPIINIT_0* r = static_cast<const MAPIINIT_0*>(init);
    records.emplace_back(r->ulVersion, r->ulFlags);
    return S_OK;
  };
  {
    Navigator nav;
    EXPECT_EQ(1, nullAttempts);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(0u, records[0].first);
    EXPECT_EQ(9u, records[0].second);
    EXPECT_EQ(2, tv::seams::mapi().initializeCalls);
  }
  EXPECT_EQ(1, tv::seams::mapi().uninitializeCalls);
  EXPECT_TRUE(Log().empty());
}

TEST_F(Lifecycle, BothAttemptsFailingLogOneEntryWithTheSecondCodeAndTheNavigatorStillWorks) {
  const HRESULT firstCode = MAPI_E_CALL_FAILED;
  const HRESULT secondCode = MAPI_E_NOT_INITIALIZED;
  tv::seams::mapi().MAPIInitialize = [&](LPVOID init) { return init ? secondCode : firstCode; };
  const std::string path = Write("m.msg", SampleMessage());
  {
    Navigator nav;
    ASSERT_NE(nullptr, nav.get());
    ExpectOneEntry(u"CMsgFile::CMsgFile", kInitFailure, secondCode, 8192);
    // The navigator goes on to the open; the platform decides how that fares.
    const HRESULT hr = nav.Open(path);
    EXPECT_TRUE(hr == S_OK || hr == E_MSG_OPEN) << std::hex << hr;
  }
  // MAPIUninitialize is called even though no initialisation took hold.
  EXPECT_EQ(1, tv::seams::mapi().uninitializeCalls);
}

TEST_F(Lifecycle, AnsweredInterfacesShareOneIdentity) {
  Navigator nav;
  tv::ComPtr<IUnknown> unknown;
  tv::ComPtr<IMsgFile> msgFile;
  tv::ComPtr<IOrbelFileNavigator> navigator;
  ASSERT_EQ(S_OK, nav.unknown()->QueryInterface(IID_IUnknown, unknown.put_void()));
  ASSERT_EQ(S_OK, nav.unknown()->QueryInterface(IID_IMsgFile, msgFile.put_void()));
  ASSERT_EQ(S_OK, nav.unknown()->QueryInterface(IID_IOrbelFileNavigator, navigator.put_void()));
  tv::ComPtr<IUnknown> fromNavigator;
  ASSERT_EQ(S_OK, navigator->QueryInterface(IID_IUnknown, fromNavigator.put_void()));
  EXPECT_EQ(unknown, fromNavigator);
  EXPECT_EQ(nav.unknown(), unknown.get());

  void* other = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(E_NOINTERFACE, nav.unknown()->QueryInterface(IID_IOrbelFileFormat, &other));
  EXPECT_EQ(nullptr, other);
  EXPECT_EQ(E_NOINTERFACE, nav.unknown()->QueryInterface(IID_IClassFactory, &other));

  fromNavigator.reset();
  navigator.reset();
  msgFile.reset();
  // Left: the holder's reference and `unknown`; each answered interface counted the one object.
  EXPECT_EQ(3u, unknown->AddRef());
  EXPECT_EQ(2u, unknown->Release());
  unknown.reset();
  nav.Release();
}

// A navigator that was never opened, made plain or aggregated: every record reaching the value
// step is not found, nothing is accepted, Save has nothing to do, and destruction releases
// nothing but still uninitialises once.
class Outer final : public IUnknown {
 public:
  STDMETHOD(QueryInterface)(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  ULONG refs = 1;
};

void ExpectNeverOpenedBehaviour(IOrbelFileNavigator* nav) {
  Records r;
  r.Add("SUBJECT");
  r.Add("ATTACHMENTS");
  r.Add("BODY");
  r.Add("3604511");
  EXPECT_EQ(S_OK, nav->GetValues(0, 0, 0, r.count(), r.data()));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(0, r[i].handled) << i;
    EXPECT_EQ(VT_I4, r[i].value.vt) << i;
  }
  Records w;
  w.AddText("SUBJECT", u"new");
  EXPECT_EQ(S_OK, nav->SetValues(0, 0, 0, w.count(), w.data(), 0));
  EXPECT_EQ(0, w[0].handled);
  EXPECT_EQ(S_OK, nav->Save());
  EXPECT_EQ(0, tv::seams::mapi().setPropsCalls);
  EXPECT_EQ(0, tv::seams::mapi().saveChangesCalls);
}

TEST_F(Lifecycle, NeverOpenedPlainNavigator) {
  const long objects = tv::seams::MapiLiveObjects();
  {
    Navigator nav;
    ExpectNeverOpenedBehaviour(nav.get());
    EXPECT_EQ(nullptr, nav->Message());
  }
  EXPECT_EQ(objects, tv::seams::MapiLiveObjects());
  EXPECT_EQ(1, tv::seams::mapi().uninitializeCalls);
}

TEST_F(Lifecycle, NeverOpenedAggregatedNavigator) {
  Outer outer;
  IUnknown* inner = nullptr;
  const LONG lockBefore = trelvane::ModuleLockCount();
  ASSERT_EQ(S_OK, CComCreator<CComAggObject<CMsgFile>>::CreateInstance(&outer, IID_IUnknown,
                                                                        reinterpret_cast<void**>(&inner)));
  EXPECT_EQ(lockBefore + 1, trelvane::ModuleLockCount());
  tv::ComPtr<IOrbelFileNavigator> nav;
  ASSERT_EQ(S_OK, inner->QueryInterface(IID_IOrbelFileNavigator, nav.put_void()));
  EXPECT_EQ(2u, outer.refs);  // the interface counts the outer object
  ExpectNeverOpenedBehaviour(nav.get());
  nav.reset();  // through the outer object
  EXPECT_EQ(0u, inner->Release());
  EXPECT_EQ(lockBefore, trelvane::ModuleLockCount());
  EXPECT_EQ(1, tv::seams::mapi().uninitializeCalls);
}

}  // namespace
}  // namespace navtest
