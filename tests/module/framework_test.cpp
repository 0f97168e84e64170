// The instance wrappers' lifetime rules, on a small class of the test's own.
#include <gtest/gtest.h>

#include <new>

#include "plugin/com_framework.h"
#include "plugin/module_lock.h"

namespace {

// Tests how the framework's wrappers create, count and destroy an object, using a probe class that
// records its own life in g_log. A test sets the failure it wants in the log, creates a CProbe
// through the creator class or CComObject, and then compares the log and the module lock count
// with what the lifetime rules demand. The log is global because the framework constructs the
// probe without arguments, so it must be reset before each creation whose numbers are checked.
interface IProbe : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Ping() = 0;
};
const IID IID_IProbe = {0x1F2E3D4C, 0x5B6A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF1}};

struct ProbeLog {
  int constructed = 0;
  int destroyed = 0;
  // Both values are captured inside FinalRelease, since the object is gone by the time a test
  // could look.
  LONG refDuringRelease = 0;
  LONG lockDuringRelease = 0;
  HRESULT finalConstruct = S_OK;
  bool throwInConstructor = false;
};
ProbeLog g_log;

class CProbe : public CComObjectRootEx<CComMultiThreadModel>, public IProbe {
 public:
  DECLARE_AGGREGATABLE(CProbe)
  BEGIN_COM_MAP(CProbe)
  COM_INTERFACE_ENTRY(IProbe)
  END_COM_MAP()

  CProbe() {
    // Throws before counting. A constructor that throws has no matching destructor call, so
    // constructed and destroyed both stay 0 and remain comparable.
    if (g_log.throwInConstructor) throw std::bad_alloc();
    ++g_log.constructed;
  }
  virtual ~CProbe() { ++g_log.destroyed; }
  HRESULT FinalConstruct() { return g_log.finalConstruct; }
  // Runs after the last Release and before the destructor, while the object's members are still
  // valid.
  void FinalRelease() {
    g_log.refDuringRelease = m_dwRef;
    g_log.lockDuringRelease = trelvane::ModuleLockCount();
    // A reference taken and dropped during destruction must not destroy the object again.
    IProbe* self = this;
    self->AddRef();
    self->Release();
  }
  STDMETHOD(Ping)() override { return S_OK; }
};

class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = ProbeLog{};
    baseline_ = trelvane::ModuleLockCount();
  }
  // Counts relative to the start of the test, so locks held elsewhere do not disturb these checks.
  LONG Locks() const { return trelvane::ModuleLockCount() - baseline_; }
  LONG baseline_ = 0;
};

TEST_F(Framework, DestructionHoldsTheModuleAndCannotRepeat) {
  IProbe* p = nullptr;
  ASSERT_EQ(S_OK, CProbe::_CreatorClass::CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&p)));
  EXPECT_EQ(1, Locks());
  EXPECT_EQ(0u, p->Release());
  EXPECT_EQ(1, g_log.destroyed);
  // The count is moved far from 0 before FinalRelease runs. The probe's AddRef and Release there
  // go to 0xC0000002 and back to 0xC0000001, so the count does not reach 0 a second time.
  EXPECT_EQ(static_cast<LONG>(0xC0000001u), g_log.refDuringRelease);
  // Unlike Locks(), this is the absolute count, so the check relies on no other module lock being
  // held.
  EXPECT_EQ(1, g_log.lockDuringRelease) << "the module looked unloadable while a destruction ran";
  EXPECT_EQ(0, Locks());
}

TEST_F(Framework, AggregatedDestructionToo) {
  // The outer object lives on the stack and answers with fixed numbers, so it has no lifetime to
  // manage. What is tested is the inner object's destruction.
  struct Outer : IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
  } outer;
  IUnknown* inner = nullptr;
  ASSERT_EQ(S_OK, CProbe::_CreatorClass::CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
  EXPECT_EQ(1, Locks());
  EXPECT_EQ(0u, inner->Release());
  EXPECT_EQ(1, g_log.destroyed);
  EXPECT_EQ(1, g_log.lockDuringRelease);
  EXPECT_EQ(0, Locks());
}

// Every failure of a creation leaves nothing alive and the module lock count where it was.
TEST_F(Framework, FailedCreations) {
  // One way for a creation to fail. The destroyed column tells the cases apart: an object that was
  // fully constructed must be destroyed once, and one whose constructor threw not at all.
  struct Case {
    const char* what;
    HRESULT finalConstruct;
    bool throwInConstructor;
    const IID* iid;
    HRESULT expected;
    int destroyed;
  };
  const Case cases[] = {
      {"FinalConstruct fails", E_ACCESSDENIED, false, &IID_IProbe, E_ACCESSDENIED, 1},
      {"constructor runs out of memory", S_OK, true, &IID_IProbe, E_OUTOFMEMORY, 0},
      {"interface missing", S_OK, false, &IID_IClassFactory, E_NOINTERFACE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the counts and the failure settings of the previous case, which would otherwise carry
    // over.
    g_log = ProbeLog{};
    g_log.finalConstruct = c.finalConstruct;
    g_log.throwInConstructor = c.throwInConstructor;
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(c.expected, CProbe::_CreatorClass::CreateInstance(nullptr, *c.iid, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(c.destroyed, g_log.destroyed);
    EXPECT_EQ(g_log.constructed, g_log.destroyed);
    EXPECT_EQ(0, Locks());
  }
  g_log = ProbeLog{};
  g_log.finalConstruct = E_FAIL;
  CComObject<CProbe>* direct = reinterpret_cast<CComObject<CProbe>*>(0x1);
  // This path bypasses the creator class and asks for no interface, so it needs its own check that
  // a failed FinalConstruct destroys the object and clears the result.
  EXPECT_EQ(E_FAIL, CComObject<CProbe>::CreateInstance(&direct));
  EXPECT_EQ(nullptr, direct);
  EXPECT_EQ(1, g_log.destroyed);
  EXPECT_EQ(0, Locks());
}

TEST_F(Framework, QueryInterfaceAnswers) {
  IProbe* p = nullptr;
  ASSERT_EQ(S_OK, CProbe::_CreatorClass::CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&p)));
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(E_POINTER, p->QueryInterface(IID_IProbe, nullptr));
  EXPECT_EQ(E_NOINTERFACE, p->QueryInterface(IID_IClassFactory, &out));
  EXPECT_EQ(nullptr, out);
  IUnknown* unk = nullptr;
  ASSERT_EQ(S_OK, p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)));
  EXPECT_EQ(static_cast<void*>(p), static_cast<void*>(unk)) << "the first entry is the identity";
  // The creation gave one reference and the query a second. Releasing through unk answers 1 and
  // through p answers 0, so both pointers share one count.
  EXPECT_EQ(1u, unk->Release());
  EXPECT_EQ(0u, p->Release());
}

}  // namespace
