// trelvane: a command-line host for the Trelvane module.
#include <cstdio>
#include <string>
#include <vector>

#include "host/cli.h"
#ifdef _WIN32
#include "host/text.h"
#endif

#ifdef _WIN32
// Windows hands the arguments over as UTF-16 (wmain), so a value such as SUBJECT=é中 arrives as
// typed whatever the console's code page; the command line itself works in UTF-8 throughout.
// A console shows the UTF-8 output as such.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(host::Narrow(argv[i], std::wcslen(argv[i])));
  SetConsoleOutputCP(CP_UTF8);
  int rc = host::Run(args, stdout, stderr);
  std::fflush(stdout);
  return rc;
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = host::Run(args, stdout, stderr);
  std::fflush(stdout);
  return rc;
}
#endif
