// The README's examples run as written. Every code block whose lines start with "$ " is a
// session: each "$ COMMAND" runs through sh in a scratch folder that holds a copy of examples/ and
// a scripts/trelvane that starts the built tool; the lines after it, up to the next command, are
// its standard output followed by its standard error. A line "..." ends the comparison of that
// command's output (the rest is left out in the README). Sessions that show what differs from
// machine to machine (a module path under /path/to/, the times of log entries) are skipped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

#ifndef TV_TRELVANE_EXE
#define TV_TRELVANE_EXE ""
#endif

namespace fs = std::filesystem;

struct Command {
  std::string line;
  std::vector<std::string> expected;
};

std::vector<std::vector<Command>> Sessions(const std::string& readme) {
  std::vector<std::vector<Command>> sessions;
  std::istringstream in(readme);
  std::string line;
  bool inBlock = false;
  std::vector<Command> current;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (inBlock && !current.empty()) sessions.push_back(current);
      current.clear();
      inBlock = !inBlock;
      continue;
    }
    if (!inBlock) continue;
    if (line.rfind("$ ", 0) == 0) current.push_back({line.substr(2), {}});
    else if (!current.empty()) current.back().expected.push_back(line);
  }
  return sessions;
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(Readme, ExamplesRunAsWritten) {
  if (std::string(TV_TRELVANE_EXE).empty()) GTEST_SKIP() << "the trelvane tool is not part of this build";
  std::ifstream f(fs::path(TV_SOURCE_DIR) / "README.md");
  std::stringstream text;
  text << f.rdbuf();
  auto sessions = Sessions(text.str());
  ASSERT_FALSE(sessions.empty());

  const tv::test::TempDir scratch("trelvane-readme");
  const fs::path dir = scratch / "session";
  int checked = 0;
  for (const auto& session : sessions) {
    bool tool = true, machineBound = false;
    for (const auto& c : session) {
      if (c.line.rfind("scripts/trelvane ", 0) != 0 && c.line.rfind("cp ", 0) != 0) tool = false;
      if (c.line.find("scripts/trelvane log") != std::string::npos) machineBound = true;
      for (const auto& e : c.expected)
        if (e.find("/path/to/") != std::string::npos) machineBound = true;
    }
    if (!tool || machineBound) continue;
    fs::remove_all(dir);
    fs::create_directories(dir / "scripts");
    fs::copy(fs::path(TV_SOURCE_DIR) / "examples", dir / "examples");
    for (auto& e : fs::directory_iterator(dir / "examples"))
      if (e.path().extension() != ".msg") fs::remove(e.path());
    {
      std::ofstream w(dir / "scripts" / "trelvane");
      w << "#!/bin/sh\nexec '" << TV_TRELVANE_EXE << "' \"$@\"\n";
    }
    fs::permissions(dir / "scripts" / "trelvane", fs::perms::owner_all);
    for (const auto& c : session) {
      SCOPED_TRACE(c.line);
      int out[2], err[2];
      ASSERT_EQ(pipe(out), 0);
      ASSERT_EQ(pipe(err), 0);
      pid_t pid = fork();
      if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("TZ", "CET-1", 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("TRELVANE_REGISTRY_DIR", (dir / "registry").c_str(), 1);
        execl("/bin/sh", "sh", "-c", c.line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      close(out[1]);
      close(err[1]);
      std::string o = ReadAll(out[0]);
      std::string e = ReadAll(err[0]);
      close(out[0]);
      close(err[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      std::vector<std::string> got = Lines(o), errLines = Lines(e);
      got.insert(got.end(), errLines.begin(), errLines.end());
      std::vector<std::string> want = c.expected;
      while (!want.empty() && want.back().empty()) want.pop_back();
      for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "...") {
          want.resize(i);
          if (got.size() > i) got.resize(i);
          break;
        }
      }
      EXPECT_EQ(got, want) << "stdout:\n" << o << "stderr:\n" << e;
      ++checked;
    }
  }
  // The get, set, batch, attachments and extract examples at least.
  EXPECT_GE(checked, 8);
}

}  // namespace
