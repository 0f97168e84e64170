// The trelvane tool as users meet it: run as a program, on messages made with the project's
// message builder, in a temporary folder with its own log and registry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/msg_builder.h"

namespace {

#ifndef TV_TRELVANE_EXE
#define TV_TRELVANE_EXE ""
#endif
#ifndef TV_MAKE_EXAMPLES_EXE
#define TV_MAKE_EXAMPLES_EXE ""
#endif

namespace fs = std::filesystem;

struct Result {
  int exit = -1;
  std::string out, err;
};

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class TrelvaneTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
    dir_ = fs::temp_directory_path() / ("trelvane-host-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ec;
      fs::permissions(dir_ / "readonly.msg", fs::perms::owner_all, ec);
      fs::remove_all(dir_, ec);
    }
  }

  // Runs the tool with `args` in the test folder, with its own log folder and registry.
  Result Run(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
      setenv("TRELVANE_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(TV_TRELVANE_EXE)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TV_TRELVANE_EXE, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Result r;
    // Standard error is small; read standard output first, then the rest.
    r.out = ReadAll(out[0]);
    r.err = ReadAll(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // A small Unicode message: subject, sender, To line, body, two times, two attachments.
  std::string Message(const std::string& name = "m.msg") {
    tv::test::MessageSpec m;
    m.props.Utf8AsUnicode(PR_SUBJECT_W, "Hello \xE2\x9C\x93")
        .Utf8AsUnicode(PR_SENDER_NAME_W, "Ada Lovelace")
        .Utf8AsUnicode(PR_DISPLAY_TO_W, "Charles Babbage")
        .Utf8AsUnicode(PR_BODY_W, "line one\r\nline two")
        .Systime(PR_CLIENT_SUBMIT_TIME, 0x01DA6EC2EAA14800ull)  // 2024-03-05 06:04:00 UTC
        .Systime(PR_CREATION_TIME, 0x01DA6EC2EAA14800ull)
        .Long(PR_MESSAGE_FLAGS, 1);
    m.AddAttachment(0).props.Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "a.txt");
    m.AddAttachment(1).props.Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "b.pdf");
    EXPECT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / name).string(), m));
    return name;
  }

  fs::path dir_;
};

TEST_F(TrelvaneTool, UsageErrorsExitWithTwoAndSayWhatIsWrong) {
  std::string msg = Message();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "Usage: trelvane"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"get"}, "which file?"},
      {{"get", "--bogus", msg}, "unknown option '--bogus'"},
      {{"get", msg, "SUBJ"}, "unknown attribute 'SUBJ'"},
      {{"get", msg, "0x0037001F"}, "write 3604511"},
      {{"get", "--module", "x", "--registered", msg}, "choose one module"},
      {{"set", msg}, "nothing to write"},
      {{"set", msg, "SUBJECT"}, "is not ATTRIBUTE=VALUE"},
      {{"set", msg, "ATTACHMENTS=x"}, "ATTACHMENTS is read-only"},
      {{"set", msg, "CLIENT_SUBMIT_TIME=d:2024-02-30T00:00"}, "not a local date and time"},
      {{"set", msg, "3604511=i:12x"}, "not a whole number"},
      {{"set", msg, "BODY=@no-such-file.txt"}, "cannot read the file"},
      {{"info", msg}, "takes no file"},
      {{"props"}, "which file?"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Result r = Run(c.args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Nothing was written by any of them.
  Result r = Run({"get", msg, "SUBJECT"});
  EXPECT_EQ(r.out, "SUBJECT: Hello \xE2\x9C\x93\n");
}

TEST_F(TrelvaneTool, HelpAndVersion) {
  for (const char* command : {"get", "set", "info", "props", "register", "unregister", "log"}) {
    Result r = Run({command, "--help"});
    EXPECT_EQ(r.exit, 0) << command;
    EXPECT_EQ(r.out.rfind("Usage: trelvane ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(std::string("trelvane ") + command + " ["), std::string::npos) << r.out;
  }
  Result r = Run({"--version"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out.rfind("trelvane ", 0), 0u) << r.out;
  r = Run({"--help"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("Commands:"), std::string::npos);
}

TEST_F(TrelvaneTool, GetPrintsEveryNameInTableOrder) {
  std::string msg = Message();
  Result r = Run({"get", msg});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "ATTACHMENTS:\n  a.txt\n  b.pdf\n"
            "SENDER_NAME: Ada Lovelace\n"
            "SENT_REPRESENTING_NAME: (not found)\n"
            "DISPLAY_TO: Charles Babbage\n"
            "DISPLAY_CC: (not found)\n"
            "SUBJECT: Hello \xE2\x9C\x93\n"
            "BODY:\n  line one\n  line two\n"
            "CREATION_TIME: 2024-03-05 07:04:00\n"  // the tests run at UTC+1
            "LAST_MODIFICATION_TIME: (not found)\n"
            "CLIENT_SUBMIT_TIME: 2024-03-05 07:04:00\n"
            "MESSAGE_DELIVERY_TIME: (not found)\n");
}

TEST_F(TrelvaneTool, GetJsonHasTheDocumentedShape) {
  std::string msg = Message();
  Result r = Run({"get", "--json", msg, "subject", "3604511", "MESSAGE_DELIVERY_TIME", "CLIENT_SUBMIT_TIME", "3"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"file\": \"m.msg\",\n"
            "  \"hresult\": \"0x00000000\",\n"
            "  \"records\": [\n"
            "    {\"attribute\": \"subject\", \"block\": \"MSG\", \"handled\": 1, \"vt\": \"VT_BSTR\", \"value\": \"Hello "
            "\xE2\x9C\x93\"},\n"
            "    {\"attribute\": \"3604511\", \"block\": \"MSG\", \"handled\": 1, \"vt\": \"VT_BSTR\", \"value\": \"Hello "
            "\xE2\x9C\x93\"},\n"
            "    {\"attribute\": \"MESSAGE_DELIVERY_TIME\", \"block\": \"MSG\", \"handled\": 0, \"vt\": \"VT_EMPTY\", "
            "\"value\": null},\n"
            "    {\"attribute\": \"CLIENT_SUBMIT_TIME\", \"block\": \"MSG\", \"handled\": 1, \"vt\": \"VT_DATE\", "
            "\"value\": \"2024-03-05T07:04:00+01:00\"},\n"
            "    {\"attribute\": \"3\", \"block\": \"MSG\", \"handled\": 0, \"vt\": \"VT_EMPTY\", \"value\": null}\n"
            "  ]\n"
            "}\n");
}

TEST_F(TrelvaneTool, StopAtFirstEndsAfterTheFirstValueFound) {
  std::string msg = Message();
  Result r = Run({"get", "--json", "--stop-at-first", msg, "DISPLAY_CC", "SUBJECT", "SENDER_NAME"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("\"attribute\": \"DISPLAY_CC\", \"block\": \"MSG\", \"handled\": 0"), std::string::npos);
  EXPECT_NE(r.out.find("\"attribute\": \"SUBJECT\", \"block\": \"MSG\", \"handled\": 1"), std::string::npos);
  EXPECT_NE(r.out.find("\"attribute\": \"SENDER_NAME\", \"block\": \"MSG\", \"handled\": 0, \"vt\": \"VT_EMPTY\""),
            std::string::npos)
      << r.out;
}

TEST_F(TrelvaneTool, OpenFailuresNameTheResultAndTheReason) {
  std::string msg = Message();
  { std::ofstream(dir_ / "text.msg") << "just some text, not a compound file\n"; }
  fs::copy_file(dir_ / msg, dir_ / "readonly.msg");
  fs::permissions(dir_ / "readonly.msg", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  struct Case {
    const char* file;
    const char* result;
    const char* reason;
  } cases[] = {
      {"missing.msg", "0x80040229 E_MSG_OPEN", "the file does not exist"},
      {"text.msg", "0x80040229 E_MSG_OPEN", "not a compound file"},
      {"readonly.msg", "0x8004020B E_MSG_ACCESS", "the file is read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Result r = Run({"get", c.file});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.result), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    r = Run({"get", "--json", c.file});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.out.find(std::string("\"hresult\": \"") + std::string(c.result).substr(0, 10) + "\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"step\": \"OpenNavigator\""), std::string::npos) << r.out;
  }
}

TEST_F(TrelvaneTool, FileInUseByAnotherProgramIsReportedAsSuch) {
  std::string msg = Message();
  // Another program holds the file open, exclusively, as the module itself does.
  IStorage* stg = nullptr;
  std::u16string path;
  for (char c : (dir_ / msg).string()) path += static_cast<char16_t>(c);
  ASSERT_EQ(S_OK, StgOpenStorage(reinterpret_cast<const WCHAR*>(path.c_str()), nullptr,
                                 STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &stg));
  Result r = Run({"get", msg});
  Result s = Run({"set", msg, "SUBJECT=other"});
  stg->Release();
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("0x8004020B E_MSG_ACCESS"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
  EXPECT_EQ(s.exit, 1);
  EXPECT_EQ(Run({"get", msg, "SUBJECT"}).out, "SUBJECT: Hello \xE2\x9C\x93\n");
}

TEST_F(TrelvaneTool, SetWritesEachValueFormAndGetReadsThemBack) {
  std::string msg = Message();
  { std::ofstream(dir_ / "body.txt", std::ios::binary) << "new body\r\nsecond \xD0\x96 line"; }
  Result r = Run({"set", msg, "SUBJECT=s:i:not a number", "SENDER_NAME=Mary Somerville", "BODY=@body.txt",
                  "CLIENT_SUBMIT_TIME=d:2021-06-15T10:20:30", "235339779=i:42"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "SUBJECT: accepted\nSENDER_NAME: accepted\nBODY: accepted\nCLIENT_SUBMIT_TIME: accepted\n"
            "235339779: accepted\nsaved m.msg\n");
  r = Run({"get", "--json", msg, "SUBJECT", "SENDER_NAME", "BODY", "CLIENT_SUBMIT_TIME", "235339779"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("\"value\": \"i:not a number\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"value\": \"Mary Somerville\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"value\": \"new body\\r\\nsecond \xD0\x96 line\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"value\": \"2021-06-15T10:20:30+01:00\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"vt\": \"VT_I4\", \"value\": 42"), std::string::npos) << r.out;
}

TEST_F(TrelvaneTool, SetOfAPropertyTheMessageLacksSavesNothing) {
  std::string msg = Message();
  std::string before = Slurp(dir_ / msg);
  Result r = Run({"set", "--json", msg, "SUBJECT=changed", "DISPLAY_CC=someone"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.out.find("\"saved\": false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"attribute\": \"SUBJECT\", \"block\": \"MSG\", \"handled\": 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"attribute\": \"DISPLAY_CC\", \"block\": \"MSG\", \"handled\": 0"), std::string::npos) << r.out;
  EXPECT_EQ(Slurp(dir_ / msg), before);
  r = Run({"set", msg, "DISPLAY_CC=someone"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out,
            "DISPLAY_CC: refused: the message has no such property, and only properties it already has can be "
            "written\n");
  EXPECT_NE(r.err.find("nothing was saved"), std::string::npos) << r.err;
}

TEST_F(TrelvaneTool, InfoTellsTheModulesStrings) {
  Result r = Run({"info"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("name: TALVERIDGE ORV\ndescription: File format plugin for MSG files.\nextensions: msg\n"
                       "extension value (msg): 8\n"),
            std::string::npos)
      << r.out;
}

TEST_F(TrelvaneTool, ModuleThatCannotBeLoadedIsAFailure) {
  std::string msg = Message();
  { std::ofstream(dir_ / "fake.so") << "not a module"; }
  Result r = Run({"get", "--module", "nowhere/Trelvane.so", msg});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
  r = Run({"get", "--module", "fake.so", msg});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("could not be loaded"), std::string::npos) << r.err;
}

TEST_F(TrelvaneTool, RegisteredClassIsUsableBetweenRegisterAndUnregister) {
  std::string msg = Message();
  Result r = Run({"get", "--registered", msg, "SUBJECT"});
  EXPECT_EQ(r.exit, 1) << "nothing is registered yet: " << r.out;
  r = Run({"register"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("DllRegisterServer"), std::string::npos);
  EXPECT_NE(r.out.find("0x00000000 S_OK"), std::string::npos) << r.out;
  r = Run({"get", "--registered", msg, "SUBJECT"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "SUBJECT: Hello \xE2\x9C\x93\n");
  r = Run({"unregister"});
  EXPECT_EQ(r.exit, 0) << r.err;
  r = Run({"get", "--registered", msg, "SUBJECT"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("REGDB_E_CLASSNOTREG"), std::string::npos) << r.err;
}

TEST_F(TrelvaneTool, PropsListsTagsInHexAndDecimal) {
  std::string msg = Message();
  Result r = Run({"props", msg});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("0x0037001F    3604511  PT_UNICODE     SUBJECT \"Hello \xE2\x9C\x93\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0x0E070003  235339779  PT_LONG        1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0x00390040    3735616  PT_SYSTIME     CLIENT_SUBMIT_TIME 2024-03-05T07:04:00.000"),
            std::string::npos)
      << r.out;
  r = Run({"props", "--json", "missing.msg"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.out.find("\"step\": \"StgOpenStorage\""), std::string::npos) << r.out;
}

TEST_F(TrelvaneTool, LogShowsTheEntriesOfFailedOpens) {
  Result r = Run({"get", "missing.msg"});
  ASSERT_EQ(r.exit, 1);
  r = Run({"log"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("CMsgFile::mhInitialize"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Failed: StgOpenStorage missing.msg"), std::string::npos) << r.out;
  r = Run({"log", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("\"function\": \"CMsgFile::mhInitialize\""), std::string::npos) << r.out;
}

TEST_F(TrelvaneTool, LogMarksADamagedEntryAtTheEndAndFails) {
  ASSERT_EQ(Run({"get", "missing.msg"}).exit, 1);
  fs::path log = dir_ / "data" / "TALVERIDGE" / "TALVERIDGE ORV" / "TALVERIDGE ORV.vlg";
  ASSERT_TRUE(fs::exists(log));
  fs::copy_file(log, dir_ / "damaged.vlg");
  {
    // An entry header whose Size (4096) is not 40 plus its text lengths, and promises more bytes
    // than follow.
    std::ofstream f(dir_ / "damaged.vlg", std::ios::binary | std::ios::app);
    unsigned char header[40] = {0x00, 0x10, 0x00, 0x00};
    header[31] = header[35] = header[39] = 0x80;
    f.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  Result r = Run({"log", "damaged.vlg"});
  // A damaged log is a failure, with the reason.
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("damaged.vlg is damaged: 40 bytes in 1 stretch"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Failed: StgOpenStorage missing.msg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DAMAGED entry (Size 4096, 40 bytes to the end of the file"), std::string::npos) << r.out;
  r = Run({"log", "--json", "damaged.vlg"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.out.find("\"damaged\": true,\n"), std::string::npos) << r.out;
  r = Run({"log", "no-such.vlg"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("cannot open no-such.vlg"), std::string::npos) << r.err;
}

TEST_F(TrelvaneTool, PropsTellsTheSizeOfValuesTooLargeForOneFetch) {
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "big").Unicode(PR_BODY_W, tv::test::MakeText(20000));
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "big.msg").string(), m));
  Result r = Run({"props", "big.msg"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("0x1000001F  268435487  PT_UNICODE     BODY (large value, 40000 bytes)"), std::string::npos)
      << r.out;
  // The body itself is read whole through its stream.
  r = Run({"get", "--json", "big.msg", "BODY"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("\"handled\": 1, \"vt\": \"VT_BSTR\""), std::string::npos);
  EXPECT_GT(r.out.size(), 20000u);
}

TEST_F(TrelvaneTool, CommittedExamplesReadLikeFreshlyGeneratedOnes) {
  if (std::string(TV_MAKE_EXAMPLES_EXE).empty()) GTEST_SKIP() << "make_examples is not part of this build";
  fs::create_directories(dir_ / "fresh");
  std::string cmd = std::string("'") + TV_MAKE_EXAMPLES_EXE + "' '" + (dir_ / "fresh").string() + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const char* name : {"plain.msg", "attachments.msg", "cyrillic.msg", "long-body.msg"}) {
    SCOPED_TRACE(name);
    // Read copies: reading opens the file for writing.
    fs::copy_file(fs::path(TV_SOURCE_DIR) / "examples" / name, dir_ / name);
    Result committed = Run({"get", "--json", name});
    Result fresh = Run({"get", "--json", (fs::path("fresh") / name).string()});
    ASSERT_EQ(committed.exit, 0) << committed.err;
    ASSERT_EQ(fresh.exit, 0) << fresh.err;
    auto records = [](const std::string& json) { return json.substr(json.find("\"records\"")); };
    EXPECT_EQ(records(committed.out), records(fresh.out));
  }
  Result r = Run({"get", "attachments.msg", "ATTACHMENTS", "DISPLAY_CC"});
  EXPECT_EQ(r.out, "ATTACHMENTS:\n  figures Q1.csv\n  notes \xE2\x80\x94 draft.txt\nDISPLAY_CC: Michael Faraday\n");
  r = Run({"get", "cyrillic.msg", "SUBJECT"});
  EXPECT_EQ(r.out, "SUBJECT: \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xB8\xD0\xB7 "
                   "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD1\x8B\n");
}

TEST_F(TrelvaneTool, SetJsonReportsEachRecordAndTheSave) {
  std::string msg = Message();
  Result r = Run({"set", "--json", msg, "subject=New", "CREATION_TIME=d:2020-01-01T13:00:00"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"file\": \"m.msg\",\n"
            "  \"hresult\": \"0x00000000\",\n"
            "  \"saved\": true,\n"
            "  \"records\": [\n"
            "    {\"attribute\": \"subject\", \"block\": \"MSG\", \"handled\": 1, \"vt\": \"VT_BSTR\", \"value\": \"New\"},\n"
            "    {\"attribute\": \"CREATION_TIME\", \"block\": \"MSG\", \"handled\": 1, \"vt\": \"VT_DATE\", "
            "\"value\": \"2020-01-01T13:00:00+01:00\"}\n"
            "  ]\n"
            "}\n");
  // 13:00 at UTC+1 is stored as 12:00 UTC.
  r = Run({"props", "--json", msg});
  EXPECT_NE(r.out.find("\"tag\": \"0x30070040\", \"decimal\": 805765184, \"type\": \"PT_SYSTIME\", \"name\": "
                       "\"CREATION_TIME\", \"value\": \"2020-01-01T13:00:00+01:00\""),
            std::string::npos)
      << r.out;
}

TEST_F(TrelvaneTool, PropertyWithoutHostValueEndsTheReadWithAFailure) {
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "s").Binary(PROP_TAG(PT_BINARY, 0x300B), {1, 2, 3});
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "bin.msg").string(), m));
  // 806027522 is 0x300B0102, a binary property: the module has no host value for it.
  Result r = Run({"get", "bin.msg", "SUBJECT", "806027522", "SUBJECT"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "SUBJECT: s\n806027522: (found, but it has no host value)\nSUBJECT: (not read: the call ended)\n");
  EXPECT_NE(r.err.find("GetValues failed: 0x8007000E E_OUTOFMEMORY"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no host value"), std::string::npos) << r.err;
}

}  // namespace
