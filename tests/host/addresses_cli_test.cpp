// The tool's address listing as users meet it: `recipients` and `info --json` run as programs on
// messages made with the builder, one at a time and in batches.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "msgbuilder/msg_builder.h"
#include "temp_dir.h"

namespace {

#ifndef TV_TRELVANE_EXE
#define TV_TRELVANE_EXE ""
#endif

namespace fs = std::filesystem;
constexpr ULONG W(ULONG id) { return PROP_TAG(PT_UNICODE, id); }

class AddressTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
    scratch_.emplace("trelvane-addresses");
    dir_ = scratch_->path();
    fs::create_directories(dir_ / "data");
  }
  tv::test::ChildResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TV_TRELVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return tv::test::RunChild(argv, {dir_, {}, {}, {}});
  }
  // An Exchange message: the sender and one recipient known only by their Exchange addresses,
  // the headers giving their SMTP addresses; one recipient with its SMTP property.
  void Exchange(const std::string& name) {
    tv::test::MessageSpec m;
    m.props.Utf8AsUnicode(PR_SUBJECT_W, "Exchange")
        .Utf8AsUnicode(W(0x0C1A), "Ada Lovelace")
        .Utf8AsUnicode(W(0x0C1E), "EX")
        .Utf8AsUnicode(W(0x0C1F), "/O=ORG/CN=ADA")
        .Utf8AsUnicode(W(0x0042), "Ada Lovelace")
        .Utf8AsUnicode(W(0x007D), "From: Ada Lovelace <ada@example.org>\r\nTo: \"Babbage, Charles\" <cb@example.org>\r\n");
    auto& a = m.AddRecipient(0).props;
    a.Long(PR_RECIPIENT_TYPE, 1).Utf8AsUnicode(W(0x3001), "Babbage, Charles").Utf8AsUnicode(W(0x3002), "EX");
    a.Utf8AsUnicode(W(0x3003), "/O=ORG/CN=CB");
    auto& b = m.AddRecipient(1).props;
    b.Long(PR_RECIPIENT_TYPE, 2).Utf8AsUnicode(W(0x3001), "Mary").Utf8AsUnicode(W(0x3002), "EX");
    b.Utf8AsUnicode(W(0x3003), "/O=ORG/CN=MS").Utf8AsUnicode(W(0x39FE), "mary@example.org");
    auto& c = m.AddRecipient(2).props;
    c.Long(PR_RECIPIENT_TYPE, 3).Utf8AsUnicode(W(0x3001), "Hidden").Utf8AsUnicode(W(0x3002), "EX");
    c.Utf8AsUnicode(W(0x3003), "/O=ORG/CN=HID");
    ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / name).string(), m));
  }
  std::optional<tv::test::TempDir> scratch_;
  fs::path dir_;
};

TEST_F(AddressTool, RecipientsListsEveryPartyWithTheSmtpAddressAndItsSource) {
  Exchange("ex.msg");
  auto r = Run({"recipients", "ex.msg"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(r.out,
            "sender             Ada Lovelace <ada@example.org> (from the transport headers)\n"
            "sent representing  Ada Lovelace <ada@example.org> (from the transport headers)\n"
            "To                 Babbage, Charles <cb@example.org> (from the transport headers)\n"
            "Cc                 Mary <mary@example.org>\n"
            "Bcc                Hidden [EX /O=ORG/CN=HID]\n");
  EXPECT_EQ(r.err, "");
  r = Run({"recipients", "--json", "ex.msg"});
  EXPECT_EQ(r.Status(), 0);
  for (const char* part :
       {"\"sender\": {\"name\": \"Ada Lovelace\", \"address_type\": \"EX\", \"email_address\": \"/O=ORG/CN=ADA\", "
        "\"smtp_address\": \"ada@example.org\", \"smtp_source\": \"PR_TRANSPORT_MESSAGE_HEADERS\", \"smtp_header\": "
        "\"From\"}",
        "{\"kind\": \"Cc\", \"recipient_type\": 2, \"row_id\": 1, \"name\": \"Mary\", \"address_type\": \"EX\", "
        "\"email_address\": \"/O=ORG/CN=MS\", \"smtp_address\": \"mary@example.org\", \"smtp_source\": "
        "\"PR_SMTP_ADDRESS\"}",
        "\"smtp_address\": null, \"smtp_source\": null}", "\"transport_headers\": true"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  }
  // info --json holds the same under "addresses".
  r = Run({"info", "--json", "ex.msg"});
  EXPECT_EQ(r.Status(), 0);
  EXPECT_NE(r.out.find("\"recipients\": 3,\n  \"attachments\": 0,\n  \"addresses\": {\n    \"sender\": {\"name\": "
                       "\"Ada Lovelace\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"kind\": \"Bcc\", \"recipient_type\": 3, \"row_id\": 2, \"name\": \"Hidden\""),
            std::string::npos)
      << r.out;
}

TEST_F(AddressTool, RecipientsReadsFoldersInOrderAndFailsClearlyOnWhatIsNoMessage) {
  fs::create_directories(dir_ / "box" / "sub");
  Exchange("box/b.msg");
  Exchange("box/sub/a.msg");
  tv::test::MessageSpec nobody;
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "box" / "a.msg").string(), nobody));
  {
    std::FILE* f = std::fopen((dir_ / "box" / "c.msg").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a compound file", f);
    std::fclose(f);
  }
  auto r = Run({"recipients", "--no-progress", "box"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_EQ(r.out.find("==> box/a.msg <==\nsender             (none)\nsent representing  (none)\nrecipients         (none)\n"
                       "==> box/b.msg <==\nsender             Ada Lovelace"),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("==> box/c.msg <==\n"), std::string::npos);
  EXPECT_EQ(r.out.find("sub/a.msg"), std::string::npos);  // no -r: the subfolder stays out
  EXPECT_NE(r.err.find("not a compound file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("3 files: 2 read, 1 failed"), std::string::npos) << r.err;
  r = Run({"recipients", "--json", "-r", "-j", "2", "--no-progress", "box"});
  EXPECT_EQ(r.Status(), 1);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0].rfind("{\"file\": \"box/a.msg\", \"hresult\": \"0x00000000\", \"sender\": null, "
                           "\"sent_representing\": null, \"recipients\": [], \"transport_headers\": false}",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[2].find("\"file\": \"box/c.msg\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"step\": "), std::string::npos);
  EXPECT_NE(lines[3].find("\"file\": \"box/sub/a.msg\""), std::string::npos);
  // Without a file the command line is wrong.
  r = Run({"recipients"});
  EXPECT_EQ(r.Status(), 2);
  EXPECT_NE(r.err.find("which file?"), std::string::npos);
}

}  // namespace
