// The type library: the module's embedded library, LoadTypeLib's sources and the registry
// entries of RegisterTypeLib and UnRegisterTypeLib.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "module_test_util.h"

namespace {

// The tests below spell this same GUID as text in IDL sources and registry paths, so the two forms
// have to change together.
const GUID kLibId = {0x7E11C994, 0x6343, 0x4C7E, {0xBC, 0xFC, 0x0C, 0x53, 0x9C, 0xB6, 0x0D, 0x80}};

std::u16string Doc(ITypeLib* tl, INT index, bool name) {
  BSTR n = nullptr, d = nullptr;
  EXPECT_EQ(S_OK, tl->GetDocumentation(index, &n, &d, nullptr, nullptr));
  std::u16string out = (name ? n : d) ? std::u16string(name ? n : d) : u"<none>";
  SysFreeString(n);
  SysFreeString(d);
  return out;
}

// Accepts either a built module or an IDL source and expects the same library from both. It
// returns void because the ASSERT macros leave the function with a plain return.
void ExpectModuleLibrary(const std::string& file) {
  SCOPED_TRACE(file);
  ITypeLib* tl = nullptr;
  std::u16string path = tv::FromUtf8(file);
  ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), &tl));
  TLIBATTR* a = nullptr;
  ASSERT_EQ(S_OK, tl->GetLibAttr(&a));
  EXPECT_TRUE(IsEqualGUID(kLibId, a->guid));
  EXPECT_EQ(1, a->wMajorVerNum);
  EXPECT_EQ(0, a->wMinorVerNum);
  EXPECT_EQ(0u, a->lcid);
  EXPECT_EQ(SYS_WIN32, a->syskind);
  tl->ReleaseTLibAttr(a);
  EXPECT_EQ(u"TRELVANELib", Doc(tl, -1, true));
  EXPECT_EQ(u"Trelvane 1.0 Type Library", Doc(tl, -1, false));
  // The non-null start value shows that the call itself writes null when there is no help file.
  BSTR help = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(S_OK, tl->GetDocumentation(-1, nullptr, nullptr, nullptr, &help));
  EXPECT_EQ(nullptr, help) << "the library names no help file";
  struct Entry {
    const char16_t* name;
    TYPEKIND kind;
    const char16_t* help;
  };
  // The order counts: row i is compared with type index i of the library.
  const Entry entries[] = {{u"MsgFile", TKIND_COCLASS, u"MsgFile Class"},
                           {u"IMsgFile", TKIND_INTERFACE, u"IMsgFile Interface"},
                           {u"MsgFormat", TKIND_COCLASS, u"MsgFormat Class"},
                           {u"IMsgFormat", TKIND_INTERFACE, u"IMsgFormat Interface"}};
  ASSERT_EQ(4u, tl->GetTypeInfoCount());
  for (UINT i = 0; i < 4; ++i) {
    TYPEKIND k = TKIND_MAX;
    EXPECT_EQ(S_OK, tl->GetTypeInfoType(i, &k));
    EXPECT_EQ(entries[i].kind, k);
    EXPECT_EQ(entries[i].name, Doc(tl, static_cast<INT>(i), true));
    EXPECT_EQ(entries[i].help, Doc(tl, static_cast<INT>(i), false));
  }
  // Index 4 is one past the last of the four types.
  TYPEKIND k;
  EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, tl->GetTypeInfoType(4, &k));
  // A count of zero shows that the calls above left no extra reference on the library.
  EXPECT_EQ(0u, tl->Release());
}

TEST(TypeLibrary, TheModuleCarriesItsLibrary) {
  ExpectModuleLibrary(TV_MODULE_FILE);
  ExpectModuleLibrary(std::string(TV_SOURCE_DIR) + "/resources/Trelvane.idl");
}

TEST(TypeLibrary, FilesWithoutALibrary) {
  tv::test::TempDir dir;
  // Starts non-null so that the check below proves a failed load clears the pointer.
  ITypeLib* tl = reinterpret_cast<ITypeLib*>(0x1);
  std::u16string missing = tv::FromUtf8(dir.path() + "/none.tlb");
  EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, LoadTypeLib(missing.c_str(), &tl));
  EXPECT_EQ(nullptr, tl);
  // An ELF file without the library section.
  EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, LoadTypeLib(u"/bin/sh", &tl));
  EXPECT_EQ(E_POINTER, LoadTypeLib(missing.c_str(), nullptr));
  const char* bad[] = {
      "",
      "library L { };",                                                  // no uuid
      "[uuid(7E11C994-6343-4C7E-BCFC-0C539CB60D80)] library L {",        // unterminated
      "[uuid(7E11C994-6343-4C7E-BCFC)] library L { };",                  // short uuid
      "[uuid(7E11C994-6343-4C7E-BCFC-0C539CB60D80), version(1.x)] library L { };",
      "[uuid(7E11C994-6343-4C7E-BCFC-0C539CB60D80)] library L { coclass C { interface I; }; };",
      "[uuid(7E11C994-6343-4C7E-BCFC-0C539CB60D80), helpstring(\"x] library L { };",
      "garbage",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::string file = dir.path() + "/bad.idl";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // LoadTypeLib opens it. Opening also truncates, so nothing of the previous, perhaps longer,
    // text remains in the reused file.
    std::ofstream(file, std::ios::binary) << text;
    std::u16string p = tv::FromUtf8(file);
    // A file that opens but does not parse gives a different error from one that is missing or
    // holds no library.
    EXPECT_EQ(TYPE_E_INVDATAREAD, LoadTypeLib(p.c_str(), &tl));
    EXPECT_EQ(nullptr, tl);
  }
}

TEST(TypeLibrary, UnregisteringOneVersionKeepsAnother) {
  tv::test::PrivateRegistry registry;
  tv::test::TempDir dir;
  std::string second = dir.path() + "/v2.idl";
  std::ofstream(second, std::ios::binary)
      << "[uuid(7E11C994-6343-4C7E-BCFC-0C539CB60D80), version(2.1), helpstring(\"Second\"), lcid(0x409)]\n"
         "library TRELVANELib { importlib(\"stdole2.tlb\"); };\n";
  const std::u16string lib = u"TypeLib\\{7E11C994-6343-4C7E-BCFC-0C539CB60D80}";
  // Both files carry the same GUID, with versions 1.0 and 2.1, so they end up as two subkeys of
  // one library key.
  for (const std::string& file : {std::string(TV_MODULE_FILE), second}) {
    tv::ComPtr<ITypeLib> tl;
    std::u16string p = tv::FromUtf8(file);
    ASSERT_EQ(S_OK, LoadTypeLib(p.c_str(), tl.put()));
    ASSERT_EQ(S_OK, RegisterTypeLib(tl.get(), p.c_str(), u"/usr/share/help"));
  }
  EXPECT_EQ(u"1.0,2.1", tv::test::SubKeyNames(HKEY_CLASSES_ROOT, lib));
  EXPECT_EQ(u"/usr/share/help", tv::test::Value(lib + u"\\2.1\\HELPDIR"));
  EXPECT_EQ(u"Second", tv::test::Value(lib + u"\\2.1"));
  // The locale subkey is written in hex without a prefix: lcid(0x409) becomes "409".
  EXPECT_EQ(tv::FromUtf8(second), tv::test::Value(lib + u"\\2.1\\409\\win32"));
  EXPECT_EQ(S_OK, UnRegisterTypeLib(kLibId, 1, 0, 0, SYS_WIN32));
  EXPECT_EQ(u"2.1", tv::test::SubKeyNames(HKEY_CLASSES_ROOT, lib));
  // Version 1.0 is already gone, so removing it again has to fail, although the library key still
  // exists for 2.1.
  EXPECT_EQ(TYPE_E_REGISTRYACCESS, UnRegisterTypeLib(kLibId, 1, 0, 0, SYS_WIN32));
  // Removing the last version takes the GUID key with it, which the next check confirms.
  EXPECT_EQ(S_OK, UnRegisterTypeLib(kLibId, 2, 1, 0x409, SYS_WIN32));
  EXPECT_FALSE(tv::test::HasKey(lib));
}

}  // namespace
