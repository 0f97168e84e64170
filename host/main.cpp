// trelvane: a command-line host for the Trelvane module.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "host/cli.h"
#ifdef _WIN32
#include "host/text.h"
#endif

namespace {

// Memory that runs out anywhere in the tool's own code (the arguments, the output, the values)
// ends the run with a message and exit status 1, never with an abort. The message is written
// without allocating.
template <class Arguments>
int RunCaught(Arguments arguments) {
  try {
    const std::vector<std::string> args = arguments();
    int rc = host::Run(args, stdout, stderr);
    std::fflush(stdout);
    return rc;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("trelvane: out of memory: the command was not completed\n", stderr);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fputs("trelvane: the command was not completed: ", stderr);
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
  }
  return 1;
}

}  // namespace

#ifdef _WIN32
// Windows hands the arguments over as UTF-16 (wmain), so a value such as SUBJECT=é中 arrives as
// typed whatever the console's code page; the command line itself works in UTF-8 throughout.
// A console shows the UTF-8 output as such.
int wmain(int argc, wchar_t** argv) {
  return RunCaught([&] {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(host::Narrow(argv[i], std::wcslen(argv[i])));
    SetConsoleOutputCP(CP_UTF8);
    return args;
  });
}
#else
int main(int argc, char** argv) {
  return RunCaught([&] { return std::vector<std::string>(argv + 1, argv + argc); });
}
#endif
