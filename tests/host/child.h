// Runs a program as the host tests run the tool: in a folder of the test's, with the data and
// registry folders below it, standard output and error captured.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace host_test {

struct ChildResult {
  int exit = -1;  // the exit status, or 128 + the signal that ended the child
  std::string out, err;
};

struct ChildOptions {
  std::filesystem::path dir;       // the working folder; XDG_DATA_HOME is dir/data and
                                   // TRELVANE_REGISTRY_DIR dir/registry
  std::vector<std::string> env;    // more variables, "NAME=VALUE", set after those
  std::string input;               // standard input (empty: none, the child reads end of file)
  std::string outPath;             // standard output goes to this existing file when given
};

// Runs argv[0] (a path) with argv and waits for it; a child still running after 30 seconds is
// ended (exit 128 + SIGALRM). exit is -1 when no child could be started.
ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options);

}  // namespace host_test
