// Trelvane.so as a host meets it: its dynamic symbol table, and the way from registration
// through the COM client functions to unloading and unregistration.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <set>
#include <string>

#include "child.h"
#include "module_test_util.h"
#include "plugin/host_interfaces.h"
#include "plugin/msg_file.h"
#include "plugin/msg_format.h"
#include "msgbuilder/msg_builder.h"
#include "record_array.h"
#include "tv/library.h"

namespace {

typedef HRESULT(STDAPICALLTYPE* EntryPoint)();

std::set<std::string> DefinedDynamicSymbols(const std::string& file) {
  std::set<std::string> names;
  const std::string cmd = "nm -D --defined-only '" + file + "' 2>/dev/null";
  for (const std::string& l : tv::test::OutputLines(tv::test::RunShell(cmd).out)) {
    size_t last = l.find_last_of(' ');
    names.insert(last == std::string::npos ? l : l.substr(last + 1));
  }
  return names;
}

// Loads the module from `file`, calls one entry point, and lets the library go again.
HRESULT CallEntryPoint(const std::string& file, const char* name) {
  std::u16string path = tv::FromUtf8(file);
  HMODULE m = LoadLibraryW(path.c_str());
  if (!m) return E_FAIL;
  auto fn = reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
  HRESULT hr = fn ? fn() : E_NOINTERFACE;
  FreeLibrary(m);
  return hr;
}

bool IsLoaded(const std::string& file) {
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

BSTR Bstr(const std::u16string& s) { return SysAllocStringLen(s.c_str(), static_cast<UINT>(s.size())); }

// One host record, freed with everything in it when it goes.
struct Record {
  Record(const char16_t* attribute, const char16_t* block) : r(array.Add(attribute, block)) {}
  tv::test::RecordArray array;
  VariableRecord& r;
};

TEST(SharedLibrary, ExportsExactlyTheFourEntryPoints) {
  const std::set<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                          "DllUnregisterServer"};
  EXPECT_EQ(expected, DefinedDynamicSymbols(TV_MODULE_FILE));
}

TEST(SharedLibrary, HostRoadFromRegistrationToUnregistration) {
  tv::test::PrivateRegistry registry;
  tv::test::TempDir dir;
  // The module sits in a folder whose name holds a single quote.
  const std::string folder = dir.path() + "/Host's plug-ins";
  std::filesystem::create_directories(folder);
  const std::string module = folder + "/Trelvane.so";
  std::filesystem::copy_file(TV_MODULE_FILE, module);
  const std::string message = dir.path() + "/mail.msg";
  tv::test::MessageSpec msgSpec;
  msgSpec.props.Unicode(PR_SUBJECT_W, u"Quarterly figures");
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile(message, msgSpec));

  ASSERT_EQ(S_OK, CallEntryPoint(module, "DllRegisterServer"));
  EXPECT_FALSE(IsLoaded(module));
  EXPECT_EQ(tv::FromUtf8(module),
            tv::test::Value(u"CLSID\\{9C8F8544-DACC-47E1-A113-10A4B6744B6F}\\InprocServer32"));

  IOrbelFileFormat* format = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MsgFormat, nullptr, CLSCTX_INPROC_SERVER, IID_IOrbelFileFormat,
                                   reinterpret_cast<void**>(&format)));
  EXPECT_TRUE(IsLoaded(module));
  BSTR name = nullptr, description = nullptr, extensions = nullptr;
  ASSERT_EQ(S_OK, format->GetInfo(&name, &description, &extensions));
  EXPECT_EQ(std::u16string(u"TALVERIDGE ORV"), std::u16string(name));
  EXPECT_EQ(std::u16string(u"msg"), std::u16string(extensions));
  SysFreeString(name);
  SysFreeString(description);
  SysFreeString(extensions);

  BSTR path = Bstr(tv::FromUtf8(message));
  IOrbelFileNavigator* nav = nullptr;
  ASSERT_EQ(S_OK, format->OpenNavigator(path, 0, &nav));
  EXPECT_EQ(0u, format->Release());
  {
    Record get(u"SUBJECT", u"MSG");
    ASSERT_EQ(S_OK, nav->GetValues(0, 0, 0, 1, &get.r));
    EXPECT_EQ(1, get.r.handled);
    ASSERT_EQ(VT_BSTR, get.r.value.vt);
    EXPECT_EQ(std::u16string(u"Quarterly figures"), std::u16string(get.r.value.bstrVal));
    Record set(u"SUBJECT", u"msg");
    set.r.value.vt = VT_BSTR;
    set.r.value.bstrVal = SysAllocString(u"Revised figures");
    ASSERT_EQ(S_OK, nav->SetValues(0, 0, 0, 1, &set.r, 0));
    EXPECT_EQ(1, set.r.handled);
    EXPECT_EQ(S_OK, nav->Save());
  }
  // The navigator keeps the module loaded after the format object is gone.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(IsLoaded(module));
  EXPECT_EQ(0u, nav->Release());
  CoFreeUnusedLibraries();
  EXPECT_FALSE(IsLoaded(module)) << "nothing alive, so the module is unloaded";

  // A new load reads what was saved.
  {
    tv::ComPtr<IOrbelFileFormat> again;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MsgFormat, nullptr, CLSCTX_INPROC_SERVER, IID_IOrbelFileFormat,
                                     again.put_void()));
    tv::ComPtr<IOrbelFileNavigator> reopened;
    ASSERT_EQ(S_OK, again->OpenNavigator(path, 0, reopened.put()));
    again.reset();
    Record get(u"SUBJECT", u"MSG");
    ASSERT_EQ(S_OK, reopened->GetValues(0, 0, 0, 1, &get.r));
    ASSERT_EQ(VT_BSTR, get.r.value.vt);
    EXPECT_EQ(std::u16string(u"Revised figures"), std::u16string(get.r.value.bstrVal));
  }  // the navigator goes before the module is asked to unload
  SysFreeString(path);
  CoFreeUnusedLibraries();
  EXPECT_FALSE(IsLoaded(module));

  ASSERT_EQ(S_OK, CallEntryPoint(module, "DllUnregisterServer"));
  EXPECT_FALSE(tv::test::HasKey(u"CLSID\\{9C8F8544-DACC-47E1-A113-10A4B6744B6F}"));
  EXPECT_FALSE(tv::test::HasKey(u"Trelvane.MsgFormat"));
  void* p = nullptr;
  EXPECT_EQ(REGDB_E_CLASSNOTREG,
            CoCreateInstance(CLSID_MsgFormat, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p));
}

TEST(SharedLibrary, CanUnloadNowRightAfterLoading) {
  std::u16string path = tv::FromUtf8(TV_MODULE_FILE);
  HMODULE m = LoadLibraryW(path.c_str());
  ASSERT_NE(nullptr, m);
  auto canUnload = reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(m, "DllCanUnloadNow")));
  typedef HRESULT(STDAPICALLTYPE * GetClassObjectFn)(REFCLSID, REFIID, void**);
  auto getClassObject =
      reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void (*)()>(GetProcAddress(m, "DllGetClassObject")));
  ASSERT_NE(nullptr, canUnload);
  ASSERT_NE(nullptr, getClassObject);
  EXPECT_EQ(S_OK, canUnload());
  tv::ComPtr<IClassFactory> cf;
  ASSERT_EQ(S_OK, getClassObject(CLSID_MsgFile, IID_IClassFactory, cf.put_void()));
  EXPECT_EQ(S_FALSE, canUnload());
  cf.reset();
  EXPECT_EQ(S_OK, canUnload());
  FreeLibrary(m);
}

// A host may load and free the module any number of times (CoFreeUnusedLibraries after each
// use): every load must give back at unload what it took from the heap, also the C++ run-time's
// reserve for exceptions when the module carries its own run-time.
TEST(SharedLibrary, LoadingAndFreeingAgainKeepsNoHeap) {
  const std::u16string path = tv::FromUtf8(TV_MODULE_FILE);
  auto cycle = [&path] {
    HMODULE m = LoadLibraryW(path.c_str());
    ASSERT_NE(nullptr, m);
    auto canUnload = reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(m, "DllCanUnloadNow")));
    ASSERT_NE(nullptr, canUnload);
    EXPECT_EQ(S_OK, canUnload());
    EXPECT_TRUE(FreeLibrary(m));
  };
  for (int i = 0; i < 3; ++i) cycle();  // whatever the first loads set up for good
  ASSERT_FALSE(IsLoaded(TV_MODULE_FILE));
  const size_t before = mallinfo2().uordblks;
  const int cycles = 20;
  for (int i = 0; i < cycles; ++i) cycle();
  const size_t after = mallinfo2().uordblks;
  EXPECT_FALSE(IsLoaded(TV_MODULE_FILE));
  // Less than one 64 KiB block over all the cycles: nothing is kept per load.
  EXPECT_LT(after > before ? after - before : 0, size_t{64} * 1024) << cycles << " loads, heap in use " << before << " -> " << after;
}

TEST(SharedLibrary, ModulePathOfTwoHundredSixtyCharacters) {
  tv::test::PrivateRegistry registry;
  tv::test::TempDir dir;
  // Folders of 50 characters, then one shorter, until the module's full path is exactly 260
  // characters.
  std::string folder = dir.path();
  const std::string leaf = "/Trelvane.so";
  const size_t folderLength = 260 - leaf.size();
  while (folderLength - folder.size() > 51) folder += "/" + std::string(50, 'd');
  ASSERT_GE(folderLength - folder.size(), 2u);
  folder += "/" + std::string(folderLength - folder.size() - 1, 'e');
  std::filesystem::create_directories(folder);
  const std::string module = folder + leaf;
  ASSERT_EQ(260u, module.size());
  std::filesystem::copy_file(TV_MODULE_FILE, module);
  EXPECT_EQ(static_cast<HRESULT>(0x8007007A), CallEntryPoint(module, "DllRegisterServer"));
  EXPECT_FALSE(tv::test::HasKey(u"CLSID\\{8BA22517-EAE8-44C9-BCC9-F6ECBA2F4B47}"));
  EXPECT_FALSE(tv::test::HasKey(u"TypeLib\\{7E11C994-6343-4C7E-BCFC-0C539CB60D80}"));
}

}  // namespace
