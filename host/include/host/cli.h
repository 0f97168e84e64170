// The trelvane command line: parsing, the commands and their output.
//
//   trelvane get [--json] [--stop-at-first] [--module PATH | --registered] FILE [ATTRIBUTE...]
//   trelvane set [--json] [--module PATH | --registered] FILE ATTRIBUTE=VALUE...
//   trelvane info [--json] [--module PATH | --registered]
//   trelvane props [--json] FILE
//   trelvane register [--module PATH] / trelvane unregister [--module PATH]
//   trelvane log [--json] [PATH]
//   trelvane --help | --version, and --help after any command
//
// Exit codes: 0 the call answered S_OK, 1 it failed (the result is printed in hex with its name
// and a sentence), 2 the command line was wrong.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace host {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The eleven property names of the module's name table, in table order.
extern const char* const kPropertyNames[11];

// Is `attribute` something the module resolves: one of the eleven names in any case, or a
// decimal tag (optional sign, digits only)? On false, `why` says what is wrong.
bool CheckAttribute(std::string_view attribute, std::string* why);
// The canonical (upper-case) name when `attribute` is one of the eleven names, else empty.
std::string CanonicalName(std::string_view attribute);

int Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The command table as the parser uses it: each command and the options it accepts (besides
// -h and --help, which every command takes), so that its help and the README can be checked
// against what it takes.
struct OptionSpec {
  std::string longName;   // "--recursive"
  std::string shortName;  // "-r", or empty
  bool takesValue = false;
};
struct CommandSpec {
  std::string name;
  std::vector<OptionSpec> options;
};
std::vector<CommandSpec> CommandTable();

}  // namespace host
