// Pieces the command implementations share.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "host/module_host.h"

namespace host {

struct Options {
  bool json = false;
  bool stopAtFirst = false;
  bool help = false;
  ModuleChoice module;
  std::vector<std::string> positional;
};

// Explains why opening `file` failed, beyond the result's own sentence: a missing file, a
// file that is not a compound file, a read-only file, a file another program holds.
std::string ExplainOpenFailure(long hr, const std::string& file);

// `trelvane props` and `trelvane log`; they read the file through the messaging layer and the
// log reader rather than through the module.
int RunProps(const Options& o, std::FILE* out, std::FILE* err);
int RunLog(const Options& o, std::FILE* out, std::FILE* err);

// Prints "trelvane: <text>" on err.
void Complain(std::FILE* err, const std::string& text);

}  // namespace host
