// The trelvane tool as users meet it: run as a program, on messages made with the project's
// message builder, in a temporary folder with its own log and registry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "msgbuilder/msg_builder.h"
#include "temp_dir.h"
#include "tv/com_owners.h"
#include "files.h"

namespace {

#ifndef TV_TRELVANE_EXE
#define TV_TRELVANE_EXE ""
#endif
#ifndef TV_UNBOUND_MODULE
#define TV_UNBOUND_MODULE ""
#endif
#ifndef TV_MAKE_EXAMPLES_EXE
#define TV_MAKE_EXAMPLES_EXE ""
#endif

namespace fs = std::filesystem;

using Result = tv::test::ChildResult;

using tv::test::ReadFileBytes;

// GoogleTest builds a new fixture object for each test, so state such as the log, the registration
// and the message files passes between the Run calls of one test and not from one test to the
// next.
class TrelvaneTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running at all, so no test has to cope with an empty
    // dir_. It comes before the folder is made, which is why scratch_ is an optional.
    if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
    signal(SIGPIPE, SIG_IGN);  // a tool that stops reading its input must not end the test
    scratch_.emplace("trelvane-host");
    dir_ = scratch_->path();
    // The log tests look below this folder, at data/TALVERIDGE/TALVERIDGE ORV, for the log that
    // failed opens leave behind.
    fs::create_directories(dir_ / "data");
  }

  // Runs the tool with `args` in the test folder, with its own log folder and registry. Standard
  // input is `input` (empty: nothing); standard output goes to `outPath` when given. A tool that
  // blocks is ended after two minutes (exit 128 + SIGKILL). TRELVANE_TEST_TOOL runs another build
  // of the tool (to see a test fail on an older one).
  Result Run(const std::vector<std::string>& args, const std::string& input = std::string(),
             const std::string& outPath = std::string(), const std::vector<std::string>& env = {}) {
    // A variable that is set but empty counts as unset. SetUp looks at TV_TRELVANE_EXE alone, so
    // the variable can replace a built tool but does not lift the skip. Tests that go through
    // /bin/sh make the same choice themselves, because they need the path inside a command text.
    const char* other = std::getenv("TRELVANE_TEST_TOOL");
    const std::string exe = other && *other ? other : TV_TRELVANE_EXE;
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    // The options are filled by position: folder, extra variables, input, output path. The last
    // two are both strings, so swapping them would still compile and would send the input text
    // where a path belongs.
    return tv::test::RunChild(argv, {dir_, env, input, outPath});
  }

  // A small Unicode message: subject, sender, To line, body, two times, two attachments.
  std::string Message(const std::string& name = "m.msg") {
    tv::test::MessageSpec m;
    // These seven properties are the "properties": 7 that ResultsAreExplained expects, so one more
    // here breaks that test. What is left out matters as well: DISPLAY_CC, SENT_REPRESENTING_NAME,
    // LAST_MODIFICATION_TIME and MESSAGE_DELIVERY_TIME serve as the absent properties in the "not
    // found" and "refused" checks.
    m.props.Utf8AsUnicode(PR_SUBJECT_W, "Hello \xE2\x9C\x93")
        .Utf8AsUnicode(PR_SENDER_NAME_W, "Ada Lovelace")
        .Utf8AsUnicode(PR_DISPLAY_TO_W, "Charles Babbage")
        .Utf8AsUnicode(PR_BODY_W, "line one\r\nline two")
        .Systime(PR_CLIENT_SUBMIT_TIME, 0x01DA6EC2EAA14800ull)  // 2024-03-05 06:04:00 UTC
        .Systime(PR_CREATION_TIME, 0x01DA6EC2EAA14800ull)
        .Long(PR_MESSAGE_FLAGS, 1);
    // The two attachments get a long file name and nothing else, which is enough for the
    // ATTACHMENTS list. AttachmentsAreListedAndExtractedUnderSafeNames builds its own message
    // because it needs contents.
    m.AddAttachment(0).props.Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "a.txt");
    m.AddAttachment(1).props.Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "b.pdf");
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has to
    // return a string. The name is relative to dir_, the folder the tool runs in, so a caller can
    // put the result straight into the arguments. A name such as "tree/b.msg" needs its folder
    // made first.
    EXPECT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / name).string(), m));
    return name;
  }

  std::optional<tv::test::TempDir> scratch_;  // removed with the files a test made read-only
  fs::path dir_;
};

TEST_F(TrelvaneTool, UsageErrorsExitWithTwoAndSayWhatIsWrong) {
  std::string msg = Message();
  // Several cases differ from a correct command by one detail. 0x0037001F is 55 * 65536 + 31 =
  // 3604511, the decimal form the tool asks for. 2024-02-30 has the shape of a date but is no day
  // of the calendar, and i:12x begins with digits but does not end with them.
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
      {{"info", "--module", "x.so", msg}, "concern the module, not files"},
      {{"props"}, "which file?"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Result r = Run(c.args);
    // Status 2 stands for a command line the tool turns down, with the reason on standard error
    // and nothing on standard output. Work that was started and failed, such as a file that cannot
    // be opened, gives 1 in the tests below.
    EXPECT_EQ(r.Status(), 2);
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
    EXPECT_EQ(r.Status(), 0) << command;
    // With position 0, rfind can match only at the very start of the text, so this reads "begins
    // with". The same idiom is used in the tests below.
    EXPECT_EQ(r.out.rfind("Usage: trelvane ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(std::string("trelvane ") + command + " ["), std::string::npos) << r.out;
  }
  Result r = Run({"--version"});
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.out.rfind("trelvane ", 0), 0u) << r.out;
  r = Run({"--help"});
  EXPECT_EQ(r.Status(), 0);
  EXPECT_NE(r.out.find("Commands:"), std::string::npos);
}

TEST_F(TrelvaneTool, GetPrintsEveryNameInTableOrder) {
  std::string msg = Message();
  Result r = Run({"get", msg});
  ASSERT_EQ(r.Status(), 0) << r.err;
  // The whole output is compared, so the order, the wording for absent values and the indentation
  // are all fixed. Message() sets the subject first, yet ATTACHMENTS leads: the order does not
  // follow the message. The body's CR LF becomes two indented lines.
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
  // One property is asked for in two ways, as a name in lower case and as its decimal tag, and
  // each record repeats the spelling it was asked with. The number 3 matches nothing in the
  // message and gives an empty record, not a usage error.
  Result r = Run({"get", "--json", msg, "subject", "3604511", "MESSAGE_DELIVERY_TIME", "CLIENT_SUBMIT_TIME", "3"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  // The hresult stays 0 although two records have handled 0: an absent property is an answer and
  // not a failure. The time carries its offset here, +01:00, which the plain text form leaves out.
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
  // DISPLAY_CC is absent, so the call goes on; SUBJECT is found and ends it. SENDER_NAME is in the
  // message, yet its record looks just like an absent one: handled 0 and VT_EMPTY. The text form
  // tells the two apart, as StopAtFirstShowsRecordsAfterTheStopAsNotRead checks.
  Result r = Run({"get", "--json", "--stop-at-first", msg, "DISPLAY_CC", "SUBJECT", "SENDER_NAME"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("\"attribute\": \"DISPLAY_CC\", \"block\": \"MSG\", \"handled\": 0"), std::string::npos);
  EXPECT_NE(r.out.find("\"attribute\": \"SUBJECT\", \"block\": \"MSG\", \"handled\": 1"), std::string::npos);
  EXPECT_NE(r.out.find("\"attribute\": \"SENDER_NAME\", \"block\": \"MSG\", \"handled\": 0, \"vt\": \"VT_EMPTY\""),
            std::string::npos)
      << r.out;
}

// A file that is no compound file (empty, or a .eml) gets one explanation from every command
// that reads messages, never the storage result's sentence about a file that already exists.
TEST_F(TrelvaneTool, NonMessagesAreExplainedAlikeByEveryCommand) {
  { std::ofstream(dir_ / "empty.msg"); }
  { std::ofstream(dir_ / "mail.eml") << "From: someone@example.org\nSubject: hi\n\nhello\n"; }
  for (const char* command : {"get", "props", "info", "attachments", "extract"}) {
    for (const char* file : {"empty.msg", "mail.eml"}) {
      SCOPED_TRACE(std::string(command) + " " + file);
      Result r = Run({command, file});
      EXPECT_EQ(r.Status(), 1);
      EXPECT_NE(r.err.find(std::string("cannot open ") + file + ": it is not a compound file, so not a .msg message"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("already exists"), std::string::npos) << r.err;
    }
  }
}

TEST_F(TrelvaneTool, OpenFailuresNameTheResultAndTheReason) {
  std::string msg = Message();
  { std::ofstream(dir_ / "text.msg") << "just some text, not a compound file\n"; }
  // A copy of a good message, so that the mode of the file is the one thing that can make the open
  // fail and the reason cannot be its content.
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
    EXPECT_EQ(r.Status(), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.result), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    r = Run({"get", "--json", c.file});
    EXPECT_EQ(r.Status(), 1);
    // The table holds the number and the name together, as the text message prints them, while the
    // JSON field has the number alone. The first ten characters are that number: "0x" and eight
    // digits, such as 0x80040229.
    EXPECT_NE(r.out.find(std::string("\"hresult\": \"") + std::string(c.result).substr(0, 10) + "\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"step\": \"OpenNavigator\""), std::string::npos) << r.out;
  }
}

TEST_F(TrelvaneTool, FileInUseByAnotherProgramIsReportedAsSuch) {
  std::string msg = Message();
  // Another program holds the file open, exclusively, as the module itself does.
  tv::ComPtr<IStorage> stg;
  std::u16string path;
  // Each byte becomes one 16-bit unit, so the path of the test folder has to be ASCII for the
  // storage call to find the same file as the tool.
  for (char c : (dir_ / msg).string()) path += static_cast<char16_t>(c);
  ASSERT_EQ(S_OK, StgOpenStorage(reinterpret_cast<const WCHAR*>(path.c_str()), nullptr,
                                 STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, stg.put()));
  // Both runs have to happen while stg still holds the file. Their results are kept and checked
  // after the release.
  Result r = Run({"get", msg});
  Result s = Run({"set", msg, "SUBJECT=other"});
  // Releasing the storage ends the exclusive hold. The last Run in this test needs the file free
  // again, and the old subject it expects shows that the refused set left no trace.
  stg.reset();
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.err.find("0x8004020B E_MSG_ACCESS"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
  EXPECT_EQ(s.Status(), 1);
  EXPECT_EQ(Run({"get", msg, "SUBJECT"}).out, "SUBJECT: Hello \xE2\x9C\x93\n");
}

TEST_F(TrelvaneTool, SetWritesEachValueFormAndGetReadsThemBack) {
  std::string msg = Message();
  { std::ofstream(dir_ / "body.txt", std::ios::binary) << "new body\r\nsecond \xD0\x96 line"; }
  // One value of each form: s: takes the rest as text even when it looks like another prefix, so
  // "s:i:not a number" stores "i:not a number"; no prefix is text as well; @ reads a file; d: is a
  // local time; i: is a whole number. 235339779 is 0x0E070003, the flags that Message() sets to 1.
  Result r = Run({"set", msg, "SUBJECT=s:i:not a number", "SENDER_NAME=Mary Somerville", "BODY=@body.txt",
                  "CLIENT_SUBMIT_TIME=d:2021-06-15T10:20:30", "235339779=i:42"});
  ASSERT_EQ(r.Status(), 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "SUBJECT: accepted\nSENDER_NAME: accepted\nBODY: accepted\nCLIENT_SUBMIT_TIME: accepted\n"
            "235339779: accepted\nsaved m.msg\n");
  // Read back by a second process, so the values come from the saved file and not from anything
  // the writing process still held.
  r = Run({"get", "--json", msg, "SUBJECT", "SENDER_NAME", "BODY", "CLIENT_SUBMIT_TIME", "235339779"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("\"value\": \"i:not a number\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"value\": \"Mary Somerville\""), std::string::npos) << r.out;
  // body.txt was written in binary mode and its CR LF comes back as it was. JSON shows the line
  // break in escaped form, where the text form of get would split the value into lines.
  EXPECT_NE(r.out.find("\"value\": \"new body\\r\\nsecond \xD0\x96 line\""), std::string::npos) << r.out;
  // A June time has the same +01:00 as the March time of Message(), so these expectations need a
  // time zone without a summer hour.
  EXPECT_NE(r.out.find("\"value\": \"2021-06-15T10:20:30+01:00\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"vt\": \"VT_I4\", \"value\": 42"), std::string::npos) << r.out;
}

TEST_F(TrelvaneTool, SetOfAPropertyTheMessageLacksSavesNothing) {
  std::string msg = Message();
  std::string before = ReadFileBytes(dir_ / msg);
  // SUBJECT alone would succeed. It is there to show that one refused value keeps the accepted
  // ones from being saved: its record has handled 1, yet "saved" is false. In "refused", record 1
  // is DISPLAY_CC because records are counted from 0.
  Result r = Run({"set", "--json", msg, "SUBJECT=changed", "DISPLAY_CC=someone"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.out.find("\"saved\": false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"attribute\": \"SUBJECT\", \"block\": \"MSG\", \"handled\": 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"refused\": [\n    {\"record\": 1, \"attribute\": \"DISPLAY_CC\", \"reason\": \"the message has no "
                       "such property"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"attribute\": \"DISPLAY_CC\", \"block\": \"MSG\", \"handled\": 0"), std::string::npos) << r.out;
  // The bytes are compared, not the values, so even a rewrite of the file with the same content in
  // another layout would count as a change.
  EXPECT_EQ(ReadFileBytes(dir_ / msg), before);
  r = Run({"set", msg, "DISPLAY_CC=someone"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_EQ(r.out,
            "DISPLAY_CC: refused: the message has no such property, and only properties it already has can be "
            "written\n");
  EXPECT_NE(r.err.find("nothing was saved"), std::string::npos) << r.err;
}

TEST_F(TrelvaneTool, InfoTellsTheModulesStrings) {
  Result r = Run({"info"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("name: TALVERIDGE ORV\ndescription: File format plugin for MSG files.\nextensions: msg\n"
                       "extension value (msg): 8\n"),
            std::string::npos)
      << r.out;
}

TEST_F(TrelvaneTool, ModuleThatCannotBeLoadedIsAFailure) {
  std::string msg = Message();
  { std::ofstream(dir_ / "fake.so") << "not a module"; }
  // Two ways to fail before any message is read: a path where there is no file, and a file that
  // exists but is no library. Each has its own sentence, so a mistyped path is not reported as a
  // damaged module.
  Result r = Run({"get", "--module", "nowhere/Trelvane.so", msg});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
  r = Run({"get", "--module", "fake.so", msg});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.err.find("could not be loaded"), std::string::npos) << r.err;
}

TEST_F(TrelvaneTool, ModuleWithAnUnresolvedImportIsRefusedAndTheToolLives) {
  // Its entry points call a function no library defines: binding at load refuses the file, so no
  // entry point runs (lazily bound, the first call would end the tool with a loader error).
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"info", "--module", TV_UNBOUND_MODULE}, {"register", "--module", TV_UNBOUND_MODULE}}) {
    Result r = Run(args);
    EXPECT_EQ(r.Status(), 1) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("could not be loaded"), std::string::npos) << args[0] << ": " << r.err;
    // The code is looked for in both streams joined, so info and register are free to print it on
    // different ones.
    EXPECT_NE((r.out + r.err).find("0x8007007E"), std::string::npos) << args[0] << ": " << r.out << r.err;
  }
  // Nothing was registered.
  Result r = Run({"info", "--registered"});
  EXPECT_EQ(r.Status(), 1) << r.out;
  EXPECT_NE(r.err.find("REGDB_E_CLASSNOTREG"), std::string::npos) << r.err;
}

TEST_F(TrelvaneTool, RegisteredClassIsUsableBetweenRegisterAndUnregister) {
  std::string msg = Message();
  // Run before register, so that the success further down can come only from the registration and
  // not from some class found elsewhere.
  Result r = Run({"get", "--registered", msg, "SUBJECT"});
  EXPECT_EQ(r.Status(), 1) << "nothing is registered yet: " << r.out;
  // Every Run is a process of its own, so what register writes has to outlast that process. The
  // get after it finds the class through the registry alone, as no module path is given.
  r = Run({"register"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("DllRegisterServer"), std::string::npos);
  EXPECT_NE(r.out.find("0x00000000 S_OK"), std::string::npos) << r.out;
  r = Run({"get", "--registered", msg, "SUBJECT"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(r.out, "SUBJECT: Hello \xE2\x9C\x93\n");
  r = Run({"unregister"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  r = Run({"get", "--registered", msg, "SUBJECT"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.err.find("REGDB_E_CLASSNOTREG"), std::string::npos) << r.err;
}

TEST_F(TrelvaneTool, PropsListsTagsInHexAndDecimal) {
  std::string msg = Message();
  Result r = Run({"props", msg});
  ASSERT_EQ(r.Status(), 0) << r.err;
  // The upper half of a tag is the property's id and the lower half its type: 0x0037001F is id
  // 0x0037 with type 0x001F, PT_UNICODE. The decimal column holds the same number in the form that
  // get and set take. The flags in the next check have no name in the list, so their value follows
  // the type directly.
  EXPECT_NE(r.out.find("0x0037001F    3604511  PT_UNICODE     SUBJECT \"Hello \xE2\x9C\x93\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0x0E070003  235339779  PT_LONG        1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0x00390040    3735616  PT_SYSTIME     CLIENT_SUBMIT_TIME 2024-03-05T07:04:00.000"),
            std::string::npos)
      << r.out;
  r = Run({"props", "--json", "missing.msg"});
  EXPECT_EQ(r.Status(), 1);
  // props names StgOpenStorage as the step that failed, where get names OpenNavigator for the same
  // absent file: the two commands reach a message by different ways.
  EXPECT_NE(r.out.find("\"step\": \"StgOpenStorage\""), std::string::npos) << r.out;
}

TEST_F(TrelvaneTool, LogShowsTheEntriesOfFailedOpens) {
  // The failed open is what creates the entry. The log command after it is given no file and so
  // reads the log in this test's data folder.
  Result r = Run({"get", "missing.msg"});
  ASSERT_EQ(r.Status(), 1);
  r = Run({"log"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("CMsgFile::mhInitialize"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Failed: StgOpenStorage missing.msg"), std::string::npos) << r.out;
  r = Run({"log", "--json"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("\"function\": \"CMsgFile::mhInitialize\""), std::string::npos) << r.out;
}

TEST_F(TrelvaneTool, LogMarksADamagedEntryAtTheEndAndFails) {
  ASSERT_EQ(Run({"get", "missing.msg"}).Status(), 1);
  fs::path log = dir_ / "data" / "TALVERIDGE" / "TALVERIDGE ORV" / "TALVERIDGE ORV.vlg";
  ASSERT_TRUE(fs::exists(log));
  // The damage is added to a copy, because the module's own log is where further failed opens
  // would be written.
  fs::copy_file(log, dir_ / "damaged.vlg");
  {
    // An entry header whose Size (4096) is not 40 plus its text lengths, and promises more bytes
    // than follow.
    std::ofstream f(dir_ / "damaged.vlg", std::ios::binary | std::ios::app);
    // The first four bytes are the Size field, lowest byte first: 00 10 00 00 is 0x1000 = 4096.
    // The file ends 40 bytes after the start of this header, so the entry cannot be whole whatever
    // its other fields say.
    unsigned char header[40] = {0x00, 0x10, 0x00, 0x00};
    header[31] = header[35] = header[39] = 0x80;
    f.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  Result r = Run({"log", "damaged.vlg"});
  // A damaged log is a failure, with the reason.
  EXPECT_EQ(r.Status(), 1);
  // The 40 bytes are the header just appended. The entry before it is still listed in full: damage
  // at the end costs the exit status but not the readable part of the log.
  EXPECT_NE(r.err.find("damaged.vlg is damaged: 40 bytes in 1 stretch"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Failed: StgOpenStorage missing.msg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DAMAGED entry (Size 4096, 40 bytes to the end of the file"), std::string::npos) << r.out;
  r = Run({"log", "--json", "damaged.vlg"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.out.find("\"damaged\": true,\n"), std::string::npos) << r.out;
  r = Run({"log", "no-such.vlg"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.err.find("cannot open no-such.vlg"), std::string::npos) << r.err;
}

TEST_F(TrelvaneTool, PropsTellsTheSizeOfValuesTooLargeForOneFetch) {
  tv::test::MessageSpec m;
  // The body has 20000 characters of two bytes each in UTF-16, hence the 40000 bytes that props
  // reports instead of the text. The short subject is there to make it an otherwise ordinary
  // message.
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "big").Unicode(PR_BODY_W, tv::test::MakeText(20000));
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "big.msg").string(), m));
  Result r = Run({"props", "big.msg"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("0x1000001F  268435487  PT_UNICODE     BODY (large value, 40000 bytes)"), std::string::npos)
      << r.out;
  // The body itself is read whole through its stream.
  r = Run({"get", "--json", "big.msg", "BODY"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("\"handled\": 1, \"vt\": \"VT_BSTR\""), std::string::npos);
  // A lower bound is enough here: one byte or more for each of the 20000 characters, plus the text
  // of the record around them. A value cut at the limit that props meets would fall short of it.
  EXPECT_GT(r.out.size(), 20000u);
}

TEST_F(TrelvaneTool, CommittedExamplesReadLikeFreshlyGeneratedOnes) {
  if (std::string(TV_MAKE_EXAMPLES_EXE).empty()) GTEST_SKIP() << "make_examples is not part of this build";
  fs::create_directories(dir_ / "fresh");
  // The single quotes let the paths contain spaces. A path with a single quote in it would end the
  // quoting early, so the build and temporary folders must not have one.
  std::string cmd = std::string("'") + TV_MAKE_EXAMPLES_EXE + "' '" + (dir_ / "fresh").string() + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const char* name : {"plain.msg", "attachments.msg", "cyrillic.msg", "long-body.msg"}) {
    SCOPED_TRACE(name);
    // Read copies: reading opens the file for writing.
    fs::copy_file(fs::path(TV_SOURCE_DIR) / "examples" / name, dir_ / name);
    Result committed = Run({"get", "--json", name});
    Result fresh = Run({"get", "--json", (fs::path("fresh") / name).string()});
    // ASSERT, because the lambda below needs a "records" key in both outputs. Without one, find
    // gives npos and substr throws instead of reporting a failed check.
    ASSERT_EQ(committed.Status(), 0) << committed.err;
    ASSERT_EQ(fresh.Status(), 0) << fresh.err;
    // The comparison starts at "records" because the part before it names the file, and that
    // differs on purpose: plain.msg on one side and fresh/plain.msg on the other.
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
  // The attribute is given in lower case to show that the report repeats it as typed. Each record
  // carries the value as it was understood: the time without an offset was taken as local and
  // comes back with +01:00.
  Result r = Run({"set", "--json", msg, "subject=New", "CREATION_TIME=d:2020-01-01T13:00:00"});
  ASSERT_EQ(r.Status(), 0) << r.err;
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
  // 805765184 is 0x3007 * 65536 + 0x40, the tag of the creation time. props shows the stored time
  // converted back to local time, so 13:00 returns although 12:00 UTC is in the file.
  EXPECT_NE(r.out.find("\"tag\": \"0x30070040\", \"decimal\": 805765184, \"type\": \"PT_SYSTIME\", \"name\": "
                       "\"CREATION_TIME\", \"value\": \"2020-01-01T13:00:00+01:00\""),
            std::string::npos)
      << r.out;
}

TEST_F(TrelvaneTool, SetOfATextToATimeStoresATextUnderTheTimesId) {
  // By name and by a decimal tag alike: the text becomes a PT_UNICODE property with the time's id.
  std::string byName = Message("by-name.msg"), byTag = Message("by-tag.msg");
  Result r = Run({"set", byName, "CREATION_TIME=some text"});
  ASSERT_EQ(r.Status(), 0) << r.out << r.err;
  EXPECT_EQ(r.out, "CREATION_TIME: accepted\nsaved by-name.msg\n");
  // The tag keeps the id 0x3007 of the creation time and changes the type half from 0x0040, a
  // time, to 0x001F, Unicode text. This asks for by number what the name with a plain text asked
  // for above.
  r = Run({"set", byTag, "805765151=hello"});  // 0x3007001F
  ASSERT_EQ(r.Status(), 0) << r.out << r.err;
  EXPECT_EQ(r.out, "805765151: accepted\nsaved by-tag.msg\n");
  r = Run({"get", byName, "CREATION_TIME"});
  EXPECT_EQ(r.out, "CREATION_TIME: some text\n");
  // The name stands for the time's tag, yet the text is found: the property is looked up by its id
  // and the stored type decides how it is shown.
  r = Run({"get", byTag, "CREATION_TIME"});
  EXPECT_EQ(r.out, "CREATION_TIME: hello\n");
  r = Run({"props", byTag});
  EXPECT_NE(r.out.find("0x3007001F"), std::string::npos) << r.out;
  // The time is gone and not kept beside the text. Two properties with one id would leave it open
  // which of them a reader gets.
  EXPECT_EQ(r.out.find("0x30070040"), std::string::npos) << r.out;
}

TEST_F(TrelvaneTool, PropsShowsTheDecimalTagThatGetAcceptsAboveThe31BitRangeToo) {
  // A named property's tag (0x8001001F) is shown as the signed number the module reads; its
  // unsigned form would saturate at 2147483647 and address another property.
  tv::test::MessageSpec m;
  // The tag is 0x8001 * 65536 + 0x1F = 2147549215. That is above the largest signed 32-bit number,
  // so taken as signed it is 2147549215 - 4294967296 = -2147418081, the number expected below.
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "s").Utf8AsUnicode(PROP_TAG(PT_UNICODE, 0x8001), "named value");
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "named.msg").string(), m));
  Result r = Run({"props", "named.msg"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("0x8001001F -2147418081  PT_UNICODE"), std::string::npos) << r.out;
  r = Run({"props", "--json", "named.msg"});
  EXPECT_NE(r.out.find("\"tag\": \"0x8001001F\", \"decimal\": -2147418081,"), std::string::npos) << r.out;
  r = Run({"get", "named.msg", "--", "-2147418081"});  // after --, a word that begins with - is no option
  EXPECT_EQ(r.out, "-2147418081: named value\n") << r.err;
  // The unsigned spelling is cut to 2147483647, which is 0x7FFFFFFF and so has the id 0x7FFF. The
  // message has no such property, hence "not found" and not the named value.
  r = Run({"get", "named.msg", "2147549215"});
  EXPECT_EQ(r.out, "2147549215: (not found)\n") << r.err;
}

TEST_F(TrelvaneTool, PropertyWithoutHostValueEndsTheReadWithAFailure) {
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "s").Binary(PROP_TAG(PT_BINARY, 0x300B), {1, 2, 3});
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "bin.msg").string(), m));
  // 806027522 is 0x300B0102, a binary property: the module has no host value for it.
  Result r = Run({"get", "bin.msg", "SUBJECT", "806027522", "SUBJECT"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_EQ(r.out, "SUBJECT: s\n806027522: (found, but it has no host value)\nSUBJECT: (not read: the call ended)\n");
  EXPECT_NE(r.err.find("GetValues failed: 0x8007000E E_OUTOFMEMORY"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no host value"), std::string::npos) << r.err;
}


// ---- values the tool must store as given, or refuse -------------------------------------------

TEST_F(TrelvaneTool, SetRefusesTextsItCannotStoreAsGivenAndTakesUtf16WithAByteOrderMark) {
  std::string msg = Message();
  std::string before = ReadFileBytes(dir_ / msg);
  // Texts with a NUL inside carry their length, since a plain literal would stop at the first NUL:
  // FF FE, h 0, E9 0 is 6 bytes. The literal is split before a letter such as a because the
  // compiler would otherwise read it as another hex digit of \xFE. Offsets count from 0 in the
  // value without its prefix, so the bad byte of "caf\xE9" is at 3.
  struct Case {
    const char* what;
    std::string fileBytes;  // written to value.txt when the VALUE is @value.txt
    std::string value;      // the VALUE on the command line
    const char* says;       // empty: accepted
    std::string stored;     // the SUBJECT read back, for accepted values
  } cases[] = {
      {"NUL in a file", std::string("abc\0def", 7), "@value.txt", "holds a NUL character (character 3)", ""},
      {"Latin-1 file", "caf\xE9", "@value.txt", "is not UTF-8 text (byte 0xE9 at offset 3", ""},
      {"invalid UTF-8 on the command line", "", "caf\xE9", "is not UTF-8 text (byte 0xE9 at offset 3", ""},
      {"invalid UTF-8 after s:", "", "s:\xC3(", "is not UTF-8 text (byte 0xC3 at offset 0", ""},
      {"NUL in a UTF-16 file", std::string("\xFF\xFE" "a\0\0\0b\0", 8), "@value.txt", "holds a NUL character", ""},
      {"odd UTF-16 file", std::string("\xFF\xFE" "a\0b", 5), "@value.txt", "odd number of bytes", ""},
      {"UTF-16LE with BOM", std::string("\xFF\xFE" "h\0\xE9\0", 6), "@value.txt", nullptr, "h\xC3\xA9"},
      {"UTF-16BE with BOM", std::string("\xFE\xFF\0h\0\xE9", 6), "@value.txt", nullptr, "h\xC3\xA9"},
      {"UTF-8 with BOM", "\xEF\xBB\xBFok \xE2\x9C\x93", "@value.txt", nullptr, "ok \xE2\x9C\x93"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(dir_ / "value.txt", std::ios::binary) << c.fileBytes; }
    Result r = Run({"set", msg, "SUBJECT=" + c.value});
    // A null pointer in says marks a value that has to be accepted, and stored is then the subject
    // expected back in UTF-8.
    if (c.says) {
      EXPECT_EQ(r.Status(), 2) << r.out << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(ReadFileBytes(dir_ / msg), before) << "a refused value changed the file";
    } else {
      EXPECT_EQ(r.Status(), 0) << r.err;
      EXPECT_EQ(Run({"get", msg, "SUBJECT"}).out, "SUBJECT: " + c.stored + "\n");
      // An accepted value changes the file, so the subject is put back and the reference bytes are
      // taken again. Without this, a refused case placed after an accepted one would be compared
      // with bytes that are out of date.
      ASSERT_EQ(Run({"set", msg, "SUBJECT=Hello \xE2\x9C\x93"}).Status(), 0);
      before = ReadFileBytes(dir_ / msg);
    }
  }
}

TEST_F(TrelvaneTool, SetTakesValuesFromRegularFilesAndStandardInputOnly) {
  std::string msg = Message();
  fs::create_directories(dir_ / "folder");
  // Nothing opens the writing end of this FIFO, and a plain open for reading waits until something
  // does. The tool therefore has to look at the type of the file before it opens it in that way.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* value;
    const char* says;
  } cases[] = {
      {"@folder", "it is a folder"},       // aborted with an uncaught exception
      {"@/dev/zero", "it is a device"},    // grew without bound
      {"@fifo", "it is a FIFO"},           // blocked
      {"@no-such-file.txt", "it does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Result r = Run({"set", msg, std::string("BODY=") + c.value});
    // Status 2, as for any value that cannot be taken: the values are settled before the message
    // is touched.
    EXPECT_EQ(r.Status(), 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // @- reads standard input to its end.
  Result r = Run({"set", msg, "BODY=@-"}, "from standard input\r\nsecond line");
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(Run({"get", msg, "BODY"}).out, "BODY:\n  from standard input\n  second line\n");
}

TEST_F(TrelvaneTool, NonRegularFilesAreRefusedAtOnceByEveryCommand) {
  // No process holds the other end, so a command that simply opened the file would hang here. The
  // argument lists differ because set needs a value and log takes a log file where the others take
  // a message.
  ASSERT_EQ(mkfifo((dir_ / "fifo.msg").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"get", "fifo.msg"}, "it is a FIFO"},
      {{"get", "--json", "fifo.msg"}, "it is a FIFO"},
      {{"props", "fifo.msg"}, "it is a FIFO"},
      {{"set", "fifo.msg", "SUBJECT=x"}, "it is a FIFO"},
      {{"attachments", "fifo.msg"}, "it is a FIFO"},
      {{"extract", "fifo.msg"}, "it is a FIFO"},
      {{"log", "fifo.msg"}, "it is a FIFO"},
      {{"get", "/dev/zero"}, "it is a device"},
      {{"props", "/dev/zero"}, "it is a device"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Result r = Run(c.args);
    EXPECT_EQ(r.Status(), 1) << r.out << r.err;  // 137 when the tool blocked until it was killed
    // Both streams are searched, so the cases with and without --json can share one check wherever
    // the reason is printed.
    EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << r.err << r.out;
  }
}

TEST_F(TrelvaneTool, OutputThatCannotBeWrittenIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  std::string msg = Message();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"get", "--json", msg}, {"get", msg}, {"props", msg}, {"info"}, {"attachments", msg}, {"--help"}}) {
    SCOPED_TRACE(args[0]);
    // /dev/full opens normally and fails every write with ENOSPC. Short output such as --help may
    // stay in a stdio buffer until the program ends, so the tool has to notice an error that first
    // shows up in the final flush and still change its exit status.
    Result r = Run(args, "", "/dev/full");
    EXPECT_EQ(r.Status(), 1) << r.err;
    EXPECT_NE(r.err.find("cannot write the output: No space left on device"), std::string::npos) << r.err;
  }
}

TEST_F(TrelvaneTool, FileNamesThatAreNotUtf8AreOpenedAndShownEscaped) {
  Message("plain.msg");
  const std::string name = "caf\xE9.msg";  // Latin-1: not UTF-8
  // The message is built under a plain name and then renamed, so that the tool is the one program
  // here that has to deal with the odd byte as part of a message path.
  fs::rename(dir_ / "plain.msg", dir_ / name);
  Result r = Run({"get", name, "SUBJECT"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(r.out, "SUBJECT: Hello \xE2\x9C\x93\n");
  r = Run({"get", "--json", name, "SUBJECT"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  // A JSON string cannot hold a raw byte that is not UTF-8, so 0xE9 is written as the lone
  // surrogate 0xDC00 + 0xE9 = 0xDCE9. It cannot be mistaken for the real character U+00E9. The
  // text output below uses \xe9 for the same byte.
  EXPECT_NE(r.out.find("\"file\": \"caf\\udce9.msg\""), std::string::npos) << r.out;
  r = Run({"set", name, "SUBJECT=changed"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(r.out, "SUBJECT: accepted\nsaved caf\\xe9.msg\n");
  r = Run({"props", name});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("SUBJECT \"changed\""), std::string::npos) << r.out;
  // A missing file of such a name says that it does not exist, not that it is damaged.
  r = Run({"get", "nowhere-\xE9.msg"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.err.find("the file does not exist"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\xE9"), std::string::npos) << "raw bytes reached the terminal";
}

TEST_F(TrelvaneTool, ControlCharactersFromAMessageNeverReachTheTerminal) {
  tv::test::MessageSpec m;
  // The literals are split where the next character is a hex digit: "\x07c" would be read as one
  // escape, 0x7C. In the sender, C2 9B is U+009B and E2 80 AE is U+202E, two characters that act
  // on a terminal although neither is below 0x20.
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "a\x1b[2Jb\x07" "c")
      .Utf8AsUnicode(PR_SENDER_NAME_W, "x\xC2\x9B" "1m\xE2\x80\xAE" "y")  // C1 CSI, right-to-left override
      .Utf8AsUnicode(PR_BODY_W, "one\r\ntwo\x1b]0;title\x07");
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "hostile.msg").string(), m));
  Result r = Run({"get", "hostile.msg", "SUBJECT", "SENDER_NAME", "BODY"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(r.out,
            "SUBJECT: a\\x1b[2Jb\\x07c\n"
            "SENDER_NAME: x\\u009b1m\\u202ey\n"
            "BODY:\n  one\n  two\\x1b]0;title\\x07\n");
  r = Run({"props", "hostile.msg"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("SUBJECT \"a\\x1b[2Jb\\x07c\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  // JSON keeps the characters, escaped as JSON escapes them.
  r = Run({"get", "--json", "hostile.msg", "SUBJECT"});
  EXPECT_NE(r.out.find("\"value\": \"a\\u001b[2Jb\\u0007c\""), std::string::npos) << r.out;
  // The log shows the path of a failed open, which came from the command line.
  Run({"get", "gone\x1b[31m.msg"});
  r = Run({"log"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("gone\\x1b[31m.msg"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

TEST_F(TrelvaneTool, StopAtFirstShowsRecordsAfterTheStopAsNotRead) {
  std::string msg = Message();
  Result r = Run({"get", "--stop-at-first", msg, "DISPLAY_CC", "BODY", "SUBJECT", "SENDER_NAME", "DISPLAY_TO"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  // BODY is read on its own path and does not end the call; SUBJECT does.
  EXPECT_EQ(r.out,
            "DISPLAY_CC: (not found)\n"
            "BODY:\n  line one\n  line two\n"
            "SUBJECT: Hello \xE2\x9C\x93\n"
            "SENDER_NAME: (not read: --stop-at-first ended the call)\n"
            "DISPLAY_TO: (not read: --stop-at-first ended the call)\n");
}


// ---- many files, attachments, times, explanations, the log ------------------------------------

TEST_F(TrelvaneTool, BatchReadsFilesAndFoldersInParallelInOrderWithOneJsonLinePerFile) {
  fs::create_directories(dir_ / "tree" / "sub");
  fs::create_directories(dir_ / "tree" / "sub2");
  Message("tree/b.msg");
  Message("tree/a.msg");
  Message("tree/sub/c.MSG");
  Message("tree/sub2/d.msg");
  { std::ofstream(dir_ / "tree" / "sub" / "broken.msg") << "not a message"; }
  { std::ofstream(dir_ / "tree" / "notes.txt") << "not taken: no .msg name"; }
  // Without -r a folder stands for its own .msg files only.
  Result r = Run({"get", "--json", "tree", "SUBJECT"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"file\": \"tree/a.msg\", \"hresult\": \"0x00000000\", \"records\": [{\"attribute\": \"SUBJECT\", "
            "\"block\": \"MSG\", \"handled\": 1, \"vt\": \"VT_BSTR\", \"value\": \"Hello \xE2\x9C\x93\"}]}\n"
            "{\"file\": \"tree/b.msg\", \"hresult\": \"0x00000000\", \"records\": [{\"attribute\": \"SUBJECT\", "
            "\"block\": \"MSG\", \"handled\": 1, \"vt\": \"VT_BSTR\", \"value\": \"Hello \xE2\x9C\x93\"}]}\n");
  EXPECT_NE(r.err.find("2 files: 2 read, 0 failed"), std::string::npos) << r.err;
  // -r descends; the order is the names' order whatever the number of threads; one failure makes
  // the exit status 1 and is counted.
  std::string first;
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    r = Run({"get", "-r", "-j", jobs, "tree", "SUBJECT"});
    EXPECT_EQ(r.Status(), 1);
    // The output is cut at the heading of the broken file to check what comes before it. In name
    // order the files are a.msg, b.msg, sub/broken.msg, sub/c.MSG and sub2/d.msg; the next check
    // covers the last two as one piece of text, so nothing may stand between them.
    EXPECT_EQ(r.out.substr(0, r.out.find("==> tree/sub/broken.msg")),
              "==> tree/a.msg <==\nSUBJECT: Hello \xE2\x9C\x93\n==> tree/b.msg <==\nSUBJECT: Hello \xE2\x9C\x93\n");
    EXPECT_NE(r.out.find("==> tree/sub/c.MSG <==\nSUBJECT: Hello \xE2\x9C\x93\n==> tree/sub2/d.msg <==\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("tree/sub/broken.msg: cannot open tree/sub/broken.msg: it is not a compound file"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("5 files: 4 read, 1 failed"), std::string::npos) << r.err;
    // The run with one thread sets the reference and the run with four has to match it byte for
    // byte. The first pass compares the output with itself.
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first);
  }
  // Files and folders mixed; props the same way.
  r = Run({"props", "--json", "-r", "tree/a.msg", "tree/sub2"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  // One line break per file: a.msg was given by name, and d.msg came from its folder.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_EQ(r.out.rfind("{\"file\": \"tree/a.msg\", \"hresult\": \"0x00000000\", \"properties\": [", 0), 0u) << r.out;
  // No progress line when standard error is not a terminal.
  EXPECT_EQ(r.err.find("files/s"), std::string::npos) << r.err;
}

TEST_F(TrelvaneTool, AttachmentsAreListedAndExtractedUnderSafeNames) {
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "outer");
  // savedAs shows the naming rules: folders are dropped for both / and \, a Windows device name
  // gets an underscore in front, control characters become underscores, and a name with nothing
  // usable left becomes attachment- and the number, here 3 for "..". The short name is used when
  // there is no long one, and a name already taken gets (2). The order matters, as the place in
  // the table is the attachment's number.
  struct Att {
    const char* longName;
    const char* shortName;
    const char* savedAs;
  } atts[] = {
      {"../../escape.txt", nullptr, "escape.txt"},
      {"C:\\Users\\x\\report.pdf", nullptr, "report.pdf"},
      {"CON.txt", nullptr, "_CON.txt"},
      {"..", nullptr, "attachment-3"},
      {"a\x1b]0;t\x07.txt", nullptr, "a_]0;t_.txt"},
      {nullptr, "SHORT.TXT", "SHORT.TXT"},
      {"same.txt", nullptr, "same.txt"},
      {"same.txt", nullptr, "same (2).txt"},
  };
  ULONG n = 0;
  for (const Att& a : atts) {
    auto& att = m.AddAttachment(n);
    // The content is the attachment's number as a digit and then x, so number 1 holds "1x". A
    // saved file thus tells which attachment it came from. One digit is enough for up to ten
    // attachments.
    att.props.Long(PR_ATTACH_METHOD, 1).Binary(PR_ATTACH_DATA_BIN, {static_cast<std::uint8_t>('0' + n), 'x'});
    if (a.longName) att.props.Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, a.longName);
    if (a.shortName) att.props.Utf8AsUnicode(PR_ATTACH_FILENAME_W, a.shortName);
    ++n;
  }
  auto& inner = m.EmbedMessage(n);
  inner.props.Utf8AsUnicode(PR_SUBJECT_W, "inner message").Utf8AsUnicode(PR_DISPLAY_TO_W, "Somebody");
  // back() is the attachment that EmbedMessage has just added, so this name belongs to the
  // attachment and not to the message inside it. The file is saved under the inner subject all the
  // same, as "inner message.msg".
  m.attachments.back().props.Utf8AsUnicode(PR_DISPLAY_NAME_W, "Forwarded");
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "att.msg").string(), m));
  std::string before = ReadFileBytes(dir_ / "att.msg");

  Result r = Run({"attachments", "att.msg"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("  0  by value           2  -                         \"../../escape.txt\"\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"a\\x1b]0;t\\x07.txt\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("embedded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("subject \"inner message\""), std::string::npos) << r.out;
  r = Run({"attachments", "--json", "att.msg"});
  EXPECT_NE(r.out.find("{\"number\": 5, \"long_name\": null, \"short_name\": \"SHORT.TXT\", \"method\": 1"),
            std::string::npos)
      << r.out;

  fs::create_directories(dir_ / "out");
  { std::ofstream(dir_ / "out" / "escape.txt") << "kept"; }
  r = Run({"extract", "-o", "out", "att.msg"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  // Nothing outside the folder; an existing file kept; every name safe.
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
  // Seen from the out folder, ../../escape.txt is a file in the parent of the test folder. The
  // check before this one covers a path that goes up by a single step.
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.txt"));
  EXPECT_EQ(ReadFileBytes(dir_ / "out" / "escape.txt"), "kept");
  EXPECT_EQ(ReadFileBytes(dir_ / "out" / "escape (2).txt"), "0x");
  // Starts at 1 because attachment 0 met the file that was there before and was saved as "escape
  // (2).txt", which was checked on its own.
  for (std::size_t i = 1; i < std::size(atts); ++i) {
    SCOPED_TRACE(atts[i].savedAs);
    EXPECT_EQ(ReadFileBytes(dir_ / "out" / atts[i].savedAs), std::string(1, static_cast<char>('0' + i)) + "x");
  }
  // The embedded message is a message of its own.
  Result inner_get = Run({"get", "out/inner message.msg", "SUBJECT", "DISPLAY_TO"});
  EXPECT_EQ(inner_get.Status(), 0) << inner_get.err;
  EXPECT_EQ(inner_get.out, "SUBJECT: inner message\nDISPLAY_TO: Somebody\n");
  // A second run adds numbered copies; --force replaces.
  r = Run({"extract", "-o", "out", "att.msg"});
  EXPECT_TRUE(fs::exists(dir_ / "out" / "report (2).pdf")) << r.out;
  { std::ofstream(dir_ / "out" / "report.pdf") << "old"; }
  r = Run({"extract", "-f", "-o", "out", "att.msg"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir_ / "out" / "report.pdf"), "1x");
  // A link at the place of a file is not followed.
  fs::create_directories(dir_ / "out2");
  // The link points to a file that does not exist. Writing through the link would create
  // victim.txt, so its absence after the run is the proof that the link was not followed.
  fs::create_symlink(dir_ / "victim.txt", dir_ / "out2" / "report.pdf");
  r = Run({"extract", "-f", "-o", "out2", "att.msg"});
  EXPECT_FALSE(fs::exists(dir_ / "victim.txt"));
  // The message itself is not changed, and the module's ATTACHMENTS list is the long names.
  EXPECT_EQ(ReadFileBytes(dir_ / "att.msg"), before);
}

TEST_F(TrelvaneTool, TimesInUtcWithOffsetsAndWholeSecondsOnly) {
  std::string msg = Message();
  Result r = Run({"get", "--utc", msg, "CLIENT_SUBMIT_TIME"});
  EXPECT_EQ(r.out, "CLIENT_SUBMIT_TIME: 2024-03-05 06:04:00 UTC\n");
  r = Run({"get", "--utc", "--json", msg, "CLIENT_SUBMIT_TIME"});
  EXPECT_NE(r.out.find("\"value\": \"2024-03-05T06:04:00Z\""), std::string::npos) << r.out;
  // The expected times are worked out by way of UTC: 10:20:30+02:00 is 08:20:30 UTC and 09:20:30
  // at UTC+1; 10:20:30-05:30 is 15:50:30 UTC and 16:50:30 local. 1601-01-01 01:00 local is 00:00
  // UTC, the earliest time allowed. A fraction of .000 loses nothing and is accepted.
  struct Case {
    std::vector<std::string> args;
    const char* local;  // CLIENT_SUBMIT_TIME read back in local time (UTC+1)
  } accepted[] = {
      {{"CLIENT_SUBMIT_TIME=d:2021-06-15T10:20:30Z"}, "2021-06-15 11:20:30"},
      {{"CLIENT_SUBMIT_TIME=d:2021-06-15T10:20:30+02:00"}, "2021-06-15 09:20:30"},
      {{"CLIENT_SUBMIT_TIME=d:2021-06-15T10:20:30-05:30"}, "2021-06-15 16:50:30"},
      {{"--utc", "CLIENT_SUBMIT_TIME=d:2021-06-15T10:20:30"}, "2021-06-15 11:20:30"},
      {{"CLIENT_SUBMIT_TIME=d:2021-06-15T10:20:30.000"}, "2021-06-15 10:20:30"},
      {{"CLIENT_SUBMIT_TIME=d:1601-01-01T01:00:00"}, "1601-01-01 01:00:00"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args{"set", msg};
    // The case's words come after the file name, so --utc is also tried as an option that follows
    // the message.
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = Run(args);
    EXPECT_EQ(r.Status(), 0) << r.err;
    EXPECT_EQ(Run({"get", msg, "CLIENT_SUBMIT_TIME"}).out, std::string("CLIENT_SUBMIT_TIME: ") + c.local + "\n");
  }
  // The limits are tested just past their edge. 00:59:59 local on 1601-01-01 is one second before
  // the earliest time in UTC, and 9999-12-31 23:59:59-01:00 is 00:59:59 UTC in the year 10000. A
  // real fraction is refused because it could not be stored as given.
  struct Refused {
    const char* value;
    const char* says;
  } refused[] = {
      {"d:2021-06-15T10:20:30.123", "fraction of a second (.123)"},
      {"d:1601-01-01T00:59:59", "before 1601-01-01 00:00:00 UTC"},
      {"d:1500-01-01T00:00:00Z", "before 1601-01-01 00:00:00 UTC"},
      {"d:9999-12-31T23:59:59-01:00", "after 9999-12-31 23:59:59 UTC"},
      {"d:2021-06-15T10:20:30+25:00", "offset that is not +hh:mm"},
  };
  // Taken after the accepted values, which changed the file. From here on no run may change it.
  std::string before = ReadFileBytes(dir_ / msg);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value);
    r = Run({"set", msg, std::string("CLIENT_SUBMIT_TIME=") + c.value});
    EXPECT_EQ(r.Status(), 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFileBytes(dir_ / msg), before);
}

TEST_F(TrelvaneTool, ResultsAreExplained) {
  std::string msg = Message();
  // Why a value was refused.
  Result r = Run({"set", msg, "SUBJECT=r:1.5", "DISPLAY_CC=x"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_EQ(r.out,
            "SUBJECT: refused: it is a text and the value given is a number (r:)\n"
            "DISPLAY_CC: refused: the message has no such property, and only properties it already has can be "
            "written\n");
  EXPECT_NE(r.err.find("2 of 2 values were refused; nothing was saved"), std::string::npos) << r.err;
  // SUBJECT=ok is acceptable alone but is dropped with the refused value. The info check further
  // down still expects the old subject.
  r = Run({"set", msg, "SUBJECT=ok", "DISPLAY_CC=x"});
  EXPECT_NE(r.err.find("1 of 2 values was refused"), std::string::npos) << r.err;
  // A read-only file: the module opens read-write; props reads it anyway.
  fs::copy_file(dir_ / msg, dir_ / "readonly.msg");
  fs::permissions(dir_ / "readonly.msg", fs::perms::owner_read);
  r = Run({"get", "readonly.msg"});
  EXPECT_NE(r.err.find("opens a message for reading and writing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'trelvane props'"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"props", "readonly.msg"}).Status(), 0);
  // A compound file that holds no message.
  {
    tv::ComPtr<IStorage> stg;
    std::u16string path;
    for (char c : (dir_ / "other.doc").string()) path += static_cast<char16_t>(c);
    ASSERT_EQ(S_OK, StgCreateDocfile(reinterpret_cast<const WCHAR*>(path.c_str()),
                                     STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, stg.put()));
    tv::ComPtr<IStream> s;
    // A single stream with a foreign name makes this a valid compound file without message
    // properties, so the tool cannot settle the matter by looking at the file's header.
    ASSERT_EQ(S_OK, stg->CreateStream(TVW("WordDocument"), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, s.put()));
    s.reset();
    stg->Commit(STGC_DEFAULT);
  }  // the storage's final release closes the file
  r = Run({"props", "other.doc"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.err.find("other.doc is a compound file, but it holds no message properties"), std::string::npos) << r.err;
  // get reads nothing from it and says why, and counts it as failed.
  fs::permissions(dir_ / "other.doc", fs::perms::owner_read | fs::perms::owner_write);
  r = Run({"get", "other.doc"});
  // The open succeeds and every attribute is printed as not found, yet the status is 1. By the
  // status a script can tell this file from a message that merely lacks the properties asked for.
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.out.find("SUBJECT: (not found)"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("other.doc is a compound file, but it holds no message properties"), std::string::npos) << r.err;
  r = Run({"get", "--json", "other.doc", "SUBJECT"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.out.find("\"message\": \"other.doc is a compound file, but it holds no message properties"),
            std::string::npos)
      << r.out;
  // info FILE says what a file holds.
  r = Run({"info", "other.doc"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.out.find("kind: a compound file, but it holds no message properties"), std::string::npos) << r.out;
  r = Run({"info", "--json", "other.doc", msg});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.out.find("\"file\": \"m.msg\", \"hresult\": \"0x00000000\", \"size\": "), std::string::npos) << r.out;
  // The counts come from Message(): seven properties and two attachments. It sets no message
  // class, which is shown as an empty text.
  EXPECT_NE(r.out.find("\"is_message\": true, \"message_class\": \"\", \"subject\": \"Hello \xE2\x9C\x93\", "
                       "\"properties\": 7, \"recipients\": 0, \"attachments\": 2, \"addresses\": {\"sender\": "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("2 files: 1 read, 1 failed"), std::string::npos) << r.err;
  // A new plain body next to an RTF one.
  tv::test::MessageSpec m;
  // Four arbitrary bytes do for the RTF body, since the warning depends on the property being
  // there and not on its content.
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "s").Utf8AsUnicode(PR_BODY_W, "old").Binary(PR_RTF_COMPRESSED, {1, 2, 3, 4});
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "rtf.msg").string(), m));
  r = Run({"set", "rtf.msg", "BODY=new"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.err.find("warning: the message also has an RTF body, which mail programs may show instead"),
            std::string::npos)
      << r.err;
  // Error values have their sentence.
  tv::test::MessageSpec e;
  e.props.Utf8AsUnicode(PR_SUBJECT_W, "s").Error(PROP_TAG(PT_ERROR, 0x0E04), static_cast<SCODE>(0x8004010F));
  // The check is made only when the builder could write a property of the error type; otherwise
  // this part is passed over without a failure.
  if (tv::test::WriteMsgFile((dir_ / "err.msg").string(), e) == S_OK) {
    r = Run({"props", "err.msg"});
    EXPECT_NE(r.out.find("error 0x8004010F MAPI_E_NOT_FOUND: the property or object was not found"), std::string::npos)
        << r.out;
  }
  // An ANSI code page setting the platform cannot use is reported.
  r = Run({"info"}, "", "", {"TRELVANE_ACP=12345x"});
  EXPECT_NE(r.err.find("TRELVANE_ACP='12345x' is not a Windows code page"), std::string::npos) << r.err;
  // A valid code page has to leave standard error empty, so the warning above cannot be one that
  // appears whenever the variable is set.
  r = Run({"info"}, "", "", {"TRELVANE_ACP=1252"});
  EXPECT_EQ(r.err, "");
}

TEST_F(TrelvaneTool, LogGoesOnPastADamagedStretchAndTails) {
  // Three failed opens give three entries in a known order, so the checks below can name the entry
  // before the damage and those after it.
  for (const char* name : {"one.msg", "two.msg", "three.msg"}) ASSERT_EQ(Run({"get", name}).Status(), 1);
  fs::path log = dir_ / "data" / "TALVERIDGE" / "TALVERIDGE ORV" / "TALVERIDGE ORV.vlg";
  std::string bytes = ReadFileBytes(log);
  Result whole = Run({"log", "--json"});
  ASSERT_EQ(whole.Status(), 0);
  // Garbage between the first and the second entry.
  std::size_t second = whole.out.find("{\"offset\": ", whole.out.find("{\"offset\": ") + 1);
  ASSERT_NE(second, std::string::npos);
  // The searched text {"offset": with its space is 11 characters long, so the number starts 11
  // further on. stoul stops at the first character that is no digit, here the one after the
  // offset.
  std::size_t at = std::stoul(whole.out.substr(second + 11));
  // The bytes go in exactly between two entries, so all three entries stay whole and those after
  // the first are moved by 77. That is why the listing is expected to go on at at + 77.
  std::string damaged = bytes.substr(0, at) + std::string(77, '\xAB') + bytes.substr(at);
  { std::ofstream(dir_ / "damaged.vlg", std::ios::binary) << damaged; }
  Result r = Run({"log", "damaged.vlg"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.out.find("Failed: StgOpenStorage one.msg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("offset " + std::to_string(at) + ": DAMAGED entry"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("77 bytes are not a whole entry; the listing goes on at offset " + std::to_string(at + 77)),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Failed: StgOpenStorage two.msg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Failed: StgOpenStorage three.msg"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("damaged.vlg is damaged: 77 bytes in 1 stretch"), std::string::npos) << r.err;
  // --tail N: the last N entries.
  r = Run({"log", "--tail", "1"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(r.out.find("one.msg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Failed: StgOpenStorage three.msg"), std::string::npos) << r.out;
  // The damage lies before the two entries shown, yet the report is still marked as damaged and
  // the status is 1: --tail limits what is listed, not what is checked.
  r = Run({"log", "--json", "--tail", "2", "damaged.vlg"});
  EXPECT_EQ(r.out.find("one.msg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("two.msg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"damaged\": true,\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.Status(), 1);
}

}  // namespace

namespace {

// The lines of a JSON Lines file that are not one whole record of `get`: a line from two
// processes interleaved holds a second record's start, or breaks off inside one.
std::vector<std::string> BrokenRecords(const std::string& text, std::vector<std::string>* files) {
  std::vector<std::string> broken;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A text that does not end with a line break was cut off in its last record. That remainder is
    // reported and the loop ends, as there is no further line to look at.
    if (end == std::string::npos) {
      broken.push_back("(no final line break) " + text.substr(start, 200));
      break;
    }
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::string head = "{\"file\": \"";
    // The head is 10 characters long, so the name starts at 10 and ends at the next quote. On a
    // line shorter than that find simply gives npos, so this may be worked out before the line is
    // known to be long enough.
    const std::size_t nameEnd = line.find('"', head.size());
    // A whole record starts with the head, holds it once, and ends with ]}. A second head later in
    // the line means that two records ran together. The size is tested before the substr because
    // size() - 2 on a shorter line would wrap round to a huge position.
    if (line.rfind(head, 0) != 0 || line.find(head, 1) != std::string::npos || nameEnd == std::string::npos ||
        line.size() < 2 || line.substr(line.size() - 2) != "]}" || line.find("\"records\": [") == std::string::npos) {
      broken.push_back(line.substr(0, 200));
      continue;
    }
    files->push_back(line.substr(head.size(), nameEnd - head.size()));
  }
  return broken;
}

}  // namespace

// The README's recipe for many files: find | xargs -P 8, every process with several files and
// one JSON line per file, all into one file. Records larger than a stdio buffer (the long
// body) must come out whole: each file's line is written with one write().
TEST_F(TrelvaneTool, ParallelProcessesIntoOneFileKeepEveryJsonLineWhole) {
  const char* other = std::getenv("TRELVANE_TEST_TOOL");
  const std::string exe = other && *other ? other : TV_TRELVANE_EXE;
  std::vector<std::string> expected;
  // Half of the files have a body of 32 KiB and more: records of many stdio buffers each.
  for (int copy = 0; copy < 50; ++copy) {
    const fs::path sub = dir_ / "mail" / ("box" + std::to_string(copy));
    fs::create_directories(sub);
    for (std::string name : {"attachments.msg", "cyrillic.msg", "long-body.msg", "plain.msg", "long-2.msg", "long-3.msg"}) {
      // The three long- names are copies of one example under different names, so each name in the
      // output can still be matched to one file.
      const std::string source = name.rfind("long-", 0) == 0 ? "long-body.msg" : name;
      fs::copy_file(fs::path(TV_SOURCE_DIR) / "examples" / source, sub / name);
      // get opens messages for reading and writing, so the copies are made writable whatever the
      // mode of the originals.
      fs::permissions(sub / name, fs::perms::owner_read | fs::perms::owner_write);
      expected.push_back("mail/box" + std::to_string(copy) + "/" + name);
    }
  }
  std::sort(expected.begin(), expected.end());
  // The shell opens out.jsonl once and the processes inherit it, so they share one file position
  // and each write lands after the one before. A record split over two writes could have another
  // process's output in the middle. -j 1 leaves the parallel work to xargs.
  const std::string recipe = "find mail -name '*.msg' -print0 | xargs -0 -n 10 -P 8 '" + exe +
                             "' get --jsonl -j 1 --no-progress > out.jsonl";
  Result r = tv::test::RunChild({"/bin/sh", "-c", recipe}, {dir_, {}});
  // xargs ends with a status other than 0 when one of its commands fails, so 0 here covers all 30
  // processes.
  ASSERT_EQ(r.Status(), 0) << r.err;
  std::vector<std::string> files;
  std::vector<std::string> broken = BrokenRecords(ReadFileBytes(dir_ / "out.jsonl"), &files);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(broken.empty()) << broken.size() << " broken lines, the first: " << broken.front();
  // The processes finish in any order, so both lists are sorted before they are compared. As
  // duplicates are kept, a file that was left out or written twice makes them differ.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, expected);

  // --jsonl makes one line of a single file's record too; --json keeps the indented document.
  r = Run({"get", "--jsonl", "mail/box0/plain.msg", "SUBJECT"});
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.out,
            "{\"file\": \"mail/box0/plain.msg\", \"hresult\": \"0x00000000\", \"records\": [{\"attribute\": \"SUBJECT\", "
            "\"block\": \"MSG\", \"handled\": 1, \"vt\": \"VT_BSTR\", \"value\": \"Quarterly figures\"}]}\n");
  EXPECT_NE(Run({"get", "--json", "mail/box0/plain.msg", "SUBJECT"}).out.find("{\n  \"file\""), std::string::npos);
  for (const char* command : {"props", "info"}) {
    SCOPED_TRACE(command);
    r = Run({command, "--jsonl", "mail/box0/long-body.msg"});
    EXPECT_EQ(r.Status(), 0) << r.err;
    // Needed for the check after it: with empty output size() - 1 wraps round to npos, which is
    // also what find gives when there is no line break, and the two would compare as equal.
    ASSERT_FALSE(r.out.empty());
    // The first line break is also the last character, so the output is exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.out.rfind("{\"file\": \"mail/box0/long-body.msg\"", 0), 0u) << r.out;
  }
}

// What goes to standard error comes after what was printed before it on standard output, so a
// session with 2>&1 reads as the README shows it.
TEST_F(TrelvaneTool, StandardOutputComesBeforeTheMessageAfterItWithBothInOneFile) {
  const char* other = std::getenv("TRELVANE_TEST_TOOL");
  const std::string exe = other && *other ? other : TV_TRELVANE_EXE;
  std::string msg = Message();
  // Standard output to a file is normally held in a buffer while standard error is written at
  // once. The tool has to flush the first before it writes to the second, or the summary would
  // come before the records in both.txt.
  Result r = tv::test::RunChild({"/bin/sh", "-c", "'" + exe + "' set " + msg + " SUBJECT=r:1.5 > both.txt 2>&1"}, {dir_, {}});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_EQ(ReadFileBytes(dir_ / "both.txt"),
            "SUBJECT: refused: it is a text and the value given is a number (r:)\n"
            "trelvane: m.msg: 1 of 1 value was refused; nothing was saved\n");
  // In a batch, each file's records come before what it says on standard error.
  { std::ofstream(dir_ / "broken.msg") << "not a message"; }
  r = tv::test::RunChild(
      {"/bin/sh", "-c", "'" + exe + "' get -j 1 " + msg + " broken.msg " + msg + " SUBJECT > both.txt 2>&1"}, {dir_, {}});
  EXPECT_EQ(r.Status(), 1);
  // The good message is given before and after the broken one, to show that the order holds across
  // a failure. It is counted twice in "3 files: 2 read", because the count is of arguments and not
  // of different files.
  EXPECT_EQ(ReadFileBytes(dir_ / "both.txt"),
            "==> m.msg <==\nSUBJECT: Hello \xE2\x9C\x93\n==> broken.msg <==\n"
            "trelvane: broken.msg: cannot open broken.msg: it is not a compound file, so not a .msg message "
            "(OpenNavigator answered 0x80040229 E_MSG_OPEN)\n"
            "==> m.msg <==\nSUBJECT: Hello \xE2\x9C\x93\ntrelvane: 3 files: 2 read, 1 failed\n");
}

// A folder argument without messages is a failure that says so, as grep -r finds nothing there.
TEST_F(TrelvaneTool, FolderWithoutMessagesSaysSoAndFails) {
  std::string msg = Message();
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "nested" / "deeper");
  fs::copy_file(dir_ / msg, dir_ / "nested" / "deeper" / "n.msg");
  { std::ofstream(dir_ / "empty" / "notes.txt") << "no message here"; }
  // The props case has a readable message beside the empty folder and still gives 1. For nested,
  // whose only message is one level further down, the sentence mentions -r; with -r the same
  // folder succeeds.
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* says;  // in standard error, or nullptr for no complaint about folders
  } cases[] = {
      {{"get", "empty"}, 1, "trelvane: no .msg files in empty\n"},
      {{"props", "empty", msg}, 1, "trelvane: no .msg files in empty\n"},
      {{"info", "empty"}, 1, "trelvane: no .msg files in empty\n"},
      {{"get", "nested", "SUBJECT"}, 1, "trelvane: no .msg files in nested (its subfolders are read with -r)\n"},
      {{"get", "-r", "nested", "SUBJECT"}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = Run(c.args);
    EXPECT_EQ(r.Status(), c.exit) << r.err;
    if (c.says) EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    else EXPECT_EQ(r.err.find("no .msg files"), std::string::npos) << r.err;
  }
}

// log only reads: it creates no folder, --tail 0 shows nothing and says nothing, and a file
// that is no log is called that, not a damaged log. A second unregister says that nothing was
// registered.
TEST_F(TrelvaneTool, LogOnlyReadsAndUnregisterTellsWhenNothingWasRegistered) {
  std::string msg = Message();
  fs::create_directories(dir_ / "fresh");
  // The log is looked for in an empty folder for this one run, so that a folder created while
  // looking would show in the next check. A log that does not exist yet is no failure.
  Result r = Run({"log"}, "", "", {"XDG_DATA_HOME=" + (dir_ / "fresh").string()});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("nothing has been logged"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(dir_ / "fresh")) << "log created folders";

  // With an entry in the log, the empty output of --tail 0 below can come only from the number and
  // not from an empty log.
  EXPECT_EQ(Run({"get", "missing.msg"}).Status(), 1);  // one entry in the log
  r = Run({"log", "--tail", "1"});
  EXPECT_NE(r.out.find("missing.msg"), std::string::npos) << r.out;
  r = Run({"log", "--tail", "0"});
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  for (const char* json : {"", "--json"}) {
    SCOPED_TRACE(json);
    std::vector<std::string> args{"log", msg};
    // The option goes in right after "log". The empty text in the list stands for the run without
    // it and must not be passed on, since it would be an argument of its own.
    if (*json) args.insert(args.begin() + 1, json);
    r = Run(args);
    EXPECT_EQ(r.Status(), 1);
    EXPECT_NE(r.err.find("m.msg is not an error log"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("DAMAGED"), std::string::npos) << r.out;
  }

  EXPECT_EQ(Run({"register"}).Status(), 0);
  EXPECT_EQ(Run({"unregister"}).Status(), 0);
  // The unregister before this one took the registration away, so this is the same command with
  // nothing left to do. That gives status 1 with its own sentence.
  r = Run({"unregister"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.err.find("unregister: nothing was registered"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("could not be registered"), std::string::npos) << r.err;
}

// A slip of the keyboard gets the nearest name; short options may be grouped.
TEST_F(TrelvaneTool, MistypedNamesGetTheNearestOneAndShortOptionsGroup) {
  std::string msg = Message();
  // The suggestions cover commands, attributes in get and in set, and long options. "display_tp"
  // shows that case does not matter for finding the nearest name, while the suggestion is written
  // as the tool spells it.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"gett", msg}, "unknown command 'gett'; did you mean 'get'?"},
      {{"prop", msg}, "did you mean 'props'?"},
      {{"get", msg, "SUBJCT"}, "unknown attribute 'SUBJCT': did you mean SUBJECT?"},
      {{"get", msg, "display_tp"}, "did you mean DISPLAY_TO?"},
      {{"set", msg, "SENDER_NAM=x"}, "did you mean SENDER_NAME?"},
      {{"get", "--josn", msg}, "unknown option '--josn'; did you mean --json?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Result r = Run(c.args);
    EXPECT_EQ(r.Status(), 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Nothing near: no guess.
  Result r = Run({"get", msg, "WHATEVER"});
  // The command still fails, but a name far from all the known ones must not be given a misleading
  // suggestion.
  EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;

  fs::create_directories(dir_ / "tree" / "sub");
  fs::copy_file(dir_ / msg, dir_ / "tree" / "sub" / "n.msg");
  // -rj2 stands for -r and -j 2. An option that takes a value ends the group: what follows it in
  // the same word is the value, and if nothing follows, the next word is, as in the "-rj", "2" run
  // below.
  r = Run({"get", "-rj2", "tree", "SUBJECT"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  // The heading is printed although one file was read, because it came from a folder and its name
  // was not on the command line.
  EXPECT_EQ(r.out, "==> tree/sub/n.msg <==\nSUBJECT: Hello \xE2\x9C\x93\n");
  r = Run({"get", "-rj", "2", "tree", "SUBJECT"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  fs::create_directories(dir_ / "saved");
  r = Run({"extract", "-fo", "saved", msg});  // -f, then -o with the next word
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << r.err;
}

// '-' reads the message from standard input, through a private copy that is gone afterwards.
TEST_F(TrelvaneTool, DashReadsTheMessageFromStandardInput) {
  std::string msg = Message();
  const std::string bytes = ReadFileBytes(dir_ / msg);
  fs::create_directories(dir_ / "tmp");
  // Temporary files go to a folder of their own that starts out empty, so the last check of this
  // test can tell whether the copy of standard input was removed, also after the runs that failed.
  const std::vector<std::string> env{"TMPDIR=" + (dir_ / "tmp").string()};
  Result r = Run({"get", "-", "SUBJECT"}, bytes, "", env);
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(r.out, "SUBJECT: Hello \xE2\x9C\x93\n");
  r = Run({"get", "--jsonl", "-", "SUBJECT"}, bytes, "", env);
  EXPECT_EQ(r.out.rfind("{\"file\": \"-\", \"hresult\": \"0x00000000\"", 0), 0u) << r.out;
  // The dash can stand beside ordinary files and gets a heading under its own name, not under that
  // of the temporary copy.
  r = Run({"props", "-", msg}, bytes, "", env);
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("==> - <==\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("==> m.msg <==\n"), std::string::npos) << r.out;
  r = Run({"attachments", "-"}, bytes, "", env);
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("a.txt"), std::string::npos) << r.out;
  // What is no message is said to be so, under its name '-'.
  r = Run({"info", "-"}, "From: someone\n\nhello\n", "", env);
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.err.find("cannot open -: it is not a compound file"), std::string::npos) << r.err;
  // Standard input can be read to its end only once, so a second dash is refused as a usage error
  // and not taken as an empty message.
  EXPECT_EQ(Run({"get", "-", "-"}, bytes, "", env).Status(), 2);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the copy of standard input was left behind";
}
