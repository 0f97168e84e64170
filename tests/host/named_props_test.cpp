// Named properties in `props`: the set and the name or number of each id of 0x8000 and up, with
// the names of the well-known sets and the canonical names of common properties.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "msgbuilder/msg_builder.h"
#include "host/named_props.h"
#include "temp_dir.h"

namespace {

#ifndef TV_TRELVANE_EXE
// An empty path stands for a build without the tool: the test that runs it skips, while the label
// test needs no executable and still runs.
#define TV_TRELVANE_EXE ""
#endif

namespace fs = std::filesystem;

// Written as text this is {00062002-0000-0000-C000-000000000046}: the last eight bytes print in
// order, two before the final dash and six after it. The JSON check below expects that spelling.
const GUID kAppointment = {0x00062002, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID kInternetHeaders = {0x00020386, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID kMeeting = {0x6ED8DA90, 0x450B, 0x101B, {0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05}};
// A set with no known name, so its labels must fall back to the GUID in braces. Its varied digits
// would show a swapped byte or field.
const GUID kOwn = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Leaves isString at its default, so the property is identified by its number; Named sets the flag
// and fills the name instead.
host::NamedProp Numbered(const GUID& g, ULONG lid) {
  host::NamedProp p;
  p.guid = g;
  p.lid = lid;
  return p;
}
host::NamedProp Named(const GUID& g, const std::string& name) {
  host::NamedProp p;
  p.guid = g;
  p.isString = true;
  p.name = name;
  return p;
}

// A canonical name depends on set and number together: 0x820D is PidLidAppointmentStartWhole in
// PSETID_Appointment but has none in PSETID_Common. Labels pad numbers to four hex digits, so 0x10
// shows as 0x0010, and escape quotes and backslashes inside names.
TEST(NamedProps, LabelsAndCanonicalNames) {
  struct Case {
    host::NamedProp p;
    const char* label;
    const char* canonical;
  } cases[] = {
      {Numbered(kAppointment, 0x820D), "PSETID_Appointment:0x820D", "PidLidAppointmentStartWhole"},
      {Numbered(kMeeting, 0x0003), "PSETID_Meeting:0x0003", "PidLidGlobalObjectId"},
      {Numbered(tv::test::kPsetidCommon, 0x8554), "PSETID_Common:0x8554", "PidLidCurrentVersionName"},
      // A number of a set that the table does not name, and the same number in another set.
      {Numbered(kAppointment, 0x8FFF), "PSETID_Appointment:0x8FFF", ""},
      {Numbered(tv::test::kPsetidCommon, 0x820D), "PSETID_Common:0x820D", ""},
      {Named(kInternetHeaders, "x-mailer"), "PS_INTERNET_HEADERS:\"x-mailer\"", ""},
      {Named(tv::test::kPsPublicStrings, "Keywords"), "PS_PUBLIC_STRINGS:\"Keywords\"", "PidNameKeywords"},
      {Named(tv::test::kPsPublicStrings, "say \"hi\" \\ bye"), "PS_PUBLIC_STRINGS:\"say \\\"hi\\\" \\\\ bye\"", ""},
      {Numbered(kOwn, 0x10), "{12345678-9ABC-DEF0-0123-456789ABCDEF}:0x0010", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(host::NamedLabel(c.p), c.label);
    EXPECT_EQ(host::CanonicalNamedName(c.p), c.canonical);
  }
  EXPECT_EQ(host::PropertySetName(tv::test::kPsMapi), "PS_MAPI");
  // An unknown set gives an empty name, not the braced GUID that NamedLabel shows for it.
  EXPECT_EQ(host::PropertySetName(kOwn), "");
}

TEST(NamedProps, PropsShowsTheNameOfEveryNamedPropertyInTextAndJson) {
  if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
  tv::test::TempDir dir("trelvane-named");
  fs::create_directories(fs::path(dir.path()) / "data");
  tv::test::MessageSpec m;
  // Ids are expected in the order of these calls, 0x8000, 0x8001 and 0x8002; the tags in the
  // output checks depend on it, so a new AddNamed belongs after them.
  const ULONG start = m.AddNamed(kAppointment, 0x820D);
  const ULONG mailer = m.AddNamed(kInternetHeaders, u"x-mailer");
  const ULONG own = m.AddNamed(kOwn, 0x10);
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "Named")
      .Systime(PROP_TAG(PT_SYSTIME, start), 0x01DA6EC2EAA14800ull)
      .Utf8AsUnicode(PROP_TAG(PT_UNICODE, mailer), "Builder 1.0")
      .Long(PROP_TAG(PT_LONG, own), 7)
      .Long(PROP_TAG(PT_LONG, 0x8100), 9);  // an id the map does not name
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile(dir.path("n.msg"), m));
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), TV_TRELVANE_EXE);
    // The child works in the scratch folder, so n.msg can be given as a relative name, and the
    // fixed TZ keeps times independent of the machine.
    return tv::test::RunChild(args, {dir.path(), {"TZ=UTC0"}, {}, {}});
  };
  auto r = run({"props", "--utc", "n.msg"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  // The second column is the tag as a signed 32-bit number: 0x80000040 is -2147483648 + 64 =
  // -2147483584. Id 0x8100 has a value but no mapping, so its value follows the type with no label
  // between.
  for (const char* line : {"0x80000040 -2147483584  PT_SYSTIME     PSETID_Appointment:0x820D PidLidAppointmentStartWhole "
                           "2024-03-05",
                           "0x8001001F -2147418081  PT_UNICODE     PS_INTERNET_HEADERS:\"x-mailer\" \"Builder 1.0\"\n",
                           "0x80020003 -2147352573  PT_LONG        {12345678-9ABC-DEF0-0123-456789ABCDEF}:0x0010 7\n",
                           "0x81000003 -2130706429  PT_LONG        9\n", "0x0037001F    3604511  PT_UNICODE     SUBJECT"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  r = run({"props", "--json", "n.msg"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  // Numbers are decimal here, 0x820D being 33293. A string-named property has "name" in place of
  // "id", and an unmapped id gets a null "named".
  for (const char* part :
       {"\"named\": {\"label\": \"PSETID_Appointment:0x820D\", \"set\": \"PSETID_Appointment\", \"guid\": "
        "\"{00062002-0000-0000-C000-000000000046}\", \"id\": 33293, \"canonical\": \"PidLidAppointmentStartWhole\"}",
        "\"named\": {\"label\": \"PS_INTERNET_HEADERS:\\\"x-mailer\\\"\", \"set\": \"PS_INTERNET_HEADERS\", \"guid\": "
        "\"{00020386-0000-0000-C000-000000000046}\", \"name\": \"x-mailer\", \"canonical\": null}",
        "\"set\": null, \"guid\": \"{12345678-9ABC-DEF0-0123-456789ABCDEF}\", \"id\": 16",
        "\"value\": 9, \"named\": null}"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  }
  // Properties below 0x8000 carry no "named" member.
  const std::size_t subject = r.out.find("\"tag\": \"0x0037001F\"");
  // Must stop the test on failure, since substr throws when given npos as its start.
  ASSERT_NE(subject, std::string::npos);
  // Only the rest of the subject's own line is searched, because later properties do carry
  // "named".
  EXPECT_EQ(r.out.substr(subject, r.out.find('\n', subject) - subject).find("named"), std::string::npos);
}

}  // namespace
