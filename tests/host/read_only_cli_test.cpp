// `get --read-only` as users meet it: a read-only message is read from a private copy with the
// answers a writable copy gives, and the original stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "msgbuilder/msg_builder.h"
#include "temp_dir.h"
#include "files.h"

namespace {

#ifndef TV_TRELVANE_EXE
#define TV_TRELVANE_EXE ""
#endif

namespace fs = std::filesystem;

using tv::test::ReadFileBytes;

class ReadOnlyTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
    scratch_.emplace("trelvane-read-only");
    dir_ = scratch_->path();
    fs::create_directories(dir_ / "data");
  }
  tv::test::ChildResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TV_TRELVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return tv::test::RunChild(argv, {dir_, {}, {}, {}});
  }
  // A message with a body over the single-fetch size (read through a stream) and attachments.
  void Message(const std::string& name, bool readOnly) {
    tv::test::MessageSpec m;
    m.props.Utf8AsUnicode(PR_SUBJECT_W, "Kept as it is")
        .Utf8AsUnicode(PR_SENDER_NAME_W, "Ada")
        .Unicode(PR_BODY_W, tv::test::MakeText(40000))
        .Systime(PR_CLIENT_SUBMIT_TIME, 0x01DA6EC2EAA14800ull);
    m.AddAttachment(0).props.Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "a.txt");
    ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / name).string(), m));
    if (readOnly) {
      ASSERT_EQ(0, ::chmod((dir_ / name).c_str(), 0444));
    }
  }
  std::optional<tv::test::TempDir> scratch_;
  fs::path dir_;
};

TEST_F(ReadOnlyTool, AReadOnlyMessageReadsFromAPrivateCopyWithTheAnswersOfAWritableOne) {
  Message("ro.msg", true);
  Message("rw.msg", false);
  const std::string bytes = ReadFileBytes(dir_ / "ro.msg");
  // Without the option the module's open fails, and the explanation names the option.
  auto r = Run({"get", "ro.msg", "SUBJECT"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.err.find("0x8004020B E_MSG_ACCESS"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'trelvane get --read-only' lets the module read a private copy"), std::string::npos) << r.err;

  for (const char* form : {"", "--json"}) {
    SCOPED_TRACE(form);
    std::vector<std::string> ro{"get", "--read-only"}, rw{"get"};
    if (*form) {
      ro.push_back(form);
      rw.push_back(form);
    }
    ro.push_back("ro.msg");
    rw.push_back("rw.msg");
    auto a = Run(ro), b = Run(rw);
    EXPECT_EQ(a.Status(), 0) << a.err;
    EXPECT_EQ(b.Status(), 0) << b.err;
    std::string expected = b.out;
    if (*form) expected.replace(expected.find("\"rw.msg\""), 8, "\"ro.msg\"");  // the file as given
    EXPECT_EQ(a.out, expected);
    EXPECT_NE(a.out.find("Kept as it is"), std::string::npos);
    EXPECT_NE(a.out.find("abcdefghij"), std::string::npos);  // the long body, through its stream
  }
  // A batch, a missing file among the files: each answers as it would without the option.
  r = Run({"get", "--read-only", "--no-progress", "ro.msg", "missing.msg", "rw.msg", "SUBJECT"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.out.find("==> ro.msg <==\nSUBJECT: Kept as it is\n==> missing.msg <==\n==> rw.msg <==\n"
                       "SUBJECT: Kept as it is\n"),
            std::string::npos)
      << r.out;
  auto plain = Run({"get", "missing.msg", "SUBJECT"});
  auto copied = Run({"get", "--read-only", "missing.msg", "SUBJECT"});
  EXPECT_EQ(copied.Status(), plain.Status());
  EXPECT_EQ(copied.err, plain.err);
  // The original was never changed (nor could it have been opened for writing).
  EXPECT_EQ(ReadFileBytes(dir_ / "ro.msg"), bytes);
  struct stat st;
  ASSERT_EQ(0, ::stat((dir_ / "ro.msg").c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // set has no such option: what it writes must reach the file itself.
  r = Run({"set", "--read-only", "rw.msg", "SUBJECT=x"});
  EXPECT_EQ(r.Status(), 2);
  EXPECT_NE(r.err.find("unknown option '--read-only'"), std::string::npos) << r.err;
}

}  // namespace
