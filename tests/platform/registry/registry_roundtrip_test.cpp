// The registry files are rewritten whole on every change, so whatever the writer puts into a file
// must come back from the reader exactly: otherwise the next change of any value silently alters
// another. These are the inputs a fuzzing run of the registry file parser found to break the round
// trip, reduced to plain cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reg_tree.h"

namespace {

struct NamedValue {
  const char* what;
  std::u16string name;
  DWORD type;
  size_t bytes;  // long enough that the writer continues the hex list on further lines
};

class RegistryRoundTrip : public testing::TestWithParam<NamedValue> {};

TEST_P(RegistryRoundTrip, WrittenValueReadsBackUnchanged) {
  const NamedValue& c = GetParam();
  tv::reg::Key root;
  tv::reg::Key* key = root.AddSub(u"Software")->AddSub(u"Trelvane");
  std::vector<BYTE> data(c.bytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + 1);
  key->SetValue(c.name, c.type, data.data(), data.size());
  key->SetValue(u"after", REG_DWORD, data.data(), 4);

  std::string file = tv::reg::Serialize(root, tv::reg::Hive::User);
  tv::reg::Key back;
  EXPECT_TRUE(tv::reg::Parse(file, back, tv::reg::Hive::User).whole) << c.what << ": the written file does not read whole";
  tv::reg::Key* read = back.FindSub(u"Software") ? back.FindSub(u"Software")->FindSub(u"Trelvane") : nullptr;
  ASSERT_NE(nullptr, read) << c.what;
  tv::reg::Value* v = read->FindValue(c.name);
  ASSERT_NE(nullptr, v) << c.what << ": the value is gone";
  EXPECT_EQ(c.type, v->type) << c.what;
  EXPECT_EQ(data, v->data) << c.what << ": " << v->data.size() << " of " << data.size() << " bytes came back";
  EXPECT_NE(nullptr, read->FindValue(u"after")) << c.what;
  EXPECT_EQ(file, tv::reg::Serialize(back, tv::reg::Hive::User)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Names, RegistryRoundTrip,
    testing::Values(NamedValue{"plain name", u"plain", REG_BINARY, 200},
                    NamedValue{"name with an equals sign", u"a=b", REG_BINARY, 200},
                    NamedValue{"name ending in an equals sign", u"key=", REG_BINARY, 200},
                    NamedValue{"name with an equals sign, expandable text", u"x=y", REG_EXPAND_SZ, 120},
                    NamedValue{"name with a quote and an equals sign", u"q\"=", REG_MULTI_SZ, 120},
                    NamedValue{"name with a backslash", u"back\\slash=", REG_BINARY, 200}),
    [](const testing::TestParamInfo<NamedValue>& info) { return "Case" + std::to_string(info.index); });

// The parser names the first line it did not understand, so that a file is never written back
// over lines the tree does not hold. Continued lines count from the line they start on.
TEST(RegistryParseReport, NamesTheFirstLineItCouldNotRead) {
  struct Case {
    const char* what;
    const char* text;  // UTF-8, as a hand-written file may be
    bool whole;
    std::size_t firstBadLine;
  } cases[] = {
      {"sound, with a continued hex list and deletions",
       "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"b\"=hex:01,\\\r\n  02\r\n\"c\"=-\r\n"
       "[-HKEY_CURRENT_USER\\A\\Gone]\r\n",
       true, 0},
      {"empty file", "", true, 0},
      {"key line without its bracket", "Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\A\r\n", false, 2},
      {"bad dword after a sound continued list",
       "[HKEY_CURRENT_USER\\A]\r\n\"b\"=hex:01,\\\r\n  02\r\n\"n\"=dword:zzzz\r\n\"m\"=dword:zz\r\n", false, 4},
      {"a bad continued list is reported at its first line", "[HKEY_CURRENT_USER\\A]\r\n\"b\"=hex:01,\\\r\n  0q\r\n", false, 2},
      {"text over two lines", "[HKEY_CURRENT_USER\\A]\r\n\"t\"=\"one\r\ntwo\"\r\n", false, 2},
      {"the other hive's key", "[HKEY_LOCAL_MACHINE\\Software]\r\n", false, 1},
      {"a root that is no hive's", "[HKEY_USERS\\S-1-5-18]\r\n", false, 1},
      {"a value under a deletion", "[-HKEY_CURRENT_USER\\A]\r\n\"x\"=\"y\"\r\n", false, 2},
      {"a header after the first key", "[HKEY_CURRENT_USER\\A]\r\nREGEDIT4\r\n", false, 2},
  };
  for (const Case& c : cases) {
    tv::reg::Key root;
    tv::reg::ParseReport report = tv::reg::Parse(c.text, root, tv::reg::Hive::User);
    EXPECT_EQ(c.whole, report.whole) << c.what;
    EXPECT_EQ(c.firstBadLine, report.firstBadLine) << c.what;
  }
}

}  // namespace

