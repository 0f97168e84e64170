// trelvane-convert: the tool with its convert command built in (GMime). `trelvane convert ...`
// runs this program as `trelvane-convert convert ...`.
#include <cstdio>
#include <string>
#include <vector>

#include "convert.h"
#include "host/cli.h"

int main(int argc, char** argv) {
  host::SetConvertCommand(host::RunConvertWithGmime);
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = host::Run(args, stdout, stderr);
  std::fflush(stdout);
  return rc;
}
