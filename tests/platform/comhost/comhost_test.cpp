// The COM host services: in-process activation failures, the free-threaded marshaler on its
// own, and the proxy/stub registration's clean-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env.h"
#include "reg_util.h"
#include "temp_dir.h"
#include "tv/com_owners.h"
#include "tv/seams/registry.h"
#include "win32.h"

namespace {

using tv::test::PrivateRegistry;

bool HasKey(const std::u16string& path) { return tv::comhost::KeyExists(HKEY_CLASSES_ROOT, path); }

// The key's default value; "<missing>" when the key or the value is absent.
std::u16string DefaultValue(const std::u16string& path) {
  std::u16string out;
  // The null value name asks for the key's default value. Any error, not just absence, comes back
  // as "<missing>", so a failed comparison shows it apart from an empty value.
  if (tv::comhost::ReadString(HKEY_CLASSES_ROOT, path, nullptr, &out) != ERROR_SUCCESS) return u"<missing>";
  return out;
}

const CLSID kClass = {0x0A1B2C3D, 0x4E5F, 0x4061, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
const IID kItf = {0x1A1B2C3D, 0x4E5F, 0x4061, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

TEST(ComHost, ActivationFailures) {
  PrivateRegistry registry;
  const std::u16string server = u"CLSID\\" + tv::comhost::GuidText(kClass) + u"\\InprocServer32";
  // Starts non-null so that the check below proves the failed call cleared the pointer.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p));
  EXPECT_EQ(nullptr, p);
  const std::u16string missing = u"/nonexistent/Trelvane.so";
  ASSERT_EQ(ERROR_SUCCESS, tv::comhost::WriteKey(HKEY_CLASSES_ROOT, server, &missing));
  EXPECT_EQ(CO_E_DLLNOTFOUND, CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p));
  // The InprocServer32 key written above is still there, but a request for a local server does not
  // use it, hence "not registered" and not "DLL not found".
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p));
  // A library that is no COM server.
  const std::u16string notAServer = u"libm.so.6";
  // Replaces the missing path under the same key. The math library can be loaded, so the expected
  // error moves from finding the file to what the file offers.
  ASSERT_EQ(ERROR_SUCCESS, tv::comhost::WriteKey(HKEY_CLASSES_ROOT, server, &notAServer));
  EXPECT_EQ(CO_E_ERRORINDLL, CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p));
  EXPECT_EQ(E_POINTER, CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr));
  CoFreeUnusedLibraries();
}

TEST(ComHost, StandAloneMarshaler) {
  IUnknown* inner = nullptr;
  EXPECT_EQ(E_POINTER, CoCreateFreeThreadedMarshaler(nullptr, nullptr));
  ASSERT_EQ(S_OK, CoCreateFreeThreadedMarshaler(nullptr, &inner));
  {
    // The inner scope releases both pointers before the final Release, which could not answer 0
    // while either still held a reference.
    tv::ComPtr<IMarshal> m;
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_IMarshal, m.put_void()));
    tv::ComPtr<IUnknown> identity;
    ASSERT_EQ(S_OK, m->QueryInterface(IID_IUnknown, identity.put_void()));
    // COM identity: asking any interface for IUnknown must give the same pointer, and with no
    // outer object that is the marshaler's own.
    EXPECT_EQ(inner, identity.get());
    DWORD size = 0;
    EXPECT_EQ(S_OK, m->GetMarshalSizeMax(IID_IUnknown, nullptr, 0, nullptr, 0, &size));
    EXPECT_GT(size, 0u);
  }
  EXPECT_EQ(0u, inner->Release()) << "the stand-alone marshaler goes with its last reference";
}

// A proxy file list of one interface, for the run-time functions alone.
const CInterfaceStubVtbl kStub = {{&kItf, nullptr, 3, nullptr}};
const PCInterfaceStubVtblList kStubs[] = {&kStub, nullptr};
const PCInterfaceName kNames[] = {"ITest", nullptr};
// The table size of 1 counts the entries ahead of the closing null in kStubs and kNames, which
// pair up by index.
const ProxyFileInfo kInfo = {nullptr, kStubs, kNames, nullptr, nullptr, 1, 2};
const ProxyFileInfo* kList[] = {&kInfo, nullptr};

TEST(ComHost, ProxyStubFactoryAndUnloadTest) {
  // Every call below shares this state; the unload answer follows the references counted in it, so
  // it must start zeroed.
  CStdPSFactoryBuffer state = {};
  void* p = reinterpret_cast<void*>(0x1);
  // An interface id is passed as the class id, so it matches neither kClass nor anything else
  // served here.
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, NdrDllGetClassObject(kItf, IID_IUnknown, &p, kList, &kClass, &state));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(S_OK, NdrDllCanUnloadNow(&state));
  tv::ComPtr<IPSFactoryBuffer> f;
  ASSERT_EQ(S_OK, NdrDllGetClassObject(kClass, IID_IPSFactoryBuffer, f.put_void(), kList, &kClass, &state));
  EXPECT_EQ(S_FALSE, NdrDllCanUnloadNow(&state));
  f.reset();
  EXPECT_EQ(S_OK, NdrDllCanUnloadNow(&state));
  // The class is right but the interface is not; the failed request must leave no reference
  // behind, or the unload test after it would answer S_FALSE.
  EXPECT_EQ(E_NOINTERFACE, NdrDllGetClassObject(kClass, IID_IClassFactory, &p, kList, &kClass, &state));
  EXPECT_EQ(S_OK, NdrDllCanUnloadNow(&state));
}

TEST(ComHost, ProxyStubRegistrationUndoesItselfOnFailure) {
  PrivateRegistry registry;
  const std::u16string itf = u"Interface\\" + tv::comhost::GuidText(kItf);
  const std::u16string cls = u"CLSID\\" + tv::comhost::GuidText(kClass);
  // Refuses just the class's InprocServer32 key and lets other opens proceed. The null test comes
  // first because a string cannot be built from a null subKey.
  tv::seams::registry().openKey = [&](HKEY, LPCWSTR subKey, REGSAM) -> LSTATUS {
    return subKey && std::u16string(subKey) == cls + u"\\InprocServer32" ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  };
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), NdrDllRegisterProxy(nullptr, kList, &kClass));
  // The hook has to go before the second registration, which would otherwise be refused at the
  // same key.
  tv::seams::ResetRegistry();
  EXPECT_FALSE(HasKey(itf));
  EXPECT_FALSE(HasKey(cls));
  ASSERT_EQ(S_OK, NdrDllRegisterProxy(nullptr, kList, &kClass));
  EXPECT_EQ(u"ITest", DefaultValue(itf));
  // Unregistering leaves an interface that another proxy/stub class serves.
  const std::u16string other = u"{00000000-0000-0000-0000-000000000001}";
  // Hands the interface to another class, so unregistering kClass must remove its own CLSID key
  // yet keep the interface's.
  ASSERT_EQ(ERROR_SUCCESS, tv::comhost::WriteKey(HKEY_CLASSES_ROOT, itf + u"\\ProxyStubClsid32", &other));
  EXPECT_EQ(S_OK, NdrDllUnregisterProxy(nullptr, kList, &kClass));
  EXPECT_TRUE(HasKey(itf));
  EXPECT_FALSE(HasKey(cls));
}

}  // namespace
