// trelvane: a command-line host for the Trelvane module.
#include <cstdio>
#include <string>
#include <vector>

#include "host/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = host::Run(args, stdout, stderr);
  std::fflush(stdout);
  return rc;
}
