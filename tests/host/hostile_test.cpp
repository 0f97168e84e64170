// The trelvane tool in hostile surroundings: files and folders this user may not use, read-only
// file systems, links and FIFOs planted where the tool writes, no data folder at all. Each
// failure must be told for what it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "msg_bytes.h"
#include "msgbuilder/msg_builder.h"
#include "temp_dir.h"

namespace {

#ifndef TV_TRELVANE_EXE
#define TV_TRELVANE_EXE ""
#endif

namespace fs = std::filesystem;
using Result = tv::test::ChildResult;

class HostileTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
    signal(SIGPIPE, SIG_IGN);
    scratch_.emplace("trelvane-hostile");
    dir_ = scratch_->path();
    fs::create_directories(dir_ / "data");
  }

  // The tool to run: TRELVANE_TEST_TOOL runs another build of it (to see a test fail on an
  // older one).
  static std::string Tool() {
    const char* other = std::getenv("TRELVANE_TEST_TOOL");
    return other && *other ? other : TV_TRELVANE_EXE;
  }

  // Runs the tool with `args` in the test folder; `prefix` goes before it on the command line
  // (a program that runs the tool in other circumstances).
  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
             const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(Tool());
    argv.insert(argv.end(), args.begin(), args.end());
    return tv::test::RunChild(argv, {dir_, env, "", ""});
  }

  // Runs the tool as the user nobody (65534); the test folder is opened to everyone first.
  std::optional<Result> RunAsNobody(const std::vector<std::string>& args) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) return std::nullopt;
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(dir_ / "data", fs::perms::all);
    return Run(args, {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }

  std::string Message(const std::string& name = "m.msg") {
    tv::test::MessageSpec m;
    m.props.Utf8AsUnicode(PR_SUBJECT_W, "Hello").Utf8AsUnicode(PR_BODY_W, "body text").Long(PR_MESSAGE_FLAGS, 1);
    EXPECT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / name).string(), m));
    return name;
  }

  std::optional<tv::test::TempDir> scratch_;
  fs::path dir_;
};

// Every refusal says what stands in the way: what this user may do, not what the mode bits
// say; a folder that cannot be read, a folder on the way that cannot be searched; a device or a
// FIFO named as the kind of file the command wanted.
TEST_F(HostileTool, ReasonsTellWhatStandsInTheWay) {
  const std::string msg = Message();
  ASSERT_EQ(0, mkfifo((dir_ / "fifo.vlg").c_str(), 0600));
  {
    // A UTF-16 text with a high surrogate that has no partner, as UTF-8 with one is refused.
    std::ofstream f(dir_ / "lone.txt", std::ios::binary);
    f.write("\xFF\xFE" "A\0\x00\xD8" "B\0", 8);
  }
  struct Case {
    std::vector<std::string> args;
    const char* says;
    const char* never;
  } cases[] = {
      {{"set", msg, "SUBJECT=@/dev/null"}, "it is a device, not a regular file", "message file"},
      {{"log", "fifo.vlg"}, "it is a FIFO (a named pipe), not a log file", "message file"},
      {{"set", msg, "SUBJECT=@lone.txt"}, "the surrogate 0xD800 at character 1 has no partner", "accepted"},
      {{"set", msg, "SUBJECT=\xED\xA0\x80"}, "is not UTF-8 text", "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Result r = Run(c.args);
    EXPECT_NE(r.Status(), 0);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find(c.never), std::string::npos) << r.out << r.err;
  }
  // Neither text reached the file.
  EXPECT_EQ("SUBJECT: Hello\n", Run({"get", msg, "SUBJECT"}).out);
}

TEST_F(HostileTool, FilesAndFoldersThisUserMayNotUseAreNotCalledInUse) {
  const std::string msg = Message();
  fs::create_directories(dir_ / "closed");
  fs::copy_file(dir_ / msg, dir_ / "closed" / "inside.msg");
  // Only the owner (root) may write the message; the folder is closed to everyone else.
  fs::permissions(dir_ / msg, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
  fs::permissions(dir_ / "closed", fs::perms::owner_all);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"get", msg}, "this user may not write the file"},
      {{"set", msg, "SUBJECT=x"}, "this user may not write the file"},
      {{"get", "closed"}, "a folder that this user may not read (permission denied)"},
      {{"props", "closed"}, "a folder that this user may not read (permission denied)"},
      {{"get", "closed/inside.msg"}, "a folder on its path may not be searched by this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::optional<Result> r = RunAsNobody(c.args);
    if (!r) GTEST_SKIP() << "cannot run the tool as another user here";
    EXPECT_EQ(r->Status(), 1) << r->out << r->err;
    EXPECT_NE(r->err.find(c.says), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("(the file is in use by another program"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("a folder, not a file"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("does not exist"), std::string::npos) << r->err;
  }
  fs::permissions(dir_ / "closed", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
}

TEST_F(HostileTool, AMessageOnAReadOnlyFileSystemIsNotCalledInUse) {
  const std::string msg = Message();
  fs::create_directories(dir_ / "ro");
  // A private mount namespace with a read-only file system holding a copy of the message.
  const std::string script =
      "mount -t tmpfs tmpfs ro 2>/dev/null && cp " + msg + " ro/ && mount -o remount,ro ro 2>/dev/null || exit 99; "
      "exec \"$0\" get ro/" + msg;
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no private mounts here";
  std::vector<std::string> argv{"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, Tool()};
  Result r = tv::test::RunChild(argv, {dir_, {}, "", ""});
  if (r.Status() == 99 || r.err.find("unshare") != std::string::npos) GTEST_SKIP() << "no private mounts here: " << r.err;
  EXPECT_EQ(r.Status(), 1) << r.out << r.err;
  EXPECT_NE(r.err.find("the file lies on a read-only file system"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("(the file is in use by another program"), std::string::npos) << r.err;
}

// Without a data folder (HOME and XDG_DATA_HOME unset, or only relative ones) the log has no
// path: nothing is written into the folder the tool runs in, and the log's failure says that
// there is no path instead of showing an empty one.
TEST_F(HostileTool, WithoutADataFolderNoLogLandsInTheWorkingFolder) {
  const std::vector<std::vector<std::string>> envs = {
      {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPDATA"},
      {"HOME", "XDG_DATA_HOME=relative/data", "XDG_CONFIG_HOME=relative/config", "APPDATA"},
      {"HOME=home", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPDATA"},
  };
  for (const auto& env : envs) {
    SCOPED_TRACE(env[0] + " " + env[1]);
    Result r = Run({"get", "/nonexistent/none.msg"}, env);
    EXPECT_EQ(r.Status(), 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Can't open log file (no log path"), std::string::npos) << r.err;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      EXPECT_EQ(e.path().string().find(".vlg"), std::string::npos) << e.path();
  }
}

// A FIFO at a registry file never holds a command: the log's display name, registration and
// the registered class all read the registry, and each answers at once.
TEST_F(HostileTool, AFifoAtARegistryFileHoldsNoCommand) {
  fs::create_directories(dir_ / "registry");
  for (const char* hive : {"machine.reg", "user.reg"}) {
    fs::remove(dir_ / "registry" / "machine.reg");
    fs::remove(dir_ / "registry" / "user.reg");
    ASSERT_EQ(0, mkfifo((dir_ / "registry" / hive).c_str(), 0600));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"get", "missing.msg"}, {"register"}, {"info", "--registered"}}) {
      SCOPED_TRACE(std::string(hive) + ": " + args[0]);
      Result r = Run(args);
      // 137 when the tool waited for the FIFO until it was killed. A command that needs only the
      // other file (register and the class under machine.reg) works.
      EXPECT_TRUE(r.Status() == 1 || (r.Status() == 0 && args[0] != "get")) << r.Status() << r.out << r.err;
      if (std::string(hive) == "machine.reg") {
        EXPECT_EQ(r.Status(), 1) << r.out << r.err;
      }
    }
  }
}

// A log damaged after every entry (junk bytes behind each) shows every entry, each damaged
// stretch reported where it is: the listing finds its way back after each one.
TEST_F(HostileTool, LogShowsEveryEntryWhenDamageRepeats) {
  const fs::path log = dir_ / "data" / "TALVERIDGE" / "TALVERIDGE ORV" / "TALVERIDGE ORV.vlg";
  const int kEntries = 10;
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(Run({"get", "missing" + std::to_string(i) + ".msg"}).Status(), 1);
  std::string bytes;
  {
    std::ifstream f(log, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Cut the log into its entries by their Size fields, and put 7 junk bytes after each.
  std::string damaged;
  std::size_t at = 0, entries = 0;
  while (at + 4 <= bytes.size()) {
    const std::size_t size = std::size_t(static_cast<unsigned char>(bytes[at])) |
                             std::size_t(static_cast<unsigned char>(bytes[at + 1])) << 8 |
                             std::size_t(static_cast<unsigned char>(bytes[at + 2])) << 16;
    ASSERT_GE(size, 40u);
    damaged += bytes.substr(at, size) + std::string(7, '\x5A');
    at += size;
    ++entries;
  }
  ASSERT_GE(entries, std::size_t(kEntries));
  { std::ofstream(dir_ / "damaged.vlg", std::ios::binary) << damaged; }
  Result r = Run({"log", "damaged.vlg"});
  EXPECT_EQ(r.Status(), 1);
  for (int i = 0; i < kEntries; ++i)
    EXPECT_NE(r.out.find("missing" + std::to_string(i) + ".msg"), std::string::npos) << i << "\n" << r.out;
  std::size_t stretches = 0;
  for (std::size_t p = r.out.find("DAMAGED entry"); p != std::string::npos; p = r.out.find("DAMAGED entry", p + 1))
    ++stretches;
  EXPECT_EQ(entries, stretches) << r.out;
  r = Run({"log", "--json", "damaged.vlg"});
  std::size_t sound = 0;
  for (std::size_t p = r.out.find("\"damaged\": false"); p != std::string::npos;
       p = r.out.find("\"damaged\": false", p + 1))
    ++sound;
  EXPECT_EQ(entries, sound) << r.out;
}

// A body the module cannot read (its stream is damaged: longer by its directory entry than its
// sectors) is "found, but it could not be read", not "not found", and fails the file; a message
// without a body is "not found" and reads fine.
TEST_F(HostileTool, ABodyThatCannotBeReadIsNotCalledMissing) {
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "Damaged body").Utf8AsUnicode(PR_BODY_W, std::string(20000, 'b'));
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "bad.msg").string(), m));
  tv::test::MessageSpec none;
  none.props.Utf8AsUnicode(PR_SUBJECT_W, "No body");
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "none.msg").string(), none));
  std::string bytes;
  {
    std::ifstream f(dir_ / "bad.msg", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // The body stream's directory entry (128 bytes, its name first): its size grows by 256 KiB.
  std::string name;
  for (char c : tv::test::ValueStreamName(0x1000001F)) name += std::string{c, '\0'};
  std::size_t at = bytes.find(name);
  while (at != std::string::npos && (at - 512) % 128 != 0) at = bytes.find(name, at + 1);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 0x78 + 2] = static_cast<char>(bytes[at + 0x78 + 2] + 4);
  { std::ofstream(dir_ / "bad.msg", std::ios::binary | std::ios::trunc) << bytes; }

  Result r = Run({"get", "bad.msg", "SUBJECT", "BODY"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_EQ(r.out, "SUBJECT: Damaged body\nBODY: (found, but it could not be read: see the log)\n");
  EXPECT_NE(r.err.find("BODY found, but could not be read ('trelvane log' shows a failed read, 'trelvane props "
                       "bad.msg' the body's error)"),
            std::string::npos)
      << r.err;
  r = Run({"get", "--json", "bad.msg", "BODY"});
  EXPECT_EQ(r.Status(), 1);
  EXPECT_NE(r.out.find("\"message\": \"BODY found, but could not be read"), std::string::npos) << r.out;
  // props shows the body's error, as the message says.
  r = Run({"props", "bad.msg"});
  EXPECT_NE(r.out.find("BODY error 0x8004011B MAPI_E_CORRUPT_DATA"), std::string::npos) << r.out;

  r = Run({"get", "none.msg", "SUBJECT", "BODY"});
  EXPECT_EQ(r.Status(), 0) << r.err;
  EXPECT_EQ(r.out, "SUBJECT: No body\nBODY: (not found)\n");
}

// extract -f replaces only regular files, by a new file renamed over the old one: a link at
// the name is not written through (nor its target), a hard link's other name keeps the old
// contents, a FIFO is never opened (it would hold the tool), and what stands at the name of a
// failed or refused save (an empty folder, a dangling link, a FIFO) stays as it was. A name held
// by anything but a regular file is taken: the attachment is saved as NAME (2).EXT.
TEST_F(HostileTool, ExtractForceReplacesOnlyRegularFilesAndNeverWritesThroughWhatIsThere) {
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "With files");
  for (ULONG n = 0; n < 5; ++n) {
    static const char* const kNames[] = {"link.txt", "hard.txt", "fifo.txt", "dangling.txt", "plain.txt"};
    auto& att = m.AddAttachment(n);
    att.props.Long(PR_ATTACH_METHOD, 1).Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, kNames[n]).Binary(
        PR_ATTACH_DATA_BIN, {'n', 'e', 'w'});
  }
  tv::test::MessageSpec& inner = m.EmbedMessage(5);
  inner.props.Utf8AsUnicode(PR_SUBJECT_W, "Inner");
  m.attachments.back().props.Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "folder.msg");
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "m.msg").string(), m));

  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  { std::ofstream(dir_ / "outside.txt") << "keep"; }
  { std::ofstream(dir_ / "other-name.txt") << "keep"; }
  fs::create_symlink(dir_ / "outside.txt", out / "link.txt");
  fs::create_hard_link(dir_ / "other-name.txt", out / "hard.txt");
  ASSERT_EQ(0, mkfifo((out / "fifo.txt").c_str(), 0600));
  fs::create_symlink(dir_ / "made-through-link.txt", out / "dangling.txt");
  { std::ofstream(out / "plain.txt") << "old"; }
  fs::create_directories(out / "folder.msg");

  Result r = Run({"extract", "-f", "-o", "out", "m.msg"});
  EXPECT_EQ(r.Status(), 0) << r.out << r.err;  // 137 when the FIFO held the tool until it was killed
  auto slurp = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  // Nothing outside the folder was written or made, and what was there stays as it was.
  EXPECT_EQ("keep", slurp(dir_ / "outside.txt"));
  EXPECT_EQ("keep", slurp(dir_ / "other-name.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "made-through-link.txt"));
  EXPECT_TRUE(fs::is_symlink(out / "link.txt"));
  EXPECT_TRUE(fs::is_symlink(out / "dangling.txt"));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(out / "fifo.txt")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "folder.msg")));
  EXPECT_TRUE(fs::is_empty(out / "folder.msg"));
  // The regular files were replaced; the others' attachments took the next name.
  EXPECT_EQ("new", slurp(out / "hard.txt"));
  EXPECT_EQ(1u, fs::hard_link_count(out / "hard.txt"));
  EXPECT_EQ("new", slurp(out / "plain.txt"));
  for (const char* saved : {"link (2).txt", "fifo (2).txt", "dangling (2).txt"}) {
    EXPECT_EQ("new", slurp(out / saved)) << saved;
  }
  EXPECT_TRUE(fs::is_regular_file(out / "folder (2).msg"));
  // No new file of the run is left behind.
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

// Many attachments of one name are each saved, as NAME (2).EXT, (3), ... however many there are,
// and each name is tried once (the time grows with their number, not with its square).
TEST_F(HostileTool, ExtractSavesEveryAttachmentOfOneName) {
  const ULONG kCount = 12000;  // past the 10,000 names that once were the end
  tv::test::MessageSpec m;
  m.props.Utf8AsUnicode(PR_SUBJECT_W, "Same names");
  for (ULONG n = 0; n < kCount; ++n)
    m.AddAttachment(n).props.Long(PR_ATTACH_METHOD, 1).Utf8AsUnicode(PR_ATTACH_LONG_FILENAME_W, "same.txt").Binary(
        PR_ATTACH_DATA_BIN, {'x'});
  ASSERT_EQ(S_OK, tv::test::WriteMsgFile((dir_ / "same.msg").string(), m));
  Result r = Run({"extract", "-o", "out", "same.msg"});
  EXPECT_EQ(r.Status(), 0) << r.err.substr(0, 2000);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "out")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(kCount, files);
  EXPECT_TRUE(fs::exists(dir_ / "out" / "same.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "out" / ("same (" + std::to_string(kCount) + ").txt")));
}

}  // namespace
