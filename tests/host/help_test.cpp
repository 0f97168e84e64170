// Each command's help, the main help and the README's list of commands against what the
// command accepts, for every command of the tool's command table: a command added to the table
// is checked without a line here.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/cli.h"

namespace {

// What host::Run prints on standard output, and its exit status.
std::string RunHost(const std::vector<std::string>& args, int* exit) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  *exit = host::Run(args, out, err);
  std::string text;
  std::rewind(out);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(out);
  std::fclose(err);
  return text;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The option words of a stretch of text ("-r", "--jobs", ...).
// A word starts after a blank, '[', '|', ',' or '(' (or at the start): "-" or "--", a letter,
// then letters, digits and dashes.
std::set<std::string> OptionWords(const std::string& text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto inWord = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-'; };
  std::set<std::string> words;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' || (i > 0 && std::string(" \t\n[|,(").find(text[i - 1]) == std::string::npos)) continue;
    std::size_t k = i + 1;
    if (k < text.size() && text[k] == '-') ++k;
    if (k >= text.size() || !letter(text[k])) continue;
    while (k < text.size() && inWord(text[k])) ++k;
    words.insert(text.substr(i, k - i));
    i = k - 1;
  }
  return words;
}

struct HelpParts {
  std::string usage;                 // the usage lines of the command
  std::set<std::string> optionLines;  // the options its "Options:" lines name
};

HelpParts Parts(const std::string& help) {
  HelpParts p;
  bool inUsage = false, inOptions = false;
  for (const std::string& line : Lines(help)) {
    if (line.rfind("Usage:", 0) == 0) inUsage = true;
    else if (line.empty()) inUsage = false;
    if (inUsage) p.usage += line + "\n";
    if (line == "Options:") inOptions = true;
    else if (line.empty()) inOptions = false;
    else if (inOptions && line.rfind("  -", 0) == 0) {
      // The names before the gap that starts the description ("  -o, --output DIR   save ...").
      const std::string names = line.substr(0, line.find("   ", 2));
      for (const std::string& w : OptionWords(names)) p.optionLines.insert(w);
    }
  }
  return p;
}

std::set<std::string> Accepted(const host::CommandSpec& c) {
  std::set<std::string> names{"-h", "--help"};
  for (const auto& o : c.options) {
    names.insert(o.longName);
    if (!o.shortName.empty()) names.insert(o.shortName);
  }
  return names;
}

// Every option is shown by one of its names, and every option word shown is accepted.
void ExpectShowsExactly(const std::set<std::string>& shown, const host::CommandSpec& c, const std::string& where,
                        bool withHelp) {
  const std::set<std::string> accepted = Accepted(c);
  for (const std::string& w : shown) {
    EXPECT_TRUE(accepted.count(w)) << where << " shows " << w << ", which '" << c.name << "' does not accept";
  }
  for (const auto& o : c.options) {
    EXPECT_TRUE(shown.count(o.longName) || (!o.shortName.empty() && shown.count(o.shortName)))
        << where << " does not show " << o.longName << ", which '" << c.name << "' accepts";
  }
  if (withHelp) {
    EXPECT_TRUE(shown.count("--help")) << where << " does not show --help";
  }
}

TEST(CommandHelp, ShowsEveryOptionTheCommandAcceptsAndNoOther) {
  const auto table = host::CommandTable();
  ASSERT_GE(table.size(), 9u);
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    int exit = -1;
    const std::string help = RunHost({c.name, "--help"}, &exit);
    ASSERT_EQ(exit, host::kExitOk);
    const HelpParts parts = Parts(help);
    ASSERT_FALSE(parts.usage.empty()) << help;
    EXPECT_NE(parts.usage.find("trelvane " + c.name), std::string::npos) << parts.usage;
    ExpectShowsExactly(parts.optionLines, c, "the Options lines of '" + c.name + " --help'", true);
    ExpectShowsExactly(OptionWords(parts.usage), c, "the Usage lines of '" + c.name + " --help'", false);
    // Each option the table gives is taken by the parser, by each of its names.
    for (const auto& o : c.options) {
      for (const std::string& name : {o.longName, o.shortName}) {
        if (name.empty()) continue;
        std::vector<std::string> args{c.name, name};
        if (o.takesValue) args.push_back(name == "--module" ? "some.so" : name == "--output" || name == "-o" ? "dir" : "1");
        args.push_back("--help");
        RunHost(args, &exit);
        EXPECT_EQ(exit, host::kExitOk) << c.name << " " << name << " is refused";
      }
    }
  }
}

TEST(CommandHelp, TheMainHelpAndTheReadmeListEveryCommandWithItsOptions) {
  int exit = -1;
  const std::string main = RunHost({"--help"}, &exit);
  ASSERT_EQ(exit, host::kExitOk);
  std::set<std::string> listed;
  bool inCommands = false;
  for (const std::string& line : Lines(main)) {
    if (line == "Commands:") inCommands = true;
    else if (line.empty()) inCommands = false;
    else if (inCommands) {
      std::istringstream words(line);
      std::string w, prev;
      words >> w;
      listed.insert(w);
      for (; words >> w; prev = w)
        if (prev == "|") listed.insert(w);
    }
  }

  std::ifstream f(std::filesystem::path(TV_SOURCE_DIR) / "README.md");
  std::stringstream readme;
  readme << f.rdbuf();
  // The code block under "## The commands": one or more "trelvane COMMAND ..." lines each.
  const std::string text = readme.str();
  const std::size_t section = text.find("\n## The commands");
  ASSERT_NE(section, std::string::npos);
  const std::size_t open = text.find("```\n", section), close = text.find("\n```", open + 4);
  ASSERT_NE(close, std::string::npos);
  const std::vector<std::string> block = Lines(text.substr(open + 4, close - open - 4));

  for (const auto& c : host::CommandTable()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(listed.count(c.name)) << "trelvane --help does not list " << c.name;
    std::string usage;
    for (const std::string& line : block)
      if (line.rfind("trelvane " + c.name + " ", 0) == 0 || line == "trelvane " + c.name) usage += line + "\n";
    ASSERT_FALSE(usage.empty()) << "the README's list of commands has no line for " << c.name;
    ExpectShowsExactly(OptionWords(usage), c, "the README's list of commands", false);
  }
}

}  // namespace
