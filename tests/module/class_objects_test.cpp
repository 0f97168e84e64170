// The module's class objects, instances and unload test, through the entry points linked into
// this program (the same code that Trelvane.so carries).
#include <gtest/gtest.h>

#include "module/app.h"
#include "module/module.h"
#include "module_test_util.h"
#include "plugin/module_lock.h"
#include "plugin/msg_file.h"
#include "plugin/msg_format.h"

// Drives the module through its exported entry points and checks who keeps it loaded. A request
// for a class object fills that class's slot in ObjectMap, and later requests get the same object;
// the slot's own reference does not count as a module lock, while client references, instances and
// LockServer calls do. The fixture empties the slots with _Module.Term and refills the module
// state with _Module.Init around the tests, since the table and the lock count are shared by the
// whole process. The tests then follow creation, aggregation, marshaling and shutdown, mostly by
// comparing lock counts and reference counts.
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow(void);

namespace {

// The proxy/stub class id is IMsgFormat's identifier.
const CLSID& ProxyStubClsid() { return IID_IMsgFormat; }

class ClassObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start from a module just loaded: empty class-object slots, nothing alive.
    _Module.Term();
    _Module.Init(ObjectMap, theApp.m_hInstance, &LIBID_TRELVANELib);
    // The tests compare the lock count with absolute values such as 0 and 1, so a count left over
    // from elsewhere must stop the test here.
    ASSERT_EQ(0, trelvane::ModuleLockCount());
  }
  void TearDown() override {
    // Term drops the references the table holds, and Init makes the module usable for whatever
    // runs next. The lock count is read last, so what remains can only come from references or
    // locks a test did not give back.
    _Module.Term();
    _Module.Init(ObjectMap, theApp.m_hInstance, &LIBID_TRELVANELib);
    EXPECT_EQ(0, trelvane::ModuleLockCount()) << "a test left a module lock behind";
  }
  // Goes through the exported entry point, so the first call for a class also fills its ObjectMap
  // slot. A failure is recorded but does not stop the test; the caller then gets whatever pointer
  // the call left.
  static tv::ComPtr<IClassFactory> Factory(REFCLSID clsid) {
    tv::ComPtr<IClassFactory> cf;
    EXPECT_EQ(S_OK, DllGetClassObject(clsid, IID_IClassFactory, cf.put_void()));
    return cf;
  }
};

TEST_F(ClassObjects, SameClassObjectTwiceCreatedOnce) {
  for (const CLSID* clsid : {&CLSID_MsgFile, &CLSID_MsgFormat}) {
    // Row 0 of ObjectMap is MsgFile and row 1 is MsgFormat. The other tests here index the table
    // directly by the same order, so reordering the map breaks them.
    const size_t row = clsid == &CLSID_MsgFile ? 0 : 1;
    EXPECT_EQ(nullptr, ObjectMap[row].pCF.load());
    tv::ComPtr<IClassFactory> a = Factory(*clsid);
    // A borrowed pointer for comparison only: loading the slot adds no reference, so it must not
    // be released.
    IUnknown* cached = ObjectMap[row].pCF.load();
    ASSERT_NE(nullptr, cached);
    tv::ComPtr<IClassFactory> b = Factory(*clsid);
    EXPECT_EQ(a, b);
    EXPECT_EQ(cached, ObjectMap[row].pCF.load()) << "the second request made a new class object";
    b.reset();
    a.reset();
  }
  EXPECT_NE(ObjectMap[0].pCF.load(), ObjectMap[1].pCF.load());
}

TEST_F(ClassObjects, MissingInterfaceLeavesTheClassObjectCached) {
  // The value 0x1 is a marker that is never dereferenced. Finding null afterwards proves that the
  // call cleared the result itself, which a pointer starting as null could not show.
  void* p = reinterpret_cast<void*>(0x1);
  // The class exists but its class object does not offer IMsgFile. The object is created and
  // cached before the interface query fails, so the slot is filled although the caller gets
  // nothing.
  EXPECT_EQ(E_NOINTERFACE, DllGetClassObject(CLSID_MsgFile, IID_IMsgFile, &p));
  EXPECT_EQ(nullptr, p);
  IUnknown* cached = ObjectMap[0].pCF.load();
  ASSERT_NE(nullptr, cached);
  EXPECT_EQ(0, trelvane::ModuleLockCount()) << "only the table holds the class object";
  tv::ComPtr<IClassFactory> cf = Factory(CLSID_MsgFile);
  tv::ComPtr<IUnknown> identity;
  // The slot holds an IUnknown pointer, and an IClassFactory pointer to the same object may differ
  // from it. COM guarantees a stable address only for IUnknown, so identity is compared through
  // that interface.
  ASSERT_EQ(S_OK, cf->QueryInterface(IID_IUnknown, identity.put_void()));
  EXPECT_EQ(cached, identity.get());
}

TEST_F(ClassObjects, UnknownClassIdAndNullResult) {
  const CLSID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(other, IID_IClassFactory, &p));
  EXPECT_EQ(nullptr, p);
  // The interface identifiers of the two classes are not class ids either (IMsgFormat's is the
  // proxy/stub class's, which is covered below).
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(IID_IMsgFile, IID_IClassFactory, &p));
  EXPECT_EQ(E_POINTER, DllGetClassObject(CLSID_MsgFile, IID_IClassFactory, nullptr));
  // None of the refused requests, not even the one with a valid class id and a null result
  // pointer, got as far as creating a class object.
  EXPECT_EQ(nullptr, ObjectMap[0].pCF.load());
  EXPECT_EQ(nullptr, ObjectMap[1].pCF.load());
}

TEST_F(ClassObjects, ProxyStubClassIdIsServedByTheProxyStubPart) {
  tv::ComPtr<IUnknown> ps;
  ASSERT_EQ(S_OK, DllGetClassObject(ProxyStubClsid(), IID_IPSFactoryBuffer, ps.put_void()));
  ASSERT_NE(nullptr, ps.get());
  tv::ComPtr<IClassFactory> notAFactory;
  EXPECT_EQ(E_NOINTERFACE, ps->QueryInterface(IID_IClassFactory, notAFactory.put_void()));
  // The proxy/stub class has no row in the table, so serving it must leave both slots empty.
  EXPECT_EQ(nullptr, ObjectMap[0].pCF.load());
  EXPECT_EQ(nullptr, ObjectMap[1].pCF.load());
  // A held proxy/stub factory keeps the module loaded, though the lock count is 0.
  EXPECT_EQ(0, trelvane::ModuleLockCount());
  EXPECT_EQ(S_FALSE, DllCanUnloadNow());
  ps.reset();
  EXPECT_EQ(S_OK, DllCanUnloadNow());
}

TEST_F(ClassObjects, CanUnloadNowFollowsClientReferences) {
  EXPECT_EQ(S_OK, DllCanUnloadNow());
  // From here the class object has two holders, the slot and cf. Only cf counts: the answer turns
  // to S_FALSE while it is held and back to S_OK after the reset, although the slot stays filled.
  tv::ComPtr<IClassFactory> cf = Factory(CLSID_MsgFormat);
  EXPECT_EQ(S_FALSE, DllCanUnloadNow());
  cf.reset();
  EXPECT_EQ(S_OK, DllCanUnloadNow()) << "the table's own reference must not keep the module";
}

TEST_F(ClassObjects, LockServerPairs) {
  tv::ComPtr<IClassFactory> cf = Factory(CLSID_MsgFile);
  EXPECT_EQ(S_OK, cf->LockServer(TRUE));
  EXPECT_EQ(S_OK, cf->LockServer(TRUE));
  // A held class object blocks unloading by itself, so it has to be released before each unload
  // check for the answer to depend on the server locks alone. The locks go 2, 1, 0, and only the
  // last gives S_OK.
  cf.reset();
  EXPECT_EQ(S_FALSE, DllCanUnloadNow());
  // The locks belong to the module and not to the pointer they were taken through, so an unlock
  // may come from a class object requested later.
  cf = Factory(CLSID_MsgFile);
  EXPECT_EQ(S_OK, cf->LockServer(FALSE));
  cf.reset();
  EXPECT_EQ(S_FALSE, DllCanUnloadNow()) << "one lock is still held";
  cf = Factory(CLSID_MsgFile);
  EXPECT_EQ(S_OK, cf->LockServer(FALSE));
  cf.reset();
  EXPECT_EQ(S_OK, DllCanUnloadNow());
}

TEST_F(ClassObjects, LiveNavigatorKeepsTheModuleAfterTheFormatObjectGoes) {
  tv::ComPtr<IClassFactory> cf = Factory(CLSID_MsgFormat);
  tv::ComPtr<IOrbelFileFormat> format;
  ASSERT_EQ(S_OK, cf->CreateInstance(nullptr, IID_IOrbelFileFormat, format.put_void()));
  cf.reset();
  // A navigator the format object makes directly, not through the class object of MsgFile.
  CComObject<CMsgFile>* created = nullptr;
  ASSERT_EQ(S_OK, CComObject<CMsgFile>::CreateInstance(&created));
  tv::ComPtr<CComObject<CMsgFile>> nav(created);  // CreateInstance hands over no reference
  // With the class object and the format object both released, the navigator is the one holder
  // left, which is why the lock count below is exactly 1.
  format.reset();
  EXPECT_EQ(nullptr, ObjectMap[0].pCF.load()) << "the navigator came without the MsgFile class object";
  EXPECT_EQ(1, trelvane::ModuleLockCount());
  EXPECT_EQ(S_FALSE, DllCanUnloadNow());
  nav.reset();
  EXPECT_EQ(S_OK, DllCanUnloadNow());
}

TEST_F(ClassObjects, CreateInstanceArguments) {
  for (const CLSID* clsid : {&CLSID_MsgFile, &CLSID_MsgFormat}) {
    tv::ComPtr<IClassFactory> cf = Factory(*clsid);
    tv::test::CountingOuter outer;
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(E_POINTER, cf->CreateInstance(nullptr, IID_IUnknown, nullptr));
    // The class does implement this interface, so the refusal below can only come from the outer
    // object: an aggregated creation may ask for nothing but IUnknown.
    const IID& own = clsid == &CLSID_MsgFile ? IID_IMsgFile : IID_IMsgFormat;
    EXPECT_EQ(CLASS_E_NOAGGREGATION, cf->CreateInstance(&outer, own, &p));
    EXPECT_EQ(nullptr, p);
    p = reinterpret_cast<void*>(0x1);
    // An interface the class lacks destroys the new object again.
    EXPECT_EQ(E_NOINTERFACE, cf->CreateInstance(nullptr, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(1, trelvane::ModuleLockCount()) << "only the held class object counts";
    // The refusal must come before the outer object is touched, so it has seen no AddRef at all.
    EXPECT_EQ(0u, outer.addRefs.load());
    cf.reset();
  }
}

// Aggregation: the inner unknown is its own identity, and every other interface of the inner
// object passes its counting to the outer object.
TEST_F(ClassObjects, AggregatedInstances) {
  // A class and an interface its aggregated instance must supply. IMarshal has a case of its own
  // because the format object gets it from the free-threaded marshaler.
  struct Case {
    const CLSID* clsid;
    const IID* itf;
  };
  for (const Case& c : {Case{&CLSID_MsgFile, &IID_IOrbelFileNavigator}, Case{&CLSID_MsgFormat, &IID_IOrbelFileFormat},
                        Case{&CLSID_MsgFormat, &IID_IMarshal}}) {
    SCOPED_TRACE(c.itf == &IID_IMarshal ? "IMarshal" : "host interface");
    tv::ComPtr<IClassFactory> cf = Factory(*c.clsid);
    tv::test::CountingOuter outer;
    IUnknown* inner = nullptr;
    // This is the inner object's own unknown, the one pointer whose counting is not passed to the
    // outer object. The test must keep it to control the inner object's lifetime.
    ASSERT_EQ(S_OK, cf->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
    cf.reset();
    EXPECT_EQ(1, trelvane::ModuleLockCount()) << "the aggregated instance holds the module";
    const ULONG outerRefsAfterCreate = outer.addRefs.load();

    IUnknown* again = nullptr;
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)));
    EXPECT_EQ(inner, again);
    again->Release();
    EXPECT_EQ(outerRefsAfterCreate, outer.addRefs.load()) << "the inner unknown counts itself";

    IUnknown* itf = nullptr;
    ASSERT_EQ(S_OK, inner->QueryInterface(*c.itf, reinterpret_cast<void**>(&itf)));
    EXPECT_NE(static_cast<void*>(inner), static_cast<void*>(itf));
    const ULONG added = outer.addRefs.load();
    // At least one AddRef must reach the outer object; the exact number is left open, and the
    // count read here becomes the base for the exact checks that follow.
    EXPECT_GT(added, outerRefsAfterCreate) << "the interface handed out must count the outer object";
    itf->AddRef();
    EXPECT_EQ(added + 1, outer.addRefs.load());
    const ULONG released = outer.releases.load();
    // Two releases balance the query and the extra AddRef. Using itf afterwards still works
    // because inner keeps the object alive and the outer object lives on the stack.
    itf->Release();
    itf->Release();
    EXPECT_EQ(released + 2, outer.releases.load());
    // Its IUnknown is the outer object's.
    IUnknown* viaItf = nullptr;
    ASSERT_EQ(S_OK, itf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaItf)));
    EXPECT_EQ(static_cast<IUnknown*>(&outer), viaItf);

    // The inner count was untouched by the traffic through itf, so a single Release must bring it
    // to 0, destroy the object and give back its module lock.
    EXPECT_EQ(0u, inner->Release());
    EXPECT_EQ(0, trelvane::ModuleLockCount());
  }
}

TEST_F(ClassObjects, MarshalerOnTheFormatObjectOnly) {
  struct Case {
    const CLSID* clsid;
    HRESULT expected;
  };
  for (const Case& c : {Case{&CLSID_MsgFormat, S_OK}, Case{&CLSID_MsgFile, E_NOINTERFACE}}) {
    tv::ComPtr<IClassFactory> cf = Factory(*c.clsid);
    IUnknown* obj = nullptr;
    ASSERT_EQ(S_OK, cf->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&obj)));
    cf.reset();
    {
      // The inner scope ends this reference before obj is released; otherwise the Release that
      // follows could not answer 0.
      tv::ComPtr<IMarshal> m;
      EXPECT_EQ(c.expected, obj->QueryInterface(IID_IMarshal, m.put_void()));
      if (m) {
        // The marshaler's IMarshal belongs to the format object: same identity.
        tv::ComPtr<IUnknown> identity;
        ASSERT_EQ(S_OK, m->QueryInterface(IID_IUnknown, identity.put_void()));
        EXPECT_EQ(obj, identity.get());
        CLSID unmarshal = {};
        EXPECT_EQ(S_OK, m->GetUnmarshalClass(IID_IOrbelFileFormat, nullptr, 0, nullptr, 0, &unmarshal));
        EXPECT_TRUE(IsEqualCLSID(CLSID_InProcFreeMarshaler, unmarshal));
      } else {
        EXPECT_EQ(nullptr, m.get());
      }
    }
    EXPECT_EQ(0u, obj->Release());
  }
}

TEST_F(ClassObjects, MarshalerFailureDestroysTheFormatObject) {
  const HRESULT failure = E_ACCESSDENIED;
  // Makes the marshaler's creation fail, so an instance is abandoned halfway through its
  // construction. The lambda refers to the local failure, so it must not be called after this test
  // returns.
  tv::seams::comhost().CoCreateFreeThreadedMarshaler = [&](LPUNKNOWN, LPUNKNOWN* out) {
    *out = nullptr;
    return failure;
  };
  tv::ComPtr<IClassFactory> cf = Factory(CLSID_MsgFormat);
  tv::test::CountingOuter outer;
  // Runs the plain and the aggregated creation, which build different wrappers. Both must pass the
  // marshaler's error code on unchanged and drop the lock taken for the unfinished object.
  for (IUnknown* o : {static_cast<IUnknown*>(nullptr), static_cast<IUnknown*>(&outer)}) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(failure, cf->CreateInstance(o, IID_IUnknown, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(1, trelvane::ModuleLockCount()) << "only the held class object counts";
  }
  cf.reset();
}

TEST_F(ClassObjects, ShutDownReleasesEachCachedClassObjectOnce) {
  // Raw references: what is checked is the count each answers.
  IClassFactory* file = Factory(CLSID_MsgFile).detach();
  IClassFactory* format = Factory(CLSID_MsgFormat).detach();
  // Each class object has two references at this point, one from the slot and one from the caller.
  // Term must take away exactly one.
  _Module.Term();
  EXPECT_EQ(nullptr, ObjectMap[0].pCF.load());
  EXPECT_EQ(nullptr, ObjectMap[1].pCF.load());
  // Each class object now has our reference alone: the next AddRef answers 2, and the last
  // Release 0.
  for (IClassFactory* cf : {file, format}) {
    EXPECT_EQ(2u, cf->AddRef());
    EXPECT_EQ(1u, cf->Release());
    EXPECT_EQ(0u, cf->Release());
  }
  EXPECT_EQ(0, trelvane::ModuleLockCount());
}

}  // namespace
