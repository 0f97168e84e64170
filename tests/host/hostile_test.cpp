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
#include "msgbuilder/msg_builder.h"
#include "temp_dir.h"

namespace {

#ifndef TV_TRELVANE_EXE
#define TV_TRELVANE_EXE ""
#endif

namespace fs = std::filesystem;
using Result = host_test::ChildResult;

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
    return host_test::RunChild(argv, {dir_, env, "", ""});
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
    EXPECT_NE(r.exit, 0);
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
    EXPECT_EQ(r->exit, 1) << r->out << r->err;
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
  Result r = host_test::RunChild(argv, {dir_, {}, "", ""});
  if (r.exit == 99 || r.err.find("unshare") != std::string::npos) GTEST_SKIP() << "no private mounts here: " << r.err;
  EXPECT_EQ(r.exit, 1) << r.out << r.err;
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
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Can't open log file (no log path"), std::string::npos) << r.err;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      EXPECT_EQ(e.path().string().find(".vlg"), std::string::npos) << e.path();
  }
}

}  // namespace
