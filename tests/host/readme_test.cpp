// The README's examples run as written. Every code block whose lines start with "$ " is a
// session: each "$ COMMAND" runs through sh in a scratch folder that holds a copy of examples/ and
// a scripts/trelvane that starts the built tool; the lines after it, up to the next command, are
// its standard output followed by its standard error. A line "..." ends the comparison of that
// command's output (the rest is left out in the README). Sessions that show what differs from
// machine to machine (a module path under /path/to/, the times of log entries) are skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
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
      const tv::test::ChildResult r = tv::test::RunChild({"/bin/sh", "-c", c.line}, {dir, {"TZ=CET-1"}});
      const std::string& o = r.out;
      const std::string& e = r.err;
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
