// Registration and unregistration, through the entry points linked into this program: the
// module path is this program's, whose ".tvtypelib" section holds the type library.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "module/app.h"
#include "module/module.h"
#include "module/proxy_stub.h"
#include "module_test_util.h"

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer(void);
extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer(void);

namespace {

using tv::test::HasKey;
using tv::test::SubKeyNames;
using tv::test::Value;

// The class ids and the paths are spelled out here rather than taken from the module, so a changed
// id shows up as a failure. kLib is relative to HKCR and kRouting to HKLM. Being at namespace
// scope, they can be used in the hooks below without a capture.
const std::u16string kFileClsid = u"{8BA22517-EAE8-44C9-BCC9-F6ECBA2F4B47}";
const std::u16string kFormatClsid = u"{9C8F8544-DACC-47E1-A113-10A4B6744B6F}";
const std::u16string kLib = u"TypeLib\\{7E11C994-6343-4C7E-BCFC-0C539CB60D80}";
const std::u16string kRouting = u"SOFTWARE\\Microsoft\\Windows Messaging Subsystem\\MSMapiApps";

// Asks the module itself, so the expected path is the one that the scripts receive. Tests that
// pretend another path pass that path to the checks instead.
std::u16string ModulePath() {
  WCHAR path[MAX_PATH];
  EXPECT_EQ(S_OK, _Module.GetModulePath(path));
  return path;
}

// Every key and value the two scripts write, for the given module path.
void ExpectClassKeys(const std::u16string& module) {
  EXPECT_EQ(u"MsgFile Class", Value(u"Trelvane.MsgFile.1"));
  EXPECT_EQ(kFileClsid, Value(u"Trelvane.MsgFile.1\\CLSID"));
  EXPECT_EQ(u"MsgFile Class", Value(u"Trelvane.MsgFile"));
  EXPECT_EQ(kFileClsid, Value(u"Trelvane.MsgFile\\CLSID"));
  EXPECT_EQ(u"Trelvane.MsgFile.1", Value(u"Trelvane.MsgFile\\CurVer"));
  const std::u16string file = u"CLSID\\" + kFileClsid;
  EXPECT_EQ(u"MsgFile Class", Value(file));
  EXPECT_EQ(u"Trelvane.MsgFile.1", Value(file + u"\\ProgID"));
  EXPECT_EQ(u"Trelvane.MsgFile", Value(file + u"\\VersionIndependentProgID"));
  // Programmable is a bare marker key. Value also gives "<missing>" for an existing key without a
  // default value, so only the two checks together show that the key is there and empty.
  EXPECT_TRUE(HasKey(file + u"\\Programmable"));
  EXPECT_EQ(u"<missing>", Value(file + u"\\Programmable"));
  EXPECT_EQ(module, Value(file + u"\\InprocServer32"));
  EXPECT_EQ(u"Apartment", Value(file + u"\\InprocServer32", u"ThreadingModel"));
  EXPECT_EQ(u"{7E11C994-6343-4C7E-BCFC-0C539CB60D80}", Value(file + u"\\TypeLib"));

  EXPECT_EQ(u"MsgFormat Class", Value(u"Trelvane.MsgFormat.1"));
  EXPECT_EQ(kFormatClsid, Value(u"Trelvane.MsgFormat.1\\CLSID"));
  EXPECT_EQ(u"MsgFormat Class", Value(u"Trelvane.MsgFormat"));
  EXPECT_EQ(kFormatClsid, Value(u"Trelvane.MsgFormat\\CLSID"));
  EXPECT_EQ(u"CLSID", SubKeyNames(HKEY_CLASSES_ROOT, u"Trelvane.MsgFormat")) << "no CurVer for MsgFormat";
  const std::u16string format = u"CLSID\\" + kFormatClsid;
  EXPECT_EQ(u"MsgFormat Class", Value(format));
  // Comparing the full list of sub-keys also proves what is absent: unlike MsgFile, this class has
  // no Programmable and no TypeLib key.
  EXPECT_EQ(u"InprocServer32,ProgID,VersionIndependentProgID", SubKeyNames(HKEY_CLASSES_ROOT, format));
  EXPECT_EQ(u"Trelvane.MsgFormat.1", Value(format + u"\\ProgID"));
  EXPECT_EQ(u"Trelvane.MsgFormat", Value(format + u"\\VersionIndependentProgID"));
  EXPECT_EQ(module, Value(format + u"\\InprocServer32"));
  // Compared exactly as the script writes it, in lower case; the proxy/stub registration writes
  // "Both".
  EXPECT_EQ(u"both", Value(format + u"\\InprocServer32", u"ThreadingModel"));
}

void ExpectProxyStubKeys(const std::u16string& module) {
  // One GUID serves twice, as the id of the IMsgFormat interface and as the class id of the
  // proxy/stub factory. Both interfaces name it under ProxyStubClsid32.
  const std::u16string ps = u"{567A7172-DDE8-48DE-AB02-864CC86EA58B}";
  EXPECT_EQ(u"IMsgFormat", Value(u"Interface\\" + ps));
  EXPECT_EQ(ps, Value(u"Interface\\" + ps + u"\\ProxyStubClsid32"));
  // The count includes the three methods inherited from IUnknown, so 3 means that the interface
  // adds none of its own.
  EXPECT_EQ(u"3", Value(u"Interface\\" + ps + u"\\NumMethods"));
  const std::u16string file = u"Interface\\{CAA138E5-71DF-4C5C-AD03-44208BF98751}";
  EXPECT_EQ(u"IMsgFile", Value(file));
  EXPECT_EQ(ps, Value(file + u"\\ProxyStubClsid32"));
  EXPECT_EQ(u"PSFactoryBuffer", Value(u"CLSID\\" + ps));
  EXPECT_EQ(module, Value(u"CLSID\\" + ps + u"\\InprocServer32"));
  EXPECT_EQ(u"Both", Value(u"CLSID\\" + ps + u"\\InprocServer32", u"ThreadingModel"));
}

void ExpectTypeLibKeys(const std::u16string& module) {
  // A list with just "1.0" shows that no other version is registered. Under it, "0" is the
  // language-neutral locale and holds the path of the library.
  EXPECT_EQ(u"1.0", SubKeyNames(HKEY_CLASSES_ROOT, kLib));
  EXPECT_EQ(u"Trelvane 1.0 Type Library", Value(kLib + u"\\1.0"));
  EXPECT_EQ(u"0,FLAGS", SubKeyNames(HKEY_CLASSES_ROOT, kLib + u"\\1.0")) << "no HELPDIR";
  EXPECT_EQ(module, Value(kLib + u"\\1.0\\0\\win32"));
  EXPECT_EQ(u"0", Value(kLib + u"\\1.0\\FLAGS"));
}

void ExpectNoClassKeys() {
  // Looking at the top key of each entry is enough, since a sub-key can't exist without its
  // parent. HKCR\CLSID itself isn't checked, because it may stay.
  for (const char16_t* key : {u"Trelvane.MsgFile.1", u"Trelvane.MsgFile", u"Trelvane.MsgFormat.1",
                              u"Trelvane.MsgFormat"})
    EXPECT_FALSE(HasKey(key)) << tv::test::Narrow(key);
  EXPECT_FALSE(HasKey(u"CLSID\\" + kFileClsid));
  EXPECT_FALSE(HasKey(u"CLSID\\" + kFormatClsid));
}

// Takes a snapshot of the files directly in a folder, as name and raw bytes. Comparing two
// snapshots of the registry's folder also catches a write that no check of a particular key looks
// for.
std::string DirectoryContents(const std::string& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    all += entry.path().filename().string() + ":" + s.str() + "\n";
  }
  return all;
}

class Registration : public ::testing::Test {
 protected:
  void TearDown() override {
    // PretendModulePath clears both handles, and they are globals that outlive the test. Without
    // this the next test would start with null handles.
    _Module.m_hInst = theApp.m_hInstance;
    hProxyDll = theApp.m_hInstance;
  }
  // Makes the module report `path` as its file (through the executable-path seam).
  void PretendModulePath(const std::u16string& path) {
    tv::seams::kernel().exePath = path;
    // A null handle stands for the running executable, whose path the seam now supplies. Both
    // handles have to be cleared: _Module gives the path for the classes and the type library,
    // hProxyDll the one for the proxy/stub server.
    _Module.m_hInst = nullptr;
    hProxyDll = nullptr;
  }
  tv::test::PrivateRegistry registry_;
};

TEST_F(Registration, FootprintOfARegistration) {
  // Registration runs in a fixed order that the failure tests below rely on: proxy/stub,
  // client-routing value, MsgFile script, MsgFormat script, type library.
  ASSERT_EQ(S_OK, DllRegisterServer());
  const std::u16string module = ModulePath();
  ExpectClassKeys(module);
  ExpectProxyStubKeys(module);
  ExpectTypeLibKeys(module);
  EXPECT_EQ(u"Microsoft Outlook", Value(HKEY_LOCAL_MACHINE, kRouting, u"Trelvane.dll"));
  // The value is exactly 36 bytes: 17 characters and the terminator.
  HKEY key = nullptr;
  // Reads through the plain registry calls because Value returns only the text, not the type and
  // the size. The null data pointer in the query asks for just those two.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRouting.c_str(), 0, KEY_READ, &key));
  DWORD type = 0, size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"Trelvane.dll", nullptr, &type, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(36u, size);
  RegCloseKey(key);
}

TEST_F(Registration, RegisteringTwiceRewritesClassKeysAndKeepsProgramIdKeys) {
  ASSERT_EQ(S_OK, DllRegisterServer());
  // Both keys are planted between the two registrations. The class key is ForceRemove, so ByHand
  // disappears with the old tree; the program-id key has no marker and keeps it.
  ASSERT_EQ(ERROR_SUCCESS, tv::comhost::WriteKey(HKEY_CLASSES_ROOT, u"CLSID\\" + kFileClsid + u"\\ByHand", nullptr));
  ASSERT_EQ(ERROR_SUCCESS, tv::comhost::WriteKey(HKEY_CLASSES_ROOT, u"Trelvane.MsgFile\\ByHand", nullptr));
  ASSERT_EQ(S_OK, DllRegisterServer());
  EXPECT_FALSE(HasKey(u"CLSID\\" + kFileClsid + u"\\ByHand")) << "the class key must be written anew";
  EXPECT_TRUE(HasKey(u"Trelvane.MsgFile\\ByHand")) << "the program-id key is written over in place";
  const std::u16string module = ModulePath();
  ExpectClassKeys(module);
  ExpectTypeLibKeys(module);
}

TEST_F(Registration, UnregisteringRemovesTheFootprintButSharedKeys) {
  ASSERT_EQ(S_OK, DllRegisterServer());
  // Added after the registration, so the program-id key still has a sub-key when its own entries
  // are gone. Such a key is kept, as it now serves another program.
  ASSERT_EQ(ERROR_SUCCESS, tv::comhost::WriteKey(HKEY_CLASSES_ROOT, u"Trelvane.MsgFile\\OtherProgram", nullptr));
  ASSERT_EQ(S_OK, DllUnregisterServer());
  EXPECT_TRUE(HasKey(u"CLSID")) << "HKCR\\CLSID is never removed";
  EXPECT_EQ(u"OtherProgram", SubKeyNames(HKEY_CLASSES_ROOT, u"Trelvane.MsgFile"))
      << "a key with a foreign sub-key stays, with that sub-key only";
  for (const char16_t* key : {u"Trelvane.MsgFile.1", u"Trelvane.MsgFormat.1", u"Trelvane.MsgFormat"})
    EXPECT_FALSE(HasKey(key)) << tv::test::Narrow(key);
  EXPECT_FALSE(HasKey(u"CLSID\\" + kFileClsid));
  EXPECT_FALSE(HasKey(u"CLSID\\" + kFormatClsid));
  EXPECT_FALSE(HasKey(kLib));
  EXPECT_FALSE(HasKey(u"Interface\\{567A7172-DDE8-48DE-AB02-864CC86EA58B}"));
  EXPECT_FALSE(HasKey(u"CLSID\\{567A7172-DDE8-48DE-AB02-864CC86EA58B}"));
  EXPECT_TRUE(HasKey(HKEY_LOCAL_MACHINE, kRouting));
  EXPECT_EQ(u"<missing>", Value(HKEY_LOCAL_MACHINE, kRouting, u"Trelvane.dll"));
}

TEST_F(Registration, UnregisteringWithNothingRegistered) {
  // The scripts skip the missing keys; the answer is the type library's unregistration.
  EXPECT_EQ(TYPE_E_REGISTRYACCESS, DllUnregisterServer());
  // The routing value can only be deleted through an open key, and the entry point creates that
  // key when it is missing. Unregistering on an empty registry therefore leaves an empty key
  // behind.
  EXPECT_TRUE(HasKey(HKEY_LOCAL_MACHINE, kRouting)) << "the client-routing key is created";
  EXPECT_EQ(u"", SubKeyNames(HKEY_LOCAL_MACHINE, kRouting));
  EXPECT_EQ(u"<missing>", Value(HKEY_LOCAL_MACHINE, kRouting, u"Trelvane.dll"));
  ExpectNoClassKeys();
}

TEST_F(Registration, FailingProxyStubRegistrationWritesNothing) {
  tv::seams::comhost().NdrDllRegisterProxy = [](HMODULE, const ProxyFileInfo**, const CLSID*) {
    return E_ACCESSDENIED;
  };
  // Taken just before the call, so the comparison covers the entry point alone. The proxy/stub
  // part is the first step and its error is returned at once, so not even the routing value may
  // appear.
  const std::string before = DirectoryContents(registry_.dir());
  EXPECT_EQ(E_ACCESSDENIED, DllRegisterServer());
  EXPECT_EQ(before, DirectoryContents(registry_.dir()));
  ExpectNoClassKeys();
}

TEST_F(Registration, ClientRoutingFailureDoesNotStopRegistration) {
  tv::seams::registry().openKey = [](HKEY root, LPCWSTR subKey, REGSAM) -> LSTATUS {
    // Refuses this one key and lets every other opening go on. The entry point must still answer
    // S_OK, since the routing value is optional for the registration.
    if (root == HKEY_LOCAL_MACHINE && subKey && std::u16string(subKey) == kRouting) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  };
  EXPECT_EQ(S_OK, DllRegisterServer());
  // The hook has to go before the checks: while it refuses the routing key, the check for its
  // absence would say nothing about what was written.
  tv::seams::ResetRegistry();
  EXPECT_FALSE(HasKey(HKEY_LOCAL_MACHINE, kRouting));
  ExpectClassKeys(ModulePath());
  ExpectTypeLibKeys(ModulePath());
}

TEST_F(Registration, RegistryErrorInsideTheSecondScript) {
  tv::seams::registry().openKey = [](HKEY, LPCWSTR subKey, REGSAM) -> LSTATUS {
    // Matches the class key opened by its own name under CLSID. The program-id keys come earlier
    // in the script and are already written by then, so the script's clean-up has something to
    // remove.
    if (subKey && _wcsicmp(subKey, kFormatClsid.c_str()) == 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  };
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), DllRegisterServer());
  tv::seams::ResetRegistry();
  // The failing script's keys are removed again; the first script's stay; no type library.
  EXPECT_FALSE(HasKey(u"Trelvane.MsgFormat.1"));
  EXPECT_FALSE(HasKey(u"Trelvane.MsgFormat"));
  EXPECT_FALSE(HasKey(u"CLSID\\" + kFormatClsid));
  // Each script only takes back its own keys. The MsgFile script had finished, so its class stays
  // registered although the entry point reports failure.
  EXPECT_EQ(ModulePath(), Value(u"CLSID\\" + kFileClsid + u"\\InprocServer32"));
  EXPECT_FALSE(HasKey(kLib));
}

TEST_F(Registration, FailingProxyStubUnregistrationDoesNotStopUnregistration) {
  ASSERT_EQ(S_OK, DllRegisterServer());
  // Unlike registration, where an error in this first step ends everything, unregistration goes on
  // so that as much as possible is removed.
  tv::seams::comhost().NdrDllUnregisterProxy = [](HMODULE, const ProxyFileInfo**, const CLSID*) {
    return E_ACCESSDENIED;
  };
  // Its result is not the entry point's: the routing value, both scripts and the type library go.
  EXPECT_EQ(S_OK, DllUnregisterServer());
  EXPECT_EQ(u"<missing>", Value(HKEY_LOCAL_MACHINE, kRouting, u"Trelvane.dll"));
  ExpectNoClassKeys();
  EXPECT_FALSE(HasKey(kLib));
  // The proxy/stub part it could not take away stays.
  ExpectProxyStubKeys(ModulePath());
}

TEST_F(Registration, RegistryErrorInsideTheFirstScriptWhileUnregistering) {
  ASSERT_EQ(S_OK, DllRegisterServer());
  const std::u16string module = ModulePath();
  // The MsgFile class key cannot be opened: the first script ends there with that error.
  tv::seams::registry().openKey = [](HKEY, LPCWSTR subKey, REGSAM) -> LSTATUS {
    // Only the MsgFile class key is refused. Its program-id keys stand before CLSID in the script
    // and are gone by the time the error comes.
    if (subKey && _wcsicmp(subKey, kFileClsid.c_str()) == 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  };
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), DllUnregisterServer());
  tv::seams::ResetRegistry();
  // What came before the scripts went; the first script's keys before the error went.
  EXPECT_FALSE(HasKey(u"Interface\\{567A7172-DDE8-48DE-AB02-864CC86EA58B}"));
  EXPECT_EQ(u"<missing>", Value(HKEY_LOCAL_MACHINE, kRouting, u"Trelvane.dll"));
  EXPECT_FALSE(HasKey(u"Trelvane.MsgFile.1"));
  EXPECT_FALSE(HasKey(u"Trelvane.MsgFile"));
  // The class key could not be opened, so its whole content is still there. Nothing is put back
  // either: a failed unregistration leaves the registry partly cleaned.
  EXPECT_EQ(module, Value(u"CLSID\\" + kFileClsid + u"\\InprocServer32"));
  // The later script and the type library stay registered.
  EXPECT_EQ(u"MsgFormat Class", Value(u"Trelvane.MsgFormat.1"));
  EXPECT_EQ(kFormatClsid, Value(u"Trelvane.MsgFormat\\CLSID"));
  EXPECT_EQ(module, Value(u"CLSID\\" + kFormatClsid + u"\\InprocServer32"));
  ExpectTypeLibKeys(module);
}

TEST_F(Registration, ModulePathWithASingleQuote) {
  tv::test::TempDir dir;
  // A single quote ends a text in the script language, so the path must go into the script with
  // its quote doubled. If it didn't, the script would fail to parse; if it weren't undone, the
  // registered path would hold two quotes.
  const std::string folder = dir.path() + "/it's a folder";
  std::filesystem::create_directories(folder);
  // A module file of another name: the client-routing value keeps its fixed name.
  const std::string file = folder + "/Plug-in module.so";
  // A real copy is needed, because the type library is loaded from the file at the reported path.
  std::filesystem::copy_file(TV_MODULE_FILE, file);
  const std::u16string path = tv::FromUtf8(file);
  PretendModulePath(path);
  ASSERT_EQ(S_OK, DllRegisterServer());
  ExpectClassKeys(path);
  ExpectTypeLibKeys(path);
  EXPECT_EQ(u"Microsoft Outlook", Value(HKEY_LOCAL_MACHINE, kRouting, u"Trelvane.dll"));
}

TEST_F(Registration, ModulePathLengthLimit) {
  // 259 characters fit the 260-character buffer; 260 don't.
  std::u16string base = u"/tmp/";
  // "/tmp/" has 5 characters and ".so" 3, so 251 times 'x' brings the path to 259. With the
  // terminator it fills the buffer exactly.
  std::u16string fits = base + std::u16string(259 - base.size() - 3, u'x') + u".so";
  ASSERT_EQ(259u, fits.size());
  PretendModulePath(fits);
  // No file there: the classes register, and the type library can't be loaded.
  EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, DllRegisterServer());
  ExpectClassKeys(fits);
  EXPECT_FALSE(HasKey(kLib));
  // The scripts run before the type library is loaded, so the classes are removed although the
  // call reports an error.
  ASSERT_EQ(TYPE_E_CANTLOADLIBRARY, DllUnregisterServer());
  ExpectNoClassKeys();

  std::u16string tooLong = fits + u"x";
  PretendModulePath(tooLong);
  // The code is ERROR_INSUFFICIENT_BUFFER (122, hexadecimal 7A) as an HRESULT. The path is refused
  // rather than registered in a shortened form.
  EXPECT_EQ(static_cast<HRESULT>(0x8007007A), DllRegisterServer());
  ExpectNoClassKeys();
  EXPECT_FALSE(HasKey(kLib));
  // What came before the scripts was written: the proxy/stub part and the client-routing value.
  ExpectProxyStubKeys(tooLong);
  EXPECT_EQ(u"Microsoft Outlook", Value(HKEY_LOCAL_MACHINE, kRouting, u"Trelvane.dll"));
  // Unregistration needs the same path for its scripts and meets the same limit.
  EXPECT_EQ(static_cast<HRESULT>(0x8007007A), DllUnregisterServer());
}

TEST_F(Registration, TypeLibraryFailureKeepsTheClasses) {
  // The type library is the last step. Its error becomes the result of the entry point, but the
  // two scripts that succeeded before it aren't undone.
  tv::seams::comhost().RegisterTypeLib = [](ITypeLib*, LPCOLESTR, LPCOLESTR) { return TYPE_E_REGISTRYACCESS; };
  EXPECT_EQ(TYPE_E_REGISTRYACCESS, DllRegisterServer());
  ExpectClassKeys(ModulePath());
}

}  // namespace
