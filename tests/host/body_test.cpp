// `trelvane body`: each body from the property that holds it, the HTML and text that an RTF-only
// message keeps in its RTF, and damaged RTF reported with its offset.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "msgbuilder/msg_builder.h"
#include "rtf/compressed.h"
#include "temp_dir.h"

#ifndef TV_TRELVANE_EXE
#define TV_TRELVANE_EXE ""
#endif

namespace {

namespace fs = std::filesystem;

const ULONG kHtml = PROP_TAG(PT_BINARY, 0x1013);
const ULONG kRtfCompressed = PROP_TAG(PT_BINARY, 0x1009);
const ULONG kInternetCpid = PROP_TAG(PT_LONG, 0x3FDE);

std::vector<std::uint8_t> Vec(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

const char kHtmlRtf[] =
    "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}"
    "{\\*\\htmltag19 <html>}{\\*\\htmltag50 <body>}\\htmlrtf {\\htmlrtf0 caf\\'e9 \\u8364?\\htmlrtf }\\htmlrtf0 "
    "{\\*\\htmltag58 </body>}{\\*\\htmltag27 </html>}}";
// The line feed after \par is not text in RTF: the break comes from \par alone and is given as CR
// LF.
const char kTextRtf[] = "{\\rtf1\\ansi\\ansicpg1252\\fromtext \\deff0{\\fonttbl{\\f0 Arial;}}line one\\par\nna\\'efve}";

// Writes messages to a scratch folder and runs the tool there as a child process, so the tests can
// pass bare file names and check the exit status and both streams.
class BodyCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
    // Without this, a write to the pipe of a child that has already ended would kill the whole
    // test program.
    signal(SIGPIPE, SIG_IGN);
    // Made here and not with the fixture, so that a skipped test creates no folder.
    scratch_.emplace("trelvane-body");
    dir_ = scratch_->path();
    fs::create_directories(dir_ / "data");
  }

  tv::test::ChildResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TV_TRELVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return tv::test::RunChild(argv, {dir_, {}, {}, {}});
  }

  std::string Write(const std::string& name, const tv::test::MessageSpec& m) {
    EXPECT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / name).string(), m));
    return name;
  }

  std::optional<tv::test::TempDir> scratch_;
  fs::path dir_;
};

// The message holds all three bodies with different contents, so a body taken from the wrong
// property shows. The HTML is stored as bytes in code page 1251 and must come out as UTF-8: 0xCF
// becomes D0 9F.
TEST_F(BodyCommand, EachBodyComesFromItsProperty) {
  tv::test::MessageSpec m;
  const std::string rtf = "{\\rtf1\\ansi\\deff0 {\\fonttbl{\\f0 Arial;}}Hello \\b world\\b0\\par}";
  m.props.Utf8AsUnicode(PR_BODY_W, "line one\r\nline two")
      .Binary(kHtml, Vec("<p>\xcf\xf0\xe8\xe2\xe5\xf2</p>"))  // "Привет" in Windows-1251
      .Long(kInternetCpid, 1251)
      .Binary(kRtfCompressed, Vec(rtf::Compress(rtf)));
  const std::string msg = Write("m.msg", m);
  struct Case {
    const char* option;
    std::string body;
  } cases[] = {{"--text", "line one\r\nline two"},
               {"--html", "<p>\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82</p>"},
               {"--rtf", rtf}};
  for (const Case& c : cases) {
    tv::test::ChildResult r = Run({"body", c.option, msg});
    EXPECT_EQ(r.Status(), 0) << c.option << r.err;
    EXPECT_EQ(r.out, c.body) << c.option;
  }
  EXPECT_EQ(Run({"body", msg}).out, "line one\r\nline two");  // text is the default
  tv::test::ChildResult r = Run({"body", "--html", "--json", msg});
  EXPECT_NE(r.out.find("\"source\": \"PR_HTML\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"code_page\": 1251"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"body\": \"<p>\xd0\x9f"), std::string::npos) << r.out;
}

// Neither message has a text or HTML property, so what is printed can come from the RTF alone.
TEST_F(BodyCommand, AnRtfOnlyMessageGivesTheHtmlOrTextItsRtfKeeps) {
  tv::test::MessageSpec html, text;
  html.props.Utf8AsUnicode(PR_SUBJECT_W, "s").Binary(kRtfCompressed, Vec(rtf::Compress(kHtmlRtf)));
  text.props.Utf8AsUnicode(PR_SUBJECT_W, "s").Binary(kRtfCompressed, Vec(rtf::Compress(kTextRtf, false)));
  const std::string h = Write("html.msg", html), t = Write("text.msg", text);
  tv::test::ChildResult r = Run({"body", "--html", "--json", h});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_NE(r.out.find("\"body\": \"<html><body>caf\xc3\xa9 \xe2\x82\xac</body></html>\""), std::string::npos) << r.out;
  // The output holds two backslashes here, the JSON escape of the single one in \fromhtml1.
  EXPECT_NE(r.out.find("\"source\": \"PR_RTF_COMPRESSED (\\\\fromhtml1)\""), std::string::npos) << r.out;
  r = Run({"body", "--text", t});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(r.out, "line one\r\nna\xc3\xafve");
  // What the RTF was not made from is not there.
  r = Run({"body", "--html", t});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.err.find("no HTML body"), std::string::npos) << r.err;
  r = Run({"body", "--text", h});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.err.find("no plain-text body"), std::string::npos) << r.err;
}

TEST_F(BodyCommand, DamagedRtfIsReportedWithItsOffset) {
  std::string value = rtf::Compress(kHtmlRtf);
  // Byte 40 lies in the data behind the 16-byte header, and XOR with a nonzero value is sure to
  // change it. The CRC covers that data, so the damage is reported at offset 12, where the stored
  // CRC stands, and not at 40.
  value[40] ^= 0x5A;
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "s").Binary(kRtfCompressed, Vec(value));
  const std::string msg = Write("bad.msg", m);
  for (const char* option : {"--rtf", "--html"}) {
    tv::test::ChildResult r = Run({"body", option, msg});
    EXPECT_EQ(r.Status(), 1) << option;
    EXPECT_EQ(r.out, "") << option;
    EXPECT_NE(r.err.find("damaged at offset 12: CRC mismatch"), std::string::npos) << r.err;
  }
  tv::test::ChildResult r = Run({"body", "--rtf", "--json", msg});
  EXPECT_NE(r.out.find("\"damage\": {\"offset\": 12"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0x8004011B"), std::string::npos) << r.out;
}

TEST_F(BodyCommand, WritesAFileAndReadsManyFiles) {
  tv::test::MessageSpec big, small;
  big.props.Unicode(PR_BODY_W, tv::test::MakeText(100000));  // beyond a single fetch: read as a stream
  small.props.Utf8AsUnicode(PR_BODY_W, "short");
  const std::string b = Write("big.msg", big), s = Write("small.msg", small);
  tv::test::ChildResult r = Run({"body", "-o", "out.txt", b});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::ifstream f(dir_ / "out.txt", std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved.size(), 100000u);
  r = Run({"body", "-j", "2", s, s, "missing.msg"});
  EXPECT_EQ(r.Status(), 1);
  // The 41 characters are a heading of 17, a line break, the 5 of "short", a line break and the
  // second heading of 17. The body has no line break of its own, so one is added before the next
  // heading.
  EXPECT_EQ(r.out.substr(0, 41), "==> small.msg <==\nshort\n==> small.msg <==");
  EXPECT_NE(r.err.find("3 files: 2 read, 1 failed"), std::string::npos) << r.err;
  // Status 2 stands for a command line that is refused, here one output file for two messages or
  // two kinds of body at once; status 1 above is for a file that failed.
  EXPECT_EQ(Run({"body", "-o", "x", s, s}).Status(), 2);
  EXPECT_EQ(Run({"body", "--html", "--rtf", s}).Status(), 2);
}

TEST_F(BodyCommand, EveryRtfBodyOfTheCorpusDecompressesWithItsCrc) {
  const fs::path corpus = TV_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  tv::test::ChildResult r = Run({"body", "--rtf", "--json", "-r", corpus.string()});
  std::size_t found = 0, lines = 0;
  // The output is taken as one JSON object to a line, so a message's damage and body are looked
  // for within its own line.
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = r.out.substr(at, end - at);
    ++lines;
    EXPECT_EQ(line.find("\"damage\""), std::string::npos) << line.substr(0, 300);
    if (line.find("\"found\": true") == std::string::npos) continue;
    ++found;
    EXPECT_NE(line.find("\"body\": \"{\\\\rtf1"), std::string::npos) << line.substr(0, 300);
  }
  // These lower bounds catch a run that prints little or nothing, which the loop above would let
  // pass.
  EXPECT_GT(lines, 100u);
  EXPECT_GT(found, 50u);  // most of the corpus's messages keep an RTF body
}

}  // namespace
