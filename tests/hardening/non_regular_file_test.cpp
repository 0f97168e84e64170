// The command-line tool given a path that names no regular file (a FIFO nobody writes to, a
// folder, a device) reports that it is no message file and ends; it never waits. The harness ends
// the child after a time limit, so a tool that blocks fails the test instead of hanging the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

namespace hardening {
namespace {

TEST(SpecialFiles, PropsOfAFifoAFolderOrADeviceEndsWithAnError) {
  if (ToolPath().empty()) FAIL() << "build/host/trelvane is missing";
  TempDir dir;
  const fs::path fifo = dir / "fifo.msg", folder = dir / "folder.msg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  fs::create_directory(folder);
  // props takes folders as batches of their .msg files, so the folder goes to attachments, which
  // reads one message through the same messaging layer.
  struct Case {
    const char* what;
    const char* command;
    fs::path path;
    const char* code;  // in the error message
  } cases[] = {
      {"FIFO", "props", fifo, "STG_E_FILEALREADYEXISTS"},
      {"folder", "attachments", folder, "STG_E_ACCESSDENIED"},
      {"device", "props", "/dev/null", "STG_E_FILEALREADYEXISTS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildOptions o;
    o.argv = {ToolPath().string(), c.command, c.path.string()};
    o.env = IsolatedEnv(dir.path());
    o.timeoutMs = 20000;
    ChildResult r = RunChild(o);
    ASSERT_FALSE(r.timedOut) << "the tool blocked on the " << c.what;
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find(c.code), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace hardening
