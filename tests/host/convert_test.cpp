// `trelvane convert`: the MIME structure built from a message's properties, embedded messages and
// their depth limit, mbox and -d output, and the corpus judged by independent readers (Python's
// email package; msgconvert, where it is installed), through tests/host/check_eml.py.
#include <gtest/gtest.h>
#include <signal.h>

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

#ifndef TV_TRELVANE_EXE
// Runs the built trelvane tool as a child process on .msg files the tests write themselves, and
// judges what it prints, the files it leaves and its exit status. The fixture gives each test its
// own scratch folder, in which Run starts the tool, so the tests pass short relative names. Most
// of the output is searched as plain text first and then read back by Python where it can be run.
// When no path to the tool is defined, the empty default here makes SetUp skip the tests.
#define TV_TRELVANE_EXE ""
#endif

namespace {

namespace fs = std::filesystem;

// PROP_TAG puts the property id in the high 16 bits and the type in the low 16, so this is
// 0x10130102. The HTML is held as raw bytes, which is why Rich also sets kInternetCpid: 65001 says
// that the bytes are UTF-8.
const ULONG kHtml = PROP_TAG(PT_BINARY, 0x1013);
const ULONG kInternetCpid = PROP_TAG(PT_LONG, 0x3FDE);
const ULONG kContentIdW = PROP_TAG(PT_UNICODE, 0x3712);
const ULONG kMimeTagW = PROP_TAG(PT_UNICODE, 0x370E);
const ULONG kHidden = PROP_TAG(PT_BOOLEAN, 0x7FFE);
// A recipient's SMTP address has this tag, the sender's the next one; Rich needs both to get
// addresses into the From, To and Cc headers.
const ULONG kSmtpW = PROP_TAG(PT_UNICODE, 0x39FE);
const ULONG kSenderSmtpW = PROP_TAG(PT_UNICODE, 0x5D01);
const ULONG kMessageIdW = PROP_TAG(PT_UNICODE, 0x1035);

std::vector<std::uint8_t> Vec(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// Binary mode keeps the CRLF line ends as written. A file that cannot be opened gives an empty
// string, so the searches for text in it then fail.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// True only if python3 starts and can import email.policy; the shell's own messages are thrown
// away.
bool HavePython() { return std::system("python3 -c 'import email.policy' >/dev/null 2>&1") == 0; }

class ConvertCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so Run is not reached with an empty
    // program path.
    if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
    // Writing to a child that has already ended then returns an error instead of killing the whole
    // test program.
    signal(SIGPIPE, SIG_IGN);
    scratch_.emplace("trelvane-convert");
    dir_ = scratch_->path();
    fs::create_directories(dir_ / "data");
  }

  tv::test::ChildResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TV_TRELVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return tv::test::RunChild(argv, {dir_, {}, {}, {}});
  }

  // check_eml.py over the .eml files of `folder` (and with `report`, against msgconvert).
  tv::test::ChildResult Check(const fs::path& folder, const std::string& report = std::string()) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(TV_SOURCE_DIR) + "/tests/host/check_eml.py",
                                  folder.string()};
    if (!report.empty()) {
      argv.push_back("--peer");
      argv.push_back(report);
    }
    return tv::test::RunChild(argv, {dir_, {}, {}, {}});
  }

  // Filled in SetUp rather than at construction, so a skipped test makes no folder. dir_ is its
  // path and is empty until then.
  std::optional<tv::test::TempDir> scratch_;
  fs::path dir_;
};

// A message with every kind of part: text and HTML, an inline image the HTML shows, a file with
// a non-ASCII name, and an embedded message with an attachment of its own.
tv::test::MessageSpec Rich() {
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "Quarterly figures \xe2\x80\x94 Q1")
      .Utf8AsUnicode(PR_SENDER_NAME_W, "Ada Lovelace")
      .Utf8AsUnicode(kSenderSmtpW, "ada@example.org")
      .Utf8AsUnicode(PR_BODY_W, "See the chart.\r\nAda")
      .Binary(kHtml, Vec("<p>See the chart: <img src=\"cid:chart@1\"></p>"))
      .Long(kInternetCpid, 65001)
      .Utf8AsUnicode(kMessageIdW, "<m1@example.org>")
      .Systime(PR_CLIENT_SUBMIT_TIME, 0x01DA6EC2EAA14800ull);
  // Recipient type 1 becomes the To header and type 2, below, the Cc header.
  m.AddRecipient(0).props.Long(PR_RECIPIENT_TYPE, 1).Utf8AsUnicode(PR_DISPLAY_NAME_W, "Charles Babbage")
      .Utf8AsUnicode(kSmtpW, "charles@example.org");
  m.AddRecipient(1).props.Long(PR_RECIPIENT_TYPE, 2).Utf8AsUnicode(PR_DISPLAY_NAME_W, "Mary Somerville")
      .Utf8AsUnicode(kSmtpW, "mary@example.org");
  // The content id has no angle brackets here and must match the "cid:chart@1" in the HTML, as
  // that link makes the image part of multipart/related. The converter adds the brackets:
  // Content-Id: <chart@1>.
  m.AddAttachment(0).props.Long(PR_ATTACH_METHOD, 1).Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "chart.png")
      .Utf8AsUnicode(kContentIdW, "chart@1").Utf8AsUnicode(kMimeTagW, "image/png").Bool(kHidden, true)
      .Binary(PR_ATTACH_DATA_BIN, Vec(std::string("\x89PNG\r\n\x1a\n", 8)));
  // The two accented letters are UTF-8 byte pairs. A plain filename parameter cannot carry them,
  // so the test looks for the extended form "filename*=".
  m.AddAttachment(1).props.Long(PR_ATTACH_METHOD, 1).Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "r\xc3\xa9sum\xc3\xa9 final.pdf")
      .Utf8AsUnicode(kMimeTagW, "application/pdf").Binary(PR_ATTACH_DATA_BIN, Vec("%PDF-1.4 tiny"));
  // Number 2 follows attachments 0 and 1. The reference points into m, so the inner message is
  // filled in place before m is returned.
  tv::test::MessageSpec& inner = m.EmbedMessage(2);
  inner.props.Utf8AsUnicode(PR_SUBJECT_W, "Forwarded").Utf8AsUnicode(PR_BODY_W, "inner body");
  inner.AddAttachment(0).props.Long(PR_ATTACH_METHOD, 1).Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "inner.txt")
      .Binary(PR_ATTACH_DATA_BIN, Vec("inner data"));
  return m;
}

TEST_F(ConvertCommand, BuildsTheMimeStructureFromTheProperties) {
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "m.msg").string(), Rich()));
  fs::create_directories(dir_ / "out");
  tv::test::ChildResult r = Run({"convert", "-o", "out/m.eml", "m.msg"});
  ASSERT_EQ(r.Status(), 0) << r.err;
  const std::string eml = Slurp(dir_ / "out" / "m.eml");
  // Every missing piece is reported, not just the first. The application/pdf entry also supports
  // the order check below: find gives npos, the largest value, for missing text, and the less-than
  // would then hold without any PDF part.
  for (const char* piece : {"From: Ada Lovelace <ada@example.org>", "To: Charles Babbage <charles@example.org>",
                            "Cc: Mary Somerville <mary@example.org>", "Message-Id: <m1@example.org>",
                            "multipart/mixed", "multipart/alternative", "multipart/related", "Content-Id: <chart@1>",
                            "Content-Type: image/png", "Content-Type: application/pdf", "filename*=",
                            "Content-Type: message/rfc822", "Subject: Forwarded", "inner.txt", "MIME-Version: 1.0"})
    EXPECT_NE(eml.find(piece), std::string::npos) << piece << "\n" << eml.substr(0, 3000);
  // The inline image sits in the related part, before the files and the embedded message.
  EXPECT_LT(eml.find("chart.png"), eml.find("application/pdf"));
  // The text checks above have already counted; a failure among them still fails the test despite
  // this skip.
  if (!HavePython()) GTEST_SKIP() << "python3 is missing: the independent reader is not run";
  // The folder holds only m.eml, hence exactly "1 passed" below.
  tv::test::ChildResult c = Check(dir_ / "out");
  EXPECT_EQ(c.Status(), 0) << c.out << c.err;
  EXPECT_NE(c.out.find("1 passed, 0 failed"), std::string::npos) << c.out;
}

TEST_F(ConvertCommand, EmbeddedMessagesNestUpToTheLimit) {
  // Builds depth + 1 messages, each inside the one before: nested(2) is "level 0" holding "level
  // 1" holding "level 2".
  auto nested = [](int depth) {
    tv::test::MessageSpec top;
    top.props.Utf8AsUnicode(PR_SUBJECT_W, "level 0");
    // Points at the innermost message so far. Each message gets just one attachment, so nothing is
    // added beside a message that is still being filled.
    tv::test::MessageSpec* at = &top;
    for (int i = 1; i <= depth; ++i) {
      at = &at->EmbedMessage(0);
      at->props.Utf8AsUnicode(PR_SUBJECT_W, "level " + std::to_string(i));
    }
    return top;
  };
  // The two sides of the limit: 32 embedded levels are the most accepted, 33 the fewest refused.
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "ok.msg").string(), nested(32)));
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "deep.msg").string(), nested(33)));
  tv::test::ChildResult r = Run({"convert", "ok.msg"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("Subject: level 32"), std::string::npos);
  r = Run({"convert", "deep.msg"});
  EXPECT_EQ(r.Status(), 1);
  // The refusal must leave standard output empty, with no half-written message for a reader to
  // take as whole.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("nested more than 32 deep"), std::string::npos) << r.err;
}

TEST_F(ConvertCommand, WritesAFolderOrOneMbox) {
  tv::test::MessageSpec a, b;
  // In an mbox a line starting with "From " opens a new message, so this body would split the
  // first message in two if it were copied unchanged.
  a.props.Utf8AsUnicode(PR_SUBJECT_W, "first").Utf8AsUnicode(PR_BODY_W, "From the start\r\n>From quoted");
  b.props.Utf8AsUnicode(PR_SUBJECT_W, "second");
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "a.msg").string(), a));
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "b.msg").string(), b));
  // a.msg is given twice on purpose: its second copy must become "a (2).eml".
  tv::test::ChildResult r = Run({"convert", "-d", "out", "a.msg", "b.msg", "a.msg"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "out" / "a.eml"));
  EXPECT_TRUE(fs::exists(dir_ / "out" / "b.eml"));
  EXPECT_TRUE(fs::exists(dir_ / "out" / "a (2).eml"));  // never one file over another
  r = Run({"convert", "--mbox", "-o", "all.mbox", "a.msg", "b.msg"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  const std::string mbox = Slurp(dir_ / "all.mbox");
  // rfind with position 0 can match only at the start, so this tests that the file begins with the
  // separator line.
  EXPECT_EQ(mbox.rfind("From MAILER-DAEMON ", 0), 0u) << mbox.substr(0, 200);
  EXPECT_LT(mbox.find("Subject: first"), mbox.find("Subject: second"));
  // Status 2 marks a command line that cannot be carried out, unlike the 1 for a message that
  // fails to convert.
  EXPECT_EQ(Run({"convert", "a.msg", "b.msg"}).Status(), 2);  // several need -d or --mbox
  EXPECT_EQ(Run({"convert", "-o", "x", "-d", "y", "a.msg"}).Status(), 2);
  if (!HavePython()) GTEST_SKIP() << "python3 is missing: the mbox is not read back";
  // The exact list of subjects proves both the order and the number of messages; a failed assert
  // ends Python with a non-zero status.
  const std::string script =
      "import mailbox,sys\nm=list(mailbox.mbox(sys.argv[1]))\nassert [x['subject'] for x in m]==['first','second'],m\n"
      "print('2 passed, 0 failed')\n";
  tv::test::ChildResult c = tv::test::RunChild({"/usr/bin/python3", "-c", script, (dir_ / "all.mbox").string()},
                                                 {dir_, {}, {}, {}});
  EXPECT_EQ(c.Status(), 0) << c.err;
}

TEST_F(ConvertCommand, TheCorpusPassesTheIndependentReaders) {
  const fs::path corpus = TV_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  // Asked before converting, unlike in the other tests, so the corpus is not converted when
  // nothing can read the result.
  if (!HavePython()) GTEST_SKIP() << "python3 is missing";
  fs::create_directories(dir_ / "out");
  tv::test::ChildResult r = Run({"convert", "--json", "-d", "out", "-r", corpus.string()});
  // The temporary stream is closed at the end of this statement, so the report is complete on disk
  // before Check passes it on.
  std::ofstream(dir_ / "report.jsonl") << r.out;
  std::size_t converted = 0;
  // Counts the "output" keys in the JSON report. The step of one moves past the match just found:
  // after a hit at 10 the search goes on from 11.
  for (std::size_t at = 0; (at = r.out.find("\"output\"", at)) != std::string::npos; ++at) ++converted;
  // Guards against a nearly empty run, which would leave the readers little to object to; at least
  // 91 outputs are needed.
  EXPECT_GT(converted, 90u) << r.err;
  tv::test::ChildResult c = Check(dir_ / "out", (dir_ / "report.jsonl").string());
  EXPECT_EQ(c.Status(), 0) << c.out << c.err;
  // Prints the last 400 bytes: of 1000, those from 600 on. The size test keeps the unsigned
  // subtraction from wrapping round on shorter output, for which substr would throw.
  std::printf("[ convert ] %s", c.out.substr(c.out.size() > 400 ? c.out.size() - 400 : 0).c_str());
}

}  // namespace
