// The registrar: its script language and the rules by which it registers and unregisters.
#include <gtest/gtest.h>

#include <string>

#include "module/registrar.h"
#include "module/resources.h"
#include "module_test_util.h"

namespace {

using tv::test::HasKey;
using tv::test::SubKeyNames;
using tv::test::Value;

// Converts UTF-8 to the WString that the registrar's functions take. tv::FromUtf8 yields UTF-16 in
// a std::u16string, and the iterator pair copies it unit by unit. The input ends at its first zero
// byte, so a script holding an embedded zero can't be tested this way.
WString W(const char* s) {
  std::u16string u = tv::FromUtf8(s);
  return WString(u.begin(), u.end());
}

// Returns the parser's HRESULT unchanged. Without `out` the parsed script lands in a local and is
// dropped, which suits tests that only ask whether a text is accepted.
HRESULT Parse(const std::string& text, trelvane::RegScript* out = nullptr) {
  trelvane::RegScript ignored;
  WString w = W(text.c_str());
  return trelvane::ParseRegistryScript(w.c_str(), w.size(), out ? out : &ignored);
}

TEST(RegistrarParser, TheModuleScriptsParse) {
  // The loop takes the two embedded class scripts by resource id; the id between them, 103, has no
  // script and must give null rather than a neighbour.
  for (UINT id : {102u, 104u}) {
    const trelvane::EmbeddedScript* s = trelvane::FindEmbeddedScript(id);
    ASSERT_NE(nullptr, s);
    WString text;
    ASSERT_TRUE(trelvane::ScriptTextFromUtf8(s->text, s->length, &text));
    trelvane::RegScript script;
    ASSERT_EQ(S_OK, trelvane::ParseRegistryScript(text.c_str(), text.size(), &script));
    ASSERT_EQ(1u, script.roots.size());
    EXPECT_EQ(HKEY_CLASSES_ROOT, script.roots[0].root);
    // Keys keep the order of the script, so index 2 is the third key under HKCR. CLSID holds the
    // classes of other programs too and must carry NoRemove; its single child is the class's own
    // key and carries ForceRemove, so that each registration writes it anew.
    ASSERT_EQ(3u, script.roots[0].keys.size());
    const trelvane::RegScriptKey& clsid = script.roots[0].keys[2];
    EXPECT_EQ(u"CLSID", std::u16string(clsid.name.begin(), clsid.name.end()));
    EXPECT_TRUE(clsid.noRemove);
    ASSERT_EQ(1u, clsid.children.size());
    EXPECT_TRUE(clsid.children[0].forceRemove);
  }
  EXPECT_EQ(nullptr, trelvane::FindEmbeddedScript(103));
}

TEST(RegistrarParser, WellFormedScripts) {
  trelvane::RegScript s;
  // An empty text is a valid script with no roots, not an error.
  ASSERT_EQ(S_OK, Parse("", &s));
  EXPECT_TRUE(s.roots.empty());
  // One line covers the four value types. The doubled quote in 'it''s' stands for one quote,
  // '0x10' is read as hexadecimal and gives 16, and 'A0ff' gives the bytes A0 and FF whatever the
  // case of its digits.
  ASSERT_EQ(S_OK, Parse("HKLM { 'A key' = s 'it''s' { val N = d '0x10' val B = b 'A0ff' val E = e '%%x' } }", &s));
  ASSERT_EQ(1u, s.roots.size());
  const trelvane::RegScriptKey& k = s.roots[0].keys.at(0);
  EXPECT_EQ(W("A key"), k.name);
  EXPECT_EQ(W("it's"), k.defaultValue.text);
  ASSERT_EQ(3u, k.values.size());
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), k.values[0].type);
  EXPECT_EQ(16u, k.values[0].number);
  EXPECT_EQ((std::vector<BYTE>{0xA0, 0xFF}), k.values[1].bytes);
  EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), k.values[2].type);
  // Roots by either name, several in one script; braces inside names are names.
  ASSERT_EQ(S_OK, Parse("HKEY_CURRENT_USER { {A-B} } hkcr { x }", &s));
  // The same object was filled by the parse before. A count of 2, with {A-B} in the first root,
  // shows that a parse replaces the earlier content; appending would give 3 roots, with HKLM
  // first.
  EXPECT_EQ(2u, s.roots.size());
  EXPECT_EQ(W("{A-B}"), s.roots[0].keys.at(0).name);
}

TEST(RegistrarParser, MalformedScriptsAreRefused) {
  const char* bad[] = {
      "HKCR",                              // no key list
      "HKCR {",                            // unterminated
      "HKCR { a",                          // unterminated after a key
      "HKXX { }",                          // unknown root
      "'HKCR' { }",                        // quoted root
      "HKCR { a = s 'x }",                 // unterminated text
      "HKCR { a = s x }",                  // unquoted text
      "HKCR { a = q 'x' }",                // unknown type
      "HKCR { a = s }",                    // no value
      "HKCR { a = d 'zz' }",               // not a number
      "HKCR { a = d '4294967296' }",       // too large
      "HKCR { a = b 'abc' }",              // odd digits
      "HKCR { a = b 'zz' }",               // not hexadecimal
      "HKCR { = s 'x' }",                  // no name
      "HKCR { '' }",                       // empty name
      "HKCR { a\\b }",                     // a path, not a name
      "HKCR { ForceRemove }",              // marker without a key
      "HKCR { a { val = s 'x' } }",        // named value without a name
      "HKCR { a { val n s 'x' } }",        // no '='
      "HKCR { } }",                        // stray brace
      "HKCR { { } }",                      // brace where a name belongs
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    trelvane::RegScriptError err;
    WString w = W(text);
    trelvane::RegScript s;
    // Each text must fail with the same code and also fill in the error details. An offset equal
    // to the length is allowed, because an unterminated script is only noticed at its end.
    EXPECT_EQ(DISP_E_EXCEPTION, trelvane::ParseRegistryScript(w.c_str(), w.size(), &s, &err));
    EXPECT_NE(nullptr, err.reason);
    EXPECT_LE(err.offset, w.size());
  }
}

TEST(RegistrarParser, DeepNestingIsRefusedNotOverflowed) {
  // Opens 10000 levels and closes none. A parser that recursed without a limit would use stack for
  // each of them before it reached the end of the text.
  std::string deep = "HKCR ";
  for (int i = 0; i < 10000; ++i) deep += "{ k ";
  EXPECT_EQ(DISP_E_EXCEPTION, Parse(deep));
  // Builds the deepest script that is still accepted. The root's brace and kMaxScriptDepth - 1
  // keys open kMaxScriptDepth levels, and the last loop closes as many. With a limit of 3 the text
  // would be "HKCR { k { k { leaf } } }".
  std::string fits = "HKCR { ";
  for (int i = 0; i < trelvane::kMaxScriptDepth - 1; ++i) fits += "k { ";
  fits += "leaf ";
  for (int i = 0; i < trelvane::kMaxScriptDepth; ++i) fits += "} ";
  EXPECT_EQ(S_OK, Parse(fits));
}

TEST(RegistrarParser, Substitution) {
  const std::vector<WString> names = {W("MODULE"), W("Other")};
  const std::vector<WString> texts = {W("/opt/it''s/T.so"), W("x")};
  WString out;
  // Names and texts are paired by index. %other% finds "Other" without regard to case, and %%
  // becomes a single percent sign. The doubled quote in the path comes through untouched, since
  // undoing it is left to the parser.
  ASSERT_TRUE(trelvane::SubstituteScriptVariables(W("a '%MODULE%' %other% 100%%"), names, texts, &out));
  EXPECT_EQ(W("a '/opt/it''s/T.so' x 100%"), out);
  // An unknown name is refused instead of being left in the text or replaced by nothing; so is a
  // percent sign that no second one closes.
  EXPECT_FALSE(trelvane::SubstituteScriptVariables(W("%NOPE%"), names, texts, &out));
  EXPECT_FALSE(trelvane::SubstituteScriptVariables(W("50% off"), names, texts, &out));
}

TEST(RegistrarParser, Utf8Text) {
  WString out;
  // Seven bytes become four UTF-16 units: 61 stays 'a', C3 A9 is U+00E9, and F0 9F 98 80 is
  // U+1F600, which needs the surrogate pair D83D DE00.
  ASSERT_TRUE(trelvane::ScriptTextFromUtf8("a\xC3\xA9\xF0\x9F\x98\x80", 7, &out));
  EXPECT_EQ((WString{u'a', 0xE9, 0xD83D, 0xDE00}), out);
  // In turn: a lead byte without its continuation, a byte that UTF-8 never uses, an encoded
  // surrogate (U+D800), and a sequence that is both overlong and cut short.
  for (const char* bad : {"\xC3", "\xFF", "\xED\xA0\x80", "\xE0\x80"}) {
    EXPECT_FALSE(trelvane::ScriptTextFromUtf8(bad, std::strlen(bad), &out)) << bad;
  }
}

class RegistrarRules : public ::testing::Test {
 protected:
  // Uses a new CRegObject for each call, so only the registry carries state from a registration to
  // the unregistration after it.
  HRESULT Run(const char* script, bool doRegister) {
    trelvane::CRegObject r;
    WString w = W(script);
    return doRegister ? r.StringRegister(w.c_str()) : r.StringUnregister(w.c_str());
  }
  tv::test::PrivateRegistry registry_;
};

// Covers the three kinds of key: Shared is NoRemove, Mine and Sub have no marker, and Fresh is
// ForceRemove. Named is a value of Mine because of `val`; Sub, without it, is a sub-key with a
// default value.
const char kScript[] =
    "HKCR { NoRemove Shared { Mine = s 'one' { val Named = s 'v' Sub = s 'two' } } "
    "ForceRemove Fresh = s 'f' { Inner } }";

TEST_F(RegistrarRules, RegisterThenUnregister) {
  ASSERT_EQ(S_OK, Run(kScript, true));
  EXPECT_EQ(u"one", Value(u"Shared\\Mine"));
  EXPECT_EQ(u"v", Value(u"Shared\\Mine", u"Named"));
  EXPECT_EQ(u"two", Value(u"Shared\\Mine\\Sub"));
  EXPECT_TRUE(HasKey(u"Fresh\\Inner"));
  ASSERT_EQ(S_OK, Run(kScript, false));
  EXPECT_TRUE(HasKey(u"Shared")) << "NoRemove";
  // The empty string means that Shared exists and has no sub-keys; a key that can't be opened
  // would read "<missing>".
  EXPECT_EQ(u"", SubKeyNames(HKEY_CLASSES_ROOT, u"Shared"));
  EXPECT_FALSE(HasKey(u"Fresh"));
  // Unregistering again: everything is missing and skipped.
  EXPECT_EQ(S_OK, Run(kScript, false));
}

TEST_F(RegistrarRules, ForceRemoveClearsAnEarlierRegistration) {
  // Plants leftovers under both kinds of key before registering: a nested key and a value under
  // Fresh, which must go, and a sub-key of Mine, which must stay.
  ASSERT_EQ(ERROR_SUCCESS, tv::comhost::WriteKey(HKEY_CLASSES_ROOT, u"Fresh\\Stale\\Deeper", nullptr));
  ASSERT_EQ(ERROR_SUCCESS, tv::comhost::WriteNamedValue(HKEY_CLASSES_ROOT, u"Fresh", u"Old", u"x"));
  ASSERT_EQ(ERROR_SUCCESS, tv::comhost::WriteKey(HKEY_CLASSES_ROOT, u"Shared\\Mine\\Foreign", nullptr));
  ASSERT_EQ(S_OK, Run(kScript, true));
  EXPECT_EQ(u"Inner", SubKeyNames(HKEY_CLASSES_ROOT, u"Fresh"));
  EXPECT_EQ(u"<missing>", Value(u"Fresh", u"Old"));
  EXPECT_TRUE(HasKey(u"Shared\\Mine\\Foreign")) << "a key without ForceRemove is written over in place";
}

TEST_F(RegistrarRules, UnregisterKeepsKeysWithForeignSubKeys) {
  ASSERT_EQ(S_OK, Run(kScript, true));
  // The foreign key is added after the registration, so Mine is no longer empty when it is
  // unregistered. Mine then stays, but loses what the script gave it: the sub-key Sub and the
  // value Named.
  ASSERT_EQ(ERROR_SUCCESS, tv::comhost::WriteKey(HKEY_CLASSES_ROOT, u"Shared\\Mine\\Foreign", nullptr));
  ASSERT_EQ(S_OK, Run(kScript, false));
  EXPECT_EQ(u"Foreign", SubKeyNames(HKEY_CLASSES_ROOT, u"Shared\\Mine"));
  EXPECT_EQ(u"<missing>", Value(u"Shared\\Mine", u"Named")) << "its named values are deleted";
}

// A class script as the module's are: ProgIDs at the top of HKCR (shared by the 32-bit and the
// 64-bit registry views), the class under CLSID and an interface under Interface (one copy per
// view), and a key under another root.
const char kClassScript[] =
    "HKCR { Prog.Id.1 = s 'C' { CLSID = s '{X}' } Prog.Id = s 'C' { CurVer = s 'Prog.Id.1' } "
    "NoRemove CLSID { ForceRemove {X} = s 'C' { InprocServer32 = s 'm' } } "
    "NoRemove interface { {I} = s 'I' } } "
    "HKCU { Software { Mine = s 'x' } }";

TEST_F(RegistrarRules, KeepingSharedClassKeysRemovesOnlyThePerViewOnes) {
  struct Case {
    bool keepShared;
    bool progIdsStay;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.keepShared ? "keeping shared keys" : "plain unregistration");
    ASSERT_EQ(S_OK, Run(kClassScript, true));
    trelvane::CRegObject r;
    // The setting belongs to the object and has to be made before StringUnregister; Run can't be
    // used here because it creates an object of its own.
    if (c.keepShared) r.KeepSharedClassKeys();
    ASSERT_EQ(S_OK, r.StringUnregister(W(kClassScript).c_str()));
    EXPECT_FALSE(HasKey(u"CLSID\\{X}"));
    EXPECT_FALSE(HasKey(u"Interface\\{I}")) << "matched without regard to case";
    EXPECT_FALSE(HasKey(HKEY_CURRENT_USER, u"Software\\Mine")) << "other roots are not shared class keys";
    EXPECT_EQ(c.progIdsStay, HasKey(u"Prog.Id.1\\CLSID"));
    EXPECT_EQ(c.progIdsStay, HasKey(u"Prog.Id\\CurVer"));
    if (c.progIdsStay) {
      EXPECT_EQ(u"{X}", Value(u"Prog.Id.1\\CLSID"));
    }
    // Whatever stayed goes with a plain unregistration.
    ASSERT_EQ(S_OK, Run(kClassScript, false));
    EXPECT_FALSE(HasKey(u"Prog.Id.1"));
    EXPECT_FALSE(HasKey(u"Prog.Id"));
  }
}

TEST(RegistrarViews, PerViewClassKeys) {
  for (const char* name : {"CLSID", "clsid", "Interface", "DirectShow", "Media Type", "MediaFoundation"})
    EXPECT_TRUE(trelvane::IsPerViewClassKey(W(name))) << name;
  // The name must match as a whole: "CLSIDs" and "Interfaces" would pass a comparison of prefixes.
  // TypeLib and AppID count as shared, and so does an empty name.
  for (const char* name : {"TypeLib", "Trelvane.MsgFile", "AppID", "CLSIDs", "Interfaces", ""})
    EXPECT_FALSE(trelvane::IsPerViewClassKey(W(name))) << name;
}

TEST_F(RegistrarRules, FailureTakesTheScriptAwayAgain) {
  // The creation of Inner fails once; the clean-up then finds it missing.
  int failures = 0;
  tv::seams::registry().openKey = [&](HKEY, LPCWSTR subKey, REGSAM) -> LSTATUS {
    // The count only advances when the name matches, since && stops at the first false operand.
    // Only the first opening of Inner is refused. The comparison with the bare name works because
    // the registrar opens each key relative to its parent.
    if (subKey && std::u16string(subKey) == u"Inner" && failures++ == 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  };
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), Run(kScript, true));
  // Removes the hook, which refers to the local counter, before the checks read the registry.
  tv::seams::ResetRegistry();
  EXPECT_FALSE(HasKey(u"Shared\\Mine"));
  EXPECT_TRUE(HasKey(u"Shared")) << "NoRemove keys stay even in the clean-up";
  EXPECT_FALSE(HasKey(u"Fresh"));
}

TEST_F(RegistrarRules, MalformedScriptWritesNothing) {
  // The first root is well formed and the error comes in the second. Written must still be absent,
  // which shows that the whole text is parsed before the first key is created.
  EXPECT_EQ(DISP_E_EXCEPTION, Run("HKCR { Written = s 'x' } HKCR { Broken = s }", true));
  EXPECT_FALSE(HasKey(u"Written"));
}

}  // namespace
