// The registry files are rewritten whole on every change, so whatever the writer puts into a file
// must come back from the reader exactly: otherwise the next change of any value silently alters
// another. These are the inputs a fuzzing run of the registry file parser found to break the round
// trip, reduced to plain cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/reg_tree.h"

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
  tv::reg::Parse(file, back, tv::reg::Hive::User);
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

}  // namespace
